// DEFLATE decoding (RFC 1951) of the archive unpacker: zlib's raw inflate writes into the
// unarchiver's 32 KB window, which is handed on each time it fills and once at the end. Corrupt
// or cut-off input gives a non-zero result.
// zlib refuses an incomplete code set with the same error as an over-subscribed one, while the
// unpacker names a dynamic block's incomplete literal/length and distance sets apart. So the
// first bytes of the block being decoded are kept, and on a data error its header is read again
// here to tell which it was.
#include <zlib.h>

#include <cstring>
#include <memory>

#include "kel/exception.h"
#include "kel/unarchiver.h"

namespace kel {
namespace {

// Compressed bytes read from the input stream at a time.
constexpr std::size_t kInputChunk = 65536;
// More than the longest dynamic block header (3 + 14 bits, 19 code-length codes of 3 bits,
// 316 code lengths of at most 7 + 7 bits: under 600 bytes). A block that has taken more input
// than this is past its header, and a code-set error can no longer come from it.
constexpr std::size_t kMaxHeaderBytes = 1024;

// The order in which a dynamic block gives the code-length code lengths.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reads bits from a byte range, first bit lowest; -1 past its end.
class BitReader {
 public:
  BitReader(const unsigned char* data, std::size_t size, std::size_t firstBit)
      : data_(data), end_(size * 8), at_(firstBit) {}
  int Bits(unsigned n) {
    if (at_ + n > end_) return -1;
    int value = 0;
    for (unsigned i = 0; i < n; ++i, ++at_) value |= ((data_[at_ >> 3] >> (at_ & 7)) & 1) << i;
    return value;
  }

 private:
  const unsigned char* data_;
  std::size_t end_;
  std::size_t at_;
};

// The code space a set of code lengths leaves unused, in units of a 15-bit code: 0 for a
// complete set, negative for an over-subscribed one. longest: the longest length used, 0 if none.
int UnusedCodeSpace(const unsigned char* lengths, unsigned count, unsigned& longest) {
  int left = 1 << 15;
  longest = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (lengths[i] == 0) continue;
    left -= 1 << (15 - lengths[i]);
    if (lengths[i] > longest) longest = lengths[i];
  }
  return left;
}

// True for a set with unused codes that a decoder refuses: an empty set and a single one-bit
// code are accepted (a block may use no distances, or only one).
bool Incomplete(const unsigned char* lengths, unsigned count) {
  unsigned longest;
  return UnusedCodeSpace(lengths, count, longest) > 0 && longest > 1;
}

// One symbol of the code-length code, read a bit at a time (codes go out first bit first);
// -1 when the input ends or no code matches.
int CodeLengthSymbol(BitReader& in, const unsigned char lengths[19], const unsigned codes[19]) {
  unsigned code = 0;
  for (unsigned length = 1; length <= 7; ++length) {
    const int bit = in.Bits(1);
    if (bit < 0) return -1;
    code = code << 1 | static_cast<unsigned>(bit);
    for (unsigned symbol = 0; symbol < 19; ++symbol)
      if (lengths[symbol] == length && codes[symbol] == code) return static_cast<int>(symbol);
  }
  return -1;
}

enum class CodeSetFault { kNone, kIncompleteLiterals, kIncompleteDistances };

// Reads the header of the block that starts at `in` and says whether it is a dynamic block
// whose literal/length or distance set is incomplete; kNone for every other header, readable
// or not (those failures are plain corrupt data).
CodeSetFault DynamicHeaderFault(BitReader in) {
  in.Bits(1);  // the final-block bit
  if (in.Bits(2) != 2) return CodeSetFault::kNone;
  const int hlit = in.Bits(5);
  const int hdist = in.Bits(5);
  const int hclen = in.Bits(4);
  if (hclen < 0) return CodeSetFault::kNone;
  const unsigned nl = 257 + static_cast<unsigned>(hlit);
  const unsigned nd = 1 + static_cast<unsigned>(hdist);
  if (nl > 286 || nd > 30) return CodeSetFault::kNone;

  unsigned char codeLengths[19] = {};
  for (int i = 0; i < hclen + 4; ++i) {
    const int length = in.Bits(3);
    if (length < 0) return CodeSetFault::kNone;
    codeLengths[kCodeLengthOrder[i]] = static_cast<unsigned char>(length);
  }
  unsigned longest;
  if (UnusedCodeSpace(codeLengths, 19, longest) != 0) return CodeSetFault::kNone;
  // Canonical codes: shorter codes first, symbol order within a length.
  unsigned codes[19] = {};
  unsigned next = 0;
  for (unsigned length = 1; length <= 7; ++length, next <<= 1)
    for (unsigned symbol = 0; symbol < 19; ++symbol)
      if (codeLengths[symbol] == length) codes[symbol] = next++;

  const unsigned total = nl + nd;
  unsigned char lengths[286 + 30] = {};
  unsigned i = 0;
  while (i < total) {
    const int symbol = CodeLengthSymbol(in, codeLengths, codes);
    if (symbol < 0) return CodeSetFault::kNone;
    if (symbol < 16) {
      lengths[i++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned char value = 0;
    int repeat;
    if (symbol == 16) {
      if (i == 0) return CodeSetFault::kNone;
      value = lengths[i - 1];
      repeat = in.Bits(2) + 3;
    } else if (symbol == 17) {
      repeat = in.Bits(3) + 3;
    } else {
      repeat = in.Bits(7) + 11;
    }
    if (repeat < 3 || i + static_cast<unsigned>(repeat) > total) return CodeSetFault::kNone;
    std::memset(lengths + i, value, static_cast<std::size_t>(repeat));
    i += static_cast<unsigned>(repeat);
  }
  if (UnusedCodeSpace(lengths, nl, longest) < 0) return CodeSetFault::kNone;
  if (Incomplete(lengths, nl)) return CodeSetFault::kIncompleteLiterals;
  if (Incomplete(lengths + nl, nd)) return CodeSetFault::kIncompleteDistances;
  return CodeSetFault::kNone;
}

}  // namespace

int Unarchiver::Inflate(std::istream& in) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 1;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  // The current block's first bytes are moved in front of each new chunk while its header may
  // still be unread (see kMaxHeaderBytes).
  const auto input = std::make_unique<unsigned char[]>(kMaxHeaderBytes + kInputChunk);
  std::size_t blockStart = 0;  // bit offset in input of the current block's first bit
  bool blockHeld = true;       // input still holds that bit
  z.next_in = input.get();
  z.next_out = window_;
  z.avail_out = kWindowSize;
  bool ended = false;  // the input stream has no more bytes

  for (;;) {
    if (z.avail_in == 0 && !ended) {
      const std::size_t used = static_cast<std::size_t>(z.next_in - input.get());
      std::size_t kept = 0;
      if (blockHeld && used - blockStart / 8 <= kMaxHeaderBytes) {
        kept = used - blockStart / 8;
        std::memmove(input.get(), input.get() + blockStart / 8, kept);
        blockStart %= 8;
      } else {
        blockHeld = false;
      }
      in.read(reinterpret_cast<char*>(input.get() + kept), kInputChunk);
      const std::streamsize got = in.gcount();
      z.next_in = input.get() + kept;
      z.avail_in = got > 0 ? static_cast<uInt>(got) : 0;
      // zlib may still finish from the bits it holds, so it is called once more regardless.
      ended = got <= 0;
    }
    // Z_BLOCK: zlib returns at each block boundary, where the next block's start is noted.
    const int result = inflate(&z, Z_BLOCK);
    const bool full = z.avail_out == 0;
    if (full) {
      FlushWindow(kWindowSize);
      z.next_out = window_;
      z.avail_out = kWindowSize;
    }
    if (result == Z_STREAM_END) break;
    if (result == Z_DATA_ERROR && blockHeld) {
      const std::size_t taken = static_cast<std::size_t>(z.next_in - input.get());
      switch (DynamicHeaderFault(BitReader(input.get(), taken, blockStart))) {
        case CodeSetFault::kIncompleteLiterals:
          throw UnarchiverException("Incomplete Literal Tree");
        case CodeSetFault::kIncompleteDistances:
          throw UnarchiverException("Incomplete Distance Tree");
        case CodeSetFault::kNone:
          break;
      }
    }
    if (result == Z_BUF_ERROR) {
      // No progress was possible: zlib needs more input (corrupt data once the input has ended),
      // or the window was full and has just been handed on.
      if (!full && (ended || z.avail_in != 0)) return 1;
    } else if (result != Z_OK) {
      return 1;
    }
    if ((z.data_type & 128) != 0) {
      // The low bits count the bits of the last byte taken that zlib has not used yet.
      blockStart = static_cast<std::size_t>(z.next_in - input.get()) * 8 -
                   static_cast<std::size_t>(z.data_type & 7);
      blockHeld = true;
    }
  }
  FlushWindow(kWindowSize - z.avail_out);
  return 0;
}

}  // namespace kel
