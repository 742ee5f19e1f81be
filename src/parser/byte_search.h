// Byte searches for the line readers that read a fixed reach: the bytes within reach of a start
// are compared 64 at a time (SSE2, on every x86-64 processor) with no loop, so that a search of a
// line of mail costs about the same whatever its length, and has none of the branches on the
// length and on where in a block the byte stands that a general search takes. One search may
// look for several bytes at once. A search reads whole steps: the caller keeps kByteSearchReach
// bytes readable after every byte of its text, whatever they hold. Without SSE2 the bytes are
// compared one by one. Never fails.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Parser {

// Bytes a search reads past any byte of its text (a search of FirstByteInReach reads them all).
inline constexpr std::size_t kByteSearchReach = 128;

// The bits of the bytes equal to one of the needles among the 64 at bytes, the first byte's the
// lowest.
template <typename... Needles>
inline std::uint64_t ByteBits64(const char* bytes, Needles... needles) {
  static_assert(sizeof...(Needles) > 0);
#ifdef __SSE2__
  auto bits = [&](int block) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * block));
    const __m128i hits = (... | _mm_cmpeq_epi8(v, _mm_set1_epi8(needles)));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)));
  };
  return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
#else
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; ++i)
    bits |= static_cast<std::uint64_t>((... || (bytes[i] == needles))) << i;
  return bits;
#endif
}

// Offset of the first byte equal to one of the needles among the kByteSearchReach bytes at bytes;
// kByteSearchReach when there is none. The second 64 are read only when the first hold none.
template <typename... Needles>
inline std::size_t FirstByteInReach(const char* bytes, Needles... needles) {
  const std::uint64_t low = ByteBits64(bytes, needles...);
  if (low != 0) return static_cast<std::size_t>(std::countr_zero(low));
  return 64 + static_cast<std::size_t>(std::countr_zero(ByteBits64(bytes + 64, needles...)));
}

// Offset of the first byte equal to one of the needles among the size bytes at bytes; size when
// there is none. A text longer than the reach is searched on 64 bytes a step.
template <typename... Needles>
inline std::size_t FindBytes(const char* bytes, std::size_t size, Needles... needles) {
  const std::size_t at = FirstByteInReach(bytes, needles...);
  if (at < kByteSearchReach || size <= kByteSearchReach) return std::min(at, size);
  for (std::size_t step = kByteSearchReach; step < size; step += 64) {
    const std::uint64_t bits = ByteBits64(bytes + step, needles...);
    if (bits != 0) return std::min(step + static_cast<std::size_t>(std::countr_zero(bits)), size);
  }
  return size;
}

}  // namespace Parser
