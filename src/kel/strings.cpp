// Text helpers: the case and class tables, no-case search and compare, trimming, replacing,
// splitting, joining and the file streams opened through the path layer.
#include "kel/strings.h"

#include <strings.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kel/path.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kel {

// Lower case: ASCII letters and a few cp1252 capitals; 0xC0-0xDE stay as they are, 0xFF becomes
// 0xDF. Constant while the program is compiled, so that the tables made from it are too.
constexpr unsigned char LowerCaseTable[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // 10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 30
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 40
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // 50
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,  // 70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x9A, 0x8B, 0x9C, 0x8D, 0x9E, 0x8F,  // 80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xFF,  // 90
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // A0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // B0
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
    0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,  // C0
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD0,
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,  // D0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // E0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF0,
    0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xDF,  // F0
};

// Upper case: the odd mappings (0x7B to 0x0B, cp1252 capitals to small letters) are relied on by
// the router and Web code and are kept as they are.
const unsigned char UpperCaseTable[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 00
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // 10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 30
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // 50
    0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 60
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5A, 0x0B, 0x5C, 0x5D, 0x5E, 0x5F,  // 70
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,  // 80
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x8A, 0x9B, 0x8C, 0x9D, 0x8E, 0xFF,  // 90
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // A0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // B0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // C0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xE0,
    0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xDF,  // D0
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // E0
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
    0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,  // F0
};

// Character classes: 0x01 letter, 0x02 upper, 0x04 lower, 0x08 digit, 0x10 white space.
const unsigned char CharClassTable[256] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00,  // 00
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 10
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 20
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 30
    0x00, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,  // 40
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,  // 50
    0x00, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,  // 60
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,
    0x05, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,  // 70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x00,  // 80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x05, 0x03,  // 90
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // A0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // B0
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,  // C0
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x00,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07,  // D0
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,  // E0
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x00,
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,  // F0
};

namespace {

// Lowering ASCII bytes several at a time, where the table only lowers 'A' to 'Z': the top bit of
// each byte of (byte + 0x3F) says byte >= 'A', of (byte + 0x25) byte > 'Z' (no sum carries into
// the next byte), and lowering sets the 0x20 bit, which capitals lack. Lowering such a word twice
// gives what once does, so the words of a text may overlap; the table is not so (0x9F lowers to
// 0xFF, which lowers to 0xDF), so a byte from 0x80 up is looked up once only.
template <class Word>
constexpr Word Repeated(unsigned char byte) {
  return static_cast<Word>(0x0101010101010101) * byte;
}

template <class Word>
constexpr bool HasHighByte(Word word) {
  return (word & Repeated<Word>(0x80)) != 0;
}

template <class Word>
constexpr Word LowerAsciiWord(Word word) {
  const Word capitals =
      (word + Repeated<Word>(0x3F)) & ~(word + Repeated<Word>(0x25)) & Repeated<Word>(0x80);
  return word | capitals >> 2;
}

void LowerBytes(char* bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) bytes[i] = ToLowerChar(bytes[i]);
}

// A text of 1 to 7 bytes, without a loop of its own: two overlapping four-byte words, or the
// first, middle and last byte (all looked up before any is written, as they may be one byte).
void LowerShort(char* bytes, std::size_t size) {
  if (size >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + size - 4, 4);
    if (HasHighByte(first | last)) {
      LowerBytes(bytes, 0, size);
      return;
    }
    first = LowerAsciiWord(first);
    last = LowerAsciiWord(last);
    std::memcpy(bytes, &first, 4);
    std::memcpy(bytes + size - 4, &last, 4);
    return;
  }
  const char head = ToLowerChar(bytes[0]);
  const char middle = ToLowerChar(bytes[size / 2]);
  const char tail = ToLowerChar(bytes[size - 1]);
  bytes[0] = head;
  bytes[size / 2] = middle;
  bytes[size - 1] = tail;
}

}  // namespace

std::string& ToLower(std::string& text, std::size_t start) {
  char* const bytes = text.data();
  const std::size_t size = text.size();
  if (start >= size) return text;
  if (size - start < 8) {
    LowerShort(bytes + start, size - start);
    return text;
  }
  // Eight bytes at a time while they are ASCII; a word that holds a byte from 0x80 up goes
  // through the table. The rest is lowered as the last eight bytes of the text, some of them
  // lowered already; a text of up to sixteen bytes is so two words, without a loop. With SSE2 a
  // longer one goes sixteen bytes at a time, its rest as the last sixteen.
  std::size_t i = start;  // the first byte not lowered yet
  std::size_t first_at = start;
#ifdef __SSE2__
  if (size - start > 16) {
    constexpr std::size_t kBlock = 16;
    const auto lower_block = [bytes](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      if (_mm_movemask_epi8(v) != 0) return false;
      // 'A' moved to the smallest signed byte: the capitals are the 26 bytes from it.
      const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
      const __m128i capitals = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-0x80 + 26)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + at),
                       _mm_or_si128(v, _mm_and_si128(capitals, _mm_set1_epi8(0x20))));
      return true;
    };
    for (; i + kBlock <= size; i += kBlock) {
      if (!lower_block(i)) LowerBytes(bytes, i, i + kBlock);
    }
    if (i != size && !lower_block(size - kBlock)) LowerBytes(bytes, i, size);
    return text;
  }
#else
  if (size - start > 16) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (HasHighByte(word)) {
        LowerBytes(bytes, i, i + 8);
        continue;
      }
      word = LowerAsciiWord(word);
      std::memcpy(bytes + i, &word, 8);
    }
    if (i == size) return text;
    first_at = size - 8;
  }
#endif
  std::uint64_t first;
  std::uint64_t last;
  std::memcpy(&first, bytes + first_at, 8);
  std::memcpy(&last, bytes + size - 8, 8);
  if (HasHighByte(first | last)) {
    LowerBytes(bytes, i, size);
    return text;
  }
  first = LowerAsciiWord(first);
  last = LowerAsciiWord(last);
  std::memcpy(bytes + first_at, &first, 8);
  std::memcpy(bytes + size - 8, &last, 8);
  return text;
}

std::string ToLowerCopy(std::string_view text) {
  std::string copy(text);
  // Returned by name: the reference ToLower returns would be copied into a second string.
  ToLower(copy);
  return copy;
}

std::string ToUpperCopy(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) c = static_cast<char>(UpperCaseTable[static_cast<unsigned char>(c)]);
  return copy;
}

bool Contains(std::string_view text, std::string_view s) {
  return text.find(s) != std::string_view::npos;
}

namespace {

// The bytes that lower to the same byte, for each lowered byte: at most two (a letter and its
// capital), the first repeated when it stands alone.
struct SameLowerBytes {
  std::array<std::array<unsigned char, 2>, 256> of{};
  constexpr SameLowerBytes() {
    std::array<bool, 256> seen{};
    for (int b = 0; b < 256; ++b) {
      const unsigned char lower = LowerCaseTable[b];
      auto& pair = of[lower];
      pair[seen[lower] ? 1 : 0] = static_cast<unsigned char>(b);
      if (!seen[lower]) pair[1] = static_cast<unsigned char>(b);
      seen[lower] = true;
    }
  }
};

// Made while the program is compiled: the first search of a request does not make it.
constexpr SameLowerBytes kSameLowerBytes;

const std::array<unsigned char, 2>& BytesLoweringLike(char c) {
  return kSameLowerBytes.of[LowerCaseTable[static_cast<unsigned char>(c)]];
}

}  // namespace

std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t start,
                       std::size_t length) {
  if (length > needle.size()) length = needle.size();
  if (length == 0) return start <= text.size() ? start : std::string_view::npos;
  if (start >= text.size() || text.size() - start < length) return std::string_view::npos;
  // The last place a match may begin.
  const std::size_t last = text.size() - length;
  const auto rest_matches = [&](std::size_t p) {
    std::size_t i = 1;
    while (i < length && ToLowerChar(text[p + i]) == ToLowerChar(needle[i])) ++i;
    return i == length;
  };
  std::size_t p = start;
#ifdef __SSE2__
  // The places of the needle's first byte, in either case, are found sixteen bytes at a time
  // (the table lowers at most two bytes to each byte).
  const std::array<unsigned char, 2>& first = BytesLoweringLike(needle[0]);
  const __m128i one = _mm_set1_epi8(static_cast<char>(first[0]));
  const __m128i other = _mm_set1_epi8(static_cast<char>(first[1]));
  for (; p + 16 <= text.size() && p <= last; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + p));
    auto places = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, one), _mm_cmpeq_epi8(v, other))));
    if (last - p < 15) places &= (2U << (last - p)) - 1;
    for (; places != 0; places &= places - 1) {
      const std::size_t at = p + static_cast<std::size_t>(std::countr_zero(places));
      if (rest_matches(at)) return at;
    }
  }
#endif
  for (; p <= last; ++p) {
    if (ToLowerChar(text[p]) == ToLowerChar(needle[0]) && rest_matches(p)) return p;
  }
  return std::string_view::npos;
}

bool ContainsNoCase(std::string_view text, std::string_view s) {
  return FindNoCase(text, s) != std::string_view::npos;
}

bool StartsWith(const std::string& text, const std::string& prefix, std::size_t position) {
  if (position > text.size() || text.size() - position < prefix.size()) return false;
  return std::strncmp(text.c_str() + position, prefix.c_str(), prefix.size()) == 0;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix, std::size_t position) {
  if (position > text.size() || text.size() - position < prefix.size()) return false;
  return ::strncasecmp(text.c_str() + position, prefix.c_str(), prefix.size()) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  if (suffix.size() > text.size()) return false;
  return std::strncmp(text.c_str() + text.size() - suffix.size(), suffix.c_str(), suffix.size()) ==
         0;
}

int CompareNoCase(std::string_view text, std::string_view other) {
  const std::size_t common = std::min(text.size(), other.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char a = LowerCaseTable[static_cast<unsigned char>(text[i])];
    const unsigned char b = LowerCaseTable[static_cast<unsigned char>(other[i])];
    if (a != b) return a < b ? -1 : 1;
  }
  if (text.size() == other.size()) return 0;
  return text.size() < other.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view text, std::string_view other) {
  return CompareNoCase(text, other) == 0;
}

std::string& TrimLeft(std::string& text, const char* set) {
  // A NUL byte is never part of the set, so the set is taken as a view, not searched with strchr.
  const std::size_t first = text.find_first_not_of(std::string_view(set));
  text.erase(0, first);  // npos erases everything
  return text;
}

std::string& TrimRight(std::string& text, const char* set) {
  const std::size_t last = text.find_last_not_of(std::string_view(set));
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string& Trim(std::string& text, const char* set) {
  // Both ends found first, a byte at a time, and the text cut only where they moved: most texts
  // are empty or begin and end outside the set.
  const std::string_view blanks(set);
  const auto in_set = [blanks](char c) { return blanks.find(c) != std::string_view::npos; };
  std::size_t end = text.size();
  while (end > 0 && in_set(text[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && in_set(text[begin])) ++begin;
  if (end != text.size()) text.resize(end);
  if (begin != 0) text.erase(0, begin);
  return text;
}

bool ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return false;
  bool replaced = false;
  for (std::size_t p = text.find(what); p != std::string::npos;
       p = text.find(what, p + with.size())) {
    text.replace(p, what.size(), with);
    replaced = true;
  }
  return replaced;
}

namespace {

// Runs of delimiters count as one; leading and trailing ones make no piece; an empty text is one
// empty piece. Under a limit the last piece is the rest of the text, delimiters and all.
template <class Add>
void SplitPieces(std::string_view text, std::string_view delimiters, std::size_t maximum,
                 std::size_t& count, Add add) {
  const bool limited = maximum != 0 && maximum != kNoLimit;
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t p = 0;
  while (p != npos) {
    std::size_t e = npos;
    if (!(limited && count == maximum - 1) && !delimiters.empty() && p < text.size())
      e = text.find_first_of(delimiters, p);
    if (e != p) {
      add(text.substr(p, e == npos ? npos : e - p));
      ++count;
    }
    p = e == npos ? npos : text.find_first_not_of(delimiters, e);
  }
}

}  // namespace

void SplitInto(std::string_view text, std::string_view delimiters, std::vector<std::string>& out,
               std::size_t maximum) {
  out.clear();
  std::size_t count = 0;
  SplitPieces(text, delimiters, maximum, count,
              [&out](std::string_view piece) { out.emplace_back(piece); });
}

std::vector<std::string> Split(std::string_view text, std::string_view delimiters,
                               std::size_t maximum) {
  std::vector<std::string> out;
  SplitInto(text, delimiters, out, maximum);
  return out;
}

void SplitToSet(std::string_view text, std::string_view delimiters, std::set<std::string>& out) {
  out.clear();
  std::size_t count = 0;
  SplitPieces(text, delimiters, kNoLimit, count,
              [&out](std::string_view piece) { out.emplace(piece); });
}

void SplitByStringInto(std::string_view text, std::string_view separator,
                       std::vector<std::string>& out) {
  out.clear();
  // An empty separator would match at the same place forever: the whole text is then one piece.
  if (separator.empty()) {
    out.emplace_back(text);
    return;
  }
  std::size_t p = 0;
  for (;;) {
    const std::size_t e = text.find(separator, p);
    // Pieces of 0 or 1 bytes between two separators are dropped; the last piece always counts.
    if (e == std::string_view::npos || e - p > 1)
      out.emplace_back(
          text.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    if (e == std::string_view::npos) break;
    p = e + separator.size();
  }
}

std::vector<std::string> SplitByString(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  SplitByStringInto(text, separator, out);
  return out;
}

namespace {

template <class Container>
std::string JoinItems(std::string_view separator, const Container& items) {
  std::ostringstream out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out << separator;
    first = false;
    if constexpr (std::is_same_v<typename Container::value_type, unsigned char>)
      out << static_cast<unsigned int>(item);
    else
      out << item;
  }
  return out.str();
}

}  // namespace

std::string Join(std::string_view separator, const std::vector<std::string>& items) {
  return JoinItems(separator, items);
}
std::string Join(std::string_view separator, const std::set<std::string>& items) {
  return JoinItems(separator, items);
}
std::string Join(std::string_view separator, const std::set<unsigned char>& items) {
  return JoinItems(separator, items);
}

ifstream::ifstream(const std::string& name, std::ios_base::openmode mode) { open(name, mode); }
void ifstream::open(const std::string& name, std::ios_base::openmode mode) {
  std::ifstream::open(ResolvePath(name), mode);
}

ofstream::ofstream(const std::string& name, std::ios_base::openmode mode) { open(name, mode); }
void ofstream::open(const std::string& name, std::ios_base::openmode mode) {
  std::ofstream::open(ResolvePath(name), mode);
}

fstream::fstream(const std::string& name, std::ios_base::openmode mode) { open(name, mode); }
void fstream::open(const std::string& name, std::ios_base::openmode mode) {
  std::fstream::open(ResolvePath(name), mode);
}

}  // namespace kel
