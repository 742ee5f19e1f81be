// The process's peak resident memory, for tests of memory bounds: what the peak grew by across a
// step bounds what that step cost at its worst moment. CTest runs each test in a process of its
// own, so the peak before the step is that of a small process.
#pragma once
#include <sys/resource.h>

#include <cstddef>

namespace testsupport {

inline std::size_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // Linux counts in KiB
}

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

}  // namespace testsupport
