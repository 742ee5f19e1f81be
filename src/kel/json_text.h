// The text of a JSON string: the one escaper of the program's JSON, in the form of the place it
// goes to (a scan's explanation read by a program, a value a page puts into a script block).
// Never throws but for std::bad_alloc.
#pragma once
#include <string>
#include <string_view>

namespace kel {

enum class JsonForm {
  // JSON read by a program: any bytes make a valid string. Quote, backslash, LF, CR and TAB take
  // their short escapes, the other control bytes and DEL "\u00XX"; a UTF-8 sequence is kept, and
  // a byte that begins none stands for its own code point ("\u00XX").
  kData,
  // A value a page writes into a script block or a JSON answer: also a valid JavaScript string in
  // either quote that never ends the block. Quote, backslash, LF and CR take their short
  // escapes, the apostrophe is "\u0027", "<" is "\u003c" (no "</script>" or "<!--"), the other
  // control bytes (TAB among them) "\u00XX"; every other byte is kept as it is.
  kScript,
};

// The text escaped for the inside of a JSON string, without the quotes.
std::string EscapeJson(std::string_view text, JsonForm form);

}  // namespace kel
