// String escaping shared by the mail server's data syntax and its External Filter protocol:
// backslash sequences for backslash, double quote, line feed, tab and the zero byte.
// Pure functions; they never throw (other than std::bad_alloc).
#pragma once
#include <string>

#include "kel/byte_escapes.h"

namespace cgp {

// The table of Escape.
inline constexpr kel::ByteEscapes kDataEscapes{{'\\', "\\\\"}, {'\r', ""},    {'\n', "\\e"},
                                               {'\t', "\\t"},  {'"', "\\\""}, {'\0', "\\0"}};

// Backslash becomes "\\", CR is dropped, LF becomes "\e", tab "\t", '"' becomes "\"" and
// the zero byte "\0".
std::string Escape(const std::string& text);

// The reverse of Escape. An unknown sequence keeps its backslash; a lone trailing backslash
// is kept; "e" and "t" are recognised in lower case only.
std::string Unescape(const std::string& text);

// The text as a data-syntax string token: bare when the escaped text is non-empty and holds
// only ASCII letters, digits, "_" and "."; otherwise the escaped text in double quotes.
std::string Quote(const std::string& text);

}  // namespace cgp
