// In-process locking: one recursive mutex class taken through a scoped guard, and a
// manual-reset event. Platform failures in Lock/Unlock/construction throw std::system_error;
// a guard never throws from its destructor.
#pragma once
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kel {

// Base of classes whose objects must never be copied.
class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

// A recursive mutex: the same thread may lock it again; it is free once every Lock has been
// matched by an Unlock.
class MutexInterface : private noncopyable {
 public:
  MutexInterface();
  virtual ~MutexInterface();

  // Inline: a scan takes and releases locks a hundred times per message.
  void Lock() {
    if (const int rc = pthread_mutex_lock(&mutex_); rc != 0) Fail(rc, "pthread_mutex_lock");
  }
  // A recursive pthread mutex checks its owner, so unlocking a mutex this thread does not hold
  // fails with EPERM instead of corrupting it.
  void Unlock() {
    if (const int rc = pthread_mutex_unlock(&mutex_); rc != 0) Fail(rc, "pthread_mutex_unlock");
  }
  // Locks unless another thread holds the mutex for longer than the wait; false then.
  bool TryLockFor(std::chrono::milliseconds wait);

 private:
  // Throws std::system_error for a failed call.
  [[noreturn]] static void Fail(int rc, const char* what);

  pthread_mutex_t mutex_;
};

// Scoped guard; may release its mutex in the middle of a block and take it again.
class MutexLock : private noncopyable {
 public:
  enum Deferred { kDeferred };
  explicit MutexLock(MutexInterface& mutex) : mutex_(&mutex), held_(false) {
    mutex_->Lock();
    held_ = true;
  }
  // Holds nothing yet: Lock, or Adopt after the caller has locked the mutex itself.
  MutexLock(MutexInterface& mutex, Deferred) : mutex_(&mutex), held_(false) {}
  ~MutexLock() {
    if (!held_) return;
    try {
      mutex_->Unlock();
    } catch (...) {
      // A guard never throws from its destructor.
    }
  }

  void Lock() {
    mutex_->Lock();
    held_ = true;
  }
  void Unlock() {
    held_ = false;
    mutex_->Unlock();
  }
  void Adopt() { held_ = true; }
  bool Held() const { return held_; }

 private:
  MutexInterface* mutex_;
  bool held_;
};

// Manual-reset event, created non-signalled. Wait returns once it is signalled and resets it.
class Event : private noncopyable {
 public:
  Event() = default;
  ~Event() = default;

  void Set();
  void Reset();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable signalledCv_;
  bool signalled_ = false;
};

}  // namespace kel
