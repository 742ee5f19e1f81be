// The open-descriptor limit, through getrlimit and setrlimit.
#include "kel/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace kel {

namespace {

// RLIM_INFINITY becomes the largest uint64_t, so callers compare counts without a special case;
// any finite limit passes through unchanged.
std::uint64_t AsCount(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit result;
  rlimit limit{};
  // When getrlimit fails, before, now and hard all stay 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
  result.before = result.now = AsCount(limit.rlim_cur);
  result.hard = AsCount(limit.rlim_max);
  // The soft limit already equals the hard one, so there is nothing to raise and now stays equal
  // to before.
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  // When setrlimit fails, now keeps the soft limit that was found.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) result.now = result.hard;
  return result;
}

std::uint64_t CurrentOpenFileLimit() {
  rlimit limit{};
  // A limit that cannot be read is treated as no limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
  return AsCount(limit.rlim_cur);
}

bool IsOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace kel
