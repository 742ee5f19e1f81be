#include "bigint/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string HexOf(const std::string& text) {
  MD5 md5;
  md5.UpdateString(text);
  return MD5ToHex(md5.Finalize());
}

struct Vector {
  std::string input;
  const char* hex;
};

TEST(MD5, Rfc1321SuiteAndPaddingEdges) {
  const Vector kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : kCases) EXPECT_EQ(HexOf(c.input), c.hex) << c.input.size() << " bytes";
}

TEST(MD5, PiecesAcrossBlockBoundariesGiveTheSameDigest) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('!' + i % 90);
  const std::string whole = HexOf(text);
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 130u}) {
    MD5 md5;
    for (std::size_t at = 0; at < text.size(); at += piece)
      md5.UpdateString(text.substr(at, piece));
    EXPECT_EQ(MD5ToHex(md5.Digest().data()), whole) << "piece " << piece;
  }
}

TEST(MD5, FinishedObjectRefusesInputAndKeepsItsDigest) {
  MD5 md5;
  md5.UpdateString("abc");
  const auto first = md5.Digest();
  EXPECT_FALSE(md5.UpdateString("more"));
  EXPECT_EQ(md5.Digest(), first);
  // A second Finalize must not pad the wiped state again.
  EXPECT_EQ(MD5ToHex(md5.Finalize()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5ToHex(first.data()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
