// Text helpers over std::string of single cp1252 bytes: case mapping and character classes
// through the system's own 256-entry tables (shared with the router and Web code, so they are
// kept byte for byte, oddities included), no-case search and compare, trimming, replacing,
// splitting, joining, number conversions and file streams opened by name. Nothing here throws;
// a conversion that cannot read a number gives 0, a file stream reports failure in its state.
#pragma once
#include <charconv>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kel/mutex.h"

namespace kel {

// The three tables, indexed by the unsigned value of a byte.
extern const unsigned char LowerCaseTable[256];
extern const unsigned char UpperCaseTable[256];
extern const unsigned char CharClassTable[256];

// Flags of CharClassTable.
inline constexpr unsigned char kCharLetter = 0x01;
inline constexpr unsigned char kCharUpper = 0x02;
inline constexpr unsigned char kCharLower = 0x04;
inline constexpr unsigned char kCharDigit = 0x08;
inline constexpr unsigned char kCharSpace = 0x10;

inline char ToLowerChar(char c) {
  return static_cast<char>(LowerCaseTable[static_cast<unsigned char>(c)]);
}
inline bool IsSpace(char c) {
  return (CharClassTable[static_cast<unsigned char>(c)] & kCharSpace) != 0;
}
inline bool IsAlpha(char c) {
  return (CharClassTable[static_cast<unsigned char>(c)] & kCharLetter) != 0;
}

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
inline constexpr const char* kBlanks = " \t\r\n";

// Free-function forms of the text operations; kel::String offers the same as members.
std::string& ToLower(std::string& text, std::size_t start = 0);
std::string ToLowerCopy(std::string_view text);
std::string ToUpperCopy(std::string_view text);

bool Contains(std::string_view text, std::string_view s);
// First position at or after start where the first `length` bytes of needle (all of it by
// default) match ignoring case; npos when none.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t start = 0,
                       std::size_t length = std::string_view::npos);
bool ContainsNoCase(std::string_view text, std::string_view s);
bool StartsWith(const std::string& text, const std::string& prefix, std::size_t position = 0);
// Ignores case for the ASCII letters only.
bool StartsWithNoCase(const std::string& text, const std::string& prefix, std::size_t position = 0);
bool EndsWith(const std::string& text, const std::string& suffix);
// -1, 0 or 1, comparing bytes mapped through LowerCaseTable as unsigned values.
int CompareNoCase(std::string_view text, std::string_view other);
bool EqualsNoCase(std::string_view text, std::string_view other);

std::string& TrimLeft(std::string& text, const char* set = kBlanks);
std::string& TrimRight(std::string& text, const char* set = kBlanks);
std::string& Trim(std::string& text, const char* set = kBlanks);
// Replaces left to right without searching inserted text again; true when anything changed.
bool ReplaceAll(std::string& text, std::string_view what, std::string_view with);

// Pieces between runs of delimiter bytes; maximum 0 or kNoLimit means no limit, otherwise the
// last piece holds the rest of the text.
void SplitInto(std::string_view text, std::string_view delimiters, std::vector<std::string>& out,
               std::size_t maximum = kNoLimit);
std::vector<std::string> Split(std::string_view text, std::string_view delimiters,
                               std::size_t maximum = kNoLimit);
void SplitToSet(std::string_view text, std::string_view delimiters, std::set<std::string>& out);
// Pieces between occurrences of a non-empty separator; pieces of 0 or 1 bytes between two
// separators are dropped, the piece after the last separator is always kept.
void SplitByStringInto(std::string_view text, std::string_view separator,
                       std::vector<std::string>& out);
std::vector<std::string> SplitByString(std::string_view text, std::string_view separator);

// std::string with the text operations as members; adds no data.
class String : public std::string {
 public:
  using std::string::string;
  String() = default;
  String(const std::string& text) : std::string(text) {}
  String(std::string&& text) : std::string(std::move(text)) {}

  String& ToLower(size_type start = 0) {
    kel::ToLower(*this, start);
    return *this;
  }
  String ToLowerCopy() const { return kel::ToLowerCopy(*this); }
  String ToUpperCopy() const { return kel::ToUpperCopy(*this); }

  bool Contains(std::string_view s) const { return kel::Contains(*this, s); }
  size_type FindNoCase(std::string_view needle, size_type start = 0,
                       size_type length = npos) const {
    return kel::FindNoCase(*this, needle, start, length);
  }
  bool ContainsNoCase(std::string_view s) const { return kel::ContainsNoCase(*this, s); }
  bool StartsWith(const std::string& prefix, size_type position = 0) const {
    return kel::StartsWith(*this, prefix, position);
  }
  bool StartsWithNoCase(const std::string& prefix, size_type position = 0) const {
    return kel::StartsWithNoCase(*this, prefix, position);
  }
  bool EndsWith(const std::string& suffix) const { return kel::EndsWith(*this, suffix); }
  int CompareNoCase(std::string_view other) const { return kel::CompareNoCase(*this, other); }
  bool EqualsNoCase(std::string_view other) const { return kel::EqualsNoCase(*this, other); }

  String& TrimLeft(const char* set = kBlanks) {
    kel::TrimLeft(*this, set);
    return *this;
  }
  String& TrimRight(const char* set = kBlanks) {
    kel::TrimRight(*this, set);
    return *this;
  }
  String& Trim(const char* set = kBlanks) {
    kel::Trim(*this, set);
    return *this;
  }
  bool ReplaceAll(std::string_view what, std::string_view with) {
    return kel::ReplaceAll(*this, what, with);
  }

  void SplitInto(std::string_view delimiters, std::vector<std::string>& out,
                 size_type maximum = kNoLimit) const {
    kel::SplitInto(*this, delimiters, out, maximum);
  }
  std::vector<std::string> Split(std::string_view delimiters, size_type maximum = kNoLimit) const {
    return kel::Split(*this, delimiters, maximum);
  }
  void SplitToSet(std::string_view delimiters, std::set<std::string>& out) const {
    kel::SplitToSet(*this, delimiters, out);
  }
  void SplitByStringInto(std::string_view separator, std::vector<std::string>& out) const {
    kel::SplitByStringInto(*this, separator, out);
  }
  std::vector<std::string> SplitByString(std::string_view separator) const {
    return kel::SplitByString(*this, separator);
  }
};

// The elements in container order with separator between neighbours.
std::string Join(std::string_view separator, const std::vector<std::string>& items);
std::string Join(std::string_view separator, const std::set<std::string>& items);
// Elements written as decimal numbers.
std::string Join(std::string_view separator, const std::set<unsigned char>& items);

// The value as a default-formatted stream writes it (doubles: 6 significant digits).
template <class T>
std::string ToString(T value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>) {
    // Whole numbers: the same digits as the stream's (the program keeps the classic locale),
    // without building a stream for each; counters are written this way for every message.
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, written.ptr);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

// The number at the start of text (leading white space skipped); 0 when none can be read or it
// does not fit T.
template <class T>
T FromString(const std::string& text) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) >= 4 &&
                !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char32_t>) {
    // The common text, up to nine digits at its very start, read without building a stream
    // (dates are read this way for every message); nine digits fit every such type.
    constexpr std::size_t kPlainDigits = 9;
    std::size_t n = 0;
    while (n < text.size() && n <= kPlainDigits && text[n] >= '0' && text[n] <= '9') ++n;
    if (n > 0 && n <= kPlainDigits) {
      T value = 0;
      for (std::size_t i = 0; i < n; ++i) value = static_cast<T>(value * 10 + (text[i] - '0'));
      return value;
    }
    // A text that cannot begin a number (a week day's name, say) is refused by the stream at its
    // first byte; no stream need be built to learn that.
    const char first = text.empty() ? 'x' : text[0];
    const bool may_start = (first >= '0' && first <= '9') || first == '+' || first == '-' ||
                           first == ' ' || (first >= '\t' && first <= '\r');
    if (!may_start) return T{};
  }
  std::istringstream in(text);
  T value{};
  if (!(in >> value)) return T{};
  return value;
}

// File streams opened through the case-insensitive path layer.
class ifstream : public std::ifstream {
 public:
  ifstream() = default;
  explicit ifstream(const std::string& name, std::ios_base::openmode mode = std::ios_base::in);
  void open(const std::string& name, std::ios_base::openmode mode = std::ios_base::in);
};

class ofstream : public std::ofstream, private noncopyable {
 public:
  ofstream() = default;
  explicit ofstream(const std::string& name, std::ios_base::openmode mode = std::ios_base::out);
  void open(const std::string& name, std::ios_base::openmode mode = std::ios_base::out);
};

class fstream : public std::fstream {
 public:
  explicit fstream(const std::string& name,
                   std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out);
  void open(const std::string& name,
            std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out);
};

}  // namespace kel
