// Owning handles without a counter: every handle that shares one object is linked into a ring,
// and the handle that is alone in the ring when it lets go destroys the object (or calls the
// deleter it was given). ptr<T> may be touched by one thread at a time per ring;
// thread_safe_ptr<T> runs every ring operation under one recursive mutex per held type. The
// object itself is never locked. Handles are meant to be derived from (threads, data values,
// processes and big integers are handles).
#pragma once
#include "kel/mutex.h"

namespace kel {

// How the last handle destroys an object that has no deleter. Specialised for types that are
// held as arrays.
template <class T>
struct ptr_default_delete {
  void operator()(T* object) const { delete object; }
};
template <>
struct ptr_default_delete<char> {
  void operator()(char* object) const { delete[] object; }
};

template <class T>
class ptr_interface {
 public:
  using Deleter = void (*)(T*);

  virtual void Hook() = 0;
  virtual ~ptr_interface() = default;

  virtual T* Get() const { return object_; }
  virtual bool Unique() const { return next_ == nullptr || next_ == this; }
  virtual bool IsNull() const { return object_ == nullptr; }

  T* operator->() const { return Get(); }
  T& operator*() const { return *Get(); }

 protected:
  explicit ptr_interface(T* object = nullptr, Deleter deleter = nullptr)
      : object_(object), deleter_(deleter), next_(this), prev_(this) {}
  ptr_interface(const ptr_interface&) = delete;
  ptr_interface& operator=(const ptr_interface&) = delete;

  // Joins the ring of source just before it; a copy of an empty handle stays out of any ring.
  void JoinRing(const ptr_interface& source) {
    object_ = source.object_;
    deleter_ = source.deleter_;
    if (object_ == nullptr) {
      next_ = prev_ = nullptr;
      return;
    }
    auto& src = const_cast<ptr_interface&>(source);
    prev_ = src.prev_;
    src.prev_->next_ = this;
    next_ = &src;
    src.prev_ = this;
  }

  // Leaves the ring; destroys the object when this was its last handle.
  void LeaveRing() {
    if (object_ != nullptr) {
      if (next_ == nullptr || next_ == this) {
        T* object = object_;
        Deleter deleter = deleter_;
        object_ = nullptr;
        next_ = prev_ = nullptr;
        if (deleter != nullptr)
          deleter(object);
        else
          ptr_default_delete<T>()(object);
        return;
      }
      next_->prev_ = prev_;
      prev_->next_ = next_;
    }
    object_ = nullptr;
    next_ = prev_ = nullptr;
  }

  T* object_;
  Deleter deleter_;
  ptr_interface* next_;
  ptr_interface* prev_;
};

template <class T>
class ptr : public ptr_interface<T> {
  using Base = ptr_interface<T>;

 public:
  ptr() : Base() {}
  explicit ptr(T* object, typename Base::Deleter deleter = nullptr) : Base(object, deleter) {}
  ptr(const ptr& source) : Base() { this->JoinRing(source); }
  ptr& operator=(const ptr& source) {
    if (&source != this) {
      this->LeaveRing();
      this->JoinRing(source);
    }
    return *this;
  }
  ~ptr() override { this->LeaveRing(); }

  void Hook() override {}

  // Lets go of the object now; the handle is empty afterwards.
  void Release() { this->LeaveRing(); }
};

template <class T>
class thread_safe_ptr : public ptr_interface<T> {
  using Base = ptr_interface<T>;

 public:
  thread_safe_ptr() : Base() {}
  explicit thread_safe_ptr(T* object, typename Base::Deleter deleter = nullptr)
      : Base(object, deleter) {}
  thread_safe_ptr(const thread_safe_ptr& source) : Base() {
    MutexLock lock(GetMutex());
    this->JoinRing(source);
  }
  thread_safe_ptr& operator=(const thread_safe_ptr& source) {
    if (&source != this) {
      MutexLock lock(GetMutex());
      this->LeaveRing();
      this->JoinRing(source);
    }
    return *this;
  }
  ~thread_safe_ptr() override {
    MutexLock lock(GetMutex());
    this->LeaveRing();
  }

  void Hook() override {}

  bool Unique() const override {
    MutexLock lock(GetMutex());
    return Base::Unique();
  }
  bool IsNull() const override {
    MutexLock lock(GetMutex());
    return Base::IsNull();
  }

  // Lets go of the object now; the handle is empty afterwards.
  void Release() {
    MutexLock lock(GetMutex());
    this->LeaveRing();
  }

  // The one mutex of every handle of T. Never destroyed, so handles released while the process
  // exits (static objects, threads still running) find it intact.
  static MutexInterface& GetMutex() {
    static MutexInterface* mutex = new MutexInterface();
    return *mutex;
  }
};

}  // namespace kel

using kel::ptr;
using kel::ptr_interface;
using kel::thread_safe_ptr;
