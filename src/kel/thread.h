// Threads of the system: kel::Thread is a shared handle to the record of one started thread.
// Any holder may join it, any number of times; the thread itself holds a handle too, so the
// record lives until both the thread has ended and the last outside handle has gone.
// Starting never throws: a thread that could not be started simply has nothing to join.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kel/clock.h"
#include "kel/ptr.h"

namespace kel {

using ThreadFunction = int (*)(void*);

// The record shared by every handle of one thread.
struct _thread {
  bool started = false;  // the platform created the thread
  std::thread::id id;    // written by the thread itself before it runs the function
  ThreadFunction function = nullptr;
  void* argument = nullptr;
  bool running = false;  // from the start until a successful join
  int exitCode = 0;

  // Joining waits on this completion flag instead of on the platform's join, so that any
  // number of holders may wait, one after the other or at once.
  std::mutex mutex;
  std::condition_variable endedCv;
  bool ended = false;
};

class Thread : public thread_safe_ptr<_thread> {
 public:
  Thread() = default;
  // Starts function(argument) on a new thread and returns as soon as it was created.
  Thread(ThreadFunction function, void* argument);

  // Waits until the thread has ended: true, or false when called on the thread itself.
  // An empty handle, a thread already joined and a thread that never started give true at once.
  bool Join();
  // Join with a deadline: false when the thread is still running at the deadline. Called on
  // the thread itself it answers true at once (a thread cannot wait for itself to end).
  bool JoinUntil(SteadyClock::time_point deadline);
};

}  // namespace kel
