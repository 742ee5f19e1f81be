#include "kel/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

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
