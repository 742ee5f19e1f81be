// Recursive mutex on a pthread mutex (errors surface as std::system_error) and a manual-reset
// event on a condition variable.
#include "kel/mutex.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace kel {

namespace {

void ThrowIfFailed(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

MutexInterface::MutexInterface() {
  pthread_mutexattr_t attr;
  ThrowIfFailed(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  ThrowIfFailed(rc, "pthread_mutex_init");
}

MutexInterface::~MutexInterface() { pthread_mutex_destroy(&mutex_); }

void MutexInterface::Lock() { ThrowIfFailed(pthread_mutex_lock(&mutex_), "pthread_mutex_lock"); }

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

// A recursive pthread mutex checks its owner, so unlocking a mutex this thread does not hold
// fails with EPERM instead of corrupting it.
void MutexInterface::Unlock() {
  ThrowIfFailed(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock");
}

MutexLock::MutexLock(MutexInterface& mutex) : mutex_(&mutex), held_(false) {
  mutex_->Lock();
  held_ = true;
}

MutexLock::~MutexLock() {
  if (!held_) return;
  try {
    mutex_->Unlock();
  } catch (...) {
    // A guard never throws from its destructor.
  }
}

void MutexLock::Lock() {
  mutex_->Lock();
  held_ = true;
}

void MutexLock::Unlock() {
  held_ = false;
  mutex_->Unlock();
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
