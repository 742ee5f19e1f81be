// The bytes of note in a token's text: the look-alike folding table, and what each byte tells
// the scoring ('*', the wide-character mark, an apostrophe, a byte the folding changes, a byte
// other than a digit). The token map walks a token's bytes once, when the token is new, and
// keeps the answer beside it, so that the scoring of every token asks no more of its bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The folding table: the byte at position i of the source row becomes the byte at position i of
// the target row (Windows-1252 source bytes).
inline constexpr char kFoldSource[] =
    "\x80\x83\x86"
    "0153"
    "\x8A\x8E\x9A\x9E\x8C\x9C@"
    "\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF"
    "\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF"
    "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF"
    "\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF"
    "|\xA6:";
inline constexpr char kFoldTarget[] =
    "EftoiSEszszOoaAAAAAAACEEEEIIIIDNOOOOOOUUUUYDBaaaaaaaceeeeiiiidnoooooouuuuybylii";
static_assert(sizeof kFoldSource == 80 && sizeof kFoldTarget == 80, "79 entries each");

// The folding table as a byte map: 0 for bytes that stay.
inline constexpr std::array<char, 256> kLookAlikeFold = [] {
  std::array<char, 256> fold{};
  for (std::size_t i = 0; i + 1 < sizeof kFoldSource; ++i) {
    fold[static_cast<unsigned char>(kFoldSource[i])] = kFoldTarget[i];
  }
  return fold;
}();

// What a token's bytes hold.
inline constexpr unsigned kHoldsStar = 1;
inline constexpr unsigned kHoldsWideMark = 2;  // byte 0xA4
inline constexpr unsigned kHoldsApostrophe = 4;
inline constexpr unsigned kHoldsFoldable = 8;  // a byte the look-alike folding changes
inline constexpr unsigned kHoldsNonDigit = 16;

inline constexpr std::array<std::uint8_t, 256> kTokenByteFlags = [] {
  std::array<std::uint8_t, 256> flags{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c == '*') flags[c] |= kHoldsStar;
    if (c == 0xA4) flags[c] |= kHoldsWideMark;
    if (c == '\'') flags[c] |= kHoldsApostrophe;
    if (kLookAlikeFold[c] != 0) flags[c] |= kHoldsFoldable;
    if (c < '0' || c > '9') flags[c] |= kHoldsNonDigit;
  }
  return flags;
}();

namespace token_bytes_detail {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = kOnes * 0x80;

// The high bit of each byte of v that is an ASCII letter, v holding no byte above 0x7F (no sum
// below carries into the next byte then).
inline std::uint64_t LetterBits(std::uint64_t v) {
  const std::uint64_t lower = v | kOnes * 0x20;
  const std::uint64_t from_a = lower + kOnes * (0x80 - 'a');
  const std::uint64_t beyond_z = lower + kOnes * (0x80 - 'z' - 1);
  return from_a & ~beyond_z & kHighBits;
}

// Whether all eight bytes of v are ASCII letters, which hold nothing but kHoldsNonDigit (most
// words are letters only): tested for the eight at once.
inline bool EightLetters(std::uint64_t v) {
  return (v & kHighBits) == 0 && LetterBits(v) == kHighBits;
}

inline unsigned Flags(char c) { return kTokenByteFlags[static_cast<unsigned char>(c)]; }

// The flags of the eight bytes at p, looked up one by one.
inline unsigned EightFlags(const char* p) {
  return Flags(p[0]) | Flags(p[1]) | Flags(p[2]) | Flags(p[3]) | Flags(p[4]) | Flags(p[5]) |
         Flags(p[6]) | Flags(p[7]);
}

// The flags of the four bytes at p.
inline unsigned FourFlags(const char* p) {
  return Flags(p[0]) | Flags(p[1]) | Flags(p[2]) | Flags(p[3]);
}

// The bytes at p read as a T, without regard to alignment.
template <typename T>
inline T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The n bytes at p (n at most 8) as a little-endian number, read without a call.
inline std::uint64_t LoadShort(const char* p, std::size_t n) {
  // Two loads that overlap in the middle: the bytes they share are the same in both, so or-ing
  // the second (moved to its place) into the first gives every byte once.
  if (n >= 4) {
    return Load<std::uint32_t>(p) | static_cast<std::uint64_t>(Load<std::uint32_t>(p + n - 4))
                                        << (8 * (n - 4));
  }
  if (n >= 2) {
    return Load<std::uint16_t>(p) | static_cast<std::uint64_t>(Load<std::uint16_t>(p + n - 2))
                                        << (8 * (n - 2));
  }
  return n == 0 ? 0 : static_cast<unsigned char>(p[0]);
}

// Copies the bytes of a short text (a word) without a call: eight at a time, the last eight
// overlapping those before them; a shorter text as a first and a last piece, overlapping.
inline void CopyShort(char* to, std::string_view text) {
  const char* const from = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) std::memcpy(to + i, from + i, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}
}  // namespace token_bytes_detail

// The kHolds flags of a token's bytes: those of each byte, or-ed. Eight bytes are taken at a
// time where the token has them; a short token's two halves may overlap, and a byte taken twice
// changes nothing.
[[gnu::always_inline]] inline unsigned TokenBytes(std::string_view token) {
  using namespace token_bytes_detail;
  const char* p = token.data();
  std::size_t left = token.size();
  unsigned held = 0;
  while (left > 8) {
    held |= EightLetters(Load<std::uint64_t>(p)) ? kHoldsNonDigit : EightFlags(p);
    p += 8;
    left -= 8;
  }
  if (left >= 4) {
    const std::uint64_t v = Load<std::uint32_t>(p) |
                            static_cast<std::uint64_t>(Load<std::uint32_t>(p + left - 4)) << 32;
    if (EightLetters(v)) return held | kHoldsNonDigit;
    return held | FourFlags(p) | FourFlags(p + left - 4);
  }
  if (left == 0) return held;
  // One to three bytes: the first, the middle and the last cover them.
  return held | Flags(p[0]) | Flags(p[left / 2]) | Flags(p[left - 1]);
}

// Whether the look-alike folding changes a token with these flags: one byte folds, and the token
// is not all digits (those are left alone).
inline bool FoldingWouldChange(unsigned held) {
  return (held & (kHoldsFoldable | kHoldsNonDigit)) == (kHoldsFoldable | kHoldsNonDigit);
}
