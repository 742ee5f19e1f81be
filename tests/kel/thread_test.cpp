// Threads joined by several holders, and the worker pool's bounds, order and stopping.
#include "kel/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kel/threadpool.h"

namespace {

using namespace std::chrono_literals;

// A latch a test opens once; also counts how many threads wait on it.
class Gate {
 public:
  // Sets the flag under the mutex before notifying, so a thread in Pass that wakes sees it set,
  // and any later Pass returns at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    // The arrival is counted and announced before blocking, which lets AwaitWaiting see it; the
    // count never goes down, so it counts every thread that ever arrived, not just those still
    // blocked.
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Waits (generously) until n threads have arrived at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form copes with spurious wake-ups; it returns false only if 60 seconds pass
    // with fewer than n arrivals.
    return cv_.wait_for(lock, 60s, [&] { return waiting_ >= n; });
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Thread body shared by the joining test: the 7 it returns is what the test later reads back as
// exitCode.
int PassGate(void* gate) {
  static_cast<Gate*>(gate)->Pass();
  return 7;
}

TEST(Thread, AnyHolderJoinsAnyNumberOfTimes) {
  Gate gate;
  kel::Thread thread(PassGate, &gate);
  kel::Thread copy = thread;
  std::atomic<int> joined{0};
  std::vector<std::thread> joiners;
  for (int i = 0; i < 4; ++i)
    joiners.emplace_back([&, i] {
      kel::Thread mine = (i % 2 == 0) ? thread : copy;
      if (mine.Join()) ++joined;
    });
  // Waiting for the thread to reach the gate means the joiners can be blocked in Join while it
  // still runs; all four joins and the two after them must report true.
  ASSERT_TRUE(gate.AwaitWaiting(1));
  gate.Open();
  for (auto& joiner : joiners) joiner.join();
  EXPECT_EQ(joined, 4);
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(copy.Join());
  EXPECT_EQ(thread->exitCode, 7);
}

TEST(Thread, JoinOnItselfIsRefusedAndEmptyHandleHasNothingToJoin) {
  struct Self {
    kel::Thread handle;
    Gate started;
    std::atomic<int> result{-1};
  } self;
  // The thread blocks at started until Open, which comes only after this assignment finishes, so
  // the handle it copies is already the assigned one; its Join on itself must fail, leaving result
  // 0.
  self.handle = kel::Thread(
      [](void* p) {
        auto* s = static_cast<Self*>(p);
        s->started.Pass();
        kel::Thread mine = s->handle;
        s->result = mine.Join() ? 1 : 0;
        return 0;
      },
      &self);
  self.started.Open();
  EXPECT_TRUE(self.handle.Join());
  EXPECT_EQ(self.result, 0);
  // A default-constructed handle has no thread, and its Join still reports true.
  EXPECT_TRUE(kel::Thread().Join());
}

TEST(Thread, RecordOutlivesTheLastOutsideHandleAndExceptionsStayInside) {
  // Static because a lambda with no capture is what converts to the plain function pointer the
  // constructor takes.
  static Gate gate;
  static std::atomic<bool> done{false};
  {
    kel::Thread thread(
        [](void*) -> int {
          gate.Pass();
          done = true;
          throw std::runtime_error("escaped");
        },
        nullptr);
    ASSERT_TRUE(gate.AwaitWaiting(1));
  }  // the last outside handle goes while the thread still runs
  // The thread's only handle is gone before it is let through, so it must still finish, and its
  // exception must not end the process.
  gate.Open();
  for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
}

struct PoolRun {
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
};

struct PoolTask {
  PoolRun* run;
  int number;
  bool wait;
};

// Body of every pool task: it counts itself as running, raises the peak, records its number and,
// if asked, blocks at the gate.
void RunPoolTask(void* argument) {
  auto* task = static_cast<PoolTask*>(argument);
  PoolRun& run = *task->run;
  int now = ++run.running;
  int peak = run.peak;
  // On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
  // least now, even if another task raised it first.
  while (now > peak && !run.peak.compare_exchange_weak(peak, now)) {
  }
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.order.push_back(task->number);
  }
  if (task->wait) run.gate.Pass();
  --run.running;
  ++run.finished;
}

TEST(ThreadPool, RunsAtMostItsMaximum) {
  PoolRun run;
  std::vector<PoolTask> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back({&run, i, true});
  kel::ThreadPool pool(2);
  for (auto& task : tasks) pool.Enqueue(RunPoolTask, &task);
  ASSERT_TRUE(run.gate.AwaitWaiting(2));
  // Two arrivals are awaited, then after a pause the count must still be 2 with five tasks queued.
  std::this_thread::sleep_for(100ms);  // room for a wrongly started third worker to show
  EXPECT_EQ(run.gate.Waiting(), 2);
  run.gate.Open();
  for (int i = 0; i < 6000 && run.finished < 5; ++i) std::this_thread::sleep_for(10ms);
  pool.Join();
  EXPECT_EQ(run.finished, 5);
  EXPECT_EQ(run.peak, 2);
}

TEST(ThreadPool, StopDropsQueuedTasksAndLetsRunningOnesFinish) {
  PoolRun run;
  PoolTask first{&run, 0, true}, queued{&run, 1, false}, late{&run, 2, false};
  kel::ThreadPool pool(1);
  pool.Enqueue(RunPoolTask, &first);
  ASSERT_TRUE(run.gate.AwaitWaiting(1));
  pool.Enqueue(RunPoolTask, &queued);
  // Task 0 is running and task 1 is queued when Stop is called; only task 0 may run, and the task
  // enqueued after Stop must not run either.
  pool.Stop();
  pool.Enqueue(RunPoolTask, &late);
  run.gate.Open();
  pool.Join();
  EXPECT_EQ(run.order, std::vector<int>{0});
  EXPECT_EQ(run.finished, 1);
}

TEST(ThreadPool, TakesTasksFirstInFirstOutAndWakesIdleWorkers) {
  kel::ThreadPool empty(3);
  // A pool that never got a task must still return from Join.
  empty.Join();

  PoolRun run;
  std::vector<PoolTask> tasks;
  tasks.push_back({&run, 0, true});
  for (int i = 1; i < 20; ++i) tasks.push_back({&run, i, false});
  kel::ThreadPool pool(1);
  // The one worker is held by task 0 while the rest queue up behind it.
  pool.Enqueue(RunPoolTask, &tasks[0]);
  ASSERT_TRUE(run.gate.AwaitWaiting(1));
  for (int i = 1; i < 10; ++i) pool.Enqueue(RunPoolTask, &tasks[i]);
  run.gate.Open();
  // Then one at a time, each finding the worker idle.
  for (int i = 10; i < 20; ++i) {
    // Waits for the previous task to finish, so each of tasks 10 to 19 arrives while the worker is
    // idle and must wake it.
    for (int wait = 0; wait < 60000 && run.finished < i; ++wait) std::this_thread::sleep_for(1ms);
    pool.Enqueue(RunPoolTask, &tasks[i]);
  }
  for (int wait = 0; wait < 60000 && run.finished < 20; ++wait) std::this_thread::sleep_for(1ms);
  pool.Join();
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(run.order, expected);
  EXPECT_EQ(run.peak, 1);
}

}  // namespace
