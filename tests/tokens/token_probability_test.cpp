// Token probability against hand-computed values: known tokens (frequencies, blend toward the
// start score, clamps), unknown tokens (shape penalties), and the variant look-ups with their
// tie rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/strings.h"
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
      // One byte of each class, then mixes of them, high bytes and 15 to 17 bytes.
      {"a", 0.60},
      {"7", 0.40},
      {"-", 0.40},
      {"|", 1.00},
      {"\xA6", 1.00},
      {"*", 0.40},
      {"\xA4", 0.40},
      {"\xE9", 0.60},
      {"HeLLo", 0.40},
      {"12a", 0.60},
      {"5-|", 1.00},
      {"h\xE9llo", 0.40},
      {kWide + "|", 0.40},  // a wide token takes no bar rule
      {"123456789012345", 0.40},
      {"1234567890123456", 0.40},  // numbers are never very long
      {"12345678901234567", 0.40},
      {"abcdefghijklmnop\xA4", 0.40},  // one mark: counted as a wide token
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
  // And so do the keys as the prefetch scrambled them, with the sets' key the same or not.
  std::vector<std::int32_t> scrambled_spams(batch.size()), scrambled_goods(batch.size());
  std::vector<std::int32_t> apart_spams(batch.size()), apart_goods(batch.size());
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    std::vector<std::uint64_t> scrambled;
    for (const std::uint64_t key : keys) scrambled.push_back(database_.PrefetchKey(key));
    database_.LookupScrambledKeys(keys.data(), scrambled.data(), keys.size(),
                                  scrambled_spams.data(), scrambled_goods.data());
    database_.GetSet(true).SetTableKey(TableKey::Random());
    database_.LookupScrambledKeys(keys.data(), scrambled.data(), keys.size(), apart_spams.data(),
                                  apart_goods.data());
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(database_.LookupToken(batch[i], spam, good), spams[i] + goods[i] > 0) << batch[i];
    EXPECT_EQ(spams[i], spam) << batch[i];
    EXPECT_EQ(goods[i], good) << batch[i];
    EXPECT_EQ(scrambled_spams[i], spam) << batch[i];
    EXPECT_EQ(scrambled_goods[i], good) << batch[i];
    EXPECT_EQ(apart_spams[i], spam) << batch[i];
    EXPECT_EQ(apart_goods[i], good) << batch[i];
  }

  // Without variant look-ups only the exact token counts.
  options_.m_polymorphictokensenabled = false;
  EXPECT_NEAR(Score("FREE$$$"), 0.40, 1e-6);
  options_.m_polymorphictokensenabled = true;
  EXPECT_GT(Score("FREE$$$"), 0.9);
}

// The case search spelled out, one look-up per form as the rules read: the token itself, else
// the best of its upper-case, lower-case (a tag keeps its case) and capitalised forms, the
// largest total winning and a later form winning a tie.
bool PlainCaseVariants(TokenDatabase& database, const std::string& token, std::int32_t& spam,
                       std::int32_t& good) {
  if (token.empty()) return false;
  const std::size_t star = token.find('*');
  const std::size_t tag = star == std::string::npos ? 0 : star;
  const std::string lower = token.substr(0, tag) + kel::ToLowerCopy(token.substr(tag));
  std::string capital = lower;
  const std::size_t first = star == std::string::npos ? 0 : star + 1;
  if (first < capital.size()) capital[first] = kel::ToUpperCopy(capital.substr(first, 1))[0];
  if (database.LookupToken(token, spam, good)) return true;
  std::int32_t best_spam = 0, best_good = 0;
  for (const std::string& form : {kel::ToUpperCopy(token), lower, capital}) {
    std::int32_t s = 0, g = 0;
    database.LookupToken(form, s, g);
    if (std::int64_t{s} + g >= std::int64_t{best_spam} + best_good) {
      best_spam = s;
      best_good = g;
    }
  }
  spam = best_spam;
  good = best_good;
  return std::int64_t{spam} + good > 0;
}

// The variant search made plainly: the case forms of the token, of its copies with trailing and
// then leading "$" and "!" stripped, and again of the word after each tag it peels off.
bool PlainTokenVariants(TokenDatabase& database, std::string token, std::int32_t& spam,
                        std::int32_t& good) {
  if (token.empty()) return false;
  if (token.find('\xA4') != std::string::npos) {
    return database.LookupToken(kel::ToLowerCopy(token), spam, good);
  }
  if (PlainCaseVariants(database, token, spam, good)) return true;
  for (;;) {
    for (const char mark : {'$', '!'}) {
      for (std::string copy = token; !copy.empty() && copy.back() == mark;) {
        copy.pop_back();
        if (PlainCaseVariants(database, copy, spam, good)) return true;
      }
    }
    for (const char mark : {'$', '!'}) {
      for (std::string copy = token; !copy.empty() && copy.front() == mark;) {
        copy.erase(0, 1);
        if (PlainCaseVariants(database, copy, spam, good)) return true;
      }
    }
    const std::size_t star = token.find('*');
    if (star == std::string::npos) return false;
    token.erase(0, star + 1);
    if (token.empty()) return false;
    if (PlainCaseVariants(database, token, spam, good)) return true;
  }
}

TEST_F(TokenProbabilityTest, TheCaseSearchAgreesWithAPlainSearch) {
  // Words of many lengths, up to and past the 32 bytes beyond which the forms' keys are no
  // longer summed from the key's position tables but hashed form by form, in every spelling,
  // bare and tagged, with stars at either end, high bytes and marks, and with the bytes whose
  // case changes by more than one bit ("{" raised, the Windows-1252 S, Z and OE carons, Y
  // diaeresis, the multiplication and division signs). Some spellings are learned with counts
  // that make the forms tie or differ.
  const std::vector<std::string> words = {"a",
                                          "ab",
                                          "abc",
                                          "abcd",
                                          "abcde",
                                          "abcdefg",
                                          "abcdefgh",
                                          "abcdefghi",
                                          std::string(16, 'q') + "r",
                                          std::string(27, 'k'),
                                          std::string(31, 'm') + "N",
                                          "N" + std::string(32, 'm'),
                                          std::string(63, 'x'),
                                          std::string(64, 'y'),
                                          std::string(65, 'z'),
                                          "caf\xe9",
                                          "\xe9t\xe9",
                                          "it's",
                                          "don''t",
                                          "12345",
                                          "$$$",
                                          "free!",
                                          std::string("zh\xA4") + "4e2d\xA4",
                                          "{x}",
                                          "x{",
                                          "\x9a\x9cz",
                                          "z\xff\x9f",
                                          "\x8a\x9e",
                                          std::string("\xd7\xf7") + "ab"};
  std::vector<std::string> tokens;
  for (const std::string& word : words) {
    std::string capitalised = word;
    capitalised[0] = kel::ToUpperCopy(word.substr(0, 1))[0];
    std::string mixed = word;
    for (std::size_t i = 1; i < mixed.size(); i += 2) {
      mixed[i] = kel::ToUpperCopy(mixed.substr(i, 1))[0];
    }
    // Spellings that differ from another form in the last byte alone.
    std::string last_up = word;
    last_up.back() = kel::ToUpperCopy(word.substr(word.size() - 1))[0];
    std::string last_down = kel::ToUpperCopy(word);
    last_down.back() = word.back();
    for (const std::string& form :
         {word, kel::ToUpperCopy(word), capitalised, mixed, last_up, last_down}) {
      for (const std::string& tagged :
           {form, "SUBJ*" + form, "subj*" + form, "*" + form, form + "*", "URL*SUBJ*" + form}) {
        tokens.push_back(tagged);
      }
    }
  }
  tokens.insert(tokens.end(), {"*", "**", "SUBJ*", "a*B", "A*b", "{a*word", "\x9a*Word",
                               "\xd7*\xd7", "x*\x9a", "x*{"});
  Tokens spam, good;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Counts of 1 or 2 in a pattern that leaves most spellings out and makes others tie.
    if (i % 4 == 1) spam.emplace_back(tokens[i], 1);
    if (i % 5 == 2) good.emplace_back(tokens[i], static_cast<std::int32_t>(1 + i % 7 / 6));
  }
  Learn(spam, 10, good, 10);
  std::vector<std::string> queries = tokens;
  for (const std::string& word : words) queries.push_back("TOCC*" + kel::ToUpperCopy(word));
  for (const std::string& t : queries) {
    std::int32_t spam_count = -1, good_count = -1, plain_spam = -1, plain_good = -1;
    const bool found = database_.LookupCaseVariants(t, spam_count, good_count);
    ASSERT_EQ(found, PlainCaseVariants(database_, t, plain_spam, plain_good)) << t;
    if (found) {
      EXPECT_EQ(spam_count, plain_spam) << t;
      EXPECT_EQ(good_count, plain_good) << t;
    }
    // The whole variant search, whose peeled word's keys come from the token's own walk, with
    // "$" and "!" around the token and its word.
    for (const std::string& v : {t, t + "$$", "!" + t, t + "!"}) {
      std::int32_t variant_spam = -1, variant_good = -1;
      const bool variant = database_.LookupTokenVariants(v, variant_spam, variant_good);
      ASSERT_EQ(variant, PlainTokenVariants(database_, v, plain_spam, plain_good)) << v;
      if (variant) {
        EXPECT_EQ(variant_spam, plain_spam) << v;
        EXPECT_EQ(variant_good, plain_good) << v;
      }
    }
    // The scoring's search for a token its batch found absent gives what the full one gives.
    std::int32_t s = 0, g = 0;
    if (!database_.LookupToken(t, s, g)) {
      NewTokens held_new, plain_new;
      const double plain = database_.GetTokenScore(t, options_, &plain_new, false, false);
      kel::MutexLock lock(TokenDatabaseMutex());
      EXPECT_EQ(database_.GetHeldTokenScore(t, options_, &held_new, false, false, true), plain)
          << t;
      EXPECT_EQ(held_new, plain_new) << t;
    }
  }
}

}  // namespace

namespace {

// The keys of one token's case forms and of its peeled word's, worked out with the token read
// from a buffer of kPaddedText bytes and more, holding filler past its end.
struct CaseKeysRead {
  TokenDatabase::CaseForms forms;
  TokenDatabase::CaseForms peeled;
};
CaseKeysRead ReadCaseKeys(const std::string& token, char filler, bool padded) {
  std::string buffer = token + std::string(2 * TokenDatabase::kPaddedText, filler);
  const std::string_view text(buffer.data(), token.size());
  const std::size_t star = std::min(token.find('*'), token.size());
  CaseKeysRead read;
  read.forms = TokenDatabase::CaseKeysOf(text, TokenKey(token), star, padded, &read.peeled);
  return read;
}
void ExpectSameKeys(const TokenDatabase::CaseForms& a, const TokenDatabase::CaseForms& b,
                    const std::string& what) {
  EXPECT_EQ(a.key, b.key) << what;
  EXPECT_EQ(a.upper, b.upper) << what;
  EXPECT_EQ(a.lower, b.lower) << what;
  EXPECT_EQ(a.capital, b.capital) << what;
  EXPECT_EQ(a.known, b.known) << what;
}

TEST(CaseKeys, TheQuickStepsGiveTheKeysOfTheWalk) {
  // Sizes around the sixteen bytes the quick steps read and the eight of each half, letters of
  // both cases at the first and last places, tags of several lengths (a word with a tag of its
  // own, an empty word, a lone star), the bytes next to the letters ("@", "[", "`", "{"), high
  // bytes, digits and marks; each read with zeros, letters, stars, "{" and high bytes past its
  // end, which the keys must not see.
  std::vector<std::string> tokens = {
      "a",         "Z",        "@",     "[",       "`",         "{",
      "*",         "**",       "a*",    "*a",      "A*b",       "URL*Lafast",
      "SUBJ*Word", "TOCC*x*Y", "a{b",   "caf\xe9", "\x9a\x9cz", "free!",
      "$$$Cash",   "it's",     "12345", "x*\x9a",  "abc*",      std::string(15, 'a') + "*"};
  for (std::size_t n = 1; n <= TokenDatabase::kPaddedText + 1; ++n) {
    std::string lower;
    std::string mixed;
    for (std::size_t i = 0; i < n; ++i) {
      lower += static_cast<char>('a' + i % 26);
      mixed += static_cast<char>((i % 3 == 0 ? 'A' : 'a') + (i * 7) % 26);
    }
    tokens.insert(tokens.end(), {lower, kel::ToUpperCopy(lower), mixed, "Q" + lower.substr(1),
                                 lower.substr(1) + "Q", "T*" + mixed, "TAGGED*" + lower});
  }
  for (const std::string& token : tokens) {
    const CaseKeysRead plain = ReadCaseKeys(token, 0, false);
    for (const char filler : {'\0', 'a', 'Q', '*', '{', '\xC4'}) {
      const CaseKeysRead quick = ReadCaseKeys(token, filler, true);
      const std::string what = token + " with filler " + std::to_string(filler);
      ExpectSameKeys(quick.forms, plain.forms, what);
      ExpectSameKeys(quick.peeled, plain.peeled, what + " (peeled)");
    }
  }
}

TEST_F(TokenProbabilityTest, TheSearchOfAPaddedTokenFindsWhatTheOtherFinds) {
  // Variants found in each way the search has (the token as it is, its case forms, a mark
  // stripped from either end, its tag peeled once or twice) and not at all, each token read
  // from a padded buffer with letters past its end.
  Learn({{"word", 2}, {"Cash", 1}, {"SUBJ*free", 3}, {"WIN", 1}}, 10, {{"word", 1}, {"hello", 4}},
        10);
  const std::vector<std::string> tokens = {"word",
                                           "WORD",
                                           "Word",
                                           "wORD",
                                           "word$",
                                           "!word",
                                           "Cash!",
                                           "cash",
                                           "CASH",
                                           "SUBJ*Free",
                                           "SUBJ*FREE",
                                           "URL*SUBJ*free",
                                           "URL*Hello",
                                           "URL*hello$",
                                           "HELLO",
                                           "nothing",
                                           "NoThInG",
                                           "x*y*z",
                                           "win",
                                           "Win!!",
                                           "TOCC*Word",
                                           std::string(16, 'W'),
                                           "abcdefghijklmnoP"};
  kel::MutexLock lock(TokenDatabaseMutex());
  for (const std::string& token : tokens) {
    std::string buffer = token + std::string(TokenDatabase::kPaddedText, 'a');
    const std::string_view text(buffer.data(), token.size());
    const std::size_t star = std::min(token.find('*'), token.size());
    for (const bool as_is_absent : {false, true}) {
      std::int32_t spam = -1, good = -1, plain_spam = -1, plain_good = -1;
      const bool found = database_.FindTokenVariants(text, TokenKey(token), star, false,
                                                     as_is_absent, spam, good, true);
      ASSERT_EQ(found, database_.FindTokenVariants(token, TokenKey(token), star, false,
                                                   as_is_absent, plain_spam, plain_good))
          << token;
      if (found) {
        EXPECT_EQ(spam, plain_spam) << token;
        EXPECT_EQ(good, plain_good) << token;
      }
      // The search of a token without a tag, which skips the tag's steps, finds the same: the
      // marks stripped from its ends among it.
      if (!as_is_absent || star != token.size()) continue;
      std::int32_t untagged_spam = -1, untagged_good = -1;
      ASSERT_EQ(database_.FindUntaggedVariants(text, TokenKey(token), database_.ScrambledAlike(),
                                               untagged_spam, untagged_good, true),
                found)
          << token;
      if (found) {
        EXPECT_EQ(untagged_spam, plain_spam) << token;
        EXPECT_EQ(untagged_good, plain_good) << token;
      }
    }
  }
}

TEST_F(TokenProbabilityTest, ATokenWithoutOtherVariantsHasNoneToFind) {
  // Every other text the search of each token would look up is known: its case forms, the
  // token with a mark stripped from either end, the word after its tag. A token told to have
  // none is found by no search; the others are, by one of them, but for a long one, which is
  // not told.
  struct Case {
    std::string token;
    bool none;
    bool found;
  };
  const std::vector<Case> kCases = {
      {"2026-03-14", true, false}, {"1-737-710-1780", true, false},
      {"#87264", true, false},     {"12.5%", true, false},
      {"(555)", true, false},      {"1234567890-12345", true, false},
      {"$129.99", false, true},    {"129.99!", false, true},
      {"12a", false, true},        {"A-1", false, true},
      {"1{2", false, true},        {std::string("12\xC9"), false, true},
      {"URL*12", false, true},     {"1234567890-123456", false, false}};
  const auto mapped = [](std::string text, const unsigned char* table) {
    for (char& c : text) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
    return text;
  };
  Tokens variants;
  for (const Case& c : kCases) {
    const std::string& t = c.token;
    std::string capital = mapped(t, kel::LowerCaseTable);
    capital[0] = static_cast<char>(kel::UpperCaseTable[static_cast<unsigned char>(capital[0])]);
    for (const std::string& v :
         {mapped(t, kel::UpperCaseTable), mapped(t, kel::LowerCaseTable), capital, t.substr(1),
          t.substr(0, t.size() - 1), t.substr(std::min(t.find('*'), t.size() - 1) + 1)}) {
      if (v != t && !v.empty()) variants.push_back({v, 1});
    }
  }
  Learn(variants, 10, {}, 10);
  kel::MutexLock lock(TokenDatabaseMutex());
  for (const Case& c : kCases) {
    std::string buffer = c.token + std::string(TokenDatabase::kPaddedText, '\0');
    const std::string_view text(buffer.data(), c.token.size());
    const std::size_t star = std::min(c.token.find('*'), c.token.size());
    EXPECT_EQ(TokenDatabase::HasNoOtherVariant(text, star), c.none) << c.token;
    std::int32_t spam = 0, good = 0;
    EXPECT_EQ(
        database_.FindTokenVariants(text, TokenKey(c.token), star, false, true, spam, good, true),
        c.found)
        << c.token;
  }
}

}  // namespace
