// Score texts.
#include "core/score.h"

#include <climits>
#include <cmath>

namespace {

// score * 100 + 0.01 truncated toward zero, held within int (rule sums reach +-999 and more;
// a value beyond int must not be converted unchecked).
int Hundredths(double score) {
  const double value = score * 100 + 0.01;
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

FormattedScore FormatScore(double score) {
  const int hundredths = Hundredths(score);
  if (score < 0) {
    // Sums of rule scores can be negative; they are shown with their sign rather than as a
    // certain spam ("1.00").
    const FormattedScore magnitude = FormatScore(-score);
    return {hundredths, magnitude.hundredths == 0 ? magnitude.text : "-" + magnitude.text};
  }
  if (hundredths >= 100) return {hundredths, "1.00"};
  const std::string digits = std::to_string(hundredths);
  return {hundredths, (hundredths < 10 ? "0.0" : "0.") + digits};
}
