// Untrusted text (a peer's answer, a message's header or note, a controller's message) made fit
// for a log line or a header value: one function, SafeText, with the form of the place the text
// goes to. Every such place uses it, so that what reaches the log or a header is decided here.
// Never throws but for std::bad_alloc.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "kel/byte_escapes.h"

namespace kel {

// What becomes of the control bytes (below 0x20, and 0x7F) that the table leaves alone.
enum class ControlBytes {
  kKeep,  // written as they are (the table has already taken the line ends)
  kHex,   // written as "\xNN"
  kDrop,  // left out
};

// The mark of a text that was cut.
inline constexpr char kSafeTextCutMark[] = "\xE2\x80\xA6";  // "…"

struct SafeTextForm {
  // Bytes written as this table says (an empty entry drops the byte), before anything else.
  const ByteEscapes* table = nullptr;
  // A run of line ends (CR and LF in any order, with at least one LF) is written once, as the
  // table writes LF.
  bool oneMarkPerLineEndRun = false;
  // Most bytes kept of the text after the table (0: all); longer text is cut there, control
  // bytes still unescaped, and ends in the cut mark.
  std::size_t maxBytes = 0;
  // The control bytes the table left, TAB among them unless keepTab.
  ControlBytes controls = ControlBytes::kHex;
  bool keepTab = false;
  // Most bytes written (0: no bound); a longer result is cut, never inside a UTF-8 sequence,
  // and ends in the cut mark.
  std::size_t maxWritten = 0;
};

std::string SafeText(const std::string& text, const SafeTextForm& form);

// SafeText would return the text as it is: no table, nothing to cut and no control byte to drop
// or escape.
bool IsSafeAsIs(std::string_view text, const SafeTextForm& form);

}  // namespace kel
