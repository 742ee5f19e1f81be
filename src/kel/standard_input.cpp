// Standard input without the C library's stream (see standard_input.h).
#include "kel/standard_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kel {

DescriptorInputBuffer::int_type DescriptorInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got > 0) {
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(*gptr());
    }
    if (got == 0) return traits_type::eof();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return traits_type::eof();
    // Non-blocking: wait until there is something to read, or the end.
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return traits_type::eof();
  }
}

std::istream& StandardInput() {
  static DescriptorInputBuffer buffer(STDIN_FILENO);
  static std::istream stream(&buffer);
  return stream;
}

}  // namespace kel
