// DEFLATE decoder (RFC 1951) of the archive unpacker: stored, fixed-Huffman and dynamic-Huffman
// blocks decoded into the 32 KB window with two-level lookup tables. Corrupt input gives a
// non-zero result and never reads past what the input holds: bits taken from beyond its end are
// detected and fail the stream.
#include <bit>
#include <cstring>

#include "kel/exception.h"
#include "kel/unarchiver.h"

namespace kel {
namespace {

// Compressed bytes read from the input stream at a time.
constexpr std::size_t kInputChunk = 65536;
// Most bits one length/distance pair takes: 15 + 5 for the length, 15 + 13 for the distance.
constexpr unsigned kPairBits = 48;

constexpr std::uint8_t kInvalid = 99;
constexpr std::uint8_t kLiteral = 16;
constexpr std::uint8_t kEndOfBlock = 15;

// Length symbols 257..287; 286 and 287 are invalid.
constexpr std::uint16_t kLengthBase[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                           17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                           99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr std::uint8_t kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                           3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
// Distance symbols 0..29 (30 and 31 are invalid: no table entry reaches them).
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code-length code lengths.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr std::uint64_t Mask(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }

// The fixed code tables never change; they are built once per process.
struct FixedTables {
  Unarchiver::HuffmanTable literals;
  Unarchiver::HuffmanTable distances;
  int result = 0;
};

const FixedTables& Fixed() {
  static const FixedTables tables = [] {
    FixedTables t;
    unsigned char lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    t.result =
        Unarchiver::BuildHuffman(lengths, 288, 257, kLengthBase, kLengthExtra, 7, t.literals);
    // 30 codes of 5 bits leave 2 codes unused: the incomplete result is expected here.
    std::memset(lengths, 5, 30);
    const int distances =
        Unarchiver::BuildHuffman(lengths, 30, 0, kDistanceBase, kDistanceExtra, 5, t.distances);
    if (distances > 1) t.result = distances;
    return t;
  }();
  return tables;
}

}  // namespace

int Unarchiver::BuildHuffman(const unsigned char* lengths, unsigned count, unsigned simple,
                             const std::uint16_t* base, const std::uint8_t* extra, unsigned width,
                             HuffmanTable& table) {
  constexpr unsigned kMaxBits = 15;
  const HuffmanEntry invalid{kInvalid, 1, 0};
  unsigned counts[kMaxBits + 1] = {};
  for (unsigned i = 0; i < count; ++i) {
    if (lengths[i] > kMaxBits) return 2;
    ++counts[lengths[i]];
  }
  if (counts[0] == count) {
    table.width = 0;
    table.entries.assign(1, invalid);
    return 0;
  }
  unsigned shortest = 1;
  while (counts[shortest] == 0) ++shortest;
  unsigned longest = kMaxBits;
  while (counts[longest] == 0) --longest;
  if (width < shortest) width = shortest;
  if (width > longest) width = longest;

  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= static_cast<int>(counts[len]);
    if (left < 0) return 2;
  }

  // Symbols sorted by code length, in symbol order within a length.
  unsigned offsets[kMaxBits + 2] = {};
  for (unsigned len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + counts[len];
  unsigned sorted[320];
  for (unsigned i = 0; i < count; ++i)
    if (lengths[i] != 0) sorted[offsets[lengths[i]]++] = i;
  const unsigned used = count - counts[0];

  table.width = width;
  table.entries.assign(std::size_t{1} << width, invalid);
  const std::uint32_t rootMask = (1u << width) - 1;
  std::uint32_t code = 0;          // the current code, bit-reversed (first bit lowest)
  std::uint32_t openPrefix = ~0u;  // root index of the open sub-table
  std::size_t subOffset = 0;
  unsigned subBits = 0;
  for (unsigned n = 0; n < used; ++n) {
    const unsigned symbol = sorted[n];
    const unsigned len = lengths[symbol];
    HuffmanEntry entry;
    if (symbol < simple) {
      entry.op = symbol < 256 ? kLiteral : kEndOfBlock;
      entry.value = static_cast<std::uint16_t>(symbol);
    } else {
      entry.op = extra[symbol - simple];
      entry.value = base[symbol - simple];
    }
    if (len <= width) {
      entry.bits = static_cast<std::uint8_t>(len);
      for (std::uint32_t i = code; i <= rootMask; i += 1u << len) table.entries[i] = entry;
    } else {
      const std::uint32_t prefix = code & rootMask;
      if (prefix != openPrefix) {
        // A new sub-table, wide enough for every remaining code that shares this prefix.
        subBits = len - width;
        int room = 1 << subBits;
        while (subBits + width < longest) {
          room -= static_cast<int>(counts[subBits + width]);
          if (room <= 0) break;
          ++subBits;
          room <<= 1;
        }
        subOffset = table.entries.size();
        table.entries.resize(subOffset + (std::size_t{1} << subBits), invalid);
        table.entries[prefix] =
            HuffmanEntry{static_cast<std::uint8_t>(kLiteral + subBits),
                         static_cast<std::uint8_t>(width), static_cast<std::uint16_t>(subOffset)};
        openPrefix = prefix;
      }
      entry.bits = static_cast<std::uint8_t>(len - width);
      for (std::uint32_t i = code >> width; i < (1u << subBits); i += 1u << (len - width))
        table.entries[subOffset + i] = entry;
    }
    --counts[len];
    // Next code of the same length, counting in reversed bit order.
    std::uint32_t step = 1u << (len - 1);
    while (code & step) step >>= 1;
    code = step != 0 ? (code & (step - 1)) + step : 0;
  }
  return left > 0 && longest != 1 ? 1 : 0;
}

bool Unarchiver::FillInput() {
  if (input_ == nullptr || !*input_) return false;
  input_->read(reinterpret_cast<char*>(inputBuffer_.get()), kInputChunk);
  const std::streamsize got = input_->gcount();
  if (got <= 0) return false;
  next_ = inputBuffer_.get();
  end_ = next_ + got;
  return true;
}

int Unarchiver::Inflate(std::istream& in) {
  input_ = &in;
  if (inputBuffer_ == nullptr) inputBuffer_ = std::make_unique<unsigned char[]>(kInputChunk);
  next_ = end_ = inputBuffer_.get();
  bitBuffer_ = 0;
  bitCount_ = 0;
  padBits_ = 0;
  w_ = 0;
  windowFilled_ = false;
  // The stream is the caller's: it is never reached after this call, even when a throw ends it.
  struct Release {
    std::istream*& input;
    ~Release() { input = nullptr; }
  } release{input_};
  bool last = false;
  int result = 0;
  while (!last && result == 0) result = InflateBlock(last);
  if (result != 0) return result;
  FlushWindow(w_);
  return 0;
}

int Unarchiver::InflateBlock(bool& last) {
  NeedBits(3);
  last = (bitBuffer_ & 1) != 0;
  const unsigned type = static_cast<unsigned>(bitBuffer_ >> 1) & 3;
  DumpBits(3);
  if (InputOverrun()) return 1;
  switch (type) {
    case 0:
      return InflateStored();
    case 1:
      return InflateFixed();
    case 2:
      return InflateDynamic();
    default:
      return 1;
  }
}

int Unarchiver::InflateStored() {
  DumpBits(bitCount_ & 7);
  NeedBits(32);
  const unsigned length = static_cast<unsigned>(bitBuffer_ & 0xFFFF);
  const unsigned check = static_cast<unsigned>(bitBuffer_ >> 16) & 0xFFFF;
  DumpBits(32);
  if (InputOverrun() || length != (~check & 0xFFFF)) return 1;
  unsigned left = length;
  // Whole bytes still in the bit buffer come first, then the input straight from its buffer.
  while (left > 0 && bitCount_ >= 8) {
    if (bitCount_ - 8 < padBits_) return 1;
    window_[w_++] = static_cast<unsigned char>(bitBuffer_);
    DumpBits(8);
    --left;
    if (w_ == kWindowSize) {
      FlushWindow(kWindowSize);
      w_ = 0;
      windowFilled_ = true;
    }
  }
  if (left == 0) return 0;
  // The bit buffer is empty now; bits above its count mirror input bytes that are read below.
  bitBuffer_ = 0;
  while (left > 0) {
    if (next_ == end_ && !FillInput()) return 1;
    std::size_t n = static_cast<std::size_t>(end_ - next_);
    if (n > left) n = left;
    if (n > kWindowSize - w_) n = kWindowSize - w_;
    std::memcpy(window_ + w_, next_, n);
    next_ += n;
    w_ += static_cast<unsigned>(n);
    left -= static_cast<unsigned>(n);
    if (w_ == kWindowSize) {
      FlushWindow(kWindowSize);
      w_ = 0;
      windowFilled_ = true;
    }
  }
  return 0;
}

int Unarchiver::InflateFixed() {
  const FixedTables& fixed = Fixed();
  if (fixed.result != 0) return 1;
  return InflateCodes(fixed.literals, fixed.distances);
}

int Unarchiver::InflateDynamic() {
  NeedBits(14);
  const unsigned nl = 257 + static_cast<unsigned>(bitBuffer_ & 0x1F);
  const unsigned nd = 1 + static_cast<unsigned>(bitBuffer_ >> 5 & 0x1F);
  const unsigned nb = 4 + static_cast<unsigned>(bitBuffer_ >> 10 & 0xF);
  DumpBits(14);
  if (InputOverrun() || nl > 286 || nd > 30) return 1;

  unsigned char lengths[286 + 30] = {};
  for (unsigned i = 0; i < nb; ++i) {
    NeedBits(3);
    lengths[kCodeLengthOrder[i]] = static_cast<unsigned char>(bitBuffer_ & 7);
    DumpBits(3);
  }
  if (InputOverrun()) return 1;
  HuffmanTable& codeLengths = literalTable_;  // free until the literal table is built
  if (BuildHuffman(lengths, 19, 19, nullptr, nullptr, 7, codeLengths) != 0) return 1;

  const unsigned total = nl + nd;
  const std::uint64_t mask = Mask(codeLengths.width);
  unsigned i = 0;
  unsigned previous = 0;
  while (i < total) {
    NeedBits(codeLengths.width + 7);
    const HuffmanEntry entry = codeLengths.entries[bitBuffer_ & mask];
    if (entry.op == kInvalid) return 1;
    DumpBits(entry.bits);
    const unsigned symbol = entry.value;
    unsigned repeat;
    unsigned value;
    if (symbol < 16) {
      lengths[i++] = static_cast<unsigned char>(symbol);
      previous = symbol;
      if (InputOverrun()) return 1;
      continue;
    } else if (symbol == 16) {
      repeat = 3 + static_cast<unsigned>(bitBuffer_ & 3);
      DumpBits(2);
      value = previous;
    } else if (symbol == 17) {
      repeat = 3 + static_cast<unsigned>(bitBuffer_ & 7);
      DumpBits(3);
      value = previous = 0;
    } else {
      repeat = 11 + static_cast<unsigned>(bitBuffer_ & 0x7F);
      DumpBits(7);
      value = previous = 0;
    }
    if (InputOverrun() || i + repeat > total) return 1;
    while (repeat-- > 0) lengths[i++] = static_cast<unsigned char>(value);
  }
  std::memset(lengths + total, 0, sizeof lengths - total);

  int result = BuildHuffman(lengths, nl, 257, kLengthBase, kLengthExtra, 9, literalTable_);
  if (result == 1) throw UnarchiverException("Incomplete Literal Tree");
  if (result != 0) return 1;
  result = BuildHuffman(lengths + nl, nd, 0, kDistanceBase, kDistanceExtra, 6, distanceTable_);
  if (result == 1) throw UnarchiverException("Incomplete Distance Tree");
  if (result != 0) return 1;
  return InflateCodes(literalTable_, distanceTable_);
}

// The hot loop: the bit buffer, the input position and the window position live in locals
// (window stores may alias any member) and go back to the members around every call out.
int Unarchiver::InflateCodes(const HuffmanTable& literals, const HuffmanTable& distances) {
  const HuffmanEntry* const lt = literals.entries.data();
  const HuffmanEntry* const dt = distances.entries.data();
  const std::uint64_t lm = Mask(literals.width);
  const std::uint64_t dm = Mask(distances.width);
  unsigned char* const window = window_;
  std::uint64_t b = bitBuffer_;
  unsigned k = bitCount_;
  unsigned w = w_;
  const unsigned char* in = next_;
  const unsigned char* inEnd = end_;
  unsigned pad = padBits_;
  bool filled = windowFilled_;
  int result = 1;

  auto store = [&] {
    bitBuffer_ = b;
    bitCount_ = k;
    next_ = in;
    end_ = inEnd;
  };
  auto flush = [&] {
    store();
    FlushWindow(kWindowSize);
    w = 0;
    filled = windowFilled_ = true;
  };

  for (;;) {
    if (k < kPairBits) {
      if (inEnd - in >= 8) {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        b |= word << k;
        in += (63 - k) >> 3;
        k |= 56;
      } else {
        store();
        NeedBits(kPairBits);
        b = bitBuffer_;
        k = bitCount_;
        in = next_;
        inEnd = end_;
        pad = padBits_;
      }
    }
    HuffmanEntry e = lt[b & lm];
    while (e.op > kLiteral) {
      if (e.op == kInvalid) goto done;
      b >>= e.bits;
      k -= e.bits;
      e = lt[e.value + (b & Mask(e.op - kLiteral))];
    }
    b >>= e.bits;
    k -= e.bits;
    if (e.op == kLiteral) {
      if (k < pad) goto done;
      window[w++] = static_cast<unsigned char>(e.value);
      if (w == kWindowSize) flush();
      continue;
    }
    if (e.op == kEndOfBlock) {
      if (k >= pad) result = 0;
      break;
    }
    unsigned length = e.value + static_cast<unsigned>(b & Mask(e.op));
    b >>= e.op;
    k -= e.op;

    e = dt[b & dm];
    while (e.op > kLiteral) {
      if (e.op == kInvalid) goto done;
      b >>= e.bits;
      k -= e.bits;
      e = dt[e.value + (b & Mask(e.op - kLiteral))];
    }
    // A distance table holds only base entries (0..13 extra bits).
    if (e.op > 13) break;
    b >>= e.bits;
    k -= e.bits;
    const unsigned distance = e.value + static_cast<unsigned>(b & Mask(e.op));
    b >>= e.op;
    k -= e.op;
    // Bits from beyond the input, or a reach back before the first decoded byte (where the
    // window holds nothing defined), are corrupt data.
    if (k < pad || (distance > w && !filled)) break;

    unsigned from = (w - distance) & (kWindowSize - 1);
    do {
      // Pieces end at the window's end or where the source wraps, whichever comes first.
      unsigned n = kWindowSize - (from > w ? from : w);
      if (n > length) n = length;
      length -= n;
      const unsigned gap = from < w ? w - from : from - w;
      if (gap >= n) {
        std::memcpy(window + w, window + from, n);
        w += n;
        from += n;
      } else {
        // Overlapping: each byte may repeat one written just before it.
        do window[w++] = window[from++];
        while (--n != 0);
      }
      if (w == kWindowSize) flush();
      from &= kWindowSize - 1;
    } while (length != 0);
  }
done:
  store();
  w_ = w;
  return result;
}

}  // namespace kel
