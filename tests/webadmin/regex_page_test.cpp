// The regular-expression rules page: rows of the form become "userregex" (model rows, empty rows,
// the reserved prefix, the score list), the score check, patterns that do not compile, the
// downloaded rules switched off, the match counters shown and cleared, the page's own form
// posted back unchanged, and a saved rule scoring a line once the settings are applied.
#include "webadmin/regex_page.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <string>
#include <vector>

#include "core/regex_rules.h"
#include "stats/statistics.h"
#include "support/settings_values.h"
#include "webadmin/page_server.h"

namespace {

using cgp::DataSet;
using pagetest::Form;

// Indexes into the shipped list "regexscores".
constexpr const char* kScoreMinus999 = "0";
// Each index points into the shipped "regexscores" list, whose order the tests below bear out: "0"
// is -999, "4" is -0.1, "5" is 0.1, "6" is 0.25, "7" is 0.5 and "8" is 1. An index equal to the
// list's length (10) wraps to the first element.
constexpr const char* kScoreMinus01 = "4";
constexpr const char* kScore01 = "5";
constexpr const char* kScore05 = "7";
constexpr const char* kScore1 = "8";

// Regex match counters live in the SStatistics singleton, so counts recorded by one test would
// otherwise show up on the next test's page.
class RegexPage : public pagetest::PageServer {
 protected:
  void TearDown() override {
    // The counters are cleared before the page server is torn down, so every test in this fixture
    // starts from an empty usage table.
    SStatistics::Instance().ResetRegexUsage();
    PageServer::TearDown();
  }

  // One rule as "name|regex|nocase|value[|disabled]".
  static std::string RuleText(const DataSet& rule) {
    // A missing key reads as "-" rather than "", so an absent "nocase" can be told apart from an
    // empty one; for example, a server rule without "nocase" reads "DVLN1|a|-|1".
    auto field = [&](const char* key) {
      const auto found = rule->dictionary.find(key);
      return found == rule->dictionary.end() ? std::string("-") : found->second->text;
    };
    std::string text =
        field("name") + "|" + field("regex") + "|" + field("nocase") + "|" + field("value");
    // "disabled" is appended only when the key exists, so a rule that is switched on keeps four
    // fields and one switched off has five.
    if (rule->dictionary.count("disabled") != 0) text += "|" + field("disabled");
    return text;
  }
  std::vector<std::string> Rules(const char* key) {
    std::vector<std::string> rules;
    // This reads the in-memory settings, not the file on disk; the file is checked separately
    // through SavedFile().
    const DataSet value = TheSettings().GetValue(key);
    for (const DataSet& rule : value->array) rules.push_back(RuleText(rule));
    return rules;
  }
  // A form with "apply" and one row per (number, name, pattern, nocase, score index).
  static Form Rows(const std::vector<std::vector<std::string>>& rows) {
    // Each row is {number, name, pattern, nocase, score index}. The number becomes the suffix of
    // the field names. An empty nocase leaves the field out entirely, the way an unchecked box
    // posts nothing.
    Form form = {{"apply", "1"}};
    for (const auto& row : rows) {
      form.emplace_back("num", row[0]);
      form.emplace_back("name_" + row[0], row[1]);
      form.emplace_back("regex_" + row[0], row[2]);
      if (!row[3].empty()) form.emplace_back("nocase_" + row[0], row[3]);
      form.emplace_back("value_" + row[0], row[4]);
    }
    return form;
  }
  void SetServerRules(const std::string& text) {
    // This replaces the downloaded rules in memory only, without going through the page.
    testsupport::SetSettingValue(TheSettings(), "serverregex", DataSet::FromString(text));
  }
};

TEST_F(RegexPage, RowsBecomeTheAdministratorsRules) {
  // Expected outcome: the model rows "xxx" and "XxX" are dropped, as are rows with no pattern or
  // no name. "DVLNmine" gains the prefix "X", while "dvlnlower" stays as it is. Only a nocase of
  // "1" becomes YES. Index "10" becomes -999.
  Form form = Rows({
      {"0", "Cheap", "ch[e3]ap", "1", kScore05},
      {"1", "DVLNmine", "a+", "", "10"},  // an index at the list's length: the first element
      {"xxx", "Model", "m", "1", kScore1},
      {"XxX", "Model too", "m", "1", kScore1},
      {"2", "dvlnlower", "b", "0", kScore01},
      {"3", "No pattern", "", "1", kScore1},
      {"4", "", "no name", "1", kScore1},
      {"7", "Negative", "c", "x", kScoreMinus01},
  });
  // Only m_logregex is posted, so m_useregex, being absent, is switched off.
  form.emplace_back("m_logregex", "1");
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", form), "ok: Your settings have been saved.");
  EXPECT_EQ(Rules("userregex"),
            (std::vector<std::string>{"Cheap|ch[e3]ap|YES|0.5", "XDVLNmine|a+|NO|-999",
                                      "dvlnlower|b|NO|0.1", "Negative|c|NO|-0.1"}));
  EXPECT_EQ(TheSettings().GetString("m_useregex"), "NO");
  EXPECT_EQ(TheSettings().GetString("m_logregex"), "YES");
  // The file on disk must hold the renamed rule and none of the model rows.
  const std::string saved = SavedFile();
  EXPECT_NE(saved.find("XDVLNmine"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Model"), std::string::npos) << saved;
}

// The prepended values take indexes 0 to 3 ("0", "0.05", "-0.0999", "abc"), each too small or not
// a number. Indexes 4 and 5 hold exactly 0.1 and -0.1, the limits that are still accepted.
TEST_F(RegexPage, AScoreBelowOneTenthRefusesThePost) {
  // A strings file whose score list holds values the shipped one does not.
  std::string strings = base_.Read("http/tarnquill.strings");
  const std::string shipped = "regexscores = (";
  // Only the first occurrence is replaced; the six new values go in front of the shipped entries.
  strings.replace(strings.find(shipped), shipped.size(),
                  "regexscores = (\"0\", \"0.05\", \"-0.0999\", \"abc\", \"0.1\", \"-0.1\", ");
  base_.Write("http/tarnquill.strings", strings);
  // The caches are reloaded by the flush's post (a GET changes nothing).
  ASSERT_EQ(
      testsupport::WebRequest(port_, "POST", "/Session/serveradmin/flush",
                              testsupport::WithFormToken(*server_, "/Session/serveradmin/", ""))
          .code,
      200);

  struct Case {
    const char* index;
    bool accepted;
  };
  const Case kCases[] = {{"0", false}, {"1", false}, {"2", false},
                         {"3", false}, {"4", true},  {"5", true}};
  for (const Case& c : kCases) {
    // Each case starts from the single rule "Old", so a refused post can be seen leaving both
    // memory and the file untouched.
    testsupport::SetSettingValue(TheSettings(), "userregex",
                                 DataSet::FromString("({name=Old;regex=o;value=1;})"));
    // The file is captured after the reset, so a refusal must leave it byte for byte the same.
    const std::string saved = SavedFile();
    const std::string message =
        PostAndMessage("serveradmin", "regex",
                       Rows({{"0", "Good", "g", "", kScore1}, {"1", "Row", "r", "", c.index}}));
    SCOPED_TRACE(c.index);
    if (c.accepted) {
      EXPECT_EQ(message, "ok: Your settings have been saved.");
      EXPECT_EQ(Rules("userregex").size(), 2u);
    } else {
      EXPECT_EQ(message,
                "failed: Invalid value: a rule's score must be at least 0.1 or at most -0.1.");
      EXPECT_EQ(Rules("userregex"), std::vector<std::string>{"Old|o|-|1"});
      EXPECT_EQ(SavedFile(), saved);
    }
  }
}

TEST_F(RegexPage, PatternsThatDoNotCompileAreNamedAndNothingIsSaved) {
  // The expected message takes its error offsets from Boost itself rather than hardcoding them;
  // "none" would mean the pattern compiled.
  auto position = [](const std::string& pattern) {
    try {
      boost::regex compiled(pattern, boost::regex::perl);
    } catch (const boost::regex_error& error) {
      return std::to_string(error.position());
    }
    return std::string("none");
  };
  const std::string before = SavedFile();
  Form form = Rows({{"0", "Open", "ab(c", "", kScore1},
                    {"1", "Fine", "fine", "", kScore1},
                    {"2", "<b>Bracket</b>", "x[a-", "1", kScore1}});
  // The clearing is still reported even though the save fails.
  form.emplace_back("clearstats", "1");
  // Every bad pattern is named in row order, and each name is HTML-escaped; for example,
  // "<b>Bracket</b>" appears as "&lt;b&gt;Bracket&lt;/b&gt;".
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", form),
            "failed: Your settings have not been saved.<br>The regex named 'Open' is invalid. "
            "Error at position " +
                position("ab(c") +
                "<br>The regex named '&lt;b&gt;Bracket&lt;/b&gt;' is invalid. Error at position " +
                position("x[a-") + "<br><br>The rules' statistics have been cleared.");
  // The rules stay in memory, the file as it was.
  EXPECT_EQ(Rules("userregex").size(), 3u);
  // The file stays as it was before the post, even though all three rules are kept in memory.
  EXPECT_EQ(SavedFile(), before);
}

// A post is acted on only through "apply" or "clearstats"; without "num", any switches and
// clearing apply in memory only.
TEST_F(RegexPage, WhatIsPostedBesidesTheRows) {
  // Neither "apply" nor "clearstats": nothing changes.
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", {{"m_useregex", "0"}, {"num", "0"}}),
            "failed: The request was not understood. Please use the form on the page.");
  EXPECT_EQ(TheSettings().GetString("m_useregex"), "YES");
  // No "num": the switches and the clearing took effect in memory, the file is not written.
  SStatistics::Instance().RecordRegexMatches({"Cheap"});
  const std::string before = SavedFile();
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", {{"clearstats", "1"}, {"m_logregex", "1"}}),
            "failed: The request was not understood. Please use the form on the page.");
  EXPECT_EQ(TheSettings().GetString("m_useregex"), "NO");
  EXPECT_EQ(DataSet::ToString(SStatistics::Instance().GetRegexUsage(), false), "{}");
  EXPECT_EQ(SavedFile(), before);
  // Clearing with valid rows: saved, and said so.
  SStatistics::Instance().RecordRegexMatches({"Cheap"});
  Form form = Rows({{"0", "Cheap", "cheap", "1", kScore1}});
  form.emplace_back("clearstats", "1");
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", form),
            "ok: Your settings have been saved.<br><br>The rules' statistics have been cleared.");
  EXPECT_EQ(DataSet::ToString(SStatistics::Instance().GetRegexUsage(), false), "{}");
}

// Each posted "serv_regex" name switches that downloaded rule off. Any rule not posted is switched
// on again, as DVLN1 shows. DVLN9 matches no rule and is ignored. The lone model row leaves
// "userregex" empty.
TEST_F(RegexPage, DownloadedRulesAreSwitchedOffByName) {
  SetServerRules(
      "({name=DVLN1;regex=a;value=1;disabled=YES;},{name=DVLN2;regex=b;value=1;},"
      "{name=DVLN3;regex=c;value=1;disabled=YES;})");
  Form form = Rows({});
  form.emplace_back("num", "xxx");
  form.emplace_back("serv_regex", "DVLN2");
  form.emplace_back("serv_regex", "DVLN3");
  form.emplace_back("serv_regex", "DVLN9");
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", form), "ok: Your settings have been saved.");
  EXPECT_EQ(Rules("serverregex"),
            (std::vector<std::string>{"DVLN1|a|-|1", "DVLN2|b|-|1|YES", "DVLN3|c|-|1|YES"}));
  EXPECT_TRUE(Rules("userregex").empty());
}

// "Cheap" is recorded twice and DVLN7 once, giving the counts 2 and 1. The pattern is escaped in
// its value attribute, and 0.25 selects option 6.
TEST_F(RegexPage, ThePageShowsEachRuleWithItsMatches) {
  testsupport::SetSettingValue(
      TheSettings(), "userregex",
      DataSet::FromString("({name=Cheap;regex=\"ch<e>ap\";nocase=YES;value=0.25;})"));
  SetServerRules("({name=DVLN7;regex=pills;value=999;disabled=YES;})");
  SStatistics::Instance().RecordRegexMatches({"Cheap", "DVLN7"});
  SStatistics::Instance().RecordRegexMatches({"Cheap"});
  const std::string page = Get("serveradmin", "regex").body;
  for (const char* text : {
           "name=\"name_0\" value=\"Cheap\"",
           "name=\"regex_0\" value=\"ch&lt;e&gt;ap\"",
           "name=\"nocase_0\" value=\"1\" checked",
           "<option value=\"6\" selected=\"selected\">0.25</option>",
           "<td class=\"tq-count\">2</td>",
           "<td>DVLN7</td>",
           "<td class=\"tq-count\">1</td>",
           "name=\"serv_regex\" value=\"DVLN7\" checked",
       })
    EXPECT_NE(page.find(text), std::string::npos) << text;

  // Posted back as shown, the rules stay as they are.
  Form form = pagetest::FormOf(page);
  // The page's own fields, with "apply" added, must reproduce the same rules, including DVLN7
  // staying switched off through its checked box.
  form.emplace_back("apply", "1");
  EXPECT_EQ(PostAndMessage("serveradmin", "regex", form), "ok: Your settings have been saved.");
  EXPECT_EQ(Rules("userregex"), std::vector<std::string>{"Cheap|ch<e>ap|YES|0.25"});
  EXPECT_EQ(Rules("serverregex"), std::vector<std::string>{"DVLN7|pills|-|999|YES"});
}

// The expected score is 1, from index "8", and -999, from index "0".
TEST_F(RegexPage, ASavedRuleScoresTheNextLineOnceApplied) {
  ASSERT_EQ(PostAndMessage("serveradmin", "regex",
                           Rows({{"0", "Cheap pills", "cheap\\s+pills", "1", kScore1},
                                 {"1", "Friend", "^From: friend@", "", kScoreMinus999}})),
            "ok: Your settings have been saved.");
  // The post's own change check applied the file it saved: nothing is left to load.
  EXPECT_EQ(app_.appliedSaves, 1);
  // Load() finds nothing new here, because the post already applied the file it wrote.
  ASSERT_FALSE(TheSettings().Load());
  RegexMatches matches;
  double score = 0;
  // The matches gathered for both lines sit in one RegexMatches, so "Cheap pills" adds its 1.0
  // only once. The "nocase" flag lets it match "CHEAP   pills".
  TheSettings().MatchRegexRules("Buy CHEAP   pills today", matches, score);
  TheSettings().MatchRegexRules("cheap pills again", matches, score);
  EXPECT_EQ(matches.matched, std::set<std::string>{"Cheap pills"});
  EXPECT_DOUBLE_EQ(score, 1.0);
  // The case-sensitive rule anchored at the start matches here and adds -999 to the 1.0 already
  // scored.
  TheSettings().MatchRegexRules("From: friend@example.test", matches, score);
  EXPECT_DOUBLE_EQ(score, 1.0 - 999.0);
}

}  // namespace
