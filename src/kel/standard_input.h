// Standard input read straight from its descriptor, for the loops that read the mail server's
// requests and a user's answers: only the end of the input (or a failure of the descriptor) ends
// a read. A read that a signal interrupts is made again, and a descriptor left non-blocking by
// whoever started the program is waited on, where the C library's stream would report either as
// the end of the input. Never throws.
#pragma once
#include <cstddef>
#include <istream>
#include <streambuf>

namespace kel {

// Bytes read at once: a whole burst of request lines.
inline constexpr std::size_t kInputBufferBytes = 64 * 1024;

class DescriptorInputBuffer : public std::streambuf {
 public:
  explicit DescriptorInputBuffer(int fd) : fd_(fd) {}
  DescriptorInputBuffer(const DescriptorInputBuffer&) = delete;
  DescriptorInputBuffer& operator=(const DescriptorInputBuffer&) = delete;

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buffer_[kInputBufferBytes];
};

// The process's one reader of descriptor 0; nothing else may read it (std::cin included), since
// the bytes this stream has taken are in its buffer.
std::istream& StandardInput();

}  // namespace kel
