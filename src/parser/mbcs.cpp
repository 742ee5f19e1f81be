#include "parser/mbcs.h"

#include <string>

namespace Decoder::MBCS {

namespace {
// The decoders' notes, made once: a line of bad bytes notes one for each of them, which the
// reader keeps once, so that only the look-up is repeated and not the making of the text.
const std::string kPrematureTwoByte = "MBCSdecoder: Premature end of line in two byte character";
const std::string kInvalidSecondByte = "MBCSdecoder: Invalid second byte in two byte character";
const std::string kInvalidUtf8First = "MBCSdecoder: Invalid first byte in UTF-8 encoded string";
const std::string kPrematureUtf8 = "MBCSdecoder: Premature end of line in UTF-8 character";
const std::string kBadUtf8Follower =
    "MBCSdecoder: Bad byte 1--n signature in UTF-8 encoded sequence";
const std::string kPrematureUtf16 = "MBCSdecoder: Premature end of line in UTF-16 character.";
const std::string kInvalidFirstSurrogate =
    "MBCSdecoder: Invalid first uint16_t surrogate in UTF-16 encoded string";
const std::string kPrematureSurrogatePair =
    "MBCSdecoder: Premature end of line in UTF-16 two uint16_t character";
const std::string kInvalidSecondSurrogate =
    "MBCSdecoder: Invalid second uint16_t surrogate in UTF-16 encoded string";
}  // namespace

int EUC::NextCodePoint() {
  int b1 = NextByte();
  if (b1 < 0xA1 || b1 > 0xFE) return b1;
  int b2 = NextByte();
  if (b2 >= 0x80) return b1 * 256 + b2;
  if (b2 < 0) {
    Note(kPrematureTwoByte);
    return -1;
  }
  SkipRest();
  Note(kInvalidSecondByte);
  return b1;
}

int Big5::NextCodePoint() {
  int b1 = NextByte();
  if (b1 < 0x80) return b1;
  int b2 = NextByte();
  if (b2 < 0) {
    Note(kPrematureTwoByte);
    return -1;
  }
  return b1 * 256 + b2;
}

int SJis::NextCodePoint() {
  int b1 = NextByte();
  if (b1 < 0x80) {
    // Yen sign and overline live where ASCII has backslash and tilde.
    if (b1 == 0x5C) return 0xA5;
    if (b1 == 0x7E) return 0xAF;
    return b1;
  }
  int b2 = NextByte();
  if (b2 < 0) {
    Note(kPrematureTwoByte);
    return -1;
  }
  return b1 * 256 + b2;
}

int UTF8::NextCodePoint() {
  int b1 = NextByte();
  if (b1 < 0x80) return b1;
  int n = 0;
  while (n < 8 && (b1 & (0x80 >> n))) ++n;
  if (n > 6) {
    Note(kInvalidUtf8First);
    return -1;
  }
  int value = b1 & (0xFF >> (n + 1));
  for (int i = 1; i < n; ++i) {
    int b = NextByte();
    if (b < 0) {
      Note(kPrematureUtf8);
      return -1;
    }
    if ((b & 0xC0) != 0x80) Note(kBadUtf8Follower);
    value = value * 64 + (b & 0x3F);
  }
  return value;
}

int UTF16::NextUnit() {
  int first = NextByte();
  if (first < 0) return -1;
  int second = NextByte();
  if (second < 0) {
    Note(kPrematureUtf16);
    return -2;
  }
  return bigEndian_ ? first * 256 + second : second * 256 + first;
}

int UTF16::NextCodePoint() {
  int u = NextUnit();
  if (u < 0) return -1;
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u >= 0xDC00) {
    Note(kInvalidFirstSurrogate);
    return -1;
  }
  // A second unit cut short after its first byte is missing as well: both notes are made.
  int v = NextUnit();
  if (v < 0) {
    Note(kPrematureSurrogatePair);
    return -1;
  }
  if (v >= 0xDC00 && v <= 0xDFFF) return 0x10000 + (u & 0x3FF) * 0x400 + (v & 0x3FF);
  Note(kInvalidSecondSurrogate);
  return -1;
}

}  // namespace Decoder::MBCS

namespace Interpreter::MBCS {

namespace {

// Appends the token of one code: the byte itself up to 254, else name, 0xA4, the code in
// lower-case hexadecimal and 0xA4.
void AppendCode(std::string& out, int code, const std::string& name) {
  if (code <= 254) {
    out += static_cast<char>(code);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  char hex[8];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(code); v != 0 && n < 8; v >>= 4) hex[n++] = kHex[v & 0xF];
  out += name;
  out += '\xA4';
  while (n > 0) out += hex[--n];
  out += '\xA4';
}

}  // namespace

std::string Interface::NextToken() {
  int code = decoder_.NextCodePoint();
  if (code < 0) return std::string();
  std::string out;
  AppendCode(out, code, code <= 254 ? std::string() : Name());
  return out;
}

std::string Interface::InterpretAll(const std::string& text) {
  Init(text);
  std::string out;
  out.reserve(text.size());
  const bool ascii = decoder_.PassesAscii();
  std::string name;  // asked for once, at the first wide character
  for (;;) {
    if (ascii) decoder_.CopyAscii(out);
    const int code = decoder_.NextCodePoint();
    if (code < 0) break;
    if (code > 254 && name.empty()) name = Name();
    AppendCode(out, code, name);
  }
  return out;
}

void Interface::InterpretInPlace(std::string& text) {
  if (decoder_.PassesAscii() && IsAscii(text)) return;
  text = InterpretAll(text);
}

}  // namespace Interpreter::MBCS
