// A bounded pool of worker threads for short tasks, taken first in first out. Workers are
// started only when a task finds no idle one, never beyond the maximum, and live until the pool
// is stopped. A stopped pool runs nothing more and never starts again. Nothing here throws.
#pragma once
#include <atomic>
#include <deque>
#include <list>

#include "kel/mutex.h"
#include "kel/thread.h"

namespace kel {

using TaskFunction = void (*)(void*);

class ThreadPool : private noncopyable {
 public:
  explicit ThreadPool(int maximum);
  // Joins the pool, so that no worker is left with a pointer to a freed pool.
  ~ThreadPool();

  // Queues a task; dropped silently once the pool is stopping.
  void Enqueue(TaskFunction function, void* argument);
  // Stops accepting tasks, drops the queued ones and lets idle workers end; running tasks finish.
  void Stop();
  // Stop(), then waits until every worker has ended. Not to be called from a worker of this pool.
  void Join();

 private:
  struct Task {
    TaskFunction function;
    void* argument;
  };
  struct Worker {
    bool idle = false;
    Thread thread;
    Event wake;
    ThreadPool* pool = nullptr;
  };

  static int WorkerLoop(void* worker);

  int maximum_;
  // Lock order: queueMutex_ before listMutex_, listMutex_ before the kel::Thread handle mutex.
  MutexInterface queueMutex_;  // guards queue_ and the setting of stopping_
  MutexInterface listMutex_;   // guards workers_ and every worker's idle flag
  std::deque<Task> queue_;
  std::list<Worker*> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kel
