// Pages mapped ahead of their writes (see memory.h).
#include "kel/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kel {

void PrefaultForWriting(void* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (bytes == 0 || end <= first) return;
  // MADV_POPULATE_WRITE came with Linux 5.14: an older kernel answers EINVAL, and memory the kernel
  // cannot give now is left to the writes themselves: either way nothing has changed, and nothing
  // more is tried.
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

}  // namespace kel
