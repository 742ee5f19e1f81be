// String escaping of the data syntax and the External Filter protocol.
#include "cgp/escape.h"

#include <cstring>

#include "kel/log.h"

namespace cgp {

// One pass of kDataEscapes gives the same result as replacing backslash, CR, LF, tab, quote and
// NUL in turn: no replacement inserts a byte that a later replacement would touch again.
std::string Escape(const std::string& text) { return kDataEscapes.Apply(text); }

std::size_t EscapedSize(std::string_view text) { return kDataEscapes.AppliedSize(text); }

namespace {

// The size of text without a UTF-8 character cut off at its end.
std::size_t WholeCharacters(const std::string& text) {
  std::size_t lead = text.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[--lead]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (byte < 0xC0) return text.size();
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return text.size() - lead < length ? lead : text.size();
  }
  return text.size();
}

}  // namespace

std::string EscapeToFit(const std::string& text, std::size_t room) {
  if (EscapedSize(text) <= room) return Escape(text);
  const std::size_t keep = room > kel::kLineCutMark.size() ? room - kel::kLineCutMark.size() : 0;
  std::string out;
  for (char c : text) {
    const char* replacement = kDataEscapes.Find(c);
    const std::size_t size = replacement == nullptr ? 1 : std::strlen(replacement);
    if (out.size() + size > keep) break;
    if (replacement == nullptr)
      out += c;
    else
      out += replacement;
  }
  // A character cut in the middle would leave a broken byte before the mark.
  out.resize(WholeCharacters(out));
  out += kel::kLineCutMark;
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char c : text) {
    if (!pending) {
      if (c == '\\')
        pending = true;
      else
        out += c;
      continue;
    }
    pending = false;
    switch (c) {
      case '"':
        out += '"';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case 'e':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += '\\';
        out += c;
        break;
    }
  }
  if (pending) out += '\\';
  return out;
}

namespace {
bool IsBareByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
}  // namespace

std::string Quote(const std::string& text) {
  std::string e = Escape(text);
  bool bare = !e.empty();
  for (char c : e) {
    if (!IsBareByte(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return e;
  return "\"" + e + "\"";
}

}  // namespace cgp
