// Runs of a line's bytes for the word walk of the HTML-to-text reader: where a run of plain bytes
// (letters and digits, which continue any word) or of gaps (bytes no rule of the walk looks at,
// blanks among them) ends. The bytes are classified sixteen at a time into a bit each, and the
// run's end is the first clear bit: one bit search instead of a look-up and a branch for every
// byte, and no branch that depends on the length of the word.
//
// Blocks are classified with SSE2 (on every x86-64 processor) by the ranges of the ASCII kinds,
// which ByteMasksAgree checks against the walk's table; from a byte above 0x7F on, and in a build
// without SSE2, the run goes on through the table byte by byte. Both give the same ends (the
// tests compare them). Never fails.
#pragma once
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Parser {

// What a byte is to the word walk: a gap, a plain byte or any other (looked at closely).
enum ByteKind : std::uint8_t { kGapByte, kPlainByte, kOtherByte };

// Bytes classified together.
inline constexpr std::size_t kMaskBlockBytes = 16;
// Readable bytes that RunEnd needs after a text's last one: a block read from its end.
inline constexpr std::size_t kRunEndSlack = kMaskBlockBytes;

// Whether a byte joins the words of a plain run with kJoiners: a hyphen or an apostrophe.
constexpr bool IsJoiner(unsigned char b) { return b == '-' || b == '\''; }

// Whether the block classifier's ASCII ranges give every ASCII byte its kind in the table (256
// entries): only then may RunEnd classify blocks by them.
bool ByteMasksAgree(const std::uint8_t* kinds);

// The first position at or after pos, in the size bytes at bytes (pos <= size), whose byte is
// not of the kind; size when every byte from pos on is. kinds is the walk's table; blocks says
// whether ASCII blocks may be classified by their ranges (ByteMasksAgree). A block is read
// whole wherever it lies: the kRunEndSlack bytes after the size must be readable, whatever they
// hold.
template <ByteKind kKind>
std::size_t RunEnd(const unsigned char* bytes, std::size_t size, std::size_t pos,
                   const std::uint8_t* kinds, bool blocks);

// As RunEnd for plain bytes, in a text whose byte at the size is a NUL (no plain byte, so that
// it ends every run where the text does): a block ends the search with one test, of the run
// being shorter than the block and ending at an ASCII byte, and no test of the size. With
// kJoiners, hyphens ('-') and apostrophes continue the run as plain bytes do: the words of style
// sheets and headers ("font-family", "Content-Type") and of running text ("don't", "Ada's") are
// one such run.
template <bool kJoiners = false>
std::size_t PlainRunEndBeforeNul(const unsigned char* bytes, std::size_t size, std::size_t pos,
                                 const std::uint8_t* kinds, bool blocks);

namespace byte_masks_detail {

// The place of the lowest set bit of bits, which is not zero. Every word of a message asks it
// (where its run of letters ends): __builtin_ctz gives an int, which the compiler widens to a
// size with one more instruction; the instruction itself writes the whole register. tzcnt runs as
// bsf where the processor lacks it, which gives the same answer for bits that are not zero.
[[gnu::always_inline]] inline std::size_t FirstSet(unsigned bits) {
#if defined(__x86_64__)
  std::size_t at;
  asm("tzcnt %1, %0" : "=r"(at) : "r"(std::uint64_t{bits}) : "cc");
  return at;
#else
  return static_cast<unsigned>(__builtin_ctz(bits));
#endif
}

// The run's end byte by byte, from pos.
template <ByteKind kKind>
inline std::size_t RunEndOneByOne(const unsigned char* bytes, std::size_t size, std::size_t pos,
                                  const std::uint8_t* kinds) {
  while (pos < size && kinds[bytes[pos]] == kKind) ++pos;
  return pos;
}

#ifdef __SSE2__
// Bytes of a block from lo to hi: moved so that lo lands on the smallest signed byte, the range
// is the bytes below the smallest plus its length (SSE2 compares bytes only as signed numbers).
inline __m128i InRange(__m128i v, char lo, char hi) {
  const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-0x80 + (hi - lo + 1))));
}
inline __m128i Equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// How far each byte of a block lies beyond lo to hi: zero for the bytes in the range, as the
// difference from lo (unsigned, so that the bytes below lo lie far beyond) less the range's
// length, stopped at zero. Unlike InRange's signed comparison, which needs a copy of its limit,
// the answer takes the difference's register.
inline __m128i Beyond(__m128i v, char lo, char hi) {
  const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_subs_epu8(offset, _mm_set1_epi8(static_cast<char>(hi - lo)));
}

// The bits of the bytes of an ASCII block that are not plain (with kJoiners, nor hyphens and
// apostrophes), and the bit just above the block's, so that the first bit set is where a plain
// run ends: a block of plain bytes gives the block's length, with no test for a value without
// any.
template <bool kJoiners = false>
inline unsigned PlainStops(__m128i v) {
  // Letters in either case (an ASCII byte with 0x20 set is a small letter when it is one).
  const __m128i cased = _mm_or_si128(v, _mm_set1_epi8(0x20));
  // A byte is plain where it lies beyond neither range: the smaller of the two is zero. A
  // hyphen differs from '-' by zero, an apostrophe from '\'' by zero.
  __m128i beyond = _mm_min_epu8(Beyond(cased, 'a', 'z'), Beyond(v, '0', '9'));
  if constexpr (kJoiners) {
    const __m128i joiners =
        _mm_min_epu8(_mm_xor_si128(v, _mm_set1_epi8('-')), _mm_xor_si128(v, _mm_set1_epi8('\'')));
    beyond = _mm_min_epu8(beyond, joiners);
  }
  // A byte beyond by one or more has its top bit set once 0x7F is added (stopped at 0xFF): the
  // bits are read without a comparison with zero, and come out as the stops.
  const __m128i stops = _mm_adds_epu8(beyond, _mm_set1_epi8(0x7F));
  return static_cast<unsigned>(_mm_movemask_epi8(stops)) | (1u << kMaskBlockBytes);
}

// The bits of the kind's bytes in an ASCII block; with kJoiners, of the hyphens and apostrophes
// too.
template <ByteKind kKind, bool kJoiners = false>
inline unsigned AsciiBits(__m128i v) {
  if constexpr (kKind == kPlainByte) {
    return ~PlainStops<kJoiners>(v) & 0xFFFF;
  } else {
    static_assert(!kJoiners);
    // Letters in either case (an ASCII byte with 0x20 set is a small letter when it is one).
    const __m128i cased = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letters = InRange(cased, 'a', 'z');
    // Neither plain nor a gap: "!", "#" to "'", "+" to "/", ":" to "@", "_" and "|"; with the
    // digits and the capitals between them, "+" to "Z" is one range.
    __m128i kept = _mm_or_si128(letters, InRange(v, '+', 'Z'));
    kept = _mm_or_si128(kept, InRange(v, '#', '\''));
    kept = _mm_or_si128(kept, _mm_or_si128(Equal(v, '!'), Equal(v, '_')));
    kept = _mm_or_si128(kept, Equal(v, '|'));
    // A byte above 0x7F (its top bit) is no gap here either.
    return ~static_cast<unsigned>(_mm_movemask_epi8(kept) | _mm_movemask_epi8(v)) & 0xFFFF;
  }
}
#endif

}  // namespace byte_masks_detail

// The first clear bit of a block's bits (sixteen at most): the bits above the block's are clear,
// so that the search always finds one, with no test for a value without any.
[[gnu::always_inline]] inline std::size_t FirstClear(unsigned bits) {
  return byte_masks_detail::FirstSet(~bits);
}

template <ByteKind kKind>
[[gnu::always_inline]] inline std::size_t RunEnd(const unsigned char* bytes, std::size_t size,
                                                 std::size_t pos, const std::uint8_t* kinds,
                                                 bool blocks) {
#ifdef __SSE2__
  if (blocks) {
    for (;;) {
      // The block from pos; its bytes past the line's end may be anything, and end no run
      // beyond it. Bytes above 0x7F are of no kind here.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
      const auto bits = byte_masks_detail::AsciiBits<kKind>(v);
      const std::size_t end = pos + FirstClear(bits);
      if (end >= size) return size;
      if (bytes[end] >= 0x80) {
        pos = end;  // the table tells whether the run goes on
        break;
      }
      if (end - pos < kMaskBlockBytes) return end;
      pos = end;  // sixteen of the kind: the run goes on
    }
  }
#else
  (void)blocks;
#endif
  return byte_masks_detail::RunEndOneByOne<kKind>(bytes, size, pos, kinds);
}

namespace byte_masks_detail {

// The plain run's end byte by byte, from pos; with kJoiners, through hyphens and apostrophes too.
template <bool kJoiners>
inline std::size_t PlainRunEndOneByOne(const unsigned char* bytes, std::size_t size,
                                       std::size_t pos, const std::uint8_t* kinds) {
  if constexpr (!kJoiners) return RunEndOneByOne<kPlainByte>(bytes, size, pos, kinds);
  while (pos < size && (kinds[bytes[pos]] == kPlainByte || IsJoiner(bytes[pos]))) ++pos;
  return pos;
}

#ifdef __SSE2__
// The plain bytes (and joiners) from pos on in the block at pos: sixteen when all of it is.
template <bool kJoiners>
[[gnu::always_inline]] inline std::size_t PlainRunInBlock(const unsigned char* bytes,
                                                          std::size_t pos) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
  return FirstSet(PlainStops<kJoiners>(v));
}
#endif

// PlainRunEndBeforeNul's search past its first block, from pos: after sixteen plain bytes
// (wholeBlock), else at a byte above 0x7F, which the table tells. Out of line: most runs (the
// words of a text) end in their first block, whose search is then all that is inlined.
template <bool kJoiners>
std::size_t PlainRunEndPastBlock(const unsigned char* bytes, std::size_t size, std::size_t pos,
                                 const std::uint8_t* kinds, bool wholeBlock);

}  // namespace byte_masks_detail

template <bool kJoiners>
[[gnu::always_inline]] inline std::size_t PlainRunEndBeforeNul(const unsigned char* bytes,
                                                               std::size_t size, std::size_t pos,
                                                               const std::uint8_t* kinds,
                                                               bool blocks) {
#ifdef __SSE2__
  if (blocks) {
    const std::size_t run = byte_masks_detail::PlainRunInBlock<kJoiners>(bytes, pos);
    const std::size_t end = pos + run;
    // Sixteen plain bytes lie before the NUL, so that the byte after them may be read.
    if ((run < kMaskBlockBytes) & (bytes[end] < 0x80)) return end;
    return byte_masks_detail::PlainRunEndPastBlock<kJoiners>(bytes, size, end, kinds,
                                                             run == kMaskBlockBytes);
  }
#else
  (void)blocks;
#endif
  return byte_masks_detail::PlainRunEndOneByOne<kJoiners>(bytes, size, pos, kinds);
}

}  // namespace Parser
