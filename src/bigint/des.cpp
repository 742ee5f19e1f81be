// The DES block primitive: key schedule and one 16-round pass over a 64-bit block.
#include "bigint/des.h"

#include <array>

namespace des {

namespace {

// Standard DES tables, bit positions counted from 1 at the most significant bit.
constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr std::uint64_t Permute(std::uint64_t in, int inBits, const unsigned char* table,
                                int outBits) {
  std::uint64_t out = 0;
  for (int i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  return out;
}

// Exchanges the bits of a picked by mask, shifted down by shift, with the bits of b under mask.
// Done twice it undoes itself.
template <int kShift, std::uint32_t kMask>
constexpr void SwapBits(std::uint32_t& a, std::uint32_t& b) {
  const std::uint32_t t = ((a >> kShift) ^ b) & kMask;
  b ^= t;
  a ^= t << kShift;
}

// The initial permutation as five exchanges of bit groups between the halves (a transposition of
// the block's 8x8 bit matrix), some 35 instructions where a table per nibble took about 90.
constexpr std::uint64_t InitialPermutation(std::uint64_t block) {
  auto l = static_cast<std::uint32_t>(block >> 32);
  auto r = static_cast<std::uint32_t>(block);
  SwapBits<4, 0x0F0F0F0F>(l, r);
  SwapBits<16, 0x0000FFFF>(l, r);
  SwapBits<2, 0x33333333>(r, l);
  SwapBits<8, 0x00FF00FF>(r, l);
  SwapBits<1, 0x55555555>(l, r);
  return (static_cast<std::uint64_t>(l) << 32) | r;
}

// The final permutation: the initial one's exchanges in the reverse order, which undoes it.
constexpr std::uint64_t FinalPermutation(std::uint64_t block) {
  auto l = static_cast<std::uint32_t>(block >> 32);
  auto r = static_cast<std::uint32_t>(block);
  SwapBits<1, 0x55555555>(l, r);
  SwapBits<8, 0x00FF00FF>(r, l);
  SwapBits<2, 0x33333333>(r, l);
  SwapBits<16, 0x0000FFFF>(l, r);
  SwapBits<4, 0x0F0F0F0F>(l, r);
  return (static_cast<std::uint64_t>(l) << 32) | r;
}

// A permutation of bits is told by where it takes each single bit: the exchanges agree with the
// standard table, and the final permutation undoes them, for every bit.
constexpr bool PermutationsMatchTheTable() {
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t one = std::uint64_t{1} << bit;
    if (InitialPermutation(one) != Permute(one, 64, kIP, 64)) return false;
    if (FinalPermutation(InitialPermutation(one)) != one) return false;
  }
  return true;
}
static_assert(PermutationsMatchTheTable());

// S-box and P permutation combined: sp[box][six input bits] is the round function's share.
struct Tables {
  std::array<std::array<std::uint32_t, 64>, 8> sp{};
  constexpr Tables() {
    for (int box = 0; box < 8; ++box) {
      for (int in = 0; in < 64; ++in) {
        int row = ((in >> 4) & 2) | (in & 1);
        int col = (in >> 1) & 0xF;
        std::uint64_t s = static_cast<std::uint64_t>(kS[box][row * 16 + col]) << (28 - 4 * box);
        sp[box][in] = static_cast<std::uint32_t>(Permute(s, 32, kP, 32));
      }
    }
  }
};

// Made while the program is compiled: the first message that needs a cipher does not make them.
constexpr Tables kTables;

const Tables& GetTables() { return kTables; }

std::uint32_t Rotl(std::uint32_t v, int n) {
  n &= 31;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

}  // namespace

void MakeSchedule(const unsigned char* key, std::uint32_t* out) {
  std::uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  std::uint64_t cd = Permute(k, 64, kPC1, 56);
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0xFFFFFFF;
  std::uint32_t d = static_cast<std::uint32_t>(cd) & 0xFFFFFFF;
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
    }
    std::uint64_t sub = Permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPC2, 48);
    // Each group where Pass finds its S-box's six input bits in the turned half-block: the even
    // boxes' in the first word, the odd boxes' in the second, at bits 26, 18, 10 and 2.
    std::uint32_t w[2] = {0, 0};
    for (int box = 0; box < 8; ++box) {
      std::uint32_t group = static_cast<std::uint32_t>(sub >> (42 - 6 * box)) & 0x3F;
      w[box % 2] |= group << (26 - 8 * (box / 2));
    }
    out[2 * round] = w[0];
    out[2 * round + 1] = w[1];
  }
}

namespace {

// The round function of half-block r under the round key's two words.
inline std::uint32_t RoundShare(const Tables& t, std::uint32_t r, const std::uint32_t* key) {
  // Expansion: S-box n reads input bits 4n .. 4n+5 (bit 0 being bit 32). Turned right by one,
  // the half-block holds the even boxes' six bits at bits 26, 18, 10 and 2; turned left by
  // three, the odd boxes'; the round key holds their groups at the same places.
  const std::uint32_t even = Rotl(r, 31) ^ key[0];
  const std::uint32_t odd = Rotl(r, 3) ^ key[1];
  std::uint32_t f = 0;
#pragma GCC unroll 4
  for (int pair = 0; pair < 4; ++pair) {
    const int shift = 26 - 8 * pair;
    f |= t.sp[2 * pair][(even >> shift) & 0x3F] | t.sp[2 * pair + 1][(odd >> shift) & 0x3F];
  }
  return f;
}

// The 16 rounds over the permuted block, ending with the halves swapped: the permuted block that
// the final permutation takes, and that the initial permutation of a next pass would give again.
std::uint64_t Rounds(std::uint64_t ip, const std::uint32_t* keys) {
  const Tables& t = GetTables();
  std::uint32_t l = static_cast<std::uint32_t>(ip >> 32);
  std::uint32_t r = static_cast<std::uint32_t>(ip);
  // Two rounds a step, each half taking the other's share in turn: the halves are not swapped.
  for (int round = 0; round < 16; round += 2) {
    l ^= RoundShare(t, r, keys + 2 * round);
    r ^= RoundShare(t, l, keys + 2 * round + 2);
  }
  return (static_cast<std::uint64_t>(r) << 32) | l;
}

}  // namespace

std::uint64_t Pass(std::uint64_t block, const std::uint32_t* keys) {
  return FinalPermutation(Rounds(InitialPermutation(block), keys));
}

std::uint64_t Passes(std::uint64_t block, const std::uint32_t* keys, int passes) {
  // The final permutation of one pass and the initial one of the next undo each other.
  std::uint64_t v = InitialPermutation(block);
  for (int p = 0; p < passes; ++p) v = Rounds(v, keys + 32 * p);
  return FinalPermutation(v);
}

}  // namespace des
