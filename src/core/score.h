// The two-decimal text of a score, as the score headers, the logs and the reports show it.
// Never throws (other than std::bad_alloc).
#pragma once
#include <string>

struct FormattedScore {
  // The score in hundredths: score * 100 + 0.01, truncated toward zero. Callers compare scores
  // by this number (a message is spam when its hundredths reach those of the spam level).
  int hundredths;
  // "0.00" to "0.99", or "1.00" from 100 hundredths up; a negative score gets a minus sign
  // before the text of its magnitude.
  std::string text;
};

FormattedScore FormatScore(double score);
