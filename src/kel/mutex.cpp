// Recursive mutex on a futex word (an unlock by a thread that does not hold it surfaces as
// std::system_error) and a manual-reset event on a condition variable.
#include "kel/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace kel {

namespace {

[[noreturn]] void Throw(int rc, const char* what) {
  throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

void MutexInterface::Fail(int rc, const char* what) { Throw(rc, what); }

MutexInterface::MutexInterface() = default;

MutexInterface::~MutexInterface() = default;

namespace {

// Sleeps while the word holds value, at most until the time left runs out (nullptr: no bound).
// Wakes early for a wake-up, a signal or a word already changed; the caller looks again.
void SleepOnWord(std::atomic<int>& word, int value, const timespec* left) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, left, nullptr, 0);
}

}  // namespace

void MutexInterface::WaitForWord(int seen) {
  // Marked as waited for before each sleep, so that the release wakes this thread.
  if (seen != 2) seen = word_.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    SleepOnWord(word_, 2, nullptr);
    seen = word_.exchange(2, std::memory_order_acquire);
  }
}

void MutexInterface::WakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool MutexInterface::TryLockFor(std::chrono::milliseconds wait) {
  const std::uintptr_t self = ThisThread();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  int seen = 0;
  if (word_.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    Own(self);
    return true;
  }
  // The time is counted on the monotonic clock (the steady clock's), which a change of the system
  // time does not move.
  const auto now = [] {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  };
  const auto deadline = now() + wait;
  for (;;) {
    // Marked as waited for, as WaitForWord marks it; a free word is taken at once.
    if (word_.exchange(2, std::memory_order_acquire) == 0) {
      Own(self);
      return true;
    }
    const auto left = deadline - now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec bound{static_cast<time_t>(seconds.count()),
                         static_cast<long>((left - seconds).count())};
    SleepOnWord(word_, 2, &bound);
  }
}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  signalledCv_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalledCv_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

}  // namespace kel
