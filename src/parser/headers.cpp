// Header side of the message reader: the header table, Received addresses, encoded words and the
// small header-line matchers.
#include <algorithm>
#include <array>
#include <bit>
#include <boost/regex.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bigint/descipher.h"
#include "cgp/address.h"
#include "cgp/domain_helpers.h"
#include "kel/codecs.h"
#include "kel/strings.h"
#include "parser/byte_search.h"
#include "parser/mailbox.h"
#include "parser/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Parser {

namespace {

const boost::regex kReceivedAccount(R"(\(account ([^ ]+@[^ ]+) )");

// Group 1 of the first match of the pattern in text; false when none (or the engine gives up).
bool SearchGroup(const std::string& text, const boost::regex& pattern, std::string& out) {
  try {
    boost::smatch match;
    if (!boost::regex_search(text, match, pattern)) return false;
    out = match[1].str();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The bytes of \w, looked up: every byte of every Received value is tested.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return table;
}();

bool IsWordChar(unsigned char c) { return kWordBytes[c]; }

bool IsDigitChar(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte of a group of the Received IPv6 pattern: a digit or a letter from "a" to "g" in any case.
bool IsHexGroupChar(unsigned char c) {
  const unsigned char lower = c | 0x20;
  return IsDigitChar(c) || (lower >= 'a' && lower <= 'g');
}

// What a byte is to a header name: 0 a byte of the name, 1 the colon that ends it, 2 a blank or
// a tab, which no name holds.
constexpr std::array<unsigned char, 256> kNameBytes = [] {
  std::array<unsigned char, 256> table{};
  table[':'] = 1;
  table[' '] = 2;
  table['\t'] = 2;
  return table;
}();

// Position of the colon that ends a header name: the first colon, when no blank or tab stands
// before it and it is not the first byte; npos for a line that names no header.
std::size_t HeaderNameEnd(std::string_view line) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  std::size_t i = 0;
  while (i < line.size() && kNameBytes[bytes[i]] == 0) ++i;
  if (i == 0 || i == line.size() || kNameBytes[bytes[i]] != 1) return std::string_view::npos;
  return i;
}

#ifdef __SSE2__
// The bytes of a block from lo to hi (ASCII): moved so that lo lands on the smallest signed byte,
// as SSE2 compares bytes only as signed numbers; the range is then the bytes below the smallest
// plus its length.
__m128i InByteRange(__m128i v, char lo, char hi) {
  const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-0x80 + (hi - lo + 1))));
}
#endif

// Bytes of a header line that LowerHeaderName looks at together.
constexpr std::size_t kNameBlock = 16;

// A header name made lower-case in place, byte by byte as kel::ToLower does it.
void LowerName(std::string& name) {
  for (char& c : name) c = kel::ToLowerChar(c);
}

// Position of the '?' of the first "=?" in text, where every encoded word begins; npos when
// none. Looked for at its '?', which few header lines hold, where '=' fills signature and
// address lines; most lines hold no word.
std::size_t FindWordOpening(std::string_view text, std::size_t from = 1) {
  for (std::size_t i = text.find('?', from); i != std::string_view::npos; i = text.find('?', i + 1))
    if (text[i - 1] == '=') return i;
  return std::string_view::npos;
}

bool MayHoldEncodedWord(std::string_view text) {
  return FindWordOpening(text) != std::string_view::npos;
}

// Whether the line that begins at position at of text continues a header line, as the reader's
// unfolding takes it: it begins with a white byte and is more than the lone CR of a CR LF file's
// blank line.
bool ContinuesHeaderLine(std::string_view text, std::size_t at) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first == '\n' || !IsWhite(first)) return false;
  return first != '\r' || (at + 1 < text.size() && text[at + 1] != '\n');
}

// Position after the header line of text that holds position at, with the lines that continue
// it: where the reader stands when it has read and unfolded that line.
std::size_t UnfoldedLineEnd(std::string_view text, std::size_t at) {
  const auto after_line = [text](std::size_t from) {
    const std::size_t lf = text.find('\n', from);
    return lf == std::string_view::npos ? text.size() : lf + 1;
  };
  std::size_t end = after_line(at);
  while (end < text.size() && ContinuesHeaderLine(text, end)) end = after_line(end);
  return end;
}

// Position of the first byte at or after from that is none of the given ones; npos when none.
template <typename IsSkipped>
std::size_t SkipBytes(std::string_view text, std::size_t from, IsSkipped skipped) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (!skipped(text[i])) return i;
  return std::string_view::npos;
}

// FoldAscii of every byte, looked up.
constexpr std::array<unsigned char, 256> kFoldedBytes = [] {
  std::array<unsigned char, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c)
    table[c] = FoldAscii(static_cast<unsigned char>(c));
  return table;
}();

// Eight bytes read as one word, wherever they stand.
std::uint64_t LoadWord(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// FoldAscii of each byte of a word at once: a byte from 'A' to 'Z' gets its 0x20 bit, every
// other one (above 0x7F too) stays as it is.
std::uint64_t FoldWord(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // The low seven bits of a byte plus these carry into its high bit exactly from 'A' and from
  // past 'Z'; no byte carries into the next one.
  const std::uint64_t low = word & ~kHighBits;
  const std::uint64_t from_a = low + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t capitals = from_a & ~past_z & ~word & kHighBits;
  return word | (capitals >> 2);
}

// Whether the first size bytes of text and name are the same, ASCII letters compared without
// case (as StartsWithNoCase compares them). A name of eight bytes or more is compared eight at a
// time, the last word reaching back over the one before; a shorter one byte by byte. No branch
// depends on the bytes: the name is short, and a line that names another header was told apart
// before.
bool SameBytesNoCase(const char* text, const char* name, std::size_t size) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  if (size >= kWord) {
    std::uint64_t differs = 0;
    for (std::size_t i = 0; i + kWord < size; i += kWord)
      differs |= FoldWord(LoadWord(text + i)) ^ FoldWord(LoadWord(name + i));
    differs |= FoldWord(LoadWord(text + size - kWord)) ^ FoldWord(LoadWord(name + size - kWord));
    return differs == 0;
  }
  unsigned differs = 0;
  for (std::size_t i = 0; i < size; ++i) {
    differs |= kFoldedBytes[static_cast<unsigned char>(text[i])] ^
               kFoldedBytes[static_cast<unsigned char>(name[i])];
  }
  return differs == 0;
}

// A header block ends at an empty line; in a file with CR LF line ends that line holds the CR.
bool IsEmptyRawLine(std::string_view line) {
  return line.empty() || (line.size() == 1 && line[0] == '\r');
}

const char kHeaderTableNote[] = "Note: Header block too large, the last headers not kept.";

// One encoded word "=?charset?x?text?=" found by the scan below.
struct EncodedWord {
  std::size_t start;  // position of "=?"
  std::size_t end;    // position after "?="
  std::string charset;
  char encoding;        // 'b' or 'q'
  std::string decoded;  // transfer-decoded bytes, not yet interpreted
};

// Walks the encoded words of a text left to right. Malformed words (no marker, no "?=") are left
// as they are. The positions of the next marker and the next "?=" are remembered, so that a text
// full of "=?" stays a single pass.
class EncodedWordScanner {
 public:
  explicit EncodedWordScanner(const std::string& text) : text_(text) {}

  bool Next(EncodedWord& word) {
    for (;;) {
      std::size_t start = text_.find("=?", position_);
      if (start == std::string::npos) return false;
      position_ = start + 2;
      std::size_t marker = NextMarker(position_);
      if (marker == std::string::npos) return false;
      std::size_t valueStart = marker + 3;
      if (text_.size() - valueStart < 2) {
        // Too short for a value and its "?=".
        continue;
      }
      std::size_t close = NextClose(valueStart);
      if (close == std::string::npos) continue;
      word.start = start;
      word.end = close + 2;
      word.charset = text_.substr(position_, marker - position_);
      word.encoding = static_cast<char>(FoldAscii(static_cast<unsigned char>(text_[marker + 1])));
      const std::string encoded = text_.substr(valueStart, close - valueStart);
      word.decoded = word.encoding == 'b' ? Decoder::MIME::DecodeBase64Text(encoded)
                                          : Decoder::MIME::DecodeQuotedPrintableText(encoded);
      position_ = word.end;
      return true;
    }
  }

 private:
  std::size_t NextMarker(std::size_t from) {
    if (markerValid_ && (marker_ == std::string::npos || marker_ >= from)) return marker_;
    marker_ = std::string::npos;
    for (std::size_t i = text_.find('?', from); i != std::string::npos;
         i = text_.find('?', i + 1)) {
      if (i + 2 < text_.size() && text_[i + 2] == '?') {
        unsigned char m = FoldAscii(static_cast<unsigned char>(text_[i + 1]));
        if (m == 'q' || m == 'b') {
          marker_ = i;
          break;
        }
      }
    }
    markerValid_ = true;
    return marker_;
  }

  std::size_t NextClose(std::size_t from) {
    if (closeValid_ && (close_ == std::string::npos || close_ >= from)) return close_;
    close_ = text_.find("?=", from);
    closeValid_ = true;
    return close_;
  }

  const std::string& text_;
  std::size_t position_ = 0;
  std::size_t marker_ = 0, close_ = 0;
  bool markerValid_ = false, closeValid_ = false;
};

}  // namespace

namespace {

// The dotted address whose first digit is at begin, as "\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\]?\W"
// takes it: three of the four digit groups must be followed by '.', so only a run of one to three
// digits can match there; after the last group "\]?\W" needs one non-word byte (a ']' is one
// itself). Its end, or npos when it does not match there.
std::size_t DottedAddressEnd(const std::string& value, std::size_t begin) {
  const std::size_t n = value.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };
  std::size_t q = begin;
  for (int group = 0; group < 4; ++group) {
    std::size_t digits = 0;
    while (q < n && IsDigitChar(at(q)) && digits < 4) {
      ++q;
      ++digits;
    }
    if (digits == 0 || digits > 3) return std::string::npos;
    if (group < 3) {
      if (q >= n || at(q) != '.') return std::string::npos;
      ++q;
    }
  }
  return q < n && !IsWordChar(at(q)) ? q : std::string::npos;
}

#ifdef __SSE2__
// DottedAddressEnd where sixteen bytes stand at begin, which hold the longest address and the
// byte after it: the runs of digits and the dots between them are read from the block's masks,
// with one branch for the whole pattern rather than one per byte.
std::size_t DottedAddressEndInBlock(const std::string& value, std::size_t begin) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + begin));
  const auto digits = static_cast<unsigned>(_mm_movemask_epi8(InByteRange(v, '0', '9')));
  const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
  bool matched = true;
  std::size_t at = 0;  // at most 19 (a run of sixteen digits, three empty runs and their dots)
  for (int group = 0; group < 4; ++group) {
    const auto run = static_cast<std::size_t>(std::countr_one(digits >> at));
    matched &= run - 1 < 3;  // one to three digits
    at += run;
    if (group < 3) {
      matched &= ((dots >> at) & 1) != 0;
      ++at;
    }
  }
  // A match ends within the block (four runs of three and three dots make fifteen bytes); the
  // byte after it is looked at there, and the first byte otherwise.
  const std::size_t end = begin + (matched ? at : 0);
  matched &= !IsWordChar(static_cast<unsigned char>(value[end]));
  return matched ? end : std::string::npos;
}
#endif

// Whether the address may begin at position d, a digit: the engine's start is the byte before
// it (or the one before an opening bracket, itself a non-word byte), which must not be a word
// byte.
bool MayBeginAddress(const std::string& value, std::size_t d) {
  return d > 0 && !IsWordChar(static_cast<unsigned char>(value[d - 1]));
}

}  // namespace

// The engine tries each start in turn; a start can only lead to the address that begins at the
// digit after it (or after its bracket), so the digits that follow a non-word byte are tried in
// order instead. They are found sixteen bytes at a time: a Received value is mostly names.
bool FindReceivedIPv4(const std::string& value, std::string& out) {
  const std::size_t n = value.size();
  // The address at d, a digit that may begin one.
  const auto try_at = [&](std::size_t d) {
#ifdef __SSE2__
    const std::size_t end =
        d + 16 <= value.size() ? DottedAddressEndInBlock(value, d) : DottedAddressEnd(value, d);
#else
    const std::size_t end = DottedAddressEnd(value, d);
#endif
    if (end == std::string::npos) return false;
    // Emptied and appended to, which costs less than an assignment's care for overlap.
    out.clear();
    out.append(value.data() + d, end - d);
    return true;
  };
  std::size_t i = 0;
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  // The digits that MayBeginAddress lets through are told from the block's word bytes, without a
  // branch each: most digits of a Received value stand in names, ids and dates, after a letter or
  // a digit. The first byte of the value has no byte before it: it begins none.
  unsigned word_before = 1;
  for (; i + kBlock <= n; i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(InByteRange(v, '0', '9')));
    const __m128i letters = InByteRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i underscores = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
    const unsigned words =
        digits | static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letters, underscores)));
    auto starts = digits & ~((words << 1) | word_before);
    word_before = words >> (kBlock - 1);
    for (; starts != 0; starts &= starts - 1) {
      if (try_at(i + static_cast<std::size_t>(std::countr_zero(starts)))) return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if (IsDigitChar(static_cast<unsigned char>(value[i])) && MayBeginAddress(value, i) && try_at(i))
      return true;
  }
  return false;
}

bool FindReceivedIPv6(const std::string& value, std::string& out) {
  // Every group is four bytes long, so the address is the 19 bytes after the start and its
  // bracket; only the byte after it is left to look at. A bracket after the start is always
  // taken (a group cannot begin with one), and a closing bracket is itself a non-word byte, so
  // "\]?\W" asks no more than that the byte after the address is not a word byte.
  constexpr std::size_t kAddressLength = 19;
  const std::size_t n = value.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };
  for (std::size_t s = 0; s + 1 < n; ++s) {
    if (IsWordChar(at(s))) continue;
    const std::size_t begin = at(s + 1) == '[' ? s + 2 : s + 1;
    // A byte must follow the address; the first colon settles most starts.
    if (begin + kAddressLength >= n || at(begin + 4) != ':') continue;
    bool matched = true;
    for (std::size_t k = 0; k < kAddressLength && matched; ++k)
      matched = k % 5 == 4 ? at(begin + k) == ':' : IsHexGroupChar(at(begin + k));
    if (matched && !IsWordChar(at(begin + kAddressLength))) {
      out.assign(value, begin, kAddressLength);
      return true;
    }
  }
  return false;
}

namespace {

// Whether a slot's name is name, a name LowerHeaderName gave. Names of up to sixteen bytes (the
// usual ones) are compared in one block, without a call: sixteen bytes can be read at both, as a
// string keeps at least that room (its own or a larger one) and LowerHeaderName's names stand in
// a buffer of more than that.
[[gnu::always_inline]] inline bool SameSlotName(const std::string& slot_name,
                                                std::string_view name) {
  if (slot_name.size() != name.size()) return false;
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  if (name.size() <= kBlock) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot_name.data()));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data()));
    const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const unsigned used = (1U << name.size()) - 1;
    return (same & used) == used;
  }
#endif
  return std::string_view(slot_name) == name;
}

// By the first byte of a header line: a place in it and the byte that a line which may begin
// with the name of a header GetLine looks for (From, To, Cc, Subject, Content-Type,
// Content-Transfer-Encoding) holds there. For From, To and Subject the name's colon; a line that
// begins with 'c' or 'C' (the Content headers and Cc) is always taken for one, its first byte
// standing for itself; any other first byte names none of them, and asks for a NUL there (a line
// that begins with one is read as a looked-for one, which changes nothing but the work).
struct LookedForMark {
  std::uint8_t at = 0;
  char byte = '\0';
};
constexpr std::array<LookedForMark, 256> kLookedForMarks = [] {
  std::array<LookedForMark, 256> table{};
  for (const char c : {'f', 'F'}) table[static_cast<unsigned char>(c)] = {4, ':'};  // "from:"
  for (const char c : {'t', 'T'}) table[static_cast<unsigned char>(c)] = {2, ':'};  // "to:"
  for (const char c : {'s', 'S'}) table[static_cast<unsigned char>(c)] = {7, ':'};  // "subject:"
  for (const char c : {'c', 'C'}) table[static_cast<unsigned char>(c)] = {0, c};
  return table;
}();

// Whether GetLine may do more with a message-header line of the held text (length bytes at line)
// than count it and show it to the hook: whether it may begin with the name and colon of a header
// it looks for. A line such as "Sender" or "Thread-Topic", like "Received", matches no name GetLine
// asks about. Only the line's own beginning tells: the lines that continue it are joined after a
// blank, which no name holds. The place is read whatever the line's length, without a
// branch: the held text keeps kByteSearchReach readable bytes after every line.
[[gnu::always_inline]] inline bool MayBeginLookedForHeader(const char* line, std::size_t length) {
  static_assert(kByteSearchReach > 7, "a colon's place is read past a shorter line");
  const LookedForMark mark = kLookedForMarks[static_cast<unsigned char>(line[0])];
  return (mark.at < length) & (line[mark.at] == mark.byte);
}

}  // namespace

void Mailbox::KeepValues(std::vector<std::string>& values, std::size_t& kept) {
  if (values.size() > kMaxKeptValues - kept) values.resize(kMaxKeptValues - kept);
  kept += values.size();
  for (std::string& value : values) {
    if (value.capacity() > kMaxKeptValueBytes) std::string().swap(value);
  }
}

void Mailbox::ClearHeaders() {
  ++blockNumber_;
  slotsHoldTable_ = false;
  heldSlots_.clear();
  if (headers_.bucket_count() != freshBuckets_) {
    // A table that a large block made grow is not kept: its entries become spare ones (as many
    // as are kept, emptied) and a new table takes its place.
    for (NameSlot& slot : nameSlots_) slot.entry = nullptr;
    while (!headers_.empty()) DropEntry(headers_.extract(headers_.begin()));
    headers_ = HeaderTable(kHeaderBuckets);
  } else if (headers_.size() == usedSlots_.size() + unheldEntries_.size()) {
    // The table holds just what the last block named, which its lists tell: the next block
    // names mostly the same headers and finds them in place. The values of an entry that its
    // slot holds stay for it to write over (as many as are kept); the other entries start
    // empty. DropUnnamedHeaders removes the ones the block does not name.
    for (std::vector<std::string>* values : unheldEntries_) values->clear();
    // The last block counted its values and noted a large one as it wrote them: it seldom
    // leaves more than is kept.
    if (slotValues_ > kMaxKeptValues || largeValue_) {
      std::size_t kept = 0;
      for (const std::size_t slot : usedSlots_) KeepValues(*nameSlots_[slot].entry, kept);
    }
    heldSlots_.swap(usedSlots_);
  } else {
    // Entries put in otherwise (MutableHeaders) are told apart by their slots.
    std::size_t kept = 0;
    for (auto& entry : headers_) {
      const std::size_t slot = NameSlotOf(entry.first);
      if (nameSlots_[slot].entry != &entry.second) {
        entry.second.clear();
        continue;
      }
      KeepValues(entry.second, kept);
      heldSlots_.push_back(slot);
    }
  }
  usedSlots_.clear();
  unheldEntries_.clear();
  releasedNames_.clear();
  slotValues_ = 0;
  largeValue_ = false;
}

void Mailbox::KeepValueRooms(std::vector<std::string>& values, std::size_t first) {
  // A value that fits in the string itself has no room worth keeping.
  const std::size_t in_place = std::string().capacity();
  for (std::size_t i = first; i < values.size() && spareValues_.size() < kMaxSpareValues; ++i) {
    const std::size_t room = values[i].capacity();
    if (room > in_place && room <= kMaxKeptValueBytes) spareValues_.push_back(std::move(values[i]));
  }
}

std::string& Mailbox::NewValue(std::vector<std::string>& values) {
  if (spareValues_.empty()) return values.emplace_back();
  values.push_back(std::move(spareValues_.back()));
  spareValues_.pop_back();
  return values.back();
}

void Mailbox::PrepareSpareHeaders() {
  // The entries are made in a table of their own: the reader's keeps its buckets and entries.
  HeaderTable made;
  while (spareHeaders_.size() < kPreparedSpareHeaders) {
    HeaderTable::node_type node =
        made.extract(made.try_emplace(std::to_string(spareHeaders_.size())).first);
    node.mapped().reserve(1);
    spareHeaders_.push_back(std::move(node));
  }
  while (spareValues_.size() < kPreparedSpareValues) {
    std::string room;
    room.reserve(kPreparedValueRoom);
    spareValues_.push_back(std::move(room));
  }
}

void Mailbox::DropEntry(HeaderTable::node_type node) {
  if (node.empty()) return;
  KeepValueRooms(node.mapped(), 0);
  node.mapped().clear();
  if (spareHeaders_.size() < kMaxSpareHeaders) spareHeaders_.push_back(std::move(node));
}

void Mailbox::DropUnnamedHeaders() {
  // The values after the ones the block wrote are left from the blocks before.
  for (const std::size_t index : usedSlots_) {
    const NameSlot& slot = nameSlots_[index];
    if (slot.entry->size() > slot.written) {
      KeepValueRooms(*slot.entry, slot.written);
      slot.entry->resize(slot.written);
    }
    slotValues_ += slot.written;
  }
  const std::size_t named = usedSlots_.size() + unheldEntries_.size();
  if (headers_.size() == named) return;
  // An entry the block did not name is one a slot held when it began and it did not use, one
  // whose slot another name took and which it did not fill, or one put in otherwise.
  // A table of the buckets it was made with has not been rehashed: the places its slots hold
  // are valid (extracting others leaves them so), and such an entry is taken out at its place
  // without its name being hashed again (mail names a few headers its last message did not).
  const bool placesHeld = headers_.bucket_count() == freshBuckets_;
  for (const std::size_t index : heldSlots_) {
    NameSlot& slot = nameSlots_[index];
    if (slot.block == blockNumber_) continue;
    DropEntry(placesHeld ? headers_.extract(slot.place) : headers_.extract(slot.name));
    slot.entry = nullptr;
  }
  for (const std::string& name : releasedNames_) {
    const auto it = headers_.find(name);
    if (it != headers_.end() && it->second.empty()) DropEntry(headers_.extract(it));
  }
  if (headers_.size() == named) return;
  for (auto it = headers_.begin(); it != headers_.end();) {
    NameSlot& slot = nameSlots_[NameSlotOf(it->first)];
    const bool held = slot.entry == &it->second;
    if (held ? slot.block == blockNumber_ : !it->second.empty()) {
      ++it;
      continue;
    }
    if (held) slot.entry = nullptr;
    DropEntry(headers_.extract(it++));
  }
}

// Inlined in the header block's walk, its only caller, which asks it of every header line.
[[gnu::always_inline]] inline std::string_view Mailbox::LowerHeaderName(std::string_view line) {
  // A short name is made lower-case in the walk that finds its end, as every header line of
  // every message is read so; a long one the slow way.
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t stop = std::min(line.size(), kShortName);
  std::size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time while the line holds them: the name's end is the first colon, blank
  // or tab of a block, and its capitals are made small in one step (the bytes after the end are
  // made small too, and not used). A block with a byte above 0x7F goes byte by byte, as the
  // table makes some of them small.
  for (; i + kNameBlock <= stop; i += kNameBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    if (_mm_movemask_epi8(v) != 0) break;
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
    const __m128i capitals = InByteRange(v, 'A', 'Z');
    _mm_storeu_si128(reinterpret_cast<__m128i*>(shortName_.data() + i),
                     _mm_or_si128(v, _mm_and_si128(capitals, _mm_set1_epi8(0x20))));
    const auto end_bits = static_cast<unsigned>(_mm_movemask_epi8(ends));
    if (end_bits != 0) {
      // The byte there ends the walk below at once.
      i += static_cast<std::size_t>(std::countr_zero(end_bits));
      break;
    }
  }
#endif
  while (i < stop && kNameBytes[bytes[i]] == 0) {
    shortName_[i] = kel::ToLowerChar(static_cast<char>(bytes[i]));
    ++i;
  }
  if (i == stop && stop < line.size()) {
    const std::size_t end = HeaderNameEnd(line);
    if (end == std::string_view::npos) return {};
    headerName_.assign(line.substr(0, end));
    LowerName(headerName_);
    return headerName_;
  }
  if (i == 0 || i == line.size() || kNameBytes[bytes[i]] != 1) return {};
  return std::string_view(shortName_.data(), i);
}

const std::vector<std::string>* Mailbox::FindHeaderInTable(std::string_view key) const {
  const auto found = headers_.find(std::string(key));
  return found == headers_.end() ? nullptr : &found->second;
}

HeaderTable::iterator Mailbox::FindOrAddEntry(std::string_view name) {
  if (spareHeaders_.empty()) {
    headerName_.assign(name);
    return headers_.try_emplace(headerName_).first;
  }
  // A name asked for here is nearly always new to the table (its slot did not hold it): it goes
  // into a spare entry's own key and is placed with one hashing, without a look-up first. When
  // the table has the name after all, the spare comes back unused.
  HeaderTable::node_type& node = spareHeaders_.back();
  node.key().assign(name);
  HeaderTable::insert_return_type placed = headers_.insert(std::move(node));
  if (placed.inserted)
    spareHeaders_.pop_back();
  else
    node = std::move(placed.node);
  return placed.position;
}

std::string* Mailbox::TakeSlot(NameSlot& slot, std::string_view name) {
  const HeaderTable::iterator place = FindOrAddEntry(name);
  std::vector<std::string>& entry = place->second;
  // The block already wrote through this slot for another name: this one is filled from empty,
  // as ClearHeaders left it.
  if (slot.block == blockNumber_) {
    if (entry.empty()) unheldEntries_.push_back(&entry);
    return &NewValue(entry);
  }
  // The entry the slot held (which the block has not named yet) is filled from empty from now
  // on; the one it takes over was emptied by ClearHeaders, as no slot held it.
  if (slot.entry != nullptr) {
    slot.entry->clear();
    releasedNames_.push_back(slot.name);
  }
  // The name the slot held last, nearly always, when its entry comes back.
  if (slot.name != name) slot.name.assign(name);
  slot.entry = &entry;
  slot.place = place;
  return nullptr;
}

// Inlined: every header line of every message asks for its value here, and its slot nearly
// always holds the entry.
[[gnu::always_inline]] inline std::string& Mailbox::NextHeaderValue(std::string_view name) {
  const std::size_t index = NameSlotOf(name);
  NameSlot& slot = nameSlots_[index];
  static_assert(kShortName >= 16, "SameSlotName reads sixteen bytes of a short name");
  if (slot.entry == nullptr || !SameSlotName(slot.name, name)) {
    if (std::string* unheld = TakeSlot(slot, name)) return *unheld;
  }
  if (slot.block != blockNumber_) {
    slot.block = blockNumber_;
    slot.written = 0;
    usedSlots_.push_back(index);
  }
  std::vector<std::string>& values = *slot.entry;
  const std::size_t value = slot.written++;
  if (value < values.size()) return values[value];
  return NewValue(values);
}

template <typename NextLine>
void Mailbox::ReadHeaderBlock(NextLine next_line) {
  ClearHeaders();
  receivedAddressesFound_ = false;
  std::string_view line;
  // The value of the last named line, which the folded lines after it continue.
  std::string* last = nullptr;
  std::size_t kept = 0;
  while (next_line(line) && !IsEmptyRawLine(line)) {
    kept += line.size() + kHeaderEntryCost;
    if (kept > kMaxHeaderTableBytes) {
      if (kept - line.size() - kHeaderEntryCost <= kMaxHeaderTableBytes) AddNote(kHeaderTableNote);
      continue;
    }
    // A line that begins with a blank or a tab continues the one before: it names no header, as
    // a name has no blank in it, and is told apart before its name is looked for.
    if (line[0] == ' ' || line[0] == '\t') {
      const std::size_t rest = SkipBytes(
          line, 0, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
      if (last != nullptr) {
        *last += ' ';
        // rest is within the line (SkipBytes found a byte there): no bounds check is needed.
        if (rest != std::string_view::npos) last->append(line.data() + rest, line.size() - rest);
        largeValue_ |= last->capacity() > kMaxKeptValueBytes;
      }
      continue;
    }
    // A header name is what stands before the first colon, with no blank in it.
    const std::string_view name = LowerHeaderName(line);
    if (name.empty()) continue;
    std::size_t start = name.size() + 1;
    if (start < line.size() && line[start] == ' ') ++start;
    // A value of blanks only is kept empty.
    if (SkipBytes(line, start, [](char c) { return c == ' ' || c == '\t'; }) ==
        std::string_view::npos)
      start = line.size();
    last = &NextHeaderValue(name);
    // Emptied and appended to, which costs less than an assignment's care for overlap.
    last->clear();
    last->append(line.data() + start, line.size() - start);
    largeValue_ |= last->capacity() > kMaxKeptValueBytes;
  }
  DropUnnamedHeaders();
  // Each slot the block used holds an entry of its own, which stays in the table: when the table
  // has as many entries, it has no others.
  slotsHoldTable_ = headers_.size() == usedSlots_.size();

  // The Received values are nearly always the ones their name's slot wrote in this block, found
  // there without hashing the name; the table is asked otherwise.
  const std::vector<std::string>* received = FindHeader("received");
  if (received != nullptr && !received->empty()) {
    // The pattern begins with this literal text, so a value without it cannot match.
    const std::string& top = received->front();
    std::string found;
    if (top.find("(account ") != std::string::npos && SearchGroup(top, kReceivedAccount, found))
      receivedAccount_ = kel::ToLowerCopy(found);
  }
}

const std::vector<std::string>& Mailbox::GetReceivedAddresses() const {
  if (receivedAddressesFound_) return receivedAddresses_;
  receivedAddressesFound_ = true;
  receivedAddresses_.clear();
  // The table holds what the last block read: only MutableHeaders changes it otherwise, and it
  // asks for the addresses first.
  if (const std::vector<std::string>* received = FindHeader("received")) {
    std::string found;
    for (const std::string& value : *received) {
      if (FindReceivedIPv4(value, found) || FindReceivedIPv6(value, found))
        receivedAddresses_.push_back(found);
    }
  }
  return receivedAddresses_;
}

void Mailbox::ReadHeaders() {
  ForgetHeldLines();
  wordFreeUntil_ = 0;
  wordsBlockEnd_ = 0;
  std::string buffer;
  ReadHeaderBlock([this, &buffer](std::string_view& line) {
    if (!ReadInputLine(buffer)) return false;
    line = buffer;
    return true;
  });
}

void Mailbox::ReadHeldHeaders(std::string_view text, std::uint64_t offset) {
  // The lines as the input hands them out: up to each LF, and a last one without an LF unless it
  // is empty. No line is cut: the caller holds less than a line's limit. The text stands in the
  // input's buffer, which keeps kByteSearchReach readable bytes after it, so a line's end is
  // found with the input's own search rather than a call.
  // Where each line begins is kept, for GetLine to pass over the lines it would only count; the
  // text is shorter than a line's limit, so an offset in it fits in 32 bits.
  static_assert(kMaxHeldReadBytes <= kMaxLineLength && kMaxLineLength <= kHeldOffset);
  ForgetHeldLines();
  std::size_t position = 0;
  // The line that the ones continuing it are read with.
  std::size_t head = 0;
  ReadHeaderBlock([this, text, &position, &head](std::string_view& line) {
    if (position >= text.size()) return false;
    const std::size_t length = FindBytes(text.data() + position, text.size() - position, '\n');
    // The line's first byte, and the one after it (an LF at the end of a blank line of a CR LF
    // file), as GetLine's NextLineIsFolded sees them.
    const auto lead = static_cast<unsigned char>(text[position]);
    const bool endsAtLf = position + length < text.size();
    if (kMayBeginFold[lead] && (lead != '\r' || length > 1) && !heldStarts_.empty()) {
      // The line before is continued by this one; a continuation cut by the text's end is read
      // as it comes.
      if (!endsAtLf) heldStarts_[head] &= ~kPassable;
      heldStarts_.push_back(static_cast<std::uint32_t>(position) | kContinues);
    } else {
      const bool passable = length > 0 && endsAtLf && !kMayBeginFold[lead] &&
                            !MayBeginLookedForHeader(text.data() + position, length);
      head = heldStarts_.size();
      heldStarts_.push_back(static_cast<std::uint32_t>(position) | (passable ? kPassable : 0));
    }
    line = text.substr(position, length);
    position = std::min(position + length + 1, text.size());
    return true;
  });
  heldStarts_.push_back(static_cast<std::uint32_t>(position));
  heldOffset_ = offset;
  FindMarkedHeldLine(0);
  // One search of the whole block tells which of its lines GetLine need not decode: those before
  // the first "=?" and those after the (unfolded) line of the last one.
  const std::string_view block = text.substr(0, position);
  const std::size_t opening = FindWordOpening(block);
  wordFreeUntil_ = offset + (opening == std::string_view::npos ? position : opening);
  wordsEnd_ = wordFreeUntil_;
  wordsBlockEnd_ = offset + position;
  if (opening != std::string_view::npos) {
    std::size_t last = opening;
    for (std::size_t next = opening; next != std::string_view::npos;
         next = FindWordOpening(block, next + 1))
      last = next;
    wordsEnd_ = offset + UnfoldedLineEnd(text, last);
  }
}

bool Mailbox::DecodeEncodedWords(std::string& text) {
  if (!MayHoldEncodedWord(text)) return false;
  EncodedWordScanner scanner(text);
  EncodedWord word;
  std::string result;
  std::size_t copied = 0;
  while (scanner.Next(word)) {
    result.append(text, copied, word.start - copied);
    copied = word.end;
    const std::string& cs = word.charset;
    auto interpret = [&](Interpreter::MBCS::Interface& interpreter) {
      result += interpreter.InterpretAll(word.decoded);
    };
    if (StartsWithNoCase(cs, "gb2312")) {
      Decoder::MBCS::EUC d(*this);
      Interpreter::MBCS::GB2312 i(d);
      interpret(i);
    } else if (StartsWithNoCase(cs, "big5")) {
      Decoder::MBCS::Big5 d(*this);
      Interpreter::MBCS::Big5 i(d);
      interpret(i);
    } else if (StartsWithNoCase(cs, "utf-8")) {
      Decoder::MBCS::UTF8 d(*this);
      Interpreter::MBCS::Unicode i(d);
      interpret(i);
    } else if (StartsWithNoCase(cs, "utf-16")) {
      Decoder::MBCS::UTF16 d(*this, true);
      Interpreter::MBCS::Unicode i(d);
      interpret(i);
    } else if (StartsWithNoCase(cs, "euc-kr") || StartsWithNoCase(cs, "windows-1251")) {
      Decoder::MBCS::EUC d(*this);
      Interpreter::MBCS::KR i(d);
      interpret(i);
    } else if (StartsWithNoCase(cs, "shift-jis")) {
      Decoder::MBCS::SJis d(*this);
      Interpreter::MBCS::SJis i(d);
      interpret(i);
    } else {
      if (!StartsWithNoCase(cs, "iso-8859") && !StartsWithNoCase(cs, "us-ascii") &&
          cs != "no_charset" && !StartsWithNoCase(cs, "windows-1252"))
        AddNote("Header line: (just a note, don't worry) no interpreter for " + cs +
                " character set");
      result += word.decoded;
    }
  }
  if (copied == 0) return false;
  result.append(text, copied, std::string::npos);
  text = std::move(result);
  return true;
}

namespace {

// FindHeaderValue, inlined in MatchHeader, which every header line of the second reading asks.
[[gnu::always_inline]] inline bool HeaderValuePlace(std::string_view name, std::string_view line,
                                                    std::size_t& begin, std::size_t& end) {
  // The name's last byte (its colon) is compared first: a line of another header seldom has
  // the same byte there, and is told apart without a walk over the name.
  if (line.size() <= name.size()) return false;
  if (!name.empty() && FoldAscii(static_cast<unsigned char>(line[name.size() - 1])) !=
                           FoldAscii(static_cast<unsigned char>(name.back())))
    return false;
  if (!SameBytesNoCase(line.data(), name.data(), name.size())) return false;
  begin = name.size();
  while (begin < line.size() && IsWhite(static_cast<unsigned char>(line[begin]))) ++begin;
  end = line.size();
  if (begin == line.size()) return true;
  while (end > begin + 1 &&
         (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ';'))
    --end;
  return true;
}

}  // namespace

bool FindHeaderValue(std::string_view name, std::string_view line, std::size_t& begin,
                     std::size_t& end) {
  return HeaderValuePlace(name, line, begin, end);
}

bool MatchHeader(std::string_view name, const std::string& line, std::string& out) {
  std::size_t begin, end;
  if (!HeaderValuePlace(name, line, begin, end)) return false;
  if (&out == &line) {
    out.assign(line, begin, end - begin);
  } else {
    // Emptied and appended to, which costs less than an assignment's care for overlap.
    out.clear();
    out.append(line, begin, end - begin);
  }
  return true;
}

bool GetHeaderParameter(std::string_view parameter, const std::string& line, std::string& out) {
  if (parameter.size() >= line.size()) return false;
  std::size_t at = FindNoCase(line, parameter);
  if (at == std::string::npos) return false;
  return ReadHeaderParameterValue(line, at + parameter.size(), out);
}

bool ReadHeaderParameterValue(const std::string& line, std::size_t i, std::string& out) {
  if (i >= line.size()) return false;
  // Blanks may stand before the value, quoted or not (RFC 2045).
  while (i < line.size() && IsWhite(static_cast<unsigned char>(line[i]))) ++i;
  if (i < line.size() && line[i] == '"') {
    std::size_t close = line.find('"', i + 1);
    if (close == std::string::npos) return false;
    out.assign(line, i + 1, close - i - 1);
    return true;
  }
  std::size_t end = i;
  while (end < line.size() && !IsWhite(static_cast<unsigned char>(line[end])) && line[end] != ';')
    ++end;
  out.assign(line, i, end - i);
  return true;
}

std::string GetAttachmentExtension(const std::string& name) {
  // Encoded words are decoded but not interpreted: only the bytes after the last dot matter.
  EncodedWordScanner scanner(name);
  EncodedWord word;
  std::string decoded;
  std::size_t copied = 0;
  while (scanner.Next(word)) {
    decoded.append(name, copied, word.start - copied);
    decoded += word.decoded;
    copied = word.end;
  }
  decoded.append(name, copied, std::string::npos);
  const std::size_t dot = decoded.rfind('.');
  if (dot == std::string::npos || dot + 1 == decoded.size()) return "...";
  return kel::ToLowerCopy(decoded.substr(dot + 1));
}

const std::vector<std::string>& Mailbox::GetOrigRecipients(const DESCipher& cipher,
                                                           bool allowUserSettings) {
  if (!origRecipients_.empty() || !allowUserSettings) return origRecipients_;
  auto header = headers_.find("x-orig-recipients");
  if (header == headers_.end()) return origRecipients_;
  // The value is folded over several lines; in a file with CR LF line ends every piece keeps
  // its CR, and a CR (or a TAB of the fold) would stop the base64 decoding half-way.
  std::string text;
  for (const std::string& value : header->second) {
    for (char c : value) {
      if (c != '\n' && c != ' ' && c != '\r' && c != '\t') text += c;
    }
  }
  const std::string plain = cipher.Decrypt(kel::Base64Decode(text));
  kel::SplitInto(plain, " ", origRecipients_, 0);
  std::string domain = GetMainDomainName();
  for (std::string& recipient : origRecipients_) {
    if (recipient.find('@') == std::string::npos)
      recipient += "@" + domain;
    else
      domain = cgp::SplitAddress(recipient).domain;
  }
  return origRecipients_;
}

}  // namespace Parser
