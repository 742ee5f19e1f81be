// The DES block primitive of FIPS 46-3: key schedule and one 16-round pass over a 64-bit block.
// A block and a key are read most significant byte first; the low bit of each key byte is
// ignored. Never fails.
#pragma once
#include <cstdint>

namespace des {

// 16 round keys for one 8-byte key; each round key is two words holding the 6-bit groups of
// S-boxes 1, 3, 5, 7 and 2, 4, 6, 8, one group a byte at its bits 2 to 7. Reversing the 16 pairs
// gives the decryption schedule.
void MakeSchedule(const unsigned char* key, std::uint32_t* out);

// One DES pass (initial permutation, 16 rounds, final permutation) with 32 schedule words.
std::uint64_t Pass(std::uint64_t block, const std::uint32_t* schedule);

// Pass after Pass with each next 32 schedule words, passes times (3 for triple DES).
std::uint64_t Passes(std::uint64_t block, const std::uint32_t* schedule, int passes);

}  // namespace des
