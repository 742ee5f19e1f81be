// String escaping shared by the mail server's data syntax and its External Filter protocol:
// backslash sequences for backslash, double quote, line feed, tab and the zero byte.
// Pure functions; they never throw (other than std::bad_alloc).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "kel/byte_escapes.h"

namespace cgp {

// The table of Escape.
inline constexpr kel::ByteEscapes kDataEscapes{{'\\', "\\\\"}, {'\r', ""},    {'\n', "\\e"},
                                               {'\t', "\\t"},  {'"', "\\\""}, {'\0', "\\0"}};

// Backslash becomes "\\", CR is dropped, LF becomes "\e", tab "\t", '"' becomes "\"" and
// the zero byte "\0".
std::string Escape(const std::string& text);

// The size of Escape(text), without making it.
std::size_t EscapedSize(std::string_view text);

// Escape(text) appended to out.
void AppendEscaped(std::string& out, const std::string& text);

// No byte's escape is longer than this: Escape(text) is at most this many times text's size.
inline constexpr std::size_t kMaxEscapeGrowth = 2;

// Escape of text when it takes at most room bytes; otherwise the escape of the longest start of
// text that leaves room for kel::kLineCutMark after it (never a half escape), and the mark.
std::string EscapeToFit(const std::string& text, std::size_t room);

// The reverse of Escape. An unknown sequence keeps its backslash; a lone trailing backslash
// is kept; "e" and "t" are recognised in lower case only.
std::string Unescape(const std::string& text);

// The text as a data-syntax string token: bare when the escaped text is non-empty and holds
// only ASCII letters, digits, "_" and "."; otherwise the escaped text in double quotes.
std::string Quote(const std::string& text);

}  // namespace cgp
