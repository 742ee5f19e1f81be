// Token probability against hand-computed values: known tokens (frequencies, blend toward the
// start score, clamps), unknown tokens (shape penalties), and the variant look-ups with their
// tie rules.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kel/log.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"
#include "tokens/token_database.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Tokens = std::vector<std::pair<std::string, std::int32_t>>;

// One wide character as the charset interpreters write it: code, mark, hexadecimal code, mark.
const std::string kWide = std::string("zh\xA4") + "4e2d\xA4";
const std::string kWideUpper = std::string("ZH\xA4") + "4E2D\xA4";

class TokenProbabilityTest : public ::testing::Test {
 protected:
  TokenProbabilityTest() { database_.Open(dir_.Path() + "/"); }
  // Counts into the sets with their message counts.
  void Learn(const Tokens& spam, std::int32_t spam_messages, const Tokens& good,
             std::int32_t good_messages) {
    database_.AddTokens(true, spam, spam_messages);
    database_.AddTokens(false, good, good_messages);
  }
  double Score(const std::string& token, bool suppress = false) {
    return database_.GetTokenScore(token, options_, nullptr, suppress, false);
  }

  testsupport::TempFolder dir_;
  TokenDatabase database_;
  ScannerOptions options_ = *scan_test::App().GetSettings().Scanner();
};

TEST_F(TokenProbabilityTest, KnownTokensWithTheDefaults) {
  Learn({{"free", 3}, {"mixed", 5}, {"over", 20}, {"both", 1}}, 10,
        {{"hello", 1}, {"meeting", 14}, {"mixed", 50}, {"over", 100}, {"both", 1}}, 100);
  struct Case {
    const char* token;
    double expected;
  };
  const Case kCases[] = {
      // ps = 0.3, pg = 0: p = 1, blended with n = 3: (0.35 x 0.40 + 3) / 3.35
      {"free", 0.937313},
      // p = 0, blended with n = 1: 0.14 / 1.35
      {"hello", 0.103704},
      // 0.14 / 14.35 is below 0.01
      {"meeting", 0.01},
      // ps = 0.5, pg = 0.5: p = 0.5 blended with n = 55: (0.14 + 27.5) / 55.35
      {"mixed", 0.499368},
      // ps = 20 / 10 and pg = 100 / 100 both held at 1: p = 0.5, n = 120
      {"over", 0.499709},
      // ps = 0.1, pg = 0.01: p = 0.909091 blended with n = 2: (0.14 + 1.818182) / 2.35
      {"both", 0.833269},
  };
  for (const Case& c : kCases) EXPECT_NEAR(Score(c.token), c.expected, 5e-6) << c.token;
}

TEST_F(TokenProbabilityTest, TheBlendRunsItsTwoStepsInSinglePrecision) {
  Learn({{"free", 3}}, 10, {}, 100);
  // The prior (0.35 x 0.40) and the divisor (3 + 0.35) are single-precision numbers; in double
  // precision the result differs in the eighth decimal.
  const float prior = 0.35f * 0.40f;
  const float divisor = 3.0f + 0.35f;
  EXPECT_DOUBLE_EQ(Score("free"), (static_cast<double>(prior) + 3.0) / divisor);
  EXPECT_NE(Score("free"), (0.35 * 0.40 + 3.0) / 3.35);
}

TEST_F(TokenProbabilityTest, KnownTokensWithoutTheBlendAndWithOtherGoodWeights) {
  Learn({{"spamonly", 1}, {"mixed", 5}}, 10, {{"goodonly", 1}, {"mixed", 50}}, 100);
  options_.m_confidenceonrareenabled = false;
  EXPECT_DOUBLE_EQ(Score("spamonly"), 0.99);
  EXPECT_DOUBLE_EQ(Score("goodonly"), 0.01);
  // ps = 0.5; pg = 2 x 50 / 100 held at 1.
  options_.m_goodimportance = 2.0f;
  EXPECT_NEAR(Score("mixed"), 0.5 / 1.5, 1e-12);
  // Good counts without weight: a token known only as good says nothing (never 0/0).
  options_.m_goodimportance = 0.0f;
  EXPECT_DOUBLE_EQ(Score("goodonly"), 0.5);
  EXPECT_DOUBLE_EQ(Score("spamonly"), 0.99);
  options_.m_confidenceonrareenabled = true;
  EXPECT_NEAR(Score("goodonly"), (0.14 + 0.5) / 1.35, 1e-6);
}

TEST_F(TokenProbabilityTest, EmptySetsCountAsOneMessage) {
  Learn({{"seen", 1}}, 0, {}, 0);
  options_.m_confidenceonrareenabled = false;
  EXPECT_DOUBLE_EQ(Score("seen"), 0.99);
  EXPECT_EQ(Score(""), 0.0);
}

TEST_F(TokenProbabilityTest, UnknownTokensGetTheShapePenalties) {
  std::string wide31, wide32;
  for (int i = 0; i < 31; ++i) wide31 += kWide;
  wide32 = wide31 + kWide;
  struct Case {
    std::string token;
    double expected;
  };
  const Case kCases[] = {
      {"hello world", 0.5},  // a chain of words
      {"555-1234", 0.40},
      {"(12):[3]", 0.40},
      {"xzqrtplk", 0.60},  // no vowel
      {"aeiou", 0.60},     // no consonant
      {"yyyy", 0.60},      // "y" is a vowel only
      {"!!$", 0.60},       // neither
      {"zz99", 0.60},      // letters and digits; the digits spare the vowel rule
      {"hello", 0.40},
      {"abcdefghijklmno", 0.40},   // 15 letters
      {"abcdefghijklmnop", 0.60},  // 16: very long
      {"xzqrtplkxzqrtplk9",
       0.80},  // very long, letters with digits; the digit spares the vowel rule
      {"a|b", 1.00},
      {"he\xA6lo", 1.00},
      {"SUBJ*a|b", 0.40},  // contextual tokens keep the start score
      {"SUBJ*xzqrtplk", 0.40},
      {kWide, 0.40},  // wide characters: only the length counts
      {wide31, 0.40},
      {wide32, 0.60},
      {"\xA4\xA4\xA4", 0.40},  // marks alone are not a very long word
  };
  for (const Case& c : kCases) EXPECT_NEAR(Score(c.token), c.expected, 1e-6) << c.token;
  EXPECT_NEAR(Score("xzqrtplk", true), 0.40, 1e-6);
  EXPECT_NEAR(Score("a|b", true), 0.40, 1e-6);

  options_.m_vowelsorconsonantsonlyadd = 0;
  options_.m_letterdigitmixedadd = -0.5f;  // only amounts above 0 are added
  EXPECT_NEAR(Score("xzqrtplk"), 0.40, 1e-6);
  EXPECT_NEAR(Score("zz99"), 0.40, 1e-6);
  options_.m_verylongtoken = -1;  // an unsigned count: never very long
  EXPECT_NEAR(Score("abcdefghijklmnop"), 0.40, 1e-6);
}

TEST_F(TokenProbabilityTest, UnknownTokensAreCollectedAndLogged) {
  NewTokens new_tokens;
  kel::logline("Database") << "test reset";
  CaptureStdout();
  database_.GetTokenScore("xzqrtplk", options_, &new_tokens, false, true);
  database_.GetTokenScore("hello world", options_, &new_tokens, false, true);
  database_.GetTokenScore("plain", options_, &new_tokens, false, false);
  EXPECT_EQ(GetCapturedStdout(), "* Database: New Token (0.60) xzqrtplk\n");
  EXPECT_EQ(new_tokens, (NewTokens{"xzqrtplk", "plain"}));
}

TEST_F(TokenProbabilityTest, VariantLookups) {
  Learn({{"free", 4}, {"offer", 2}, {"WORD", 2}, {"SUBJ*hello", 1}, {kWide, 1}}, 10,
        {{"offer", 1}, {"word", 2}}, 10);
  struct Case {
    std::string token;
    bool found;
    std::int32_t spam, good;
  };
  const Case kCases[] = {
      {"FREE$$$", true, 4, 0},      // trailing "$" stripped, then lower case
      {"$$FREE", true, 4, 0},       // leading "$"
      {"!!free", true, 4, 0},       // leading "!"
      {"!!free!!", false, 0, 0},    // each side is stripped alone, never both
      {"SUBJ*Offer!", true, 2, 1},  // tag peeled, "!" stripped, lower case
      {"URL*SUBJ*Offer", true, 2, 1},
      {"wOrD", true, 0, 2},             // upper and lower case equal: lower case wins
      {"SUBJ*HELLO", true, 1, 0},       // the tag keeps its case
      {kWideUpper, true, 1, 0},         // wide characters: lower case only...
      {kWideUpper + "$", false, 0, 0},  // ...and nothing else
      {"nothing", false, 0, 0},
      {"*", false, 0, 0},
  };
  for (const Case& c : kCases) {
    std::int32_t spam = 0, good = 0;
    EXPECT_EQ(database_.LookupTokenVariants(c.token, spam, good), c.found) << c.token;
    if (c.found) {
      EXPECT_EQ(spam, c.spam) << c.token;
      EXPECT_EQ(good, c.good) << c.token;
    }
  }
  // A capitalised form with the same total as the best of the others wins.
  database_.AddTokens(true, Tokens{{"Word", 1}}, 0);
  database_.AddTokens(false, Tokens{{"Word", 1}}, 0);
  std::int32_t spam = 0, good = 0;
  EXPECT_TRUE(database_.LookupCaseVariants("wORD", spam, good));
  EXPECT_EQ(spam, 1);
  EXPECT_EQ(good, 1);
  // The token as written wins over every variant.
  EXPECT_TRUE(database_.LookupCaseVariants("WORD", spam, good));
  EXPECT_EQ(spam, 2);
  EXPECT_EQ(good, 0);
  // An empty token leaves the counts alone.
  spam = good = 7;
  EXPECT_FALSE(database_.LookupTokenVariants("", spam, good));
  EXPECT_FALSE(database_.LookupCaseVariants("", spam, good));
  EXPECT_EQ(spam + good, 14);

  // Many keys at once give what one look-up at a time gives.
  const std::vector<std::string> batch = {"free", "offer", "word", "missing", "WORD", kWide, ""};
  std::vector<std::uint64_t> keys;
  for (const std::string& t : batch) keys.push_back(TokenKey(t));
  std::vector<std::int32_t> spams(batch.size()), goods(batch.size());
  database_.LookupKeys(keys.data(), keys.size(), spams.data(), goods.data());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(database_.LookupToken(batch[i], spam, good), spams[i] + goods[i] > 0) << batch[i];
    EXPECT_EQ(spams[i], spam) << batch[i];
    EXPECT_EQ(goods[i], good) << batch[i];
  }

  // Without variant look-ups only the exact token counts.
  options_.m_polymorphictokensenabled = false;
  EXPECT_NEAR(Score("FREE$$$"), 0.40, 1e-6);
  options_.m_polymorphictokensenabled = true;
  EXPECT_GT(Score("FREE$$$"), 0.9);
}

}  // namespace
