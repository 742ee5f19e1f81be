// The plain-HTTP login's key: what the browser script (http/rsa.js) sends as "auth" is what the
// server's decipher reads back, and nothing else is. The browser's side is made here with
// OpenSSL (support/login_cipher.h); the Chromium test enciphers the same texts with the script
// itself and has OpenSSL decipher them.
#include "httpd/login_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "httpd/tarnquill_httpd.h"
#include "kel/strings.h"
#include "support/login_cipher.h"

namespace {

using testsupport::EncipherLogin;

std::vector<std::string> ReadTexts() {
  std::vector<std::string> texts;
  std::ifstream in(TQ_SOURCE_DIR "/tests/browser/rsa_login_texts.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') texts.push_back(line);
  }
  return texts;
}

// Textbook RSA of a text that fits one block, without padding, as the key's own hex block.
std::string Unpadded(const LoginKey& key, const std::string& text) {
  BIGNUM *e = nullptr, *n = nullptr;
  BN_hex2bn(&e, key.ExponentHex().c_str());
  BN_hex2bn(&n, key.ModulusHex().c_str());
  BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()), nullptr);
  BIGNUM* c = BN_new();
  BN_CTX* context = BN_CTX_new();
  BN_mod_exp(c, m, e, n, context);
  char* hex = BN_bn2hex(c);
  const std::string block = hex;
  OPENSSL_free(hex);
  BN_CTX_free(context);
  BN_free(c);
  BN_free(m);
  BN_free(n);
  BN_free(e);
  return block;
}

class LoginKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new LoginKey(LoginKey::Generate());
    other_ = new LoginKey(LoginKey::Generate());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static std::string Encipher(const std::string& text) {
    return EncipherLogin(key_->ExponentHex(), key_->ModulusHex(), text);
  }
  static LoginKey* key_;
  static LoginKey* other_;
};
LoginKey* LoginKeyTest::key_ = nullptr;
LoginKey* LoginKeyTest::other_ = nullptr;

TEST_F(LoginKeyTest, IsAFreshKeyOfAtLeast2048Bits) {
  EXPECT_EQ(key_->ExponentHex(), "010001");
  ASSERT_EQ(key_->ModulusHex().size(), 2 * kLoginKeyBytes);
  EXPECT_GE(key_->ModulusHex()[0], '8');  // the top bit is set: 2048 bits, not fewer
  EXPECT_NE(key_->ModulusHex(), other_->ModulusHex());
  EXPECT_TRUE(LoginKey().IsEmpty());
}

TEST_F(LoginKeyTest, EveryTextComesBackAndNoTwoEncipheringsAreAlike) {
  const std::vector<std::string> texts = ReadTexts();
  ASSERT_GE(texts.size(), 10u);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string first = Encipher(text);
    const std::string second = Encipher(text);
    EXPECT_EQ(kel::Split(first, " ").size(), (text.size() + kLoginTextBytes - 1) / kLoginTextBytes);
    EXPECT_NE(first, second);
    for (const std::string& auth : {first, second}) {
      std::string deciphered;
      ASSERT_TRUE(key_->Decipher(auth, deciphered));
      EXPECT_EQ(deciphered, text);
    }
  }
}

// The longest login a form may send (a full challenge and the longest password) fits the bound
// of a posted "auth"; random bytes come back whole.
TEST_F(LoginKeyTest, RandomPasswordsUpToTheLongestRoundTrip) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int> byte(1, 255);
  for (const std::size_t length : {std::size_t{1}, kLoginTextBytes - 11, kLoginTextBytes,
                                   TarnquillHttpd::kMaxPasswordLength}) {
    std::string text = "4294967295 ";
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(byte(rng));
    const std::string auth = Encipher(text);
    EXPECT_LE(auth.size(), TarnquillHttpd::kMaxAuthLength);
    std::string deciphered;
    ASSERT_TRUE(key_->Decipher(auth, deciphered)) << length;
    EXPECT_EQ(deciphered, text);
  }
}

TEST_F(LoginKeyTest, RefusesWhatNoBrowserOfThisKeySent) {
  const std::string good = Encipher("12345 secret");
  std::string flipped = good;
  flipped[300] = flipped[300] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string auth;
  } cases[] = {
      {"nothing", ""},
      {"blanks only", "   "},
      {"not hexadecimal", good.substr(0, good.size() - 1) + "g"},
      {"a block longer than the modulus", "1" + good},
      {"a good block and a bad one", good + " 00"},
      {"one bit changed", flipped},
      {"the key of another run",
       EncipherLogin(other_->ExponentHex(), other_->ModulusHex(), "12345 secret")},
      {"no padding", Unpadded(*key_, "12345 secret")},
  };
  for (const auto& c : cases) {
    std::string text = "unchanged";
    EXPECT_FALSE(key_->Decipher(c.auth, text)) << c.name;
    EXPECT_EQ(text, "unchanged") << c.name;
  }
  std::string text;
  EXPECT_FALSE(LoginKey().Decipher(good, text));
  // A block may come in upper case and without its leading zeros (one in 16 begins with one).
  std::string shorter;
  for (int tries = 0; tries < 400 && shorter.empty(); ++tries) {
    const std::string auth = Encipher("12345 secret");
    if (auth[0] == '0') shorter = auth.substr(1);
  }
  ASSERT_FALSE(shorter.empty());
  for (char& c : shorter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(key_->Decipher(shorter, text));
  EXPECT_EQ(text, "12345 secret");
}

}  // namespace
