// Untrusted text for a log line or a header value (kel/safe_text.h).
#include "kel/safe_text.h"

#include <algorithm>

namespace kel {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendEntry(const ByteEscapes& table, char c, std::string& out) {
  if (const char* entry = table.Find(c))
    out += entry;
  else
    out += c;
}

}  // namespace

bool IsSafeAsIs(std::string_view text, const SafeTextForm& form) {
  return form.table == nullptr && (form.maxBytes == 0 || text.size() <= form.maxBytes) &&
         (form.maxWritten == 0 || text.size() <= form.maxWritten) &&
         (form.controls == ControlBytes::kKeep ||
          std::none_of(text.begin(), text.end(), [&form](char c) {
            return IsControl(static_cast<unsigned char>(c)) && !(form.keepTab && c == '\t');
          }));
}

std::string SafeText(const std::string& text, const SafeTextForm& form) {
  // Most texts (header values, names) need nothing done. They are returned as they are without
  // the byte-by-byte copies below.
  if (IsSafeAsIs(text, form)) return text;
  // The table, with the runs of line ends.
  std::string tabled;
  if (form.table == nullptr) {
    tabled = text;
  } else {
    tabled.reserve(text.size() + text.size() / 8 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (form.oneMarkPerLineEndRun && (text[i] == '\r' || text[i] == '\n')) {
        std::size_t end = i;
        bool lf = false;
        while (end < text.size() && (text[end] == '\r' || text[end] == '\n'))
          lf |= text[end++] == '\n';
        if (lf) {
          AppendEntry(*form.table, '\n', tabled);
        } else {
          for (std::size_t j = i; j < end; ++j) AppendEntry(*form.table, text[j], tabled);
        }
        i = end - 1;
        continue;
      }
      AppendEntry(*form.table, text[i], tabled);
    }
  }
  bool cut = false;
  if (form.maxBytes != 0 && tabled.size() > form.maxBytes) {
    tabled.resize(form.maxBytes);
    cut = true;
  }

  // The control bytes the table left.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(tabled.size() + 4);
  for (const char c : tabled) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControl(byte) || (form.keepTab && c == '\t') || form.controls == ControlBytes::kKeep) {
      out += c;
    } else if (form.controls == ControlBytes::kHex) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  if (cut) out += kSafeTextCutMark;

  if (form.maxWritten != 0 && out.size() > form.maxWritten) {
    std::size_t end = form.maxWritten;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    out += kSafeTextCutMark;
  }
  return out;
}

}  // namespace kel
