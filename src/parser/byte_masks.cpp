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

namespace byte_masks_detail {

template <bool kJoiners>
std::size_t PlainRunEndPastBlock(const unsigned char* bytes, std::size_t size, std::size_t pos,
                                 const std::uint8_t* kinds, bool wholeBlock) {
#ifdef __SSE2__
  while (wholeBlock) {
    const std::size_t run = PlainRunInBlock<kJoiners>(bytes, pos);
    const std::size_t end = pos + run;
    if ((run < kMaskBlockBytes) & (bytes[end] < 0x80)) return end;
    pos = end;
    wholeBlock = run == kMaskBlockBytes;
  }
#else
  (void)wholeBlock;
#endif
  return PlainRunEndOneByOne<kJoiners>(bytes, size, pos, kinds);
}
template std::size_t PlainRunEndPastBlock<false>(const unsigned char*, std::size_t, std::size_t,
                                                 const std::uint8_t*, bool);
template std::size_t PlainRunEndPastBlock<true>(const unsigned char*, std::size_t, std::size_t,
                                                const std::uint8_t*, bool);

}  // namespace byte_masks_detail

}  // namespace Parser
