/*
 * Exercises the shared handles ptr and thread_safe_ptr: every copy of a handle shares one object,
 * and the object is destroyed only when the last copy is released. Tracked counts its destructions
 * in a shared atomic counter, so each test can check the exact moment of destruction, including
 * with several threads at once.
 */
#include "kel/ptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts its own destructions.
struct Tracked {
  // Only a reference is stored, so the counter must outlive every Tracked built on it; each test
  // declares the counter before its handles.
  explicit Tracked(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~Tracked() { ++destroyed_; }
  std::atomic<int>& destroyed_;
};

TEST(RingPtr, CopiesReleasedInAnyOrderDestroyOnceAtTheLast) {
  std::array<int, 3> order = {0, 1, 2};
  // next_permutation starts from the sorted order 0,1,2 and visits all six release orders, so each
  // handle is the last one released in two of them.
  do {
    std::atomic<int> destroyed = 0;
    {
      std::array<ptr<Tracked>, 3> handles;
      handles[0] = ptr<Tracked>(new Tracked(destroyed));
      handles[1] = handles[0];
      handles[2] = ptr<Tracked>(handles[1]);
      for (int i = 0; i < 3; ++i) {
        // Only the third handle to be released is unique: at i == 2 the two others have already
        // left the ring.
        EXPECT_EQ(handles[order[i]].Unique(), i == 2);
        handles[order[i]].Release();
        EXPECT_EQ(destroyed, i == 2 ? 1 : 0) << "release step " << i;
      }
    }
    EXPECT_EQ(destroyed, 1);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(RingPtr, EmptyAndNullHandles) {
  ptr<int> null_handle(nullptr);
  EXPECT_TRUE(null_handle.IsNull());
  EXPECT_TRUE(null_handle.Unique());

  ptr<int> copy(null_handle);
  EXPECT_TRUE(copy.IsNull());
  EXPECT_TRUE(copy.Unique());
  copy.Release();
  EXPECT_TRUE(copy.IsNull());
  EXPECT_TRUE(null_handle.Unique());
}

TEST(RingPtr, Assignment) {
  std::atomic<int> first = 0, second = 0;
  ptr<Tracked> a(new Tracked(first));
  ptr<Tracked> keep(a);
  ptr<Tracked>& self = a;
  // Self-assignment through a reference must keep the ring intact, so keep still shares the object
  // and nothing is destroyed.
  a = self;
  EXPECT_FALSE(a.Unique());
  EXPECT_EQ(first, 0);

  ptr<Tracked> b(new Tracked(second));
  b = a;  // b was the last handle of the second object
  EXPECT_EQ(second, 1);
  EXPECT_EQ(b.Get(), keep.Get());
  a = ptr<Tracked>();
  keep.Release();
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(b.Unique());
  b.Release();
  EXPECT_EQ(first, 1);
}

int deleter_calls = 0;
void CountingDeleter(int* object) {
  ++deleter_calls;
  delete object;
}

TEST(RingPtr, DeleterAndArraysAtTheLastRelease) {
  deleter_calls = 0;
  {
    // The deleter replaces delete and runs once, when b, the last handle, leaves the scope.
    ptr<int> a(new int(7), &CountingDeleter);
    ptr<int> b(a);
    a.Release();
    EXPECT_EQ(deleter_calls, 0);
  }
  EXPECT_EQ(deleter_calls, 1);
  // Character buffers are arrays; the sanitizer reports a mismatched delete.
  ptr<char> buffer(new char[16]);
  ptr<char> other(buffer);
}

// A handle type of its own, as the system's thread and data-value handles are.
struct Node {
  explicit Node(std::atomic<int>& destroyed) : tracked(destroyed) {}
  Tracked tracked;
};
class NodeHandle : public thread_safe_ptr<Node> {
 public:
  using thread_safe_ptr<Node>::thread_safe_ptr;
  int Ring() const { return Get() != nullptr ? 1 : 0; }
};

TEST(ThreadSafePtr, ManyThreadsCopyingAndDroppingOneRing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> destroyed = 0;
  {
    NodeHandle root(new Node(destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread copies root into four slots of its own and drops some of them; after the joins
      // only root remains, so it is unique and the node is still alive.
      threads.emplace_back([&root, t] {
        std::vector<NodeHandle> mine(4);
        for (int i = 0; i < kRounds; ++i) {
          NodeHandle copy(root);
          mine[(i + t) % 4] = copy;
          if (i % 3 == 0) mine[i % 4].Release();
          EXPECT_FALSE(copy.Unique());
          EXPECT_EQ(copy.Ring(), 1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(root.Unique());
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// Destroying an object under the type mutex may release handles of the same type.
struct Chain {
  explicit Chain(thread_safe_ptr<Chain> next) : next_(next) {}
  thread_safe_ptr<Chain> next_;
};

TEST(ThreadSafePtr, DestructionMayReleaseHandlesOfTheSameType) {
  // Releasing head destroys the outer Chain, whose next_ member then releases the inner Chain
  // while that first release is still under way.
  thread_safe_ptr<Chain> head(
      new Chain(thread_safe_ptr<Chain>(new Chain(thread_safe_ptr<Chain>()))));
  head.Release();
  EXPECT_TRUE(head.IsNull());
}

}  // namespace
