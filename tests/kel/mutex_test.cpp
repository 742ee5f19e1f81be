#include "kel/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Runs body on another thread and reports whether it finished within a generous time; a thread
// that hangs is left behind rather than hanging the test run.
template <class Body>
bool FinishesOnAnotherThread(Body body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done, body] {
    body();
    *done = true;
  }).detach();
  for (int i = 0; i < 3000 && !*done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return *done;
}

TEST(Mutex, RecursiveLockIsFreeAfterMatchingUnlocks) {
  static kel::MutexInterface mutex;
  mutex.Lock();
  mutex.Lock();
  mutex.Unlock();
  mutex.Unlock();
  EXPECT_TRUE(FinishesOnAnotherThread([] { kel::MutexLock lock(mutex); }));
}

TEST(Mutex, GuardUnlockedByHandIsNotUnlockedAgain) {
  kel::MutexInterface mutex;
  mutex.Lock();
  {
    kel::MutexLock guard(mutex);
    guard.Unlock();
    EXPECT_FALSE(guard.Held());
    guard.Lock();
    guard.Unlock();
  }
  mutex.Unlock();  // would fail had the guard unlocked a second time
  EXPECT_THROW(mutex.Unlock(), std::system_error);
}

// Threads that take the mutex over and over, some of them twice over, never find another one
// inside: every increment of a plain counter made under it is kept.
TEST(Mutex, ExcludesOtherThreadsUnderContention) {
  kel::MutexInterface mutex;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        kel::MutexLock lock(mutex);
        if ((i + t) % 3 == 0) {
          kel::MutexLock again(mutex);
          ++counter;
        } else if ((i + t) % 3 == 1 && mutex.TryLockFor(std::chrono::milliseconds(0))) {
          ++counter;  // held by this thread already: taken again at once
          mutex.Unlock();
        } else {
          ++counter;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// While another thread holds it, a bounded wait gives up and an unlock by this thread fails;
// once that thread lets it go, a waiting Lock and a bounded wait both take it.
TEST(Mutex, OtherThreadsWaitForTheHolder) {
  kel::MutexInterface mutex;
  kel::Event held, release, released;
  std::thread holder([&] {
    mutex.Lock();
    mutex.Lock();
    held.Set();
    release.Wait();
    mutex.Unlock();
    mutex.Unlock();
    released.Set();
  });
  held.Wait();
  EXPECT_FALSE(mutex.TryLockFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(mutex.TryLockFor(std::chrono::milliseconds(20)));
  EXPECT_THROW(mutex.Unlock(), std::system_error);
  // A thread asleep in Lock is woken by the holder's last unlock.
  std::atomic<bool> locked = false;
  std::thread waiter([&] {
    kel::MutexLock lock(mutex);
    locked = true;
  });
  release.Set();
  released.Wait();
  waiter.join();
  EXPECT_TRUE(locked);
  holder.join();
  ASSERT_TRUE(mutex.TryLockFor(std::chrono::milliseconds(2000)));
  mutex.Unlock();
  EXPECT_THROW(mutex.Unlock(), std::system_error);
}

TEST(Event, ManualResetSignalledUntilWaitedOrReset) {
  kel::Event event;
  event.Set();
  event.Wait();  // signalled: returns at once and resets

  event.Set();
  event.Reset();
  std::atomic<bool> set_called = false;
  std::thread waiter([&] {
    event.Wait();
    EXPECT_TRUE(set_called);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  set_called = true;
  event.Set();
  waiter.join();
}

}  // namespace
