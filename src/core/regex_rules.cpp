// Regular-expression scoring rules: compiling, score steps and matching.
#include "core/regex_rules.h"

#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include "kel/log.h"

namespace {

// The published anti-spam test line with its dots and stars escaped.
constexpr char kTestStringPattern[] =
    R"(XJS\*C4JDBQADN1\.NSBN3\*2IDNEN\*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL\*C\.34X)";
constexpr float kTestStringScore = 999;

const RegexRule& TestStringRule() {
  static const RegexRule* rule = new RegexRule(
      RegexRuleSet::kTestStringRuleName, kTestStringPattern, kTestStringScore, false, true, false);
  return *rule;
}

void TryRule(const RegexRule& rule, const std::string& line, RegexMatches& matches, double& score) {
  if (!rule.enabled || matches.matched.count(rule.name) != 0 ||
      matches.failed.count(rule.name) != 0)
    return;
  bool found = false;
  // Kept across calls: a new one per search would allocate its sub-match array every time.
  thread_local boost::match_results<std::string::const_iterator> results;
  try {
    found = boost::regex_search(line.begin(), line.end(), results, rule.pattern,
                                boost::match_default | boost::match_any);
  } catch (const std::exception& e) {
    // The library gives up on a pattern that backtracks without end; trying it again on the
    // next line of the same message would cost as much again.
    matches.failed.insert(rule.name);
    kel::logline(matches.seq) << "Regex rule '" << rule.name
                              << "' left out for this message: " << e.what();
    return;
  }
  if (!found) return;
  matches.matched.insert(rule.name);
  score += rule.score;
}

}  // namespace

float SnapRegexScore(float s) {
  const double d = s;
  if (d < -1.1) return -999;
  if (s < -0.75f) return -1;
  if (d < -0.35) return -0.5f;
  if (d < -0.15) return -0.25f;
  if (s < 0.0f) return -0.1f;
  if (d < 0.15) return 0.1f;
  if (d < 0.35) return 0.25f;
  if (s < 0.75f) return 0.5f;
  if (d <= 1.1) return 1;
  return 999;  // also a value that is not a number
}

RegexRule::RegexRule(std::string name, const std::string& pattern, float score, bool nocase,
                     bool enabled, bool server_rule)
    : name(std::move(name)),
      pattern(pattern, nocase ? boost::regex::perl | boost::regex::icase : boost::regex::perl),
      score(SnapRegexScore(score)),
      enabled(enabled),
      server_rule(server_rule) {}

bool RegexRuleSet::Insert(RegexRule rule) {
  std::string name = rule.name;
  return rules_.emplace(std::move(name), std::move(rule)).second;
}

void RegexRuleSet::MatchLine(const std::string& line, RegexMatches& matches, double& score) const {
  for (const auto& entry : rules_) TryRule(entry.second, line, matches, score);
  if (std::string_view(line).find(kTestString) == std::string_view::npos) return;
  const RegexRule& test = TestStringRule();
  if (matches.matched.count(test.name) != 0 || matches.failed.count(test.name) != 0) return;
  matches.matched.insert(test.name);
  score += test.score;
}
