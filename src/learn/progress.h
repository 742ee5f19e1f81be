// The pace of the progress lines of a long learning run (a mailbox file of thousands of messages,
// a folder, a Drop mailbox over IMAP): a line at most every interval, so that a run of minutes
// is not silent and a short one writes none. Nothing here throws.
#pragma once
#include <chrono>
#include <cstdint>

#include "kel/clock.h"

// Least time between two progress lines unless the command line sets another
// ("progress-seconds").
inline constexpr std::chrono::seconds kProgressInterval{10};

class ProgressClock {
 public:
  // The command line's interval (kProgressInterval unless "progress-seconds" was given; 0 makes
  // every step due, which the tests use instead of waiting).
  ProgressClock();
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

 private:
  std::chrono::milliseconds interval_;
  kel::SteadyClock::time_point last_;
};
