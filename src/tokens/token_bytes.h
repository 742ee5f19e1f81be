// The bytes of note in a token's text: the look-alike folding table, and what each byte tells
// the scoring ('*', the wide-character mark, an apostrophe, a byte the folding changes, a byte
// other than a digit). The token map walks a token's bytes once, when the token is new, and
// keeps the answer beside it, so that the scoring of every token asks no more of its bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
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

// The kHolds flags of a token's bytes.
inline unsigned TokenBytes(std::string_view token) {
  unsigned held = 0;
  for (const char c : token) held |= kTokenByteFlags[static_cast<unsigned char>(c)];
  return held;
}

// Whether the look-alike folding changes a token with these flags: one byte folds, and the token
// is not all digits (those are left alone).
inline bool FoldingWouldChange(unsigned held) {
  return (held & (kHoldsFoldable | kHoldsNonDigit)) == (kHoldsFoldable | kHoldsNonDigit);
}
