// The watcher of a long learning run: while the run is busy in one step (here the test itself,
// waiting), it keeps calling for a progress line at the pace the reporter asks, and never after
// it is stopped. Without an interval it starts no thread at all.
#include "learn/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using std::chrono::milliseconds;

// Bound of a wait for the watcher's calls, far beyond what a loaded machine needs.
constexpr auto kPatience = std::chrono::seconds(60);

struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  milliseconds Report() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
    }
    changed.notify_all();
    return milliseconds(1);
  }
  bool WaitFor(int wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return count >= wanted; });
  }
  int Now() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
};

TEST(ProgressWatcher, ReportsWhileTheRunIsBusyAndStopsWithIt) {
  Calls calls;
  {
    ProgressWatcher watcher([&] { return calls.Report(); }, milliseconds(1));
    ASSERT_TRUE(calls.WaitFor(3)) << calls.Now();
  }
  const int stopped = calls.Now();
  // Gone with its owner: nothing calls any more (the destructor joined the thread).
  EXPECT_EQ(calls.Now(), stopped);

  ProgressWatcher none([&] { return calls.Report(); }, milliseconds(0));
  EXPECT_EQ(calls.Now(), stopped);
}

TEST(ProgressClock, RemainingCountsDownToTheNextLine) {
  ProgressClock clock(std::chrono::hours(1));
  EXPECT_FALSE(clock.Due());
  EXPECT_GT(clock.Remaining(), std::chrono::minutes(59));
  ProgressClock every(milliseconds(0));
  EXPECT_TRUE(every.Due());
  EXPECT_EQ(every.Remaining(), milliseconds(0));
}

}  // namespace
