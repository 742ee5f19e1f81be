// The runs of a line's bytes (see byte_masks.h).
#include "parser/byte_masks.h"

namespace Parser {

namespace {

// The ASCII bytes that are neither plain nor gaps: "!", "#" to "'", "+" to "/", ":" to "@", "_"
// and "|". The plain ones are the digits and the letters.
constexpr bool IsAsciiPlain(unsigned b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}
constexpr bool IsAsciiOther(unsigned b) {
  return b == '!' || (b >= '#' && b <= '\'') || (b >= '+' && b <= '/') || (b >= ':' && b <= '@') ||
         b == '_' || b == '|';
}

}  // namespace

bool ByteMasksAgree(const std::uint8_t* kinds) {
  for (unsigned b = 0; b < 0x80; ++b) {
    const std::uint8_t expected = IsAsciiPlain(b)   ? kPlainByte
                                  : IsAsciiOther(b) ? kOtherByte
                                                    : kGapByte;
    if (kinds[b] != expected) return false;
  }
  return true;
}

}  // namespace Parser
