// The first bytes of a file mapped shared: a store into them reaches the file as a write does
// (the page cache holds it, and a process that dies leaves it there for the next reader) and a
// load sees what any writer of the file wrote, without a system call. Another process may cut
// the file short while it is mapped, which makes a touch of a page past its new end raise SIGBUS:
// the copies and searches here catch that signal for the pages of their own mapping and fail
// instead (the caller then falls back to reading and writing the file). Every other SIGBUS (a
// fault anywhere else, one that another process or the program itself sent) is handed to the
// action that was there before, and the catch stays in place; a call that the signal interrupts
// is restarted. Never throws; one mapping is not thread-safe (one user at a time).
#pragma once
#include <cstddef>
#include <string_view>

namespace kel {

class SharedFileMapping {
 public:
  SharedFileMapping() = default;
  ~SharedFileMapping() { Unmap(); }
  SharedFileMapping(const SharedFileMapping&) = delete;
  SharedFileMapping& operator=(const SharedFileMapping&) = delete;

  // Maps the first length bytes of the file open as fd (for reading and writing); false when it
  // cannot be mapped. The file may be shorter: only the bytes below its size may be touched.
  bool Map(int fd, std::size_t length);
  void Unmap();
  bool Mapped() const { return data_ != nullptr; }
  std::size_t Length() const { return length_; }

  // Copies text to offset; false when a page past the file's end was touched (the bytes that
  // stood below it may have been written). The range must lie within Length.
  bool Store(std::size_t offset, std::string_view text);
  // Where the first byte c is among the first n bytes (n within Length): its offset, or n when
  // there is none; false when a page past the file's end was touched.
  bool Find(char c, std::size_t n, std::size_t& at) const;
  // Copies n bytes from offset to to; false as for Store.
  bool Copy(std::size_t offset, std::size_t n, char* to) const;

 private:
  char* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace kel
