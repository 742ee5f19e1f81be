// The message reader's input: a file, any other source of bytes (ByteSource), or a text held in
// memory, read line by line through one large buffer. A message file is read in one go, so the
// reader's look-ahead (envelope, header table) and its return to the first header line cost no
// further system calls; a mailbox file is read in chunks. Lines end at LF; a CR before it belongs
// to the line. A line longer than kMaxLineLength is cut there and the rest of it read in chunks and
// dropped, so no message, whatever its lines, costs more memory than a few such lines. Never
// throws: a file that cannot be opened or read reads as ended.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kel/byte_room.h"
#include "parser/byte_search.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Parser {

// Longest line handed out. Mail lines are at most 998 bytes by the standard; one-line HTML and
// base64 bodies reach some hundred kilobytes, and the text reader drops lines past 16,383
// characters anyway, so nothing the scan uses is lost.
inline constexpr std::size_t kMaxLineLength = 1 << 20;
// The parser note for a message that had a line cut.
inline constexpr char kLongLineNote[] = "Note: Line longer than 1048576 bytes, the rest dropped.";

// Bytes that the line readers search first for a line's end: lines of mail end within 80 bytes,
// on either side of 64, and one window spares each line a guess at the side.
inline constexpr std::size_t kLineEndWindow = 80;
static_assert(kLineEndWindow <= kByteSearchReach);

// Offset of the first byte equal to one of the needles among the kLineEndWindow bytes at bytes;
// kLineEndWindow when there is none. Like FirstByteInReach, it reads whole blocks.
template <typename... Needles>
inline std::size_t FirstByteInWindow(const char* bytes, Needles... needles) {
  const std::uint64_t first = ByteBits64(bytes, needles...);
  // The last 16 bytes, with a bit past them that stands for none.
  std::uint64_t last = std::uint64_t{1} << 16;
#ifdef __SSE2__
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 64));
  last |= static_cast<unsigned>(
      _mm_movemask_epi8((... | _mm_cmpeq_epi8(block, _mm_set1_epi8(needles)))));
#else
  for (int i = 0; i < 16; ++i)
    last |= static_cast<std::uint64_t>((... || (bytes[64 + i] == needles))) << i;
#endif
  // countr_zero(0) is 64: the last 16 count only when the first 64 hold none.
  return static_cast<std::size_t>(std::countr_zero(first)) +
         (static_cast<std::size_t>(std::countr_zero(last)) &
          (std::size_t{0} - static_cast<std::size_t>(first == 0)));
}

// FindBytes (parser/byte_search.h) for a text of mail lines: the window first, which holds the
// answer for nearly every line, and the rest of the text only past it.
template <typename... Needles>
inline std::size_t FindBytesInLine(const char* bytes, std::size_t size, Needles... needles) {
  const std::size_t at = FirstByteInWindow(bytes, needles...);
  if (at < kLineEndWindow || size <= kLineEndWindow) return std::min(at, size);
  return kLineEndWindow + FindBytes(bytes + kLineEndWindow, size - kLineEndWindow, needles...);
}

// Where a chunked input's bytes come from: the message file, or whatever else hands a message
// out. The input takes each Read as it comes, however few bytes it gives, so a source may hand
// the message out in pieces of any size; the lines read the same.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes into to: how many (fewer than asked is not the end), 0 at the end or on a
  // failure.
  virtual std::size_t Read(char* to, std::size_t size) = 0;
  // Makes the next Read give the bytes from offset on; false when it cannot.
  virtual bool Rewind(std::uint64_t offset) = 0;
};

// A regular file as a ByteSource, by its descriptor (owned).
class FileSource : public ByteSource {
 public:
  FileSource() = default;
  ~FileSource() override { Close(); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Opens a regular file for reading; false when it cannot be opened or is anything else (a
  // directory, a FIFO, a device). Opening never blocks, so a FIFO in the queue cannot stop mail.
  // size gets the file's size.
  bool Open(const std::string& path, std::uint64_t& size);
  void Close();
  std::size_t Read(char* to, std::size_t size) override;
  bool Rewind(std::uint64_t offset) override;

 private:
  int fd_ = -1;
};

class LineInput {
 public:
  LineInput() = default;
  ~LineInput() { Close(); }
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // Opens a regular file for reading (FileSource::Open); false when it cannot.
  bool Open(const std::string& path);
  // Reads from source, which outlives the input's use of it; size is how many bytes it holds (0
  // when unknown).
  void OpenSource(ByteSource& source, std::uint64_t size = 0);
  // Reads from a copy of text instead of a file.
  void OpenText(std::string_view text);
  // Reads from a text that the caller writes into the input's own buffer: TextRoom gives room
  // for size bytes (what stood there is dropped); OpenRoom, called next, reads the first length.
  char* TextRoom(std::size_t size);
  void OpenRoom(std::size_t length);
  // Reads from the first length bytes of text, taking the room over: text gets the input's
  // buffer in its place.
  void AdoptText(kel::ByteRoom& text, std::size_t length);
  void Close();
  bool IsOpen() const { return open_; }
  // Whether the input holds its whole text in memory (OpenText, OpenRoom), which Text then is.
  bool HoldsWhole() const { return open_ && source_ == nullptr; }
  std::string_view Text() const { return std::string_view(buffer_.data(), end_); }

  // The next line without its LF; false (and AtEnd) when nothing is left. A last line without
  // an LF is still a line, and sets AtEnd.
  bool ReadLine(std::string& line) {
    std::string_view view;
    if (!ReadView(view)) {
      if (open_) line.clear();
      return false;
    }
    // Clear and append reuse the line's room without assign's check for an overlapping source.
    line.clear();
    line.append(view.data(), view.size());
    return true;
  }
  // ReadLine that lends the line instead of copying it: the view stays valid until the next
  // read, Peek, Seek or Close. A line that ends within the buffer is taken here, without a
  // call: every line of every message comes this way. kByteSearchReach bytes after every byte of
  // the view are readable, whatever they hold, for the searches of parser/byte_search.h.
  bool ReadView(std::string_view& line) {
    if (!open_) return false;
    // The bytes past the text are readable (kByteSearchReach of them), so a line's end is looked
    // for in a fixed window, and a hit there past the text is none. The window is far shorter
    // than a line's limit, which only ReadViewOn has to mind.
    static_assert(kLineEndWindow < kMaxLineLength);
    const std::size_t searched = std::min(end_ - position_, kLineEndWindow);
    const std::size_t length = FirstByteInWindow(buffer_.data() + position_, '\n');
    if (length >= searched) return ReadViewOn(line, position_ + searched);
    line = std::string_view(buffer_.data() + position_, length);
    position_ += length + 1;
    return true;
  }
  // The byte ahead bytes after the next one to read (0: that byte), reading more of the file if
  // the buffer ends before it; -1 when the input ends first. Nothing is consumed.
  int Peek(std::size_t ahead) {
    if (open_ && end_ - position_ > ahead)
      return static_cast<unsigned char>(buffer_[position_ + ahead]);
    return PeekAfterFill(ahead);
  }
  // Moves the read position, which stands at a line's start, on to the start of the first line
  // from there that begins with c, or to the end of an input held whole that has none: a reader
  // that looks only for such a line passes over the others in one search. Where the buffer cannot
  // tell (more of the file to come), or a line passed over could be one that ReadView cuts, the
  // position stays, and the lines are read one by one.
  void SkipToLineBeginning(char c);
  // True when a line was cut at kMaxLineLength since the last call; clears the mark.
  bool TakeCut() {
    const bool cut = cut_;
    cut_ = false;
    return cut;
  }
  // True once a read reached the end of the input.
  bool AtEnd() const { return atEnd_; }
  // Position of the next byte to read, and a return to such a position (clears AtEnd).
  std::uint64_t Tell() const { return bufferOffset_ + position_; }
  void Seek(std::uint64_t offset);
  // What is left to read (for tests).
  std::string Rest();
  // True when no byte before the read position is an escape (0x1B): a line just read then holds
  // none, and its reader need not search it. The bytes are searched once, as they come in.
  bool EscapeFreeSoFar() const { return firstEscape_ >= Tell(); }
  // The same of the bytes before offset, which the input has searched (it is not past the
  // bytes that came in).
  bool EscapeFreeBefore(std::uint64_t offset) const { return firstEscape_ >= offset; }

 private:
  // ReadView when no LF stands in the buffer before searched.
  bool ReadViewOn(std::string_view& line, std::size_t searched);
  // Reads more of the file into the buffer; false when nothing more comes.
  bool Fill();
  // Peek when the byte is not in the buffer yet.
  int PeekAfterFill(std::size_t ahead);
  // Reads on past the LF that ends the line being dropped.
  void SkipRestOfLine();
  // Makes the buffer hold kByteSearchReach bytes after end_, for ReadView's search.
  void KeepReach() {
    if (buffer_.size() < end_ + kByteSearchReach) buffer_.Resize(end_ + kByteSearchReach);
  }
  // Notes the first escape byte among buffer_[from, end_), the bytes just come in.
  void NoteEscapes(std::size_t from);

  FileSource file_;
  ByteSource* source_ = nullptr;  // file_, another source, or none for a text held in memory
  bool open_ = false;
  bool atEnd_ = false;
  bool cut_ = false;
  bool fileDone_ = true;            // no more bytes to be had from the source
  std::uint64_t fileSize_ = 0;      // the source's size when opened (0 when unknown)
  std::uint64_t bufferOffset_ = 0;  // file offset of buffer_[0]
  // The text, and at least kByteSearchReach bytes after it while open (see KeepReach), which
  // hold whatever they held: the searches that read them take no hit there.
  kel::ByteRoom buffer_;
  // The kept part of a line that was cut, lent by ReadView, and kByteSearchReach bytes after it.
  std::string cutLine_;
  std::size_t position_ = 0;  // next byte of buffer_ to read
  std::size_t end_ = 0;       // bytes of buffer_ that hold data
  // Offset of the first escape byte among the bytes that came in; none: the largest offset.
  static constexpr std::uint64_t kNoEscape = ~std::uint64_t{0};
  std::uint64_t firstEscape_ = kNoEscape;
};

}  // namespace Parser
