// Regular-expression scoring rules: the administrator's rules ("userregex"), the downloaded server
// rules ("serverregex") and the built-in test-string rule. The settings compile them into a rule
// set at every apply; the scan matches each text line of a message against the set, and a rule
// counts at most once per message.
//
// Failures: the RegexRule constructor throws boost::regex_error (with the position of the fault)
// for a pattern that does not compile. Matching never throws: a rule whose matching fails (the
// regular-expression library's complexity or stack bound) is left out for the rest of that
// message and logged once, so one bad pattern never ends a scan.
#pragma once
#include <bit>
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "parser/byte_search.h"

// The score a rule's value stands for: one of ten steps (-999, -1, -0.5, -0.25, -0.1, 0.1, 0.25,
// 0.5, 1, 999). The bounds -0.75, 0 and 0.75 are compared in single precision, the others in
// double precision, so that a value written "0.15" (slightly above 0.15 as a float) gives 0.25
// and one written "1.1" gives 999; a value that is not a number gives 999.
float SnapRegexScore(float score);

struct RegexRule {
  // Compiles the pattern (Perl syntax; case ignored with nocase) and snaps the score.
  RegexRule(std::string name, const std::string& pattern, float score, bool nocase, bool enabled,
            bool server_rule);

  std::string name;
  boost::regex pattern;
  float score;
  bool enabled;
  bool server_rule;
};

// What one message met so far; the scan keeps one per message across its lines.
struct RegexMatches {
  // The names of the rules that matched: each adds its score once per message. The scan reports
  // and counts (statistics, headers) these names.
  std::set<std::string> matched;
  // Rules whose matching failed on this message; they are not tried again for it.
  std::set<std::string> failed;
  // The message's request sequence number, for the log line of a failed rule.
  unsigned int seq = 0;
};

// The rules of one apply, ordered by name (byte order); the first rule of a name wins.
class RegexRuleSet {
 public:
  // The name of the built-in rule that finds the published anti-spam test line.
  static constexpr char kTestStringRuleName[] = "GTUBE test string";

  // Adds the rule unless one of its name is there; true when it was added.
  bool Insert(RegexRule rule);
  // Every enabled rule, in name order, that has not yet matched or failed in this message and
  // whose pattern is found anywhere in the line adds its name to matches and its score to score;
  // then the built-in test-string rule (score 999) the same way, even when the set is empty.
  void Match(const std::string& line, RegexMatches& matches, double& score) const {
    if (MayMatch(line)) MatchLine(line, matches, score);
  }
  // False when Match cannot find anything in the line: the set has no rules and the line cannot
  // hold the test string (most lines of most messages, asked once per line).
  bool MayMatch(const std::string& line) const {
    return !rules_.empty() || MayHoldTestString(line);
  }

  std::size_t Size() const { return rules_.size(); }
  // The shortest line in which Match can find anything: a set without rules looks only for the
  // test string, which no shorter line holds.
  std::size_t ShortestMatchingLine() const { return rules_.empty() ? kTestString.size() : 0; }
  // The text without which a line matches nothing: a set without rules looks only for the test
  // string; empty when any line may match.
  std::string_view RequiredText() const {
    return rules_.empty() ? kTestString : std::string_view();
  }

 private:
  // The published anti-spam test line as plain text: it holds no pattern syntax, so a substring
  // search finds exactly what the built-in rule's pattern finds.
  static constexpr std::string_view kTestString =
      "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

  void MatchLine(const std::string& line, RegexMatches& matches, double& score) const;

  // A cheap test that the line may hold the test string: long enough, with its first byte where
  // the string could begin and its fourth byte three places on. The first byte is looked for 64
  // places at a time: most lines long enough leave fewer, which are one step with no branch on
  // where their bytes stand, and the byte is rare in text. A step's places past the last
  // possible start are tested too, and may only call for a needless search of the line.
  static bool MayHoldTestString(const std::string& line) {
    if (line.size() < kTestString.size()) return false;
    constexpr std::size_t kStep = 64;
    // Every byte a step reads lies within the line: the last possible start has the string's
    // length of bytes from it on.
    static_assert(kTestString.size() >= kStep + 3);
    const std::size_t places = line.size() - kTestString.size() + 1;
    const char* const base = line.data();
    for (std::size_t at = 0; at < places; at += kStep) {
      for (std::uint64_t firsts = Parser::ByteBits64(base + at, kTestString[0]); firsts != 0;
           firsts &= firsts - 1)
        if (base[at + static_cast<std::size_t>(std::countr_zero(firsts)) + 3] == kTestString[3])
          return true;
    }
    return false;
  }

  std::map<std::string, RegexRule> rules_;
};
