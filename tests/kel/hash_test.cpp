// The hash constants are pinned: stored token files and cluster peers depend on these values.
// The expected numbers come from an independent model of the register, not from this code.
#include "kel/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HashCase {
  std::string text;
  std::uint64_t h64;
  std::uint64_t h48;
  std::uint32_t h32;
};

TEST(Hash, PinnedVectors) {
  const HashCase cases[] = {
      {"", 0x6a09e667f3bcc908ULL, 0x3c6ef372fe94ULL, 0x9b05688cU},  // start values
      {"a", 0x254942f7f6cb1c27ULL, 0x7e26ee978a15ULL, 0x6a58b4d0U},
      {"viagra", 0xbaa45517e09d8206ULL, 0xf689ad4adfd3ULL, 0x55462532U},
      // A last byte of 0x80 or above sets bits 48 to 63 of the 48-bit hash; one more
      // ASCII byte clears them again.
      {"caf\xc3\xa9", 0x7eca8bbf410b5d72ULL, 0xffff81d4cd43f1abULL, 0x6d57997dU},
      {"caf\xc3\xa9x", 0xe997ee624b790af2ULL, 0xb0b2046cd52fULL, 0x79485debU},
      {"The quick brown fox jumps over the lazy dog", 0x20cdc6acc0d9f53fULL, 0x377a7d44e824ULL,
       0x6ff9c485U},
      {"user@example.com", 0xa7c696d6f5294513ULL, 0x32cb1e1c6949ULL, 0xa908bb6bU},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kel::Hash64(c.text), c.h64) << c.text;
    EXPECT_EQ(kel::Hash48(c.text), c.h48) << c.text;
    EXPECT_EQ(kel::Hash40(c.text), c.h48) << c.text;
    EXPECT_EQ(kel::Hash32(c.text), c.h32) << c.text;
  }
}

TEST(Hash, TablesAreCarrylessProductsOfEveryIndexBit) {
  const std::uint64_t* t64 = kel::HashTable64();
  const std::uint64_t* t48 = kel::HashTable48();
  const std::uint32_t* t32 = kel::HashTable32();
  EXPECT_EQ(t64[1], 0xc96c5795d7870fULL);
  EXPECT_EQ(t48[1], t64[1] >> 16);
  EXPECT_EQ(t32[1], t64[1] >> 32);
  for (unsigned i = 0; i < 256; ++i) {
    std::uint64_t e64 = 0, e48 = 0;
    std::uint32_t e32 = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if (i & (1u << b)) {
        e64 ^= t64[1] << b;
        e48 ^= t48[1] << b;
        e32 ^= t32[1] << b;
      }
    }
    ASSERT_EQ(t64[i], e64) << i;
    ASSERT_EQ(t48[i], e48) << i;
    ASSERT_EQ(t32[i], e32) << i;
    EXPECT_LT(t64[i], 1ULL << 63);
    EXPECT_LT(t48[i], 1ULL << 47);
    EXPECT_LT(t32[i], 1U << 31);
  }
}

}  // namespace
