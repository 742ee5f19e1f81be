// The bars of the page "Test a message": every amount of the explanation in the command line's
// order, the token score's own rows under it, holds only where they read otherwise, and checks
// that a sum already at a bound could not move drawn and named as such.
#include "webadmin/test_message_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "scan/explanation.h"

namespace {

// One bar as the test reads it: label, amount, kind, part, left, width, noeffect.
struct Row {
  std::string label, amount, kind, part, left, width, noeffect;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << "{" << row.label << " | " << row.amount << " | " << row.kind << " | " << row.part << " | "
       << row.left << " | " << row.width << " | " << row.noeffect << "}";
}

std::vector<Row> Rows(const ScanExplanation& explanation) {
  std::vector<Row> rows;
  const cgp::DataSet bars = ExplanationBars(explanation);
  for (const cgp::DataSet& bar : bars->array) {
    const auto text = [&bar](const char* key) { return bar->dictionary.at(key)->text; };
    rows.push_back({text("label"), text("amount"), text("kind"), text("part"), text("left"),
                    text("width"), text("noeffect")});
  }
  return rows;
}

ScanExplanation TokenScored(double combined, double unclamped, double token_score) {
  ScanExplanation e;
  e.scored = true;
  e.token_scored = true;
  e.tokens.combined = combined;
  e.tokens.combined_entries = 12;
  e.tokens.clamped = unclamped != token_score;
  e.tokens.unclamped = unclamped;
  e.token_score = token_score;
  e.spam_level = 0.6;
  return e;
}

TEST(ExplanationBars, AShortMessageShowsWhereItsTokenScoreCameFrom) {
  ScanExplanation e = TokenScored(0.0, 0.3, 0.3);
  e.tokens.additions = {{"Very short email - most likely spam", 0.3}};
  e.score = 0.3;
  const std::vector<Row> expected = {
      {"Token score", "0.30", "base", "NO", "0.0%", "30.0%", ""},
      {"12 token entries combined", "0.00", "part", "YES", "0.0%", "0.0%", ""},
      {"Very short email - most likely spam", "+0.30", "up", "YES", "0.0%", "30.0%", ""},
      {"Score", "0.30", "total", "NO", "0.0%", "30.0%", ""},
  };
  EXPECT_EQ(Rows(e), expected);
}

TEST(ExplanationBars, ChecksAfterTheBoundAreDrawnAsHavingNoEffect) {
  // 0.99 and +0.20 held at 1.00; then the checks push further up, and one takes away.
  ScanExplanation e = TokenScored(0.99, 1.19, 1.0);
  e.tokens.additions = {{"Many new tokens", 0.2}};
  e.additions = {{"Long sentence", 0.5}, {"Single letters", 0.6}, {"Trusted source", -0.15}};
  e.clamped = true;
  e.unclamped = 2.14;
  e.score = 1.0;
  const std::vector<Row> expected = {
      {"Token score", "1.00", "base", "NO", "0.0%", "100.0%", ""},
      {"12 token entries combined", "0.99", "part", "YES", "0.0%", "99.0%", ""},
      {"Many new tokens", "+0.20", "up", "YES", "99.0%", "1.0%", ""},
      {"Held within 0 ... 1", "1.19 -> 1.00", "held", "YES", "0.0%", "100.0%", ""},
      {"Long sentence", "+0.50", "none", "NO", "98.0%", "2.0%", "no effect: already at 1.00"},
      {"Single letters", "+0.60", "none", "NO", "98.0%", "2.0%", "no effect: already at 1.00"},
      // Taken away from 2.10, the sum still reads 1.00.
      {"Trusted source", "-0.15", "none", "NO", "98.0%", "2.0%", "no effect: already at 1.00"},
      {"Held within 0 ... 1", "2.14 -> 1.00", "held", "NO", "0.0%", "100.0%", ""},
      {"Score", "1.00", "total", "NO", "0.0%", "100.0%", ""},
  };
  EXPECT_EQ(Rows(e), expected);
}

TEST(ExplanationBars, AHoldThatReadsTheSameIsLeftOutAndTheLowBoundHoldsToo) {
  // Held from just below 0: "0.00 -> 0.00" would say nothing.
  ScanExplanation e = TokenScored(0.0001, -0.0009, 0.0);
  e.tokens.additions = {{"Trusted", -0.001}};
  e.additions = {{"Credit", -0.3}, {"Rule", 0.2}};
  e.score = 0.0;
  e.clamped = true;
  e.unclamped = -0.101;
  const std::vector<Row> rows = Rows(e);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[2].label, "Trusted");
  EXPECT_EQ(rows[2].noeffect, "no effect: already at 0.00");
  EXPECT_EQ(rows[3].label, "Credit");
  EXPECT_EQ(rows[3].kind, "none");
  EXPECT_EQ(rows[3].left, "0.0%");
  EXPECT_EQ(rows[3].width, "2.0%");
  EXPECT_EQ(rows[3].noeffect, "no effect: already at 0.00");
  // Added to a sum below 0 that it leaves there, the rule is held at 0.00 too.
  EXPECT_EQ(rows[4].label, "Rule");
  EXPECT_EQ(rows[4].kind, "none");
  EXPECT_EQ(rows[4].noeffect, "no effect: already at 0.00");
  EXPECT_EQ(rows[5].label, "Held within 0 ... 1");
  EXPECT_EQ(rows[5].amount, "-0.10 -> 0.00");
  EXPECT_EQ(rows[6].label, "Score");

  // The command line's text follows the same rule.
  const std::string text = ExplanationText("m.eml", e);
  EXPECT_EQ(text.find("held within 0 ... 1"), std::string::npos) << text;
  EXPECT_NE(text.find("  sum -0.10, held at 0.00\n"), std::string::npos) << text;
  e.tokens.unclamped = -0.2;
  EXPECT_NE(ExplanationText("m.eml", e).find("    held within 0 ... 1: -0.20 -> 0.00\n"),
            std::string::npos);
  e.unclamped = 1e-9;
  EXPECT_EQ(ExplanationText("m.eml", e).find("  sum "), std::string::npos);
}

}  // namespace
