// The pace of the progress lines (learn/progress.h).
#include "learn/progress.h"

#include "core/command_line.h"

ProgressClock::ProgressClock()
    : ProgressClock(
          CommandLine().progress_seconds < 0
              ? std::chrono::milliseconds(kProgressInterval)
              : std::chrono::milliseconds(std::int64_t{CommandLine().progress_seconds} * 1000)) {}
