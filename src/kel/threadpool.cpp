#include "kel/threadpool.h"

namespace kel {

ThreadPool::ThreadPool(int maximum) : maximum_(maximum) {}

ThreadPool::~ThreadPool() { Join(); }

void ThreadPool::Enqueue(TaskFunction function, void* argument) {
  if (stopping_) return;
  {
    MutexLock lock(queueMutex_);
    // Checked again under the lock: a task queued after Stop() dropped the queue would never run.
    if (stopping_) return;
    queue_.push_back(Task{function, argument});
  }
  MutexLock lock(listMutex_);
  for (Worker* worker : workers_) {
    if (worker->idle) {
      worker->idle = false;
      worker->wake.Set();
      return;
    }
  }
  if (static_cast<int>(workers_.size()) >= maximum_) return;  // waits for a busy worker
  // A Stop() that came in since the task was queued has dropped it; a worker started now could
  // be missed by a Join() that already found the list empty.
  if (stopping_) return;
  Worker* worker = new Worker;
  worker->pool = this;
  worker->wake.Set();
  worker->thread = Thread(&ThreadPool::WorkerLoop, worker);
  if (worker->thread.Get() == nullptr || !worker->thread->started) {
    delete worker;
    return;
  }
  workers_.push_back(worker);
}

int ThreadPool::WorkerLoop(void* argument) {
  Worker* self = static_cast<Worker*>(argument);
  ThreadPool* pool = self->pool;
  {
    // The starter holds the list lock until this worker is in the list.
    MutexLock lock(pool->listMutex_);
  }
  while (!pool->stopping_) {
    self->wake.Wait();
    Task task{};
    {
      MutexLock queueLock(pool->queueMutex_);
      if (pool->queue_.empty()) {
        MutexLock listLock(pool->listMutex_);
        self->idle = true;
        continue;
      }
      task = pool->queue_.front();
      pool->queue_.pop_front();
    }
    if (!pool->stopping_ && task.function != nullptr) task.function(task.argument);
    MutexLock queueLock(pool->queueMutex_);
    if (!pool->queue_.empty()) {
      self->wake.Set();
    } else {
      MutexLock listLock(pool->listMutex_);
      self->idle = true;
    }
  }
  MutexLock lock(pool->listMutex_);
  pool->workers_.remove(self);
  delete self;
  return 0;
}

void ThreadPool::Stop() {
  MutexLock queueLock(queueMutex_);
  if (!stopping_) {
    stopping_ = true;
    queue_.clear();
  }
  MutexLock listLock(listMutex_);
  for (Worker* worker : workers_)
    if (worker->idle) worker->wake.Set();
}

void ThreadPool::Join() {
  Stop();
  MutexLock lock(listMutex_);
  while (!workers_.empty()) {
    Thread thread = workers_.front()->thread;
    lock.Unlock();
    bool joined = thread.Join();
    lock.Lock();
    // A worker of this pool joining it would wait for itself for ever; it must not try.
    if (!joined) break;
  }
}

}  // namespace kel
