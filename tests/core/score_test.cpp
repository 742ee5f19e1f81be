// FormatScore: hundredths and the two-decimal text, one row per case.
#include "core/score.h"

#include <gtest/gtest.h>

namespace {

struct ScoreCase {
  double score;
  int hundredths;
  const char* text;
};

const ScoreCase kCases[] = {
    {0.0, 0, "0.00"},
    {0.07, 7, "0.07"},
    {0.0999, 10, "0.10"},  // the 0.01 nudge carries 9.99 hundredths up
    {0.42, 42, "0.42"},
    {0.5, 50, "0.50"},
    {0.6, 60, "0.60"},
    {0.994, 99, "0.99"},
    {0.999, 99, "0.99"},
    {1.0, 100, "1.00"},
    {1.5, 150, "1.00"},
    {999.0, 99900, "1.00"},
    {1e300, 2147483647, "1.00"},  // held within int, never converted unchecked
    // Negative rule sums keep their sign.
    {-0.5, -49, "-0.50"},
    {-2.0, -199, "-1.00"},
    {-0.001, 0, "0.00"},
};

TEST(FormatScore, HundredthsAndText) {
  for (const ScoreCase& c : kCases) {
    const FormattedScore formatted = FormatScore(c.score);
    EXPECT_EQ(formatted.hundredths, c.hundredths) << c.score;
    EXPECT_EQ(formatted.text, c.text) << c.score;
  }
}

}  // namespace
