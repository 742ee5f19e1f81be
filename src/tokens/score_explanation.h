// What a score is made of, recorded for one message when a caller asks why it scored as it did.
// The token scoring (tokens/token_scoring.h) and the scan (scan/explanation.h) take the record as
// an optional pointer, null on the filter's own path, where recording costs a test of the pointer.
// Each amount is recorded where it is added, with the words of its check, so an explanation is
// the scan's own arithmetic and never a second computation of it. Nothing here throws but
// std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How many of the tokens that weighed most an explanation names.
inline constexpr std::size_t kExplainedTokens = 15;

// One amount added to a score (taken from it when negative), with what added it.
struct ScoreAddition {
  std::string check;
  double amount = 0;
};

// One token of the message as the token score saw it.
struct ExplainedToken {
  std::string token;
  // The probability that went into the combination: the new-words amount is included when it
  // applied to the token.
  double probability = 0;
  std::int32_t good = 0;  // counts in the Good and the Spam set (of the variant that was found)
  std::int32_t spam = 0;
  bool twice = false;    // it occurs more than twice and counts twice
  bool unknown = false;  // neither set knows it
  bool dropped = false;  // left out: a new word of a message past the line limit
};

// The token score of a message: the most telling tokens combined, then the amounts for what the
// tokens do not show, then held within 0 ... 1.
struct TokenScoreExplanation {
  double combined = 0.5;             // the combination of the most telling tokens
  std::size_t combined_entries = 0;  // entries combined (a token counted twice is two)
  std::vector<ScoreAddition> additions;
  bool clamped = false;  // the sum lay outside 0 ... 1 (or below the floor)
  double unclamped = 0;
  // The tokens that weighed most, most telling first; at most kExplainedTokens.
  std::vector<ExplainedToken> tokens;
  // Every token scored, in the order scored; the scoring picks tokens from it at its end.
  std::vector<ExplainedToken> scored;
};
