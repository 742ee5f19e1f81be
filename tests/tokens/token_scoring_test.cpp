// Token scoring against hand-computed values: the combination of the most telling tokens, the
// fixed amounts and their log lines, the numeric guards, the deterministic choice among equally
// telling tokens, and the two entry points of the application object.
#include "tokens/token_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgp/core_values.h"
#include "core/controller_requests.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "parser/mailbox.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"
#include "tokens/score_explanation.h"
#include "tokens/table_key.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/tokenizer.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Tokens = std::vector<std::pair<std::string, std::int32_t>>;

TEST(CombineProbabilities, HandComputedValues) {
  struct Case {
    std::vector<double> p;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {{}, 0.5},
      {{0.9}, 0.9},
      // P = 0.009801, Q = 0.000099
      {{0.99, 0.99, 0.01}, 0.009801 / (0.009801 + 0.000099)},
      {{0.9, 0.9, 0.2}, 0.162 / (0.162 + 0.008)},
      // Above 1 (a penalised unknown token): held at 0.99, never a negative complement.
      {{1.161, 0.3}, 0.297 / (0.297 + 0.007)},
      {{1.0, 0.01}, 0.5},
      {{-0.2, 0.5}, 0.01},
      {{nan, 0.8}, 0.8},
  };
  for (const Case& c : kCases) {
    EXPECT_NEAR(CombineProbabilities(c.p.data(), c.p.size()), c.expected, 1e-12)
        << c.p.size() << " probabilities";
  }
  // 200 spam-like and 200 good tokens: both products are below the smallest double, the
  // logarithms are not.
  std::vector<double> many(200, 0.99);
  many.resize(400, 0.01);
  EXPECT_NEAR(CombineProbabilities(many.data(), many.size()), 0.5, 1e-9);
  many.push_back(0.9);
  EXPECT_NEAR(CombineProbabilities(many.data(), many.size()), 0.9, 1e-9);
  std::vector<double> spam(400, 0.99);
  EXPECT_NEAR(CombineProbabilities(spam.data(), spam.size()), 1.0, 1e-12);
}

// One logarithm of each probability and of its complement, summed in order: the combination
// must give this to the last bit, however it avoids working a logarithm out again.
double CombinedOneByOne(const std::vector<double>& probabilities) {
  if (probabilities.empty()) return 0.5;
  double log_p = 0;
  double log_q = 0;
  for (const double raw : probabilities) {
    const double p =
        std::isnan(raw) ? 0.5 : std::clamp(raw, kMinCombinedProbability, kMaxCombinedProbability);
    log_p += std::log(p);
    log_q += std::log1p(-p);
  }
  return 1.0 / (1.0 + std::exp(log_q - log_p));
}

TEST(CombineProbabilities, SameBitsAsOneLogarithmPerProbability) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> lists = {
      {0.99},
      {0.99, 0.99, 0.99, 0.01, 0.01, 0.99},
      {0.01, 0.99, 0.01, 0.99},
      // Values that are held at the same bound, or made neutral, one after another.
      {1.4, 0.99, 2.0, -1.0, 0.01, 0.0, -0.0},
      {nan, 0.5, nan, 0.5, 0.7},
      {0.3, 0.3000000000000001, 0.3, 0.7},
  };
  std::mt19937 random(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<double> list(random() % 40);
    for (double& p : list) p = random() % 2 == 0 ? 0.99 : static_cast<double>(random() % 9) / 8.0;
    lists.push_back(list);
  }
  for (const std::vector<double>& list : lists) {
    const double combined = CombineProbabilities(list.data(), list.size());
    const double expected = CombinedOneByOne(list);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(combined), std::bit_cast<std::uint64_t>(expected))
        << list.size() << " probabilities: " << combined << " and " << expected;
  }
}

TEST(TokenShapeBytes, AgreesWithAByteSearchAtEveryPlace) {
  // Every length around the word sizes the test reads, each byte value at each place among
  // fillers that are near misses of the bytes looked for ('*' is 0x2A, the mark 0xA4, the
  // apostrophe 0x27).
  const auto searched = [](const std::string& t) {
    return (t.find('*') != std::string::npos ? kHoldsStar : 0) |
           (t.find('\xA4') != std::string::npos ? kHoldsWideMark : 0) |
           (t.find('\'') != std::string::npos ? kHoldsApostrophe : 0);
  };
  const char fillers[] = {'a', '+', ')', '&', '\0', '\xA5', '\xAA', '\xA7', '\x24', '\xFF', '*'};
  std::string mismatch;
  for (std::size_t n = 0; n <= 20 && mismatch.empty(); ++n) {
    for (const char filler : fillers) {
      std::string t(n, filler);
      for (std::size_t at = 0; at < n; ++at) {
        for (int c = 0; c < 256; ++c) {
          t[at] = static_cast<char>(c);
          if (TokenShapeBytes(t) != searched(t)) mismatch = t;
        }
        t[at] = filler;
      }
      if (TokenShapeBytes(t) != searched(t)) mismatch = t;
    }
  }
  EXPECT_EQ(mismatch, "");
}

class TokenScoringTest : public ::testing::Test {
 protected:
  TokenScoringTest() {
    database_.Open(dir_.Path() + "/");
    // Equal message counts and no blend: a token's probability is s / (s + g), held within 0.01
    // and 0.99.
    database_.AddTokens(true, Tokens{}, 100);
    database_.AddTokens(false, Tokens{}, 100);
    settings_ = ScoringSettings::Current(scan_test::App().GetSettings());
    options_ = *settings_.scanner;
    options_.m_confidenceonrareenabled = false;
    logs_ = *settings_.logs;
  }
  // A token with a probability of spam / (spam + good).
  void Known(const std::string& token, std::int32_t spam, std::int32_t good) {
    if (spam > 0) database_.AddTokens(true, Tokens{{token, spam}}, 0);
    if (good > 0) database_.AddTokens(false, Tokens{{token, good}}, 0);
  }
  double Score(const TokenMap& tokens, std::string* log = nullptr) {
    settings_.scanner = std::make_shared<ScannerOptions>(options_);
    settings_.logs = std::make_shared<LogFlags>(logs_);
    input_.tokens = &tokens;
    std::string block;
    const double score = ScoreTokenMap(database_, settings_, input_, block);
    if (log != nullptr) *log = block;
    return score;
  }
  // Scores the map as a scan does, then with an explanation asked for, where every token takes
  // the full steps: both must give the same score and the same log.
  void ExpectQuickStepsAsFull(const TokenMap& map, const std::string& what) {
    std::string quick_log;
    const double quick = Score(map, &quick_log);
    TokenScoreExplanation explanation;
    input_.explanation = &explanation;
    std::string full_log;
    EXPECT_EQ(Score(map, &full_log), quick) << what;
    EXPECT_EQ(full_log, quick_log) << what;
    input_.explanation = nullptr;
  }
  // Each token's debug line as the scoring of the map writes them, with no folding check and
  // every recipient word counted, and the lines of the scores GetTokenScore gives the tokens.
  std::string TokenScoreLines(const TokenMap& map) {
    options_.m_doublecheckwithoutaccents = false;
    options_.m_onlyallowhightocctokens = false;
    logs_ = LogFlags{};
    logs_.log_debug = true;
    std::string log;
    Score(map, &log);
    return log + "\n";
  }
  // The probabilities GetTokenScore gives the tokens of a map of known tokens, combined.
  double DatabaseScore(const TokenMap& map) {
    std::vector<double> p;
    for (const TokenCount& entry : map)
      p.push_back(
          database_.GetTokenScore(std::string(entry.token), options_, nullptr, false, false));
    return CombineProbabilities(p.data(), p.size());
  }
  std::string ExpectedTokenScoreLines(const TokenMap& map) {
    std::string expected;
    for (const TokenCount& entry : map) {
      const std::string t(entry.token);
      const double s = database_.GetTokenScore(t, options_, nullptr, false, false);
      expected += "%i Score: " + kel::Double(s, 3).Str() + " for \"" + t + "\"\n";
    }
    return expected;
  }
  static TokenMap Map(const std::vector<std::pair<std::string, int>>& entries) {
    TokenMap map;
    for (const auto& [token, count] : entries) map.Add(token, count);
    return map;
  }
  // Plain unknown words (letters with vowels and consonants, no penalty): 0.40 each.
  static void AddUnknown(TokenMap& map, int n) {
    for (int i = 0; i < n; ++i) {
      map.Add(std::string("unseen") + static_cast<char>('a' + i / 26) +
              static_cast<char>('a' + i % 26));
    }
  }

  testsupport::TempFolder dir_;
  TokenDatabase database_;
  ScoringSettings settings_;
  ScannerOptions options_;
  LogFlags logs_;
  ScoringInput input_;
};

// The start score and the new-words amount are single-precision settings.
const double kStart = 0.4f;
const double kNewWordsAdd = 0.2f;

TEST_F(TokenScoringTest, AMessageWithoutTokensIsAVeryShortMail) {
  std::string log;
  EXPECT_NEAR(Score(TokenMap(), &log), 0.5 + 0.3f, 1e-9);
  EXPECT_EQ(log, "%i Very short email - most likely spam");

  const std::set<std::string> images = {"gif", "jpg"};
  const std::set<std::string> document = {"gif", "pdf"};
  input_.attachment_types = &images;
  EXPECT_NEAR(Score(TokenMap()), 0.8, 1e-6);
  input_.attachment_types = &document;
  EXPECT_EQ(Score(TokenMap()), 0.5);
  input_.attachment_types = nullptr;
  input_.ocr_pass = true;
  EXPECT_EQ(Score(TokenMap()), 0.5);
}

TEST_F(TokenScoringTest, HandComputedCombinations) {
  options_.m_veryshortemail = 0;
  Known("spam1", 99, 1);  // 0.99
  Known("spam2", 1, 0);   // 0.99 (held)
  Known("good", 0, 3);    // 0.01
  Known("nine", 9, 1);    // 0.9
  Known("two", 2, 8);     // 0.2
  Known("six", 6, 4);     // 0.6
  EXPECT_NEAR(Score(Map({{"spam1", 1}, {"spam2", 1}, {"good", 1}})), 0.99, 1e-12);
  // A token seen three times counts twice; one seen twice counts once.
  EXPECT_NEAR(Score(Map({{"nine", 3}, {"two", 1}})), 0.162 / 0.170, 1e-12);
  EXPECT_NEAR(Score(Map({{"nine", 2}, {"two", 1}})), 0.18 / 0.26, 1e-12);
  options_.m_multipleweightenabled = false;
  EXPECT_NEAR(Score(Map({{"nine", 3}, {"two", 1}})), 0.18 / 0.26, 1e-12);
  // Only the most telling entries: the count, or the distance from 0.5.
  options_.m_interestingcount = 1;
  EXPECT_NEAR(Score(Map({{"six", 1}, {"two", 1}, {"nine", 1}})), 0.9, 1e-12);
  options_.m_interestingcount = 0;
  EXPECT_EQ(Score(Map({{"nine", 1}})), 0.5);
  options_.m_interestingthresholdenabled = true;
  options_.m_interestingthreshold = 0.15f;
  EXPECT_NEAR(Score(Map({{"six", 1}, {"two", 1}, {"nine", 1}})), 0.18 / 0.26, 1e-12);
  // Below 0.001: exactly 0.
  options_.m_interestingthresholdenabled = false;
  options_.m_interestingcount = 25;
  Known("good2", 0, 5);
  Known("good3", 0, 7);
  EXPECT_EQ(Score(Map({{"good", 1}, {"good2", 1}, {"good3", 1}})), 0.0);
}

TEST_F(TokenScoringTest, EquallyTellingTokensAreTakenInTheOrderTheyFirstOccurred) {
  options_.m_veryshortemail = 0;
  options_.m_interestingcount = 1;
  Known("spammy", 5, 0);  // 0.99
  Known("goodly", 0, 5);  // 0.01: exactly as far from 0.5
  EXPECT_DOUBLE_EQ(Score(Map({{"spammy", 1}, {"goodly", 1}})), 0.99);
  EXPECT_DOUBLE_EQ(Score(Map({{"goodly", 1}, {"spammy", 1}})), 0.01);
}

TEST_F(TokenScoringTest, TheMostTellingEntriesAreThoseOfAStableSort) {
  // Many entries of few distinct scores, so that keys tie across the cut and across scores on
  // both sides of 0.5, some tokens counting twice: the entries combined, and the order they are
  // combined in (which decides the last bits of the score), are those of a stable sort by
  // distance from 0.5, for counts below, at and above the number of entries.
  options_.m_veryshortemail = 0;
  options_.m_newwordscountenabled = false;
  const std::pair<std::int32_t, std::int32_t> kCounts[] = {{99, 1}, {1, 99}, {9, 1}, {1, 9},
                                                           {7, 3},  {3, 7},  {1, 1}, {0, 0}};
  std::mt19937 random(3);
  TokenMap map;
  std::vector<std::pair<double, double>> entries;  // distance from 0.5 and score, in order
  for (int i = 0; i < 120; ++i) {
    const std::string token = "w" + std::to_string(i);
    const auto [spam, good] = kCounts[random() % std::size(kCounts)];
    Known(token, spam, good);
    const int count = 1 + static_cast<int>(random() % 4);
    map.Add(token, count);
    const double s = database_.GetTokenScore(token, options_, nullptr, false, false);
    for (int n = 0; n < (count > 2 ? 2 : 1); ++n) entries.emplace_back(std::fabs(0.5 - s), s);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const int take : {1, 2, 7, 25, 60, 200}) {
    options_.m_interestingcount = take;
    std::vector<double> chosen;
    for (const auto& [key, s] : entries) {
      if (chosen.size() < static_cast<std::size_t>(take)) chosen.push_back(s);
    }
    const double combined = CombineProbabilities(chosen.data(), chosen.size());
    EXPECT_EQ(Score(map), combined < 0.001 ? 0.0 : combined) << take;
  }
}

TEST_F(TokenScoringTest, RecipientAndSenderTokensCountOnlyWhenSpamLike) {
  options_.m_veryshortemail = 1;
  Known("TOCC*bob", 4, 6);   // 0.4
  Known("FROM*jane", 6, 4);  // 0.6
  // Left out: nothing to combine, and not counted: a very short mail.
  EXPECT_NEAR(Score(Map({{"TOCC*bob", 1}})), 0.5 + 0.3f, 1e-9);
  // Scored, yet still never counted.
  EXPECT_NEAR(Score(Map({{"FROM*jane", 1}})), 0.6 + 0.3f, 1e-9);
  options_.m_onlyallowhightocctokens = false;
  EXPECT_NEAR(Score(Map({{"TOCC*bob", 1}})), 0.4 + 0.3f, 1e-9);
  Known("plain", 4, 6);
  EXPECT_NEAR(Score(Map({{"plain", 1}})), 0.4, 1e-9);
}

TEST_F(TokenScoringTest, OnlyATagOfFourLettersEndedByTheFirstStarMakesARecipientWord) {
  // A recipient or sender word that is not spam-like is dropped and never counted, which leaves
  // a one-token message very short; any other token known at 0.4 scores that.
  options_.m_veryshortemail = 1;
  struct TagCase {
    const char* token;
    bool recipient;
  };
  const TagCase cases[] = {
      {"TOCC*bob", true},   {"FROM*bob", true},  {"FROM*", true},      {"TOCC*FROM*x", true},
      {"TOCC", false},      {"FROM", false},     {"TOC*bob", false},   {"TOCCX*bob", false},
      {"XTOCC*bob", false}, {"tocc*bob", false}, {"SUBJ*bob", false},  {"URL*bob", false},
      {"F", false},         {"*TOCC", false},    {"FROMFROM*", false}, {"bob*TOCC*x", false},
  };
  for (const TagCase& c : cases) {
    Known(c.token, 4, 6);
    EXPECT_NEAR(Score(Map({{c.token, 1}})), c.recipient ? 0.5 + 0.3f : 0.4, 1e-9) << c.token;
  }
}

TEST_F(TokenScoringTest, AnExplanationLeavesTheScoreAndTheLogAsTheyAre) {
  // Recording an explanation takes the tokens one by one; the score and every log line must be
  // those of the scoring without one.
  options_.m_veryshortemail = 0;
  options_.m_onlyallowhightocctokens = true;
  logs_ = LogFlags{};
  logs_.log_scoringvalues = true;
  Known("viagra", 5, 0);
  Known("rash", 9, 1);
  Known("TOCC*ann", 1, 9);
  Known("free", 7, 2);
  Known("house", 1, 8);
  const std::vector<std::vector<std::pair<std::string, int>>> messages = {
      {{"free", 3}, {"v1agra", 1}, {"it''s", 1}, {"h0use", 2}, {"unseen", 1}},
      {{"FROM*rash", 1}, {"TOCC*ann", 1}, {"TOCC*bob", 1}, {"SUBJ*it''s", 1}, {"URL*v1agra", 1}},
      {{"v-i-a-g-r-a", 1}, {"china's", 1}, {"FROM*Rash", 3}, {"free$", 1}, {"", 1}},
      {{"o\xA4k", 1}, {"12345", 1}, {"x", 1}, {"Free", 1}, {"SUBJ*FREE!", 1}},
  };
  for (const auto& entries : messages) {
    const TokenMap map = Map(entries);
    std::string plain_log;
    const double plain = Score(map, &plain_log);
    TokenScoreExplanation explanation;
    input_.explanation = &explanation;
    std::string explained_log;
    EXPECT_EQ(Score(map, &explained_log), plain) << entries.front().first;
    EXPECT_EQ(explained_log, plain_log) << entries.front().first;
    input_.explanation = nullptr;
  }
}

TEST_F(TokenScoringTest, UsualTokensScoreAsTheFullStepsScoreThem) {
  // Most tokens are scored by a quick loop that sends every other token through the full steps;
  // an explanation sends them all there. Each token is scored alone here, so that its entries
  // decide the score, at the sizes and places where the quick loop reads what a token holds.
  options_.m_veryshortemail = 0;
  logs_ = LogFlags{};
  logs_.log_scoringvalues = true;
  const std::string s15(15, 'q');
  const std::string s16(16, 'q');
  const std::vector<std::pair<std::string, int>> tokens = {
      {"", 1},
      {"q", 1},
      {"Q", 3},
      {s15, 1},
      {s16, 1},
      {s16 + "q", 5},
      // The first star at every place around the sixteen bytes read at once.
      {"SUBJ*" + s15, 1},
      {s15.substr(1) + "*q", 1},
      {s15 + "*q", 1},
      {s16 + "*q", 1},
      {s16 + "q*q", 4},
      {"*q", 1},
      {"q*", 1},
      {"SUBJ*", 1},
      {"a*b*c", 1},
      {s15 + "*v-i-a-g-r-a", 1},
      {s16 + "q*v-i-a-g-r-a", 1},
      // Recipient and sender words, and words of four letters that are none.
      {"TOCC*ann", 1},
      {"FROM*rash", 3},
      {"TOCCX*ann", 1},
      {"TOC*ann", 1},
      {"tocc*ann", 1},
      // The byte classes: apostrophes, wide characters, look-alikes, digits, blanks, high bytes.
      {"it''s", 1},
      {"china's", 1},
      {"o\xA4k", 1},
      {"h\xE9llo", 1},
      {"v\355agra", 1},
      {"12345", 1},
      {"hello world", 1},
      {"\xFF\xFE", 1},
      {"q\x80", 2},
      // The ends drug names begin and end with, shorter and longer than a name.
      {"va", 1},
      {"v1agra", 1},
      {"viagra", 3},
      {"VIAGRA", 1},
      {"SUBJ*Viagra", 1},
      {"v-i-a-g-r-a", 1},
      {"xanax", 1},
      {"Xanax!", 1},
      // A name's first and last letters, with its letters near the ends (disguised or not) and
      // without them.
      {"curtains", 1},
      {"SUBJ*Creoles", 3},
      {"c..ialis", 1},
      {"clal1ss", 1},
      {"SUBJ*Ciali..S", 1},
      // Case forms of known words.
      {"Free", 1},
      {"FREE", 3},
      {"free", 1},
      {"fReE", 1},
      {"SUBJ*FREE", 1},
      {"free$", 1}};
  // Known tokens take the quick loop unless something else sends them on; each has counts of
  // its own, so that a token scored from the wrong counts or entered the wrong number of times
  // changes the score.
  // Recipient words and look-alikes below neutral: dropped, and outscored by their plain word.
  const std::set<std::string> low = {"TOCC*ann", "FROM*rash", "h\xE9llo", "v\355agra"};
  std::int32_t spam = 1;
  for (const auto& [token, count] : tokens) {
    if (token.empty() || token == "free" || token == "fReE" || token == "FREE") continue;
    if (low.count(token) != 0) {
      Known(token, 1, 9);
      continue;
    }
    Known(token, spam, 10 - spam);
    spam = spam % 9 + 1;
  }
  Known("free", 7, 2);
  Known("hello", 1, 5);
  struct Switches {
    bool polymorphic;
    bool fold;
    bool twice;
    bool high_tocc;
    std::size_t cache;  // entries; 0: no cache
  };
  const Switches kSwitches[] = {
      {true, true, true, true, 1 << 16},    {true, true, false, false, 1},
      {false, true, true, true, 2},         {true, false, true, false, 0},
      {false, false, false, true, 1 << 16},
  };
  for (const Switches& on : kSwitches) {
    options_.m_polymorphictokensenabled = on.polymorphic;
    options_.m_doublecheckwithoutaccents = on.fold;
    options_.m_multipleweightenabled = on.twice;
    options_.m_onlyallowhightocctokens = on.high_tocc;
    database_.SetCountCache({on.cache > 0, on.cache > 0 ? on.cache : 1});
    // Twice over: the second time the count cache answers what the first looked up.
    for (int round = 0; round < 2; ++round) {
      for (const auto& token : tokens) {
        // Alone, and after a disguised word, once which apostrophes no longer send a token on
        // and the rest still do.
        for (const TokenMap& map :
             {Map({token, {"free", 1}}), Map({{"it''s", 1}, token, {"free", 1}})})
          ExpectQuickStepsAsFull(map, token.first + " cache " + std::to_string(on.cache));
      }
    }
  }
}

TEST_F(TokenScoringTest, NewTokensScoreAsTheFullStepsScoreThem) {
  // Numbers neither set holds take steps of their own unless each token is logged or explained,
  // where every token takes the full steps. Their entries, their count as new tokens and the
  // new-words amount on them must be those of the full steps, in messages with other new tokens
  // before and after them, counted once and twice, and past the line limit (which drops them).
  Known("free", 7, 2);
  Known("2024", 3, 1);
  options_.m_veryshortemail = 0;
  options_.m_interestingcount = 400;
  options_.m_newwordsminimum = 0;
  options_.m_newwordsminratio = 0;
  logs_ = LogFlags{};
  logs_.log_scoringvalues = true;
  const std::vector<std::vector<std::pair<std::string, int>>> messages = {
      {{"12345", 1}},
      {{"12345", 3}, {"free", 1}},
      {{"free", 4}, {"0", 1}, {"unseenword", 3}, {"98765432109876543210", 3}, {"2024", 1}},
      {{"SUBJ*77", 1}, {"77", 5}, {"it''s", 1}, {"31", 2}, {"URL*31", 1}, {"Unseen", 1}},
      {{"v1agra", 1}, {"1", 3}, {"c1alis", 1}, {"4000", 1}, {"x4000", 1}, {"4000x", 3}},
      // Words, tagged or not, found through a variant or not at all, recipient words, and words
      // that the steps after the score may still concern (an apostrophe, a drug name's ends).
      {{"Unseenword", 3},
       {"FREE!", 1},
       {"SUBJ*Free", 2},
       {"SUBJ*nothing", 1},
       {"TOCC*nobody", 3},
       {"FROM*free", 1},
       {"URL*SUBJ*free", 1},
       {"$free", 1},
       {"nobody's", 1},
       {"crates", 1},
       {"x*y*z", 1}}};
  struct Switches {
    bool polymorphic;
    bool twice;
    bool pgp;
    std::uint64_t lines;
    std::size_t cache;  // entries; 0: no cache
    bool high_tocc = false;
  };
  const Switches kSwitches[] = {
      {true, true, false, 0, 1 << 16, true}, {true, false, false, 0, 0},
      {false, true, false, 0, 2, true},      {true, true, true, 0, 1 << 16},
      {true, true, false, 5000, 1},          {false, false, true, 5000, 0},
  };
  for (const Switches& on : kSwitches) {
    options_.m_onlyallowhightocctokens = on.high_tocc;
    options_.m_polymorphictokensenabled = on.polymorphic;
    options_.m_multipleweightenabled = on.twice;
    input_.pgp_found = on.pgp;
    input_.line_count = on.lines;
    database_.SetCountCache({on.cache > 0, on.cache > 0 ? on.cache : 1});
    // Twice over: the second time the count cache answers what the first looked up.
    for (int round = 0; round < 2; ++round) {
      for (const auto& message : messages)
        ExpectQuickStepsAsFull(Map(message),
                               message.front().first + " lines " + std::to_string(on.lines));
    }
  }
}

TEST_F(TokenScoringTest, ManyNewWordsRaiseTheirTokensAndTheMessage) {
  Known("common", 45, 55);  // 0.45: less telling than an unknown word
  options_.m_interestingcount = 1;
  // 30 unknown among 100 entries: 30 > 20 and 0.30 > 0.20.
  TokenMap map;
  AddUnknown(map, 30);
  for (int i = 0; i < 70; ++i) map.Add("common");  // one entry, counted twice (> 2 occurrences)
  std::string log;
  // 68 more known entries of 0.45 so that the scored list has 100 entries.
  for (int i = 0; i < 68; ++i) {
    const std::string token = "known" + std::to_string(i);
    Known(token, 45, 55);
    map.Add(token);
  }
  EXPECT_NEAR(Score(map, &log), kStart + kNewWordsAdd + kNewWordsAdd, 1e-9);
  EXPECT_EQ(log, "%i Found 30 new tokens in message (100 total), threshold exceeded");

  // 20 unknown words are not more than the minimum: the most telling entry is an unknown 0.40.
  TokenMap fewer;
  AddUnknown(fewer, 20);
  for (const TokenCount& t : map) {
    if (t.token.starts_with("known") || t.token == "common") fewer.Add(t.token, t.count);
  }
  EXPECT_NEAR(Score(fewer, &log), kStart, 1e-9);
  EXPECT_EQ(log, "");

  // Every entry a skipped header token: no scored entries, all of them new.
  options_.m_interestingcount = 25;
  options_.m_veryshortemail = 0;
  TokenMap headers;
  for (int i = 0; i < 21; ++i) headers.Add("TOCC*x" + std::to_string(i) + "xa");
  EXPECT_NEAR(Score(headers, &log), 0.5 + kNewWordsAdd, 1e-9);
  EXPECT_EQ(log, "%i Found 21 new tokens in message (0 total), threshold exceeded");

  // A PGP block: unknown words are not judged (and their shape not penalised).
  input_.pgp_found = true;
  options_.m_pgpsub = 0.1f;
  EXPECT_NEAR(Score(headers), 0.5 - 0.1f, 1e-9);
}

TEST_F(TokenScoringTest, BeyondTheLineLimitUnknownTokensAreIgnored) {
  Known("common", 45, 55);
  options_.m_veryshortemail = 0;
  options_.m_interestingcount = 1;
  TokenMap map;
  AddUnknown(map, 30);
  map.Add("common");
  input_.line_count = 3001;
  std::string log;
  EXPECT_NEAR(Score(map, &log), 0.45, 1e-9);
  EXPECT_EQ(log,
            "%i Bad MIME encoding found in a message with big attachment, or Maximum Lines "
            "count reached.\n%i Only partial message filtered, new words ignored.");
  input_.line_count = 3000;
  EXPECT_NEAR(Score(map), kStart + kNewWordsAdd + kNewWordsAdd, 1e-9);
  settings_.max_lines = 0;
  input_.line_count = 1000000;
  EXPECT_NEAR(Score(map), kStart + kNewWordsAdd + kNewWordsAdd, 1e-9);
}

TEST_F(TokenScoringTest, FixedAmountsAndTheirLogLines) {
  options_.m_veryshortemail = 0;
  Known("neutral", 1, 1);
  const TokenMap map = Map({{"neutral", 1}});
  const std::int64_t now = kel::SystemTime();
  constexpr std::int64_t kYear = 366 * 24 * 3600;
  std::string log;

  // A date three years off is always logged, whatever the log switches.
  logs_ = LogFlags{};
  input_.date = now - 3 * kYear;
  EXPECT_NEAR(Score(map, &log), 0.5 + 0.3f, 1e-9);
  EXPECT_EQ(log, "%i Message Date seems very wrong");
  input_.date = now + 3 * kYear;
  EXPECT_NEAR(Score(map), 0.8, 1e-6);
  input_.date = now;
  EXPECT_EQ(Score(map, &log), 0.5);
  // A date 65,536 years on (a header's hour field can carry it there) is wrong too, though its
  // year in 16 bits would be this one.
  std::tm far = kel::DateTime(now).Tm();
  far.tm_year += 65536;
  input_.date = static_cast<std::int64_t>(::timegm(&far));
  EXPECT_NEAR(Score(map), 0.8, 1e-6);
  input_.date = 0;

  logs_.log_scoringvalues = true;
  input_.invisible_text = true;
  EXPECT_EQ(Score(map, &log), 1.0);  // 0.5 + 0.55, held at 1
  EXPECT_EQ(log, "%i Found hidden text - most likely spam");
  options_.m_invisibilitydetection = false;
  EXPECT_EQ(Score(map), 0.5);
  input_.invisible_text = false;

  // Doubled apostrophes: once per message, whatever the number of such words (two unknown
  // words of 0.40 beside the neutral one).
  const double p = kStart;
  const double three = 0.5 * p * p / (0.5 * p * p + 0.5 * (1 - p) * (1 - p));
  EXPECT_NEAR(Score(Map({{"neutral", 1}, {"don''t", 1}, {"won''t", 1}}), &log), three + 0.6, 1e-12);
  EXPECT_EQ(log, "%i Found obfuscated uint16_t: don''t\n%i Found obfuscated text");
  // Known words as well, behind known words with one apostrophe (which are no sign): a short
  // word, one longer than the bytes read at once, one after a tag, one with three in a row.
  Known("it's", 1, 1);
  EXPECT_EQ(Score(Map({{"it's", 1}, {"neutral", 1}}), &log), 0.5);
  EXPECT_EQ(log, "");
  for (const std::string word :
       {"can''t", "notwithstanding''s", "SUBJ*isn''t", "o'''clock", "rock'n'roll''"}) {
    Known(word, 1, 1);
    EXPECT_EQ(Score(Map({{"it's", 1}, {word, 1}, {"neutral", 1}}), &log), 1.0) << word;
    EXPECT_EQ(log, "%i Found obfuscated uint16_t: " + word.substr(word.find('*') + 1) +
                       "\n%i Found obfuscated text");
  }
  options_.m_interestingcount = 1;
  options_.m_veryshortemail = 0;
  Known("SUBJ*V-i-a-g-r-a", 1, 99);  // 0.01
  EXPECT_NEAR(Score(Map({{"SUBJ*V-i-a-g-r-a", 1}}), &log), 0.01 + 0.6, 1e-12);
  EXPECT_EQ(log, "%i Found obfuscated drug name: v-i-a-g-r-a\n%i Found obfuscated text");
}

// A date is a year off when its year (in UTC) is more than one from the present one: the last
// second of next year is not, the first second after it is, and so is a date back again after
// one on the same day.
TEST_F(TokenScoringTest, TheDateCheckTurnsAtTheYearsEnd) {
  options_.m_veryshortemail = 0;
  Known("neutral", 1, 1);
  const TokenMap map = Map({{"neutral", 1}});
  const int year = kel::DateTime(kel::SystemTime()).Tm().tm_year;
  const auto first_second = [](int tm_year) {
    std::tm tm{};
    tm.tm_year = tm_year;
    tm.tm_mday = 1;
    return static_cast<std::int64_t>(::timegm(&tm));
  };
  struct DateCase {
    std::int64_t date;
    double score;
  };
  const DateCase kCases[] = {
      {first_second(year + 2) - 1, 0.5},           {first_second(year + 2), 0.5 + 0.3f},
      {first_second(year + 2) + 3600, 0.5 + 0.3f}, {first_second(year + 2) - 1, 0.5},
      {first_second(year + 2) - 1, 0.5},           {first_second(year - 1), 0.5},
      {first_second(year - 1) - 1, 0.5 + 0.3f},    {first_second(year - 1), 0.5},
  };
  for (const DateCase& c : kCases) {
    input_.date = c.date;
    EXPECT_NEAR(Score(map), c.score, 1e-6) << c.date;
  }
}

TEST_F(TokenScoringTest, FoldedLookAlikesScoreTheirPlainWord) {
  options_.m_veryshortemail = 0;
  Known("viagra", 5, 0);  // 0.99
  Known("h0use", 1, 99);  // 0.01, folded "house" unknown
  logs_.log_debug = true;
  logs_.log_scoringvalues = true;
  std::string log;
  EXPECT_NEAR(Score(Map({{"v1agra", 1}}), &log), 1.0, 1e-12);  // 0.99 + 0.46, held at 1
  EXPECT_EQ(log,
            "%i Double-checking with ASCIIfication (viagra)\n"
            "%i ASCIIfication gave 0.990\n"
            "%i Score: 0.990 for \"v1agra\"\n"
            "%i Found obfuscated text");
  // A folded copy that is unknown is forgotten; words under four letters are not folded.
  EXPECT_NEAR(Score(Map({{"h0use", 1}}), &log), 0.01, 1e-12);
  EXPECT_EQ(log,
            "%i Double-checking with ASCIIfication (house)\n"
            "%i Score: 0.010 for \"h0use\"");
  // An explanation shows the counts of the copy that gave the score, short or long, and of
  // the token itself when its copy scored no higher.
  Known("pharmacyforviagra", 7, 0);
  struct Explained {
    std::string token;
    std::int32_t spam;
    std::int32_t good;
  };
  const Explained kExplained[] = {{"v1agra", 5, 0}, {"pharmacyf0rviagra", 7, 0}, {"h0use", 1, 99}};
  for (const Explained& e : kExplained) {
    TokenScoreExplanation explanation;
    input_.explanation = &explanation;
    Score(Map({{e.token, 1}}));
    input_.explanation = nullptr;
    ASSERT_EQ(explanation.tokens.size(), 1u) << e.token;
    EXPECT_EQ(explanation.tokens[0].token, e.token);
    EXPECT_EQ(explanation.tokens[0].spam, e.spam) << e.token;
    EXPECT_EQ(explanation.tokens[0].good, e.good) << e.token;
  }
  Known("v1a", 1, 99);
  Known("via", 99, 1);
  EXPECT_NEAR(Score(Map({{"v1a", 1}}), &log), 0.01, 1e-12);
  // Links are not folded (a tagged unknown token keeps the start score), nor any token with the
  // setting off.
  EXPECT_NEAR(Score(Map({{"URL*v1agra", 1}})), kStart, 1e-12);
  options_.m_doublecheckwithoutaccents = false;
  EXPECT_NEAR(Score(Map({{"v1agra", 1}})), kStart + 0.2f, 1e-6);
}

TEST_F(TokenScoringTest, TheFoldedCopyScoresWhatTheTokenDatabaseGivesIt) {
  // The scoring searches a folded copy's variants itself and forgets an unknown copy without
  // scoring it; a one-token message must still score what the full look-ups give: the token's
  // own score, raised by a known copy's higher score (or a chain of words' neutral one), and the
  // obfuscation amount when that is above neutral. Every token here is folded.
  options_.m_veryshortemail = 0;
  options_.m_onlyallowhightocctokens = false;
  Known("viagra", 5, 0);
  Known("Cheap", 1, 3);
  Known("SUBJ*meds", 2, 2);
  Known("h0use party", 1, 99);          // a chain of words, which folds to an unknown one
  Known("h0use party t0night", 1, 99);  // the same past the sixteen bytes read at once
  Known("sale", 4, 0);
  Known("complimentaryiss", 3, 0);
  // Every ASCII byte that folds, a copy of sixteen bytes, and bytes above 0x7F beside ASCII ones
  // that fold (a short copy of ASCII alone is folded all at once, any other byte by byte).
  const std::vector<std::string> tokens = {
      "v1agra",          "V1AGRA",      "V1agra$$",   "!!v1agra",    "SUBJ*v1agra",
      "SUBJ*V1AGRA!",    "ch3ap",       "CH3AP",      "SUBJ*m3ds",   "h0use party",
      "h0use",           "m3ds",        "1234v1agra", "FROM*v1agra", "h0use party t0night",
      "h0use partyy t0", "5@|3",        "v:agra",     "v1\xE0gra",   "c0mpl1m3nt@ry:55",
      "\xC0\xC1",        "SUBJ*5\xE0l3"};
  for (const bool variants : {true, false}) {
    options_.m_polymorphictokensenabled = variants;
    for (const std::string& t : tokens) {
      double s = database_.GetTokenScore(t, options_, nullptr, false, false);
      std::string folded = t;
      ASSERT_TRUE(AsciifyToken(folded)) << t;
      NewTokens unknown;
      const double folded_score = database_.GetTokenScore(folded, options_, &unknown, false, false);
      bool obfuscated = false;
      if (unknown.empty() && folded_score > s) {
        s = folded_score;
        obfuscated = s > 0.5;
      }
      const double expected = std::min(CombineProbabilities(&s, 1) + (obfuscated ? 0.46 : 0), 1.0);
      EXPECT_EQ(Score(Map({{t, 1}})), expected) << t << " variants " << variants;
    }
  }
}

TEST_F(TokenScoringTest, PenalisedUnknownTokensNeverPullTheScoreDown) {
  // A token scoring 1.0 or above (a bar in the word, or pushed by the new-words amount) counts
  // as much as the strongest known spam token: before, its negative complement turned the
  // message good.
  options_.m_veryshortemail = 0;
  Known("spammy", 5, 0);  // 0.99
  Known("ham1", 3, 7);    // 0.3
  Known("ham2", 3, 7);
  const double with_known = Score(Map({{"spammy", 1}, {"ham1", 1}, {"ham2", 1}}));
  const double with_bar = Score(Map({{"v|agra", 1}, {"ham1", 1}, {"ham2", 1}}));
  EXPECT_NEAR(with_known, 0.99 * 0.09 / (0.99 * 0.09 + 0.01 * 0.49), 1e-12);
  EXPECT_DOUBLE_EQ(with_bar, with_known);
  // Good counts without weight: finite, never 0/0.
  options_.m_goodimportance = 0;
  const double score = Score(Map({{"ham1", 1}, {"good", 1}}));
  EXPECT_TRUE(std::isfinite(score));
  // Amounts that are not numbers leave the score a number.
  options_.m_veryshortemail = 25;
  options_.m_veryshortemailadd = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Score(TokenMap()), 0.5);
}

TEST_F(TokenScoringTest, EachTokenScoresWhatTheTokenDatabaseGivesIt) {
  // The scoring looks every token up as it is in one batch and searches variants only for the
  // rest; each token must still score exactly what GetTokenScore gives it.
  const std::string wide = std::string("ZH\xA4") + "4E2D\xA4";
  Known("free", 7, 2);
  Known("Offer", 1, 4);
  Known("SUBJ*hello", 3, 0);
  Known("URL*example", 0, 9);
  Known(wide, 5, 0);  // known as written, but wide characters are looked up in lower case only
  Known("ok", 2, 2);
  Known("freefree", 4, 1);
  Known(std::string(64, 'f'), 1, 3);
  Known(std::string(65, 'f'), 3, 1);
  const std::vector<std::string> tokens = {
      "free", "FREE", "Free$$", "!!free", "SUBJ*free", "SUBJ*Hello!", "offer", "OFFER",
      "SUBJ*hello", wide, std::string("zh\xA4") + "4e2d\xA4", "URL*example", "example", "unknown",
      "x|y", "TOCC*ok", "ok$", "12345", "abc123", "hello world",
      // Lengths around the word sizes the scoring reads, with the bytes it looks for at ends.
      "F", "fre", "Free", "FREE*", "*free", "it''s", "SUBJ*it''s", "freefree", "FREEFREE!",
      "free''", "o\xA4k", std::string(64, 'F'), std::string(65, 'F') + "$"};
  TokenMap map;
  for (const std::string& t : tokens) map.Add(t);
  for (const bool variants : {true, false}) {
    options_.m_polymorphictokensenabled = variants;
    EXPECT_EQ(TokenScoreLines(map), ExpectedTokenScoreLines(map)) << "variants " << variants;
  }
  options_.m_polymorphictokensenabled = true;
  EXPECT_NEAR(database_.GetTokenScore(wide, options_, nullptr, false, false), kStart, 1e-9);
  // With the sets placing keys apart, a key scrambled for one is no key of the other.
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    database_.GetSet(true).SetTableKey(TableKey::Random());
  }
  EXPECT_EQ(TokenScoreLines(map), ExpectedTokenScoreLines(map)) << "sets keyed apart";
}

TEST_F(TokenScoringTest, VariantSearchesAfterOtherMessagesScoreWhatTheTokenDatabaseGivesThem) {
  // A variant search takes the token's key from its look-up in the sets, or works it out when
  // the count cache answered the token; the room that tells which is kept from message to
  // message. Messages scored in turn must each score every token as GetTokenScore does: the
  // first with variants off, so that the cache keeps tokens whose variants were never searched;
  // then one whose words new to the cache come last, so that a later message's tokens at those
  // places were looked up at other places before, while its own new words come first.
  Known("unseen", 3, 1);
  Known("SUBJ*Tag", 1, 4);
  Known("tag", 2, 2);
  Known("cheap", 4, 1);
  const std::vector<std::string> searched = {"Unseen",  "SUBJ*tag", "UNSEEN!", "!!tag",
                                             "unseen$", "Tag",      "CH3AP"};
  struct Message {
    bool variants;
    std::vector<std::string> tokens;
  };
  std::vector<Message> messages = {
      {false, {"unseen", "tag", "cheap"}},
      {true,
       {"unseen", "tag", "cheap", "fresh0", "fresh1", "fresh2", "fresh3", "fresh4", "fresh5",
        "fresh6"}},
      {true, {"fresh7", "fresh8", "fresh9"}},
  };
  messages.front().tokens.insert(messages.front().tokens.end(), searched.begin(), searched.end());
  messages.back().tokens.insert(messages.back().tokens.end(), searched.begin(), searched.end());
  options_.m_onlyallowhightocctokens = false;
  logs_ = LogFlags{};
  logs_.log_debug = true;
  for (const Message& message : messages) {
    options_.m_polymorphictokensenabled = message.variants;
    TokenMap map;
    for (const std::string& t : message.tokens) map.Add(t);
    std::string log;
    Score(map, &log);
    for (const std::string& t : message.tokens) {
      double s = database_.GetTokenScore(t, options_, nullptr, false, false);
      std::string folded = t;
      if (AsciifyToken(folded) && folded.size() >= 4) {
        NewTokens unknown;
        const double folded_score =
            database_.GetTokenScore(folded, options_, &unknown, false, false);
        if (unknown.empty() && folded_score > s) s = folded_score;
      }
      EXPECT_NE(log.find("Score: " + kel::Double(s, 3).Str() + " for \"" + t + "\""),
                std::string::npos)
          << t << " variants " << message.variants << "\n"
          << log;
    }
  }
}

TEST_F(TokenScoringTest, TaggedNumbersScoreWhatTheTokenDatabaseGivesThem) {
  // The variant search of a number after a tag that no case form changes ("URL*12345") looks up
  // the number alone; a tag with a small letter, a byte the case tables change or a mark in
  // front, and a word that is not all digits, take the whole search. Each token, of a table
  // and of random ones made of the bytes that decide, must score what GetTokenScore gives it.
  Known("12345", 3, 1);
  Known("0", 1, 3);
  Known("URL*777", 1, 9);  // the upper-case form of a tag with small letters
  Known("777", 2, 2);
  Known("U*12", 5, 1);
  Known("12", 1, 1);
  Known("URL*54321", 4, 1);  // found by stripping the marks in front of it
  std::vector<std::string> tokens = {"$URL*54321",
                                     "!!URL*54321",
                                     "URL*12345",
                                     "SUBJ*12345",
                                     "URL*54321",
                                     "URL*0",
                                     "url*777",
                                     "Url*777",
                                     "$URL*12345",
                                     "!URL*0",
                                     "URL*1234a",
                                     "URL*12*34",
                                     "A*B*12345",
                                     "UR{*0",
                                     "\xE9*12345",
                                     "\xC9*0",
                                     "*12345",
                                     "URL*",
                                     "U*12",
                                     "URL*12345$",
                                     "u*12",
                                     std::string(20, '7'),
                                     "X*" + std::string(30, '1')};
  const std::string bytes = "URLurl$!*{\xE9\xC9-0123457";
  std::mt19937 random(1234);
  for (int i = 0; i < 300; ++i) {
    std::string t(1 + random() % 10, ' ');
    for (char& c : t) c = bytes[random() % bytes.size()];
    tokens.push_back(t);
  }
  TokenMap map;
  for (const std::string& t : tokens) map.Add(t);
  EXPECT_EQ(TokenScoreLines(map), ExpectedTokenScoreLines(map));
}

TEST_F(TokenScoringTest, KnownTokensFollowTheMessageCountsAndSettings) {
  // The scoring keeps the probabilities of the counts it has seen from message to message; a
  // message learned or a setting changed in between must give the new probability, the one the
  // token database gives.
  options_.m_veryshortemail = 0;
  Known("word", 3, 1);
  Known("other", 1, 0);
  const TokenMap map = Map({{"word", 1}, {"other", 1}});
  const double first = Score(map);
  EXPECT_EQ(first, DatabaseScore(map));
  database_.AddTokens(true, Tokens{}, 50);  // more spam messages
  EXPECT_EQ(Score(map), DatabaseScore(map));
  EXPECT_NE(Score(map), first);
  options_.m_goodimportance = 2;
  EXPECT_EQ(Score(map), DatabaseScore(map));
  options_.m_confidenceonrareenabled = true;
  EXPECT_EQ(Score(map), DatabaseScore(map));
  options_.m_newwordinitialscore = 0.2f;
  EXPECT_EQ(Score(map), DatabaseScore(map));
}

// A thread prepared for its first message keeps the probabilities of the message counts and
// settings of that moment: with nothing changed they are the ones the token database gives, and a
// message learned or a setting changed before the first scoring gives the new ones. Each case
// runs on a thread of its own, whose first scoring it is.
TEST_F(TokenScoringTest, APreparedThreadScoresAsTheTokenDatabaseGives) {
  options_.m_veryshortemail = 0;
  database_.AddTokens(true, Tokens{}, 20);  // unequal counts: 120 spam, 100 good messages
  Known("word", 3, 1);
  Known("other", 1, 0);
  const TokenMap map = Map({{"word", 1}, {"other", 1}});
  const std::function<void()> kChanges[] = {
      [] {},
      [this] { database_.AddTokens(true, Tokens{}, 50); },
      [this] { options_.m_goodimportance = 2; },
  };
  for (const auto& change : kChanges) {
    double prepared = -1;
    std::thread([&] {
      settings_.scanner = std::make_shared<ScannerOptions>(options_);
      PrepareScoringThread(database_, settings_);
      change();
      prepared = Score(map);
    }).join();
    EXPECT_EQ(prepared, DatabaseScore(map));
  }
}

TEST_F(TokenScoringTest, TheLogBlockIsAppendedToAndTrimmed) {
  settings_.scanner = std::make_shared<ScannerOptions>(options_);
  settings_.logs = std::make_shared<LogFlags>(logs_);
  const TokenMap none;
  input_.tokens = &none;
  std::string block = " \t%i earlier\n";
  ScoreTokenMap(database_, settings_, input_, block);
  EXPECT_EQ(block, "%i earlier\n%i Very short email - most likely spam");
}

// The application object's entry points, with its settings and (empty) token sets.
class ScoreTextTest : public ::testing::Test {
 protected:
  ScoreTextTest() { scan_test::App(); }  // the instance the entry points read their settings from
  void TearDown() override { ClientMode = false; }
  // Opens the message in the reader and tokenises it as a scan does.
  void Read(const std::string& message) {
    dir_.Write("m.eml", message);
    ASSERT_TRUE(reader_.Open(dir_ / "m.eml"));
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(scan_test::App().GetSettings(),
                                               scan_test::App().GetListDatabase()),
                    7, reader_, tokens_, messages, &stats_);
  }
  testsupport::TempFolder dir_;
  Parser::Mailbox reader_;
  TokenMap tokens_;
  TextStats stats_;
};

TEST_F(ScoreTextTest, ScoresAMessageAndWritesTheBlockWithTheSequenceNumber) {
  Tarnquill& app = scan_test::App();
  const int year = kel::DateTime::Now(false).Year();
  Read("From: a@example.com\nSubject: hi\nDate: Mon, 1 Jan " + std::to_string(year - 3) +
       " 12:00:00 +0100\n\nhello\n" + std::string(17000, 'x') + "\n");
  ASSERT_TRUE(stats_.overlongLineFound);

  kel::logline() << "test reset";
  CaptureStdout();
  const double score = app.GetTokenScorer().ScoreText(7, reader_, tokens_, stats_, false);
  // Two unknown tokens of 0.40 (SUBJ*hi and hello; the FROM* ones are left out), a very short
  // mail, a wrong date, and 1.0 for the dropped line on top.
  const double p = kStart;
  EXPECT_NEAR(score, p * p / (p * p + (1 - p) * (1 - p)) + 0.3f + 0.3f + 1.0, 1e-9);
  EXPECT_EQ(GetCapturedStdout(),
            "* [7] Very short email - most likely spam\n"
            "* [7] Message Date seems very wrong\n"
            "* [7] Ridiculously long decoded line (over 16k characters) skipped and scored as "
            "spam.\n");

  // The same through ScoreTokens, without the message.
  std::string block;
  EXPECT_EQ(
      app.GetTokenScorer().ScoreTokens(TokenMap(), 0, {}, 0, false, false, false, true, block),
      0.5);
  EXPECT_EQ(block, "");
}

// A newsletter's pale table background adds nothing for hidden text, and every word after it is
// scored; text in a near-white colour still gets the hidden-text amount.
TEST_F(ScoreTextTest, APaleBackgroundIsNoHiddenText) {
  Tarnquill& app = scan_test::App();
  const auto scan = [&](const std::string& cell) {
    tokens_ = TokenMap();
    Read("From: news@example.com\nSubject: Weekly\nContent-Type: text/html\n\n<html><table><tr>" +
         cell + "Members meet on Friday</td></tr></table>\nagenda minutes treasurer</html>\n");
    kel::logline() << "test reset";
    CaptureStdout();
    app.GetTokenScorer().ScoreText(7, reader_, tokens_, stats_, false);
    return GetCapturedStdout();
  };
  const std::string pale = scan("<td bgcolor=\"#ffffef\">");
  EXPECT_EQ(pale.find("Found hidden text"), std::string::npos) << pale;
  EXPECT_FALSE(stats_.invisibleTextFound);
  for (const char* word : {"Members", "Friday", "agenda", "minutes", "treasurer"})
    EXPECT_TRUE(tokens_.Contains(word)) << word;

  const std::string hidden = scan("<td><font color=\"#ffffef\">");
  EXPECT_NE(hidden.find("* [7] Found hidden text - most likely spam"), std::string::npos) << hidden;
  EXPECT_TRUE(tokens_.Contains("treasurer"));
}

TEST_F(ScoreTextTest, ClientModeAsksTheController) {
  Read("Subject: hi\nDate: Mon, 1 Jan 2024 12:00:00 +0000\n\nhello\n" + std::string(17000, 'x') +
       "\n");
  ClientMode = true;
  // No controller to ask: the scan's controller failure.
  EXPECT_THROW(scan_test::App().GetTokenScorer().ScoreText(7, reader_, tokens_, stats_, true),
               ControllerException);

  ScoringInput asked;
  ControllerRequests requests;
  requests.get_score = [&asked](const ScoringInput& input, std::string& log) {
    asked = input;
    log = "%i Score from the controller";
    return 0.42;
  };
  SetControllerRequests(requests);
  CaptureStdout();
  const double score =
      scan_test::App().GetTokenScorer().ScoreText(7, reader_, tokens_, stats_, true);
  const std::string printed = GetCapturedStdout();
  SetControllerRequests({});
  EXPECT_NEAR(score, 0.42 + 1.0, 1e-12);  // the dropped line still counts
  EXPECT_EQ(printed,
            "* [7] Score from the controller\n"
            "* [7] Ridiculously long decoded line (over 16k characters) skipped and scored as "
            "spam.\n");
  EXPECT_EQ(asked.tokens, &tokens_);
  EXPECT_EQ(asked.line_count, static_cast<std::uint64_t>(reader_.GetLineCount()));
  EXPECT_EQ(asked.date, kel::DateTime(std::string("1 Jan 2024 12:00:00 +0000")).ToTime());
  EXPECT_TRUE(asked.ocr_pass);
  EXPECT_FALSE(asked.pgp_found);
}

}  // namespace
