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

  void Lock();
  void Unlock();
  // Locks unless another thread holds the mutex for longer than the wait; false then.
  bool TryLockFor(std::chrono::milliseconds wait);

 private:
  pthread_mutex_t mutex_;
};

// Scoped guard; may release its mutex in the middle of a block and take it again.
class MutexLock : private noncopyable {
 public:
  enum Deferred { kDeferred };
  explicit MutexLock(MutexInterface& mutex);
  // Holds nothing yet: Lock, or Adopt after the caller has locked the mutex itself.
  MutexLock(MutexInterface& mutex, Deferred) : mutex_(&mutex), held_(false) {}
  ~MutexLock();

  void Lock();
  void Unlock();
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
