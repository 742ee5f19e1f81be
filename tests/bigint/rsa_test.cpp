// Key texts, chunked enciphering, key pairs, the hexadecimal forms and the built-in keys.
#include "bigint/rsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bigint/builtin_keys.h"

using Texts = std::vector<std::string>;

TEST(KeyText, JoinAndSplit) {
  EXPECT_EQ(JoinKeyTexts("AB", "CDE"), "ACBD=E");
  EXPECT_EQ(SplitKeyText("ACBD=E"), std::make_pair(std::string("AB"), std::string("CDE")));
  EXPECT_EQ(JoinKeyTexts("xyz", "q"), "xqy=z=");
  EXPECT_EQ(SplitKeyText("xqy=z="), std::make_pair(std::string("xyz"), std::string("q")));
  EXPECT_EQ(JoinKeyTexts("", ""), "");
  const std::pair<std::string, std::string> none;
  for (const char* bad : {"AB1D", "AB D", "AB-D", ""}) EXPECT_EQ(SplitKeyText(bad), none) << bad;
  EXPECT_TRUE(IsKeyTextChar('\0'));
  EXPECT_FALSE(IsKeyTextChar('='));
}

TEST(RSAKey, EmptyKeysEncipherToNothing) {
  // A bad character, no exponent, or no positive modulus.
  for (const char* text : {"", "AB1D", "A B", "=B=C", "B=C=", "BA"}) {
    RSAKey key(text, 5);
    EXPECT_TRUE(key.IsEmpty()) << text;
    EXPECT_TRUE(key.Encrypt("secret").empty());
    EXPECT_EQ(key.Decrypt({"BCD"}), "");
  }
}

TEST(RSAKey, ChunksByBlockExponent) {
  const RSAKey five(builtin_keys::kSecretsEncryptKey, 5);
  const RSAKey six(builtin_keys::kPrivateKeyEncryptKey, 6);
  const std::string twenty(20, 'q');
  EXPECT_EQ(five.BlockSize(), 32);
  EXPECT_EQ(five.Encrypt(twenty).size(), 3u);  // 7 + 7 + 6
  EXPECT_EQ(six.Encrypt(twenty).size(), 2u);   // 15 + 5
  EXPECT_TRUE(six.Encrypt("").empty());
  EXPECT_EQ(five.Decrypt({}), "");
}

TEST(RSAKey, GeneratedPairRoundTrips) {
  const auto [publicText, privateText] = GenerateRSAKeyPair();
  EXPECT_EQ(SplitKeyText(publicText).second, SplitKeyText(privateText).second);
  const RSAKey pub(publicText, 6), priv(privateText, 6);
  ASSERT_FALSE(pub.IsEmpty());
  const std::string text = "The quick brown fox jumps over the lazy dog \xC3\xA9\x01\xFF";
  const Texts blocks = pub.Encrypt(text);
  EXPECT_EQ(blocks.size(), (text.size() + 14) / 15);
  EXPECT_EQ(priv.Decrypt(blocks), text);
  // Enciphering is a plain power: the other direction works as well.
  EXPECT_EQ(pub.Decrypt(priv.Encrypt(text)), text);
}

// These values are stored in settings files and shared by cluster peers: they must not change.
TEST(BuiltinKeys, PinnedValuesAndRoundTrips) {
  struct Pair {
    const char* enc;
    const char* dec;
    unsigned char n;
    std::size_t len;
  };
  const Pair pairs[] = {
      {builtin_keys::kSecretsEncryptKey, builtin_keys::kSecretsDecryptKey,
       builtin_keys::kSecretsBlockExponent, 22},
      {builtin_keys::kPrivateKeyEncryptKey, builtin_keys::kPrivateKeyDecryptKey,
       builtin_keys::kPrivateKeyBlockExponent, 46},
  };
  const std::string secret = "Passw0rd! with a longer tail -----BEGIN PRIVATE KEY-----";
  for (const auto& p : pairs) {
    EXPECT_EQ(std::string(p.enc).size(), p.len);
    EXPECT_EQ(std::string(p.dec).size(), p.len);
    EXPECT_EQ(RSAKey(p.dec, p.n).Decrypt(RSAKey(p.enc, p.n).Encrypt(secret)), secret);
  }
  EXPECT_EQ(RSAKey(builtin_keys::kSecretsEncryptKey, 5).Encrypt("Passw0rd!"),
            (Texts{"SKmJzWLIiyD", "TmiRPBFwKKC"}));
  EXPECT_EQ(RSAKey(builtin_keys::kPrivateKeyEncryptKey, 6).Encrypt("-----BEGIN"),
            Texts{"EIVheQlaHNgNJVCGZRqMBD"});
  EXPECT_EQ(std::string(builtin_keys::kRecipientCipherKey).size(), 46u);
  EXPECT_EQ(RSAKey(builtin_keys::kRecipientCipherKey, builtin_keys::kRecipientBlockExponent)
                .Encrypt("example.com"),
            Texts{"gQiWDzpYEqKVmuuMHZtDMFB"});
  EXPECT_EQ(std::string(builtin_keys::kClusterLoginKey).size(), 46u);
  EXPECT_EQ(RSAKey(builtin_keys::kClusterLoginKey, builtin_keys::kClusterLoginBlockExponent)
                .Encrypt("cluster shared secret"),
            (Texts{"wetcfmpUxiFKgXWXHwkUmsB", "xKEQmVSqgZnFIaLcqRsLYwE"}));
}

TEST(Hex, NumberTextConversions) {
  struct Row {
    const char* hex;
    const char* text;
    const char* back;
  };
  const Row rows[] = {
      {"1234", "glB", "1234"},     {"abcde", "uMAF", "0abcde"},
      {"ABCDE", "uMAF", "0abcde"}, {"deadbeef", "zTqxqJ", "deadbeef"},
      {"0001ff", "rJ", "01ff"},    {"", "", ""},
  };
  for (const auto& r : rows) {
    const std::string text = HexToNumberText(r.hex);
    EXPECT_EQ(text, r.text) << r.hex;
    EXPECT_EQ(NumberTextToHex(text), r.back) << r.hex;
  }
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('z'), 35);
  EXPECT_EQ(HexDigitValue('!'), 0);

  const auto [publicText, privateText] = GenerateRSAKeyPair();
  const auto [eHex, mHex] = RSAKeyTextToHex(publicText);
  EXPECT_EQ(HexToNumberText(eHex), SplitKeyText(publicText).first);
  EXPECT_EQ(HexToNumberText(mHex), SplitKeyText(publicText).second);
  EXPECT_EQ(mHex.size() % 2, 0u);
}
