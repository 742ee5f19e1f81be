// How many log and output lines this thread has handed to the log (printed or counted as a
// repeat): a caller that would repeat a computation can tell whether its first run logged
// anything, and reuse the result only when it did not.
#pragma once
#include <cstdint>

namespace kel {

std::uint64_t LogWritesOfThisThread();

}  // namespace kel
