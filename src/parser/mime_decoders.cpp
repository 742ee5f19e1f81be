#include "parser/mime_decoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kel/codecs.h"
#include "parser/byte_search.h"
#include "parser/text.h"

namespace Decoder::MIME {

namespace {

const char kFromSeparator[] = "From ";
const char kCtrlASeparator[] = "\x01\x01\x01\x30";

bool IsMailboxSeparator(std::string_view line) {
  return line.starts_with(kFromSeparator) || line.starts_with(kCtrlASeparator);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 255;
}

// Base64 alphabet value, 64 for the pad character, -1 for anything else.
int Base64Value(unsigned char c) {
  if (c == '=') return 64;
  return kel::Base64DigitValue(c);
}

}  // namespace

Interface::Interface(Parser::LineInput& input, Parser::AbstractMailbox& owner)
    : input_(input), owner_(owner) {}

void Interface::SetBoundary(const std::string& boundary) {
  errorCount_ = 0;
  boundary_ = boundary;
  sentinel_.assign("--");
  sentinel_ += boundary;
  buffer_ = {};
  position_ = 0;
  hasPushback_ = false;
  ended_ = atEnd_ = false;
  mailboxFile_ = owner_.IsMailboxFile();
  quickLines_ = !mailboxFile_;
  Restart();
}

void Interface::Problem(const std::string& note) {
  ++errorCount_;
  owner_.AddNote(note);
}

bool Interface::FillBuffer() {
  if (!ended_) {
    if (input_.AtEnd() || !input_.ReadView(buffer_)) {
      MarkEnded();
      atEnd_ = true;
    } else {
      lineTerminated_ = !input_.AtEnd();
      if (!mailboxFile_ || !IsMailboxSeparator(buffer_)) return TakeReadLine();
      sentinel_ = buffer_;
      if (!boundary_.empty()) {
        owner_.AddNote("Unterminated MIME sentinel at end of message");
        owner_.AllowNewMessage();
      }
      MarkEnded();
    }
  }
  buffer_ = {};
  position_ = 0;
  return false;
}

bool Interface::TakeReadLine() {
  position_ = 0;
  // A body without a boundary has no delimiter: "-- " signatures and "-->" are text. A delimiter
  // nearly always repeats the boundary as the header gave it: compared as it stands first, in one
  // go, before the comparison that ignores case takes it byte by byte.
  if (boundary_.empty() ||
      !(buffer_.starts_with(sentinel_) || Parser::StartsWithNoCase(buffer_, sentinel_)))
    return true;
  sentinel_ = buffer_;
  MarkEnded();
  buffer_ = {};
  return false;
}

void Interface::KeepUpToBound(std::string& line, bool& cut, std::string_view bytes) {
  const std::size_t room =
      line.size() < Parser::kMaxLineLength ? Parser::kMaxLineLength - line.size() : 0;
  line.append(bytes.substr(0, room));
  if (bytes.size() > room && !cut) {
    cut = true;
    owner_.AddNote(Parser::kLongLineNote);
  }
}

bool Interface::ReadLine(std::string& line) { return AssembleLine(*this, line); }

bool Sink::NextChar(char&) {
  if (ended_) return false;
  bool more = FillBuffer();
  firstLine_ = buffer_;
  while (more) {
    // In a file of one message only the part's delimiter, which begins with a dash, ends it: the
    // lines before it are passed over unread.
    if (!mailboxFile_) input_.SkipToLineBeginning('-');
    more = FillBuffer();
  }
  return false;
}

bool Identity::NextChar(char& c) {
  while (position_ >= buffer_.size()) {
    if (!NextRawLine()) return false;
  }
  c = buffer_[position_++];
  return true;
}

bool Base64::NextChar(char& c) {
  if (hasPushback_) {
    c = pushback_;
    hasPushback_ = false;
    return true;
  }
  if (next_ >= queued_) {
    queued_ = next_ = 0;
    int values[4] = {0, 0, 0, 0};
    bool pad[4] = {false, false, false, false};
    int count = 0;
    while (count < 4) {
      if (position_ >= buffer_.size()) {
        if (!NextRawLine()) {
          if (count > 0) Problem("Unexpected end of file in Base64 decoding.");
          return false;
        }
        continue;
      }
      unsigned char b = static_cast<unsigned char>(buffer_[position_++]);
      if (b <= 0x20 || b >= 0x80) continue;
      int v = Base64Value(b);
      if (v < 0) {
        Problem("Found illegal character in base64 stream. Resuming to next.");
        continue;
      }
      pad[count] = v == 64;
      values[count] = pad[count] ? 0 : v;
      ++count;
    }
    const int a = values[0], b = values[1], cc = values[2], d = values[3];
    if (!pad[0]) queue_[queued_++] = static_cast<unsigned char>((a * 4 + b / 16) % 256);
    if (!pad[2]) queue_[queued_++] = static_cast<unsigned char>((b * 16 + cc / 4) % 256);
    if (!pad[3]) queue_[queued_++] = static_cast<unsigned char>((cc * 64 + d) % 256);
    if (queued_ == 0) return false;
  }
  c = static_cast<char>(queue_[next_++]);
  return true;
}

inline bool Base64::TakeQueued(std::string& line, bool& cut) {
  const int from = next_;
  const char* const queued = reinterpret_cast<const char*>(queue_.data());
  // A group's few bytes are looked at one by one; the rest of a run in one search.
  if (queued_ - from <= 3) {
    while (next_ < queued_ && queue_[next_] != '\r' && queue_[next_] != '\n') ++next_;
  } else {
    next_ = from + static_cast<int>(Parser::FindBytesInLine(
                       queued + from, static_cast<std::size_t>(queued_ - from), '\r', '\n'));
  }
  Keep(line, cut, std::string_view(queued + from, static_cast<std::size_t>(next_ - from)));
  return next_ >= queued_;
}

namespace {

// The alphabet values of the bytes NextChar takes without a look at padding, blanks or errors,
// one table per place in a group, each value shifted to its bits of the group's 24; any other
// byte has kGroupStop, a bit that no value reaches. A group is then four look-ups and an or.
constexpr std::uint32_t kGroupStop = 0x80000000U;
struct GroupBits {
  std::array<std::uint32_t, 256> place[4];
};
const GroupBits kGroupBits = [] {
  GroupBits bits{};
  for (int b = 0; b < 256; ++b) {
    const int v = b <= 0x20 || b >= 0x80 ? -1 : Base64Value(static_cast<unsigned char>(b));
    for (int k = 0; k < 4; ++k)
      bits.place[k][static_cast<std::size_t>(b)] =
          v < 0 || v >= 64 ? kGroupStop : static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return bits;
}();

// The group of the four characters at in: its 24 bits, or kGroupStop among them.
[[gnu::always_inline]] inline std::uint32_t GroupBits(const unsigned char* in) {
  return kGroupBits.place[0][in[0]] | kGroupBits.place[1][in[1]] | kGroupBits.place[2][in[2]] |
         kGroupBits.place[3][in[3]];
}

// A group's three bytes at to, and on little-endian machines a fourth after them, which the next
// group overwrites or which stands past the run's end (its room has a byte for it).
[[gnu::always_inline]] inline void StoreGroup(char* to, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t bytes = __builtin_bswap32(v << 8);
    std::memcpy(to, &bytes, sizeof bytes);
  } else {
    to[0] = static_cast<char>(v >> 16);
    to[1] = static_cast<char>(v >> 8);
    to[2] = static_cast<char>(v);
  }
}

}  // namespace

inline bool Base64::EndAtQueuedLineEnd() {
  if (next_ + 1 >= queued_) return false;
  const unsigned char c = queue_[next_];
  if (c != '\r' && c != '\n') return false;
  const unsigned char partner = c == '\r' ? '\n' : '\r';
  // Any other byte after it stays queued for the next line.
  next_ += queue_[next_ + 1] == partner ? 2 : 1;
  return true;
}

inline bool Base64::TakePlainRun(std::string& line, bool& cut) {
  if (hasPushback_) return false;
  if (!TakeQueued(line, cut)) return EndAtQueuedLineEnd();
  // Groups without a line end are decoded into the run and kept in one go; the group that holds
  // a line end goes through the queue, which stops at it.
  char* const run = run_.data();
  std::size_t held = 0;
  for (;;) {
    if (DecodeGroups(line, cut, run, held)) return EndAtQueuedLineEnd();
    // At the end of a raw line, with no group begun, the next raw line is read here, as NextChar
    // would read it after passing over the blanks and other bytes that it skips.
    const auto* raw = reinterpret_cast<const unsigned char*>(buffer_.data());
    while (position_ < buffer_.size() && (raw[position_] <= 0x20 || raw[position_] >= 0x80))
      ++position_;
    if (position_ < buffer_.size() || !NextRawLine()) break;
  }
  Keep(line, cut, std::string_view(run, held));
  return false;
}

inline bool Base64::DecodeGroups(std::string& line, bool& cut, char* run, std::size_t& held) {
  const auto* raw = reinterpret_cast<const unsigned char*>(buffer_.data());
  const std::size_t size = buffer_.size();
  for (;;) {
    // Whole groups are decoded into the run until it is full, the raw line ends or a byte
    // needs NextChar's care; a line end among the new bytes is looked for afterwards.
    std::size_t at = position_;
    std::size_t filled = held;
    std::size_t groups = std::min((size - at) / 4, (kRun - filled) / 3);
    // Four groups a step, one test for all four, while none of them holds a byte that needs
    // NextChar's care; the groups from such a step on are taken one by one.
    for (; groups >= 4; groups -= 4) {
      const unsigned char* in = raw + at;
      const std::uint32_t v0 = GroupBits(in), v1 = GroupBits(in + 4), v2 = GroupBits(in + 8),
                          v3 = GroupBits(in + 12);
      if (((v0 | v1 | v2 | v3) & kGroupStop) != 0) break;
      StoreGroup(run + filled, v0);
      StoreGroup(run + filled + 3, v1);
      StoreGroup(run + filled + 6, v2);
      StoreGroup(run + filled + 9, v3);
      filled += 12;
      at += 16;
    }
    for (; groups > 0; --groups) {
      const std::uint32_t v = GroupBits(raw + at);
      if ((v & kGroupStop) != 0) break;
      StoreGroup(run + filled, v);
      filled += 3;
      at += 4;
    }
    const std::size_t end = Parser::FindBytesInLine(run + held, filled - held, '\r', '\n');
    if (end < filled - held) {
      // The bytes before the line end are kept; the rest of the run goes through the queue,
      // which stops at the line end and holds the bytes after it for the next line, and the
      // raw line is read on after the groups decoded.
      const std::size_t kept = held + end;
      Keep(line, cut, std::string_view(run, kept));
      held = 0;
      std::memcpy(queue_.data(), run + kept, filled - kept);
      queued_ = static_cast<int>(filled - kept);
      next_ = 0;
      position_ = at;
      return true;
    }
    position_ = at;
    held = filled;
    if (held + 3 <= kRun) return false;
    Keep(line, cut, std::string_view(run, held));
    held = 0;
  }
}

bool QuotedPrintable::RawByte(char& c) {
  if (lineDone_) {
    if (!NextRawLine()) return false;
    lineDone_ = false;
  }
  if (position_ < buffer_.size()) {
    c = buffer_[position_++];
    return true;
  }
  lineDone_ = true;
  // A last line without its LF gets none, so "=" at the very end is a cut-off escape.
  if (!lineTerminated_) return RawByte(c);
  c = '\n';
  return true;
}

inline bool QuotedPrintable::TakePlainRun(std::string& line, bool& cut) {
  if (hasPushback_ || lineDone_ || position_ >= buffer_.size()) return false;
  // Stretches of plain bytes are found with one search each and kept whole; between them, an "=XX"
  // escape whose two hex digits stand in the raw line is decoded here, giving what NextChar
  // would give, unless it decodes to a CR or LF: that ends the line and is left to NextChar,
  // as are malformed escapes. A soft line break ("=" ending a raw line that has its LF, or
  // standing before the CR of a CR LF line) reads the next raw line here, as NextChar would.
  std::size_t at = position_;
  for (;;) {
    const char* const raw = buffer_.data();
    const std::size_t size = buffer_.size();
    // The run ends at the next "=" or CR, both looked for in one search: the escapes passed over
    // on the way to a CR hold hex digits only.
    const std::size_t stop = at + Parser::FindBytesInLine(raw + at, size - at, '=', '\r');
    Keep(line, cut, std::string_view(raw + at, stop - at));
    at = stop;
    if (at == size || raw[at] != '=') break;
    const std::size_t left = size - at;
    if (left < 3) {
      if (!lineTerminated_ || (left == 2 && raw[at + 1] != '\r')) break;
      lineDone_ = true;
      // At the end of the part NextChar finds the same end again.
      if (!NextRawLine()) return false;
      lineDone_ = false;
      at = 0;
      continue;
    }
    const int hi = HexValue(raw[at + 1]);
    const int lo = HexValue(raw[at + 2]);
    if (hi == 255 || lo == 255) break;
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\r' || decoded == '\n') break;
    decodedEscape_ |= decoded == '\x1B';
    if (line.size() < Parser::kMaxLineLength)
      line += decoded;
    else
      Keep(line, cut, std::string_view(&decoded, 1));
    at += 3;
  }
  position_ = at;
  if (!lineTerminated_) return false;
  if (at + 1 == buffer_.size() && buffer_[at] == '\r') {
    // A CR LF line end: NextChar would give the CR, and the raw line's LF as its partner.
    position_ = buffer_.size();
    lineDone_ = true;
    return true;
  }
  return at == buffer_.size() && EndAtLineEnd();
}

inline bool QuotedPrintable::EndAtLineEnd() {
  // NextChar would give the raw line's LF, and the generic line assembly would then take the
  // byte after it, unless it is the LF's partner CR, as its pushback byte.
  lineDone_ = true;
  if (!NextRawLine()) return true;
  lineDone_ = false;
  // A plain first byte is taken with the rest of the next raw line instead.
  if (!buffer_.empty() && buffer_[0] != '=' && buffer_[0] != '\r') return true;
  char d;
  if (NextChar(d) && d != '\r') {
    pushback_ = d;
    hasPushback_ = true;
  }
  return true;
}

bool QuotedPrintable::NextChar(char& out) {
  if (hasPushback_) {
    out = pushback_;
    hasPushback_ = false;
    return true;
  }
  const char* const kMissing = "Invalid Quoted-Printable MIME ending, missing some characters";
  char c;
  if (!RawByte(c)) return false;
  for (;;) {
    if (c != '=') {
      out = c;
      return true;
    }
    char c1;
    if (!RawByte(c1)) {
      Problem(kMissing);
      return false;
    }
    // "=" followed by blanks up to the line end is a soft line break as well; anything
    // else on the way is reported and dropped.
    while (c1 == '\t' || c1 == '\r' || c1 == ' ') {
      if (!RawByte(c1)) return false;
      if (c1 != '\t' && c1 != '\r' && c1 != ' ' && c1 != '\n') {
        Problem(std::string("Invalid character '") + c1 +
                "' after soft line break in Quoted-Printable MIME part");
        c1 = ' ';
      }
    }
    if (c1 == '\n') {
      if (!RawByte(c)) return false;
      continue;
    }
    char c2;
    if (!RawByte(c2)) {
      Problem(kMissing);
      return false;
    }
    int hi = HexValue(c1), lo = HexValue(c2);
    if (hi == 255 || lo == 255) {
      Problem(std::string("Invalid escape sequence '=") + c1 + c2 +
              "' in Quoted-Printable MIME part");
    }
    out = static_cast<char>((hi * 16 + lo) & 0xFF);
    decodedEscape_ |= out == '\x1B';
    return true;
  }
}

// Defined here, after NextChar, so that the byte loop can take NextChar inline.
bool Base64::ReadLine(std::string& line) { return AssembleLine(*this, line); }
bool QuotedPrintable::ReadLine(std::string& line) { return AssembleLine(*this, line); }

namespace {

constexpr unsigned char kWordPad = 127;
constexpr unsigned char kWordInvalid = 0xFF;

// The values of kel::Base64Decode: both alphabets ("/" and "," are 63), '=' a pad.
const std::array<unsigned char, 256> kWordValue = [] {
  std::array<unsigned char, 256> value{};
  for (int b = 0; b < 256; ++b) {
    const int v = kel::Base64DigitValue(static_cast<unsigned char>(b));
    value[static_cast<std::size_t>(b)] = v < 0 ? kWordInvalid : static_cast<unsigned char>(v);
  }
  value[static_cast<unsigned char>(',')] = 63;
  value[static_cast<unsigned char>('=')] = kWordPad;
  return value;
}();

}  // namespace

// The bytes kel::Base64Decode gives, written straight into the result: an encoded word or an
// attachment's first line is decoded without a stream. Positions past the end read as padding;
// an invalid byte ends the decoding with what came before it.
std::string DecodeBase64Text(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i += 4) {
    unsigned char v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      v[k] = i + k < n ? kWordValue[in[i + k]] : kWordPad;
      if (v[k] == kWordInvalid) return out;
    }
    if (v[0] == kWordPad) continue;
    out += static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (v[1] == kWordPad || v[2] == kWordPad) continue;
    out += static_cast<char>(v[1] << 4 | v[2] >> 2);
    if (v[3] == kWordPad) continue;
    out += static_cast<char>(v[2] << 6 | v[3]);
  }
  return out;
}

std::string DecodeQuotedPrintableText(const std::string& text) {
  return kel::DecodeQuotedPrintable(text);
}

}  // namespace Decoder::MIME
