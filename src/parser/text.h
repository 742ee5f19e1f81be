// Small byte-string helpers of the message parser. The keywords the parser looks for are all
// ASCII, so matching "in any case" needs only ASCII case folding. Never throw.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace Parser {

inline bool IsWhite(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline unsigned char FoldAscii(unsigned char c) {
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

// First position at or after from where needle occurs ignoring ASCII case; npos when none.
inline std::size_t FindNoCase(std::string_view text, std::string_view needle,
                              std::size_t from = 0) {
  if (needle.empty()) return from <= text.size() ? from : std::string::npos;
  if (text.size() < needle.size()) return std::string::npos;
  const unsigned char first = FoldAscii(static_cast<unsigned char>(needle[0]));
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(text[i])) == first &&
        StartsWithNoCase(text, needle, i))
      return i;
  }
  return std::string::npos;
}

inline bool ContainsNoCase(std::string_view text, std::string_view needle) {
  return FindNoCase(text, needle) != std::string::npos;
}

// Removes trailing TAB, LF, VT, FF, CR and space bytes.
inline void TrimRightWhite(std::string& text) {
  std::size_t n = text.size();
  while (n > 0 && IsWhite(static_cast<unsigned char>(text[n - 1]))) --n;
  text.resize(n);
}

}  // namespace Parser
