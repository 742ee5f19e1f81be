// The clocks of the tree. `Clock` is where a component reads the wall time from, in seconds since
// 1970: an empty one means the system's, and tests set their own to step time. `SteadyClock`
// measures time-outs and durations, which a change of the wall time must not shorten.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace kel {

using Clock = std::function<std::int64_t()>;
using SteadyClock = std::chrono::steady_clock;

// The system's wall time, in seconds since 1970.
inline std::int64_t SystemTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The clock's time, or the system's wall time when the clock is empty.
inline std::int64_t ClockNow(const Clock& clock) { return clock ? clock() : SystemTime(); }

// The steady clock in whole milliseconds and seconds from a start of its own: only differences
// between two readings mean anything.
inline std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}
inline std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Whole milliseconds left until the deadline, cut down, and 0 once it has passed.
inline int MillisecondsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace kel
