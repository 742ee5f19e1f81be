/*
 * Runs a fixed pool of threads that step server TLS handshakes, queued per address and served by
 * address in turn so that one busy address cannot hold back the others. Add queues a step and
 * wakes a worker. Each worker takes the oldest step of the next address, begins TLS if asked, runs
 * one step, records the result and calls wake, so the owner can collect results with TakeDone. The
 * destructor sets the stop flag and joins every thread.
 */
#include "httpd/handshake_workers.h"

#include <utility>

namespace kel {

HandshakeWorkers::HandshakeWorkers(std::shared_ptr<const sock::TLSCredentials> credentials,
                                   unsigned workers, std::function<void()> wake,
                                   std::function<void()> beforeStep)
    : credentials_(std::move(credentials)),
      wake_(std::move(wake)),
      beforeStep_(std::move(beforeStep)) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

HandshakeWorkers::~HandshakeWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void HandshakeWorkers::Add(Step step) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Step>& queue = waiting_[step.address];
    // An address enters turns_ only when its queue was empty, so each waiting address appears
    // there once.
    if (queue.empty()) turns_.push_back(step.address);
    queue.push_back(std::move(step));
  }
  ready_.notify_one();
}

std::vector<HandshakeWorkers::Done> HandshakeWorkers::TakeDone() {
  std::vector<Done> done;
  std::lock_guard<std::mutex> lock(mutex_);
  done.swap(done_);
  return done;
}

bool HandshakeWorkers::TakeNext(Step& step) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Stopping wins even with steps waiting, so steps still queued at destruction are never run.
  ready_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
  if (stopping_) return false;
  const std::uint32_t address = turns_.front();
  turns_.pop_front();
  auto found = waiting_.find(address);
  step = std::move(found->second.front());
  found->second.pop_front();
  // The address waits for its next turn behind every other address with a step waiting.
  if (found->second.empty())
    waiting_.erase(found);
  else
    turns_.push_back(address);
  return true;
}

void HandshakeWorkers::Work() {
  Step step;
  while (TakeNext(step)) {
    // The result starts as kFailed, so a refused BeginServerTLS or a throw reports failure.
    Done done{step.fd, step.serial, sock::Socket::Io::kFailed};
    try {
      if (beforeStep_) beforeStep_();
      if (!step.begin || step.socket.BeginServerTLS(*credentials_))
        done.io = step.socket.StepServerTLS();
    } catch (...) {
      // A handshake that throws (out of memory) fails that one connection.
    }
    step.socket = sock::Socket();  // the loop alone closes the connection
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(done);
    }
    // Called outside the lock, so wake_ may call TakeDone without deadlocking.
    wake_();
  }
}

}  // namespace kel
