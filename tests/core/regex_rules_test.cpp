// Regex scoring rules: the score steps, compiling, and matching over the lines of one message.
#include "core/regex_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// Scores as the settings file writes them, read as the data model reads a number.
struct SnapCase {
  const char* value;
  float score;
};
const SnapCase kSnaps[] = {
    {"0.3", 0.25f},  {"0.35", 0.25f},  {"0.15", 0.25f},  {"0", 0.1f},       {"-0.75", -0.5f},
    {"-2", -999.0f}, {"5", 999.0f},    {"1.1", 999.0f},  {"1", 1.0f},       {"0.75", 1.0f},
    {"0.5", 0.5f},   {"0.1", 0.1f},    {"-0.05", -0.1f}, {"-0.15", -0.25f}, {"-0.35", -0.25f},
    {"-0.5", -0.5f}, {"-0.76", -1.0f}, {"-1", -1.0f},    {"-1.1", -999.0f}, {"", 0.1f},
    {"nan", 999.0f}, {"999", 999.0f},
};

TEST(RegexRules, ScoresSnapToTheirSteps) {
  for (const SnapCase& c : kSnaps) {
    const float read = static_cast<float>(std::atof(c.value));
    EXPECT_EQ(SnapRegexScore(read), c.score) << '"' << c.value << '"';
  }
}

TEST(RegexRules, ABadPatternReportsItsPosition) {
  try {
    RegexRule("broken", "ab(c", 1, false, true, false);
    FAIL() << "compiled";
  } catch (const boost::regex_error& e) {
    EXPECT_EQ(e.position(), 4);
  }
}

TEST(RegexRules, EachRuleCountsOncePerMessage) {
  RegexRuleSet rules;
  EXPECT_TRUE(rules.Insert(RegexRule("cheap", "cheap pills", 0.5f, true, true, false)));
  EXPECT_FALSE(rules.Insert(RegexRule("cheap", "other", 5, false, true, true)));  // first wins
  EXPECT_TRUE(rules.Insert(RegexRule("Case", "Viagra", 0.3f, false, true, false)));
  EXPECT_TRUE(rules.Insert(RegexRule("off", "line", 1, false, false, true)));
  EXPECT_EQ(rules.Size(), 3u);

  RegexMatches matches;
  double score = 0;
  rules.Match("Subject: CHEAP PILLS here", matches, score);  // found anywhere, case ignored
  EXPECT_DOUBLE_EQ(score, 0.5);
  rules.Match("viagra and cheap pills again", matches, score);  // "Case" keeps its case
  EXPECT_DOUBLE_EQ(score, 0.5);
  rules.Match("Viagra", matches, score);
  EXPECT_DOUBLE_EQ(score, 0.75);
  EXPECT_EQ(matches.matched, (std::set<std::string>{"Case", "cheap"}));  // "off" is disabled

  // A new message starts from nothing.
  RegexMatches next;
  score = 0;
  rules.Match("cheap pills", next, score);
  EXPECT_DOUBLE_EQ(score, 0.5);
}

TEST(RegexRules, TheTestStringAddsOnceEvenWithoutRules) {
  const std::string line = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
  RegexRuleSet rules;
  RegexMatches matches;
  double score = 0;
  rules.Match("nothing here", matches, score);
  EXPECT_DOUBLE_EQ(score, 0);
  rules.Match("> " + line, matches, score);
  rules.Match(line, matches, score);
  EXPECT_DOUBLE_EQ(score, 999);
  EXPECT_EQ(matches.matched, (std::set<std::string>{"GTUBE test string"}));
  // A line one byte short of it, or holding it cut short, is no test line; a longer line with it
  // at the very end is.
  RegexMatches edges;
  score = 0;
  rules.Match(line.substr(1), edges, score);
  rules.Match(line.substr(0, line.size() - 1) + " " + line.substr(0, 40), edges, score);
  rules.Match(line.substr(0, 4) + std::string(80, '.'), edges, score);
  EXPECT_DOUBLE_EQ(score, 0);
  rules.Match(std::string(100, 'X') + line, edges, score);
  EXPECT_DOUBLE_EQ(score, 999);
  // The dots are escaped: another character in their place is no test line.
  RegexMatches other;
  score = 0;
  std::string changed = line;
  changed[14] = 'x';
  rules.Match(changed, other, score);
  EXPECT_DOUBLE_EQ(score, 0);
}

// The line is searched for the test string's first bytes 64 places at a time: the string found
// at every start around those steps and at the line's very end, and lines that hold its first
// bytes, or all of it but the last, wherever they stand, found to be no test line.
TEST(RegexRules, TheTestStringIsFoundAtEveryPlace) {
  const std::string line = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
  RegexRuleSet rules;
  for (const std::size_t before : {0UL, 1UL, 63UL, 64UL, 65UL, 127UL, 128UL, 129UL, 200UL}) {
    for (const std::size_t after : {0UL, 1UL, 70UL}) {
      RegexMatches found;
      double score = 0;
      rules.Match(std::string(before, '.') + line + std::string(after, ' '), found, score);
      EXPECT_DOUBLE_EQ(score, 999) << before << " " << after;
      RegexMatches none;
      score = 0;
      rules.Match(
          std::string(before, 'X') + line.substr(0, line.size() - 1) + std::string(after, '*'),
          none, score);
      rules.Match(std::string(before, '.') + "XJS*" + std::string(after, '.'), none, score);
      EXPECT_DOUBLE_EQ(score, 0) << before << " " << after;
    }
  }
}

TEST(RegexRules, ARuleThatCannotFinishIsLeftOutForTheMessage) {
  RegexRuleSet rules;
  rules.Insert(RegexRule("endless", "(a|aa)+$", 1, false, true, false));
  rules.Insert(RegexRule("plain", "a{3}b", 0.5f, false, true, false));
  RegexMatches matches;
  matches.seq = 12;
  double score = 0;
  const std::string line = std::string(5000, 'a') + "b";
  testing::internal::CaptureStdout();
  rules.Match(line, matches, score);
  rules.Match(line, matches, score);  // not tried again, not logged again
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_DOUBLE_EQ(score, 0.5);  // the other rule still counts
  EXPECT_EQ(matches.matched, (std::set<std::string>{"plain"}));
  EXPECT_EQ(matches.failed, (std::set<std::string>{"endless"}));
  EXPECT_EQ(log.rfind("* [12] Regex rule 'endless' left out for this message: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
