// The pace of the progress lines of a long learning run (a mailbox file of thousands of messages,
// a folder, a Drop mailbox over IMAP): a line at most every interval, so that a run of minutes
// is not silent and a short one writes none. Nothing here throws.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "kel/clock.h"

// Least time between two progress lines unless the command line sets another
// ("progress-seconds").
inline constexpr std::chrono::seconds kProgressInterval{10};

class ProgressClock {
 public:
  // The command line's interval (kProgressInterval unless "progress-seconds" was given; 0 makes
  // every step due, which the tests use instead of waiting).
  ProgressClock();
  // The interval the command line sets (kProgressInterval unless "progress-seconds" was given).
  static std::chrono::milliseconds CommandLineInterval();
  explicit ProgressClock(std::chrono::milliseconds interval)
      : interval_(interval), last_(kel::SteadyClock::now()) {}

  // True once the interval has passed since the start or since the last true answer, which
  // starts it again.
  bool Due() {
    if (interval_.count() <= 0) return true;
    const auto now = kel::SteadyClock::now();
    if (now - last_ < interval_) return false;
    last_ = now;
    return true;
  }
  // How long until Due answers true (zero when it would now).
  std::chrono::milliseconds Remaining() const {
    const auto left = interval_ - (kel::SteadyClock::now() - last_);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(left));
  }

 private:
  std::chrono::milliseconds interval_;
  kel::SteadyClock::time_point last_;
};

// Writes the run's progress line whenever the interval passes without one, until it is stopped:
// report writes the line when it is due and answers the time until the next one is. Without an
// interval (0: every step writes) no thread is needed.
class ProgressWatcher {
 public:
  using Reporter = std::function<std::chrono::milliseconds()>;
  ProgressWatcher(Reporter report, std::chrono::milliseconds interval);
  // Stops the thread and waits for it; report is not called after.
  ~ProgressWatcher();
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;

 private:
  Reporter report_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};
