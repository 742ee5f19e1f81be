// Recursive mutex on a pthread mutex (errors surface as std::system_error) and a manual-reset
// event on a condition variable.
#include "kel/mutex.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace kel {

namespace {

[[noreturn]] void Throw(int rc, const char* what) {
  throw std::system_error(rc, std::generic_category(), what);
}

void ThrowIfFailed(int rc, const char* what) {
  if (rc != 0) Throw(rc, what);
}

}  // namespace

void MutexInterface::Fail(int rc, const char* what) { Throw(rc, what); }

MutexInterface::MutexInterface() {
  pthread_mutexattr_t attr;
  ThrowIfFailed(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  ThrowIfFailed(rc, "pthread_mutex_init");
}

MutexInterface::~MutexInterface() { pthread_mutex_destroy(&mutex_); }

bool MutexInterface::TryLockFor(std::chrono::milliseconds wait) {
  // The timed lock takes an absolute time of the real-time clock.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const long long total = static_cast<long long>(until.tv_nsec) + wait.count() % 1000 * 1000000LL;
  until.tv_sec += static_cast<time_t>(wait.count() / 1000 + total / 1000000000LL);
  until.tv_nsec = static_cast<long>(total % 1000000000LL);
  const int rc = pthread_mutex_timedlock(&mutex_, &until);
  if (rc == ETIMEDOUT) return false;
  ThrowIfFailed(rc, "pthread_mutex_timedlock");
  return true;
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
