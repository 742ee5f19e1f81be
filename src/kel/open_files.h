// The process's limit of open descriptors (files, sockets, pipes): raising its soft value to the
// hard one at start, reading it, and telling a failure for want of descriptors or memory from a
// fault of the file itself. Never throws.
#pragma once
#include <cstdint>

namespace kel {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force afterwards
  std::uint64_t hard = 0;
};

// Raises the soft limit of open descriptors to the hard limit, which is as far as a process
// without privileges may go: a helper inherits the limits of the program that starts it, often
// a soft limit of 1024, far below what its connections may need.
OpenFileLimit RaiseOpenFileLimit();

// The soft limit in force (no limit: the largest value).
std::uint64_t CurrentOpenFileLimit();

// True for the errors of open, accept and the like that mean the process or the system is out of
// descriptors or memory (EMFILE, ENFILE, ENOMEM): the failure of the program, not of the file.
bool IsOutOfDescriptors(int error);

}  // namespace kel
