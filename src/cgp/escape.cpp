// String escaping of the data syntax and the External Filter protocol.
#include "cgp/escape.h"

namespace cgp {

// One pass of kDataEscapes gives the same result as replacing backslash, CR, LF, tab, quote and
// NUL in turn: no replacement inserts a byte that a later replacement would touch again.
std::string Escape(const std::string& text) { return kDataEscapes.Apply(text); }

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
