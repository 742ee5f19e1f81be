// The text of a JSON string (see json_text.h).
#include "kel/json_text.h"

#include <cstddef>
#include <cstdint>

namespace kel {

namespace {

// The length of the UTF-8 sequence at text[i], 0 when none begins there.
std::size_t Utf8Sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  std::size_t length;
  std::uint32_t code;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

// "\u00XX": the byte as a code point below U+0100.
void AppendCodePoint(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string EscapeJson(std::string_view text, JsonForm form) {
  const bool script = form == JsonForm::kScript;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && !script) {
      if (const std::size_t length = Utf8Sequence(text, i)) {
        out.append(text, i, length);
        i += length;
      } else {
        AppendCodePoint(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        if (script) {
          AppendCodePoint(out, c);
        } else {
          out += "\\t";
        }
        break;
      // Written as code points rather than as a backslash and the character: the same text is
      // then valid in a JavaScript string and in JSON, which templates also fill; the "<" keeps
      // "</script>" and "<!--" in a value from ending or changing the script block.
      case '\'':
      case '<':
        if (script) {
          AppendCodePoint(out, c);
        } else {
          out += static_cast<char>(c);
        }
        break;
      default:
        // Other control characters may stand in neither a JSON nor a JavaScript string.
        if (c < 0x20 || (c == 0x7F && !script)) {
          AppendCodePoint(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

}  // namespace kel
