#include "parser/mbcs.h"

namespace Decoder::MBCS {

namespace {
const char kPrematureTwoByte[] = "MBCSdecoder: Premature end of line in two byte character";
}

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
  Note("MBCSdecoder: Invalid second byte in two byte character");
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
    Note("MBCSdecoder: Invalid first byte in UTF-8 encoded string");
    return -1;
  }
  int value = b1 & (0xFF >> (n + 1));
  for (int i = 1; i < n; ++i) {
    int b = NextByte();
    if (b < 0) {
      Note("MBCSdecoder: Premature end of line in UTF-8 character");
      return -1;
    }
    if ((b & 0xC0) != 0x80) Note("MBCSdecoder: Bad byte 1--n signature in UTF-8 encoded sequence");
    value = value * 64 + (b & 0x3F);
  }
  return value;
}

int UTF16::NextUnit() {
  int first = NextByte();
  if (first < 0) return -1;
  int second = NextByte();
  if (second < 0) {
    Note("MBCSdecoder: Premature end of line in UTF-16 character.");
    return -2;
  }
  return bigEndian_ ? first * 256 + second : second * 256 + first;
}

int UTF16::NextCodePoint() {
  int u = NextUnit();
  if (u < 0) return -1;
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u >= 0xDC00) {
    Note("MBCSdecoder: Invalid first uint16_t surrogate in UTF-16 encoded string");
    return -1;
  }
  int v = NextUnit();
  if (v == -1) {
    Note("MBCSdecoder: Premature end of line in UTF-16 two uint16_t character");
    return -1;
  }
  if (v < 0) return -1;
  if (v >= 0xDC00 && v <= 0xDFFF) return 0x10000 + (u & 0x3FF) * 0x400 + (v & 0x3FF);
  Note("MBCSdecoder: Invalid second uint16_t surrogate in UTF-16 encoded string");
  return -1;
}

}  // namespace Decoder::MBCS

namespace Interpreter::MBCS {

std::string Interface::NextToken() {
  int code = decoder_.NextCodePoint();
  if (code < 0) return std::string();
  if (code <= 254) return std::string(1, static_cast<char>(code));
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned v = static_cast<unsigned>(code); v != 0; v >>= 4)
    hex.insert(hex.begin(), kHex[v & 0xF]);
  return Name() + '\xA4' + hex + '\xA4';
}

std::string Interface::InterpretAll(const std::string& text) {
  Init(text);
  std::string out;
  for (std::string token = NextToken(); !token.empty(); token = NextToken()) out += token;
  return out;
}

}  // namespace Interpreter::MBCS
