// The plain-HTTP login's enciphering: what the browser script (http/rsa.js) sends as "auth" is
// what the server's decipher reads back. The known answers are the same file that the Chromium
// test checks the script against; the round trips use fresh keys of the login's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bigint/largeint.h"
#include "bigint/rsa.h"
#include "kel/strings.h"

namespace {

// The login key deciphers with blocks of 2^6 bits: 15 bytes of text per block.
constexpr unsigned char kLoginBlockExponent = 6;

struct KnownAnswers {
  std::string exponentHex, modulusHex, privateKeyText;
  struct Row {
    std::string plaintext, auth;
  };
  std::vector<Row> rows;
};

KnownAnswers ReadKnownAnswers() {
  KnownAnswers answers;
  std::ifstream in(TQ_SOURCE_DIR "/tests/browser/rsa_login_answers.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = kel::Split(line, "\t");
    if (fields.size() == 4 && fields[0] == "key") {
      answers.exponentHex = fields[1];
      answers.modulusHex = fields[2];
      answers.privateKeyText = fields[3];
    } else if (fields.size() == 2) {
      answers.rows.push_back({fields[0], fields[1]});
    } else {
      ADD_FAILURE() << "malformed known-answer line: " << line;
    }
  }
  return answers;
}

// What the login does with a posted "auth": blank-separated hexadecimal blocks, each made a
// number text and deciphered with the private key.
std::string DecipherAuth(const RSAKey& key, const std::string& auth) {
  std::vector<std::string> numbers;
  for (const std::string& hex : kel::Split(auth, " ")) numbers.push_back(HexToNumberText(hex));
  return key.Decrypt(numbers);
}

// The browser's side written with the server's own pieces: the public key from the page's
// hexadecimal values, each block written back in hexadecimal.
std::string EncipherAsBrowser(const std::string& exponentHex, const std::string& modulusHex,
                              const std::string& text) {
  const RSAKey key(JoinKeyTexts(HexToNumberText(exponentHex), HexToNumberText(modulusHex)),
                   kLoginBlockExponent);
  std::string auth;
  for (const std::string& block : key.Encrypt(text))
    auth += (auth.empty() ? "" : " ") + NumberTextToHex(block);
  return auth;
}

TEST(RsaLogin, KnownAnswersDecipherOnTheServer) {
  const KnownAnswers answers = ReadKnownAnswers();
  ASSERT_GE(answers.rows.size(), 10u);
  const RSAKey key(answers.privateKeyText, kLoginBlockExponent);
  ASSERT_FALSE(key.IsEmpty());
  EXPECT_EQ(RSAKeyTextToHex(answers.privateKeyText).second, answers.modulusHex);
  for (const auto& row : answers.rows) {
    EXPECT_EQ(DecipherAuth(key, row.auth), row.plaintext) << row.auth;
    // The table is the server's own arithmetic too, hexadecimal form included (whole bytes).
    EXPECT_EQ(EncipherAsBrowser(answers.exponentHex, answers.modulusHex, row.plaintext), row.auth)
        << row.plaintext;
  }
}

// A random text of bytes 1..255 that the login's split hands back whole: it does not begin with
// a blank, since a run of blanks after the challenge is one separator.
std::string RandomPassword(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(1, 80), byte(1, 255);
  std::string text(static_cast<std::size_t>(length(rng)), ' ');
  for (char& c : text) c = static_cast<char>(byte(rng));
  while (std::string(kel::kBlanks).find(text[0]) != std::string::npos)
    text[0] = static_cast<char>(byte(rng));
  return text;
}

TEST(RsaLogin, RandomKeysChallengesAndPasswordsRoundTrip) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 32; ++round) {
    const auto [publicText, privateText] = GenerateRSAKeyPair();
    const auto [exponentHex, modulusHex] = RSAKeyTextToHex(publicText);
    const RSAKey key(privateText, kLoginBlockExponent);
    // Every 15-byte block must stay below the modulus to come back whole.
    ASSERT_GT(key.Modulus().Compare(LargeInt::PowerOfTwo(120)), 0);

    const std::string challenge = std::to_string(static_cast<std::uint32_t>(rng()));
    const std::string password = RandomPassword(rng);
    const std::string plain = challenge + " " + password;
    const std::string auth = EncipherAsBrowser(exponentHex, modulusHex, plain);
    EXPECT_EQ(kel::Split(auth, " ").size(), (plain.size() + 14) / 15);

    const std::string deciphered = DecipherAuth(key, auth);
    ASSERT_EQ(deciphered, plain);
    std::vector<std::string> pieces;
    kel::SplitInto(deciphered, " ", pieces, 2);
    EXPECT_EQ(pieces, (std::vector<std::string>{challenge, password}));
  }
}

}  // namespace
