// Small byte-string helpers of the message parser. The keywords the parser looks for are all
// ASCII, so matching "in any case" needs only ASCII case folding. Never throw.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Parser {

inline bool IsWhite(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

constexpr unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// True when text, from pos on, begins with prefix, ASCII letters compared without case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix, std::size_t pos = 0) {
  if (pos > text.size() || text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(text[pos + i])) !=
        FoldAscii(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

inline bool StartsWith(std::string_view text, std::string_view prefix, std::size_t pos = 0) {
  return pos <= text.size() && text.substr(pos).starts_with(prefix);
}

// StartsWithNoCase for a prefix in lower case that the text nearly always repeats as it stands (a
// MIME type or transfer encoding): compared whole first, which a prefix known when compiled makes a
// few word compares, and byte by byte without case only when that fails.
inline bool StartsWithAsWrittenOrNoCase(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) || StartsWithNoCase(text, prefix);
}

// First position at or after from where needle occurs ignoring ASCII case; npos when none.
inline std::size_t FindNoCase(std::string_view text, std::string_view needle,
                              std::size_t from = 0) {
  if (needle.empty()) return from <= text.size() ? from : std::string::npos;
  if (text.size() < needle.size() || from > text.size() - needle.size()) return std::string::npos;
  const std::size_t last = text.size() - needle.size();  // last possible start
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  if (FoldAscii(first) == first && !(first >= 'a' && first <= 'z')) {
    // The first byte has one case only ('<', '&', ':' ...): let memchr find the candidates.
    const char* const base = text.data();
    for (std::size_t i = from; i <= last;) {
      const void* hit = std::memchr(base + i, first, last - i + 1);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      if (StartsWithNoCase(text, needle, i)) return i;
      ++i;
    }
    return std::string::npos;
  }
  // A needle that begins with a letter but holds some other byte ("display:none") has its
  // candidates found by memchr on that byte, rather than by looking at every byte of the text.
  for (std::size_t k = 1; k < needle.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(needle[k]);
    if (FoldAscii(b) != b || (b >= 'a' && b <= 'z')) continue;
    const char* const base = text.data();
    for (std::size_t i = from; i <= last;) {
      const void* hit = std::memchr(base + i + k, b, last - i + 1);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - k;
      if (StartsWithNoCase(text, needle, i)) return i;
      ++i;
    }
    return std::string::npos;
  }
  const unsigned char folded = FoldAscii(first);
  std::size_t i = from;
#ifdef __SSE2__
  // A needle of letters alone ("html"): the bytes that may begin it are the two cases of its first
  // letter, which are the bytes that give the lower-case one when or-ed with 0x20. They are picked
  // out sixteen at a time, in blocks that lie within the text, rather than folded one by one.
  // The places after the last whole block are those of the block that ends at the last place,
  // from the first one not looked at yet on.
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i letter = _mm_set1_epi8(static_cast<char>(folded));
  auto candidates = [&](std::size_t start) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + start));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(block, caseBit), letter)));
  };
  if (last + 1 >= 16) {
    for (;; i += 16) {
      const std::size_t start = std::min(i, last + 1 - 16);
      for (unsigned bits = candidates(start) & (~0U << (i - start)); bits != 0; bits &= bits - 1) {
        const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(bits));
        if (StartsWithNoCase(text, needle, at)) return at;
      }
      if (i + 16 > last) return std::string::npos;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (FoldAscii(static_cast<unsigned char>(text[i])) == folded &&
        StartsWithNoCase(text, needle, i))
      return i;
  }
  return std::string::npos;
}

inline bool ContainsNoCase(std::string_view text, std::string_view needle) {
  return FindNoCase(text, needle) != std::string::npos;
}

// Removes trailing TAB, LF, VT, FF, CR and space bytes. The reader trims every line, most of
// which end in a byte that stays: the first look is at the last byte, or at the closing NUL of an
// empty text (never white), so that an empty line takes no branch of its own. Inlined where the
// reader's every line calls it: the call cost as much as the trim.
[[gnu::always_inline]] inline void TrimRightWhite(std::string& text) {
  std::size_t n = text.size();
  const char* const bytes = text.data();
  while (IsWhite(static_cast<unsigned char>(bytes[n - (n != 0)])) && n != 0) --n;
  text.resize(n);
}

}  // namespace Parser
