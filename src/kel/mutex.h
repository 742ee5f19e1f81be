// In-process locking: one recursive mutex class taken through a scoped guard, and a
// manual-reset event. An Unlock by a thread that does not hold the mutex throws
// std::system_error; a guard never throws from its destructor.
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// matched by an Unlock. Unlocking a mutex this thread does not hold fails with EPERM instead of
// corrupting it.
//
// Built on a futex word rather than a recursive pthread mutex: a scan takes and releases locks
// some thirty times per message, nearly always free, and here a free lock costs one atomic
// exchange and a comparison of the owner, inline, where the pthread call spends several times
// that on its kind and owner bookkeeping. The word is 0 (free), 1 (held) or 2 (held, and a
// thread may wait): only the release of a word that was 2 asks the kernel to wake a waiter.
class MutexInterface : private noncopyable {
 public:
  MutexInterface();
  virtual ~MutexInterface();

  void Lock() {
    const std::uintptr_t self = ThisThread();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    int expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      WaitForWord(expected);
    Own(self);
  }
  void Unlock() {
    if (owner_.load(std::memory_order_relaxed) != ThisThread())
      Fail(EPERM, "MutexInterface::Unlock");
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (word_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }
  // Locks unless another thread holds the mutex for longer than the wait; false then.
  bool TryLockFor(std::chrono::milliseconds wait);

 private:
  // What tells threads apart while they live: the thread pointer, read without a call. The owner
  // is only ever compared with the reading thread's own, which only that thread writes.
  static std::uintptr_t ThisThread() {
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
  }
  void Own(std::uintptr_t self) {
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  // Sleeps until this thread takes the word, which it last saw as seen (1 or 2).
  void WaitForWord(int seen);
  void WakeOne();
  // Throws std::system_error for a failed call.
  [[noreturn]] static void Fail(int rc, const char* what);

  std::atomic<int> word_{0};
  std::atomic<std::uintptr_t> owner_{0};
  unsigned depth_ = 0;  // the owner's locks not yet matched; read and written by the owner only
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
