// SipHash-2-4 against the reference vectors (key 00..0f, messages 00, 00 01, ..., 00..3e), and
// the per-process hasher of the tables keyed by outside text.
#include "kel/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

// Entry i is the expected hash of the i bytes 00, 01, ..., i-1 under the test key.
const std::uint64_t kReference[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

TEST(KeyedHash, SipHashMatchesTheReferenceVectors) {
  // The key bytes 00..0f are read little-endian into two words, so k0 holds 00..07 with byte 00
  // lowest.
  const kel::HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string message;
  for (int length = 0; length < 64; ++length) {
    // The check comes before the push, so a message of length n holds bytes 0..n-1, and the first
    // check covers the empty message.
    EXPECT_EQ(kel::SipHash24(key, message), kReference[length]) << length;
    message.push_back(static_cast<char>(length));
  }
}

// Two random keys differ, and a table keyed by the process's hasher finds texts by views too.
TEST(KeyedHash, RandomKeysDifferAndTheTableHasherServesViews) {
  const kel::HashKey a = kel::RandomHashKey();
  const kel::HashKey b = kel::RandomHashKey();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  // The same text hashed under the two keys must also differ.
  EXPECT_NE(kel::SipHash24(a, "sender@example.org"), kel::SipHash24(b, "sender@example.org"));
  // std::equal_to<> together with TextHash allows lookup by string_view without building a
  // std::string; for that heterogeneous lookup, the hasher must accept both kinds.
  std::unordered_set<std::string, kel::TextHash, std::equal_to<>> table{"Received", "Subject"};
  EXPECT_EQ(table.count(std::string_view("Subject")), 1u);
  // A string and a view of the same text must hash alike, or lookups by view would miss keys
  // stored as strings.
  EXPECT_EQ(kel::TextHash{}(std::string("x")), kel::TextHash{}(std::string_view("x")));
}

}  // namespace
