// The pace of the progress lines (learn/progress.h).
#include "learn/progress.h"

#include "core/command_line.h"

std::chrono::milliseconds ProgressClock::CommandLineInterval() {
  return CommandLine().progress_seconds < 0
             ? std::chrono::milliseconds(kProgressInterval)
             : std::chrono::milliseconds(std::int64_t{CommandLine().progress_seconds} * 1000);
}

ProgressClock::ProgressClock() : ProgressClock(CommandLineInterval()) {}

ProgressWatcher::ProgressWatcher(Reporter report, std::chrono::milliseconds interval)
    : report_(std::move(report)) {
  if (interval.count() <= 0) return;
  thread_ = std::thread([this, interval] {
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::milliseconds wait = interval;
    while (!cv_.wait_for(lock, wait, [this] { return stop_; })) {
      lock.unlock();
      // At least a millisecond: a line just written makes the next one due a whole interval on.
      wait = std::max(report_(), std::chrono::milliseconds(1));
      lock.lock();
    }
  });
}

ProgressWatcher::~ProgressWatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}
