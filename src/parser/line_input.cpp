#include "parser/line_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Parser {

namespace {

// A file up to this size is read in one go; a larger one (a mailbox) in chunks of this size.
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

bool FileSource::Open(const std::string& path, std::uint64_t& size) {
  Close();
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the type is checked on the open file
  // so that nothing can be swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

void FileSource::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t FileSource::Read(char* to, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, to, size);
    if (got < 0 && errno == EINTR) continue;
    // The end of the file, or a read error: either way nothing more comes.
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
}

bool FileSource::Rewind(std::uint64_t offset) {
  return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool LineInput::Open(const std::string& path) {
  Close();
  std::uint64_t size = 0;
  if (!file_.Open(path, size)) return false;
  OpenSource(file_, size);
  return true;
}

void LineInput::OpenSource(ByteSource& source, std::uint64_t size) {
  if (&source != &file_) Close();
  source_ = &source;
  open_ = true;
  fileDone_ = false;
  fileSize_ = size;
  KeepReach();
}

void LineInput::OpenText(std::string_view text) {
  Close();
  open_ = true;
  buffer_.Assign(text, text.size());
  end_ = text.size();
  KeepReach();
  NoteEscapes(0);
}

char* LineInput::TextRoom(std::size_t size) {
  Close();
  // The buffer keeps its size from one text to the next: only a larger text clears new room.
  if (buffer_.size() < size + kByteSearchReach) buffer_.Resize(size + kByteSearchReach);
  return buffer_.data();
}

void LineInput::OpenRoom(std::size_t length) {
  // TextRoom closed what was open: only the text's end is set here.
  open_ = true;
  end_ = std::min(length, buffer_.size() - kByteSearchReach);
  NoteEscapes(0);
}

void LineInput::AdoptText(kel::ByteRoom& text, std::size_t length) {
  Close();
  if (text.size() < length + kByteSearchReach) text.Resize(length + kByteSearchReach);
  buffer_.swap(text);
  OpenRoom(length);
}

void LineInput::NoteEscapes(std::size_t from) {
  if (firstEscape_ != kNoEscape || from >= end_) return;
  const void* escape = std::memchr(buffer_.data() + from, '\x1B', end_ - from);
  if (escape != nullptr)
    firstEscape_ =
        bufferOffset_ + static_cast<std::size_t>(static_cast<const char*>(escape) - buffer_.data());
}

void LineInput::Close() {
  file_.Close();
  source_ = nullptr;
  open_ = false;
  atEnd_ = false;
  cut_ = false;
  fileDone_ = true;
  fileSize_ = 0;
  bufferOffset_ = 0;
  position_ = end_ = 0;
  firstEscape_ = kNoEscape;
  // A large buffer from a mailbox file is not kept for the next message, nor a cut line.
  if (buffer_.capacity() > 2 * kChunk) buffer_.Release();
  if (!cutLine_.empty()) std::string().swap(cutLine_);
}

bool LineInput::Fill() {
  if (fileDone_) return false;
  // Keep the unread bytes; they begin the buffer.
  if (position_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
    bufferOffset_ += position_;
    end_ -= position_;
    position_ = 0;
  }
  std::size_t want = kChunk;
  const std::uint64_t read = bufferOffset_ + end_;
  if (fileSize_ > read && fileSize_ - read <= kChunk)
    want = static_cast<std::size_t>(fileSize_ - read);
  if (buffer_.size() < end_ + want + kByteSearchReach)
    buffer_.Resize(end_ + want + kByteSearchReach);
  const std::size_t got = source_->Read(buffer_.data() + end_, want);
  if (got == 0) {
    fileDone_ = true;
    return false;
  }
  const std::size_t from = end_;
  end_ += std::min(got, want);
  NoteEscapes(from);
  // A source read to the size it had when opened needs no further read to find its end.
  if (fileSize_ != 0 && bufferOffset_ + end_ >= fileSize_) fileDone_ = true;
  return true;
}

void LineInput::SkipRestOfLine() {
  for (;;) {
    const void* lf = std::memchr(buffer_.data() + position_, '\n', end_ - position_);
    if (lf != nullptr) {
      position_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
      return;
    }
    position_ = end_;
    if (!Fill()) {
      atEnd_ = true;
      return;
    }
  }
}

bool LineInput::ReadViewOn(std::string_view& line, std::size_t searched) {
  for (;;) {
    const std::size_t limit = std::min(end_, position_ + kMaxLineLength);
    const void* lf = std::memchr(buffer_.data() + searched, '\n', limit - searched);
    if (lf != nullptr) {
      const std::size_t at = static_cast<const char*>(lf) - buffer_.data();
      line = std::string_view(buffer_.data() + position_, at - position_);
      position_ = at + 1;
      return true;
    }
    if (limit - position_ >= kMaxLineLength) {
      // Over-long: the first part is the line, the rest goes unread into memory. The part is
      // kept aside, as reading on past the rest moves the buffer.
      cutLine_.assign(buffer_.data() + position_, kMaxLineLength);
      cutLine_.resize(kMaxLineLength + kByteSearchReach);
      position_ += kMaxLineLength;
      cut_ = true;
      SkipRestOfLine();
      line = std::string_view(cutLine_.data(), kMaxLineLength);
      return true;
    }
    searched = end_ - position_;  // offset from the line's start, kept across the move in Fill
    if (!Fill()) break;
    searched += position_;
  }
  atEnd_ = true;
  if (position_ == end_) {
    line = {};
    return false;
  }
  line = std::string_view(buffer_.data() + position_, end_ - position_);
  position_ = end_;
  return true;
}

void LineInput::SkipToLineBeginning(char c) {
  if (!open_ || position_ >= end_ || buffer_[position_] == c) return;
  const char* const base = buffer_.data();
  for (std::size_t from = position_ + 1;;) {
    const void* hit = std::memchr(base + from, c, end_ - from);
    if (hit == nullptr) {
      if (fileDone_ && end_ - position_ < kMaxLineLength) position_ = end_;
      return;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (base[at - 1] == '\n') {
      // No line that ReadView would cut lies in a stretch shorter than a cut line.
      if (at - position_ < kMaxLineLength) position_ = at;
      return;
    }
    from = at + 1;
  }
}

int LineInput::PeekAfterFill(std::size_t ahead) {
  if (!open_) return -1;
  while (end_ - position_ <= ahead) {
    if (!Fill()) return -1;
  }
  return static_cast<unsigned char>(buffer_[position_ + ahead]);
}

void LineInput::Seek(std::uint64_t offset) {
  atEnd_ = false;
  if (offset >= bufferOffset_ && offset <= bufferOffset_ + end_) {
    position_ = static_cast<std::size_t>(offset - bufferOffset_);
    return;
  }
  if (source_ == nullptr) {
    position_ = end_;
    return;
  }
  // Outside what is buffered: read again from there. The bytes before it may not all have been
  // searched for escapes: taken as holding one there.
  firstEscape_ = std::min(firstEscape_, offset);
  bufferOffset_ = offset;
  position_ = end_ = 0;
  fileDone_ = !source_->Rewind(offset);
}

std::string LineInput::Rest() {
  std::string rest;
  while (position_ < end_ || Fill()) {
    rest.append(buffer_.data() + position_, end_ - position_);
    position_ = end_;
  }
  return rest;
}

}  // namespace Parser
