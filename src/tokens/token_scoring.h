// Token scoring: turns the token map of one message into the statistical part of its score, in
// the manner of a naive Bayes classifier over the most telling tokens, plus fixed amounts for
// what the tokens alone do not show (very short mail, many unknown words, a wrong date, hidden
// text, disguised words, a PGP block), and writes the log block that explains the score.
// Tarnquill::ScoreTokens and Tarnquill::ScoreText (core/tarnquill.h) are the entry points; the
// scoring itself is here so that it can run on any settings snapshot and token database.
//
// The scoring never throws but for std::bad_alloc, and its score is always a number from 0.0 to
// 1.0. Tarnquill::ScoreTokens throws kel::Exception when the token sets were never made;
// Tarnquill::ScoreText lets a controller's failure (ControllerException) pass.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/scanner_options.h"

class Settings;
class TokenDatabase;
class TokenMap;
namespace Parser {
class Mailbox;
}

// What one scoring reads from the settings: taken once per message.
struct ScoringSettings {
  std::shared_ptr<const ScannerOptions> scanner;
  std::shared_ptr<const LogFlags> logs;
  std::int64_t max_lines = 0;  // "maxlines"; 0: no limit

  static ScoringSettings Current(Settings& settings);
};

// The message's side of one scoring.
struct ScoringInput {
  const TokenMap* tokens = nullptr;
  std::uint64_t line_count = 0;
  const std::set<std::string>* attachment_types = nullptr;  // lower case; null: none
  std::int64_t date = 0;  // of the Date header, seconds since 1970 UTC; 0 when unknown
  bool pgp_found = false;
  bool invisible_text = false;
  bool log_new_tokens = false;
  bool ocr_pass = false;
};

// The bounds each token probability is held within while they are combined: those of a known
// token. A shape penalty or the new-words amount can push an unknown token to 1.0 or above, which
// would make its complement 0 or negative and the product meaningless.
inline constexpr double kMinCombinedProbability = 0.01;
inline constexpr double kMaxCombinedProbability = 0.99;

// Scores the tokens and appends the log lines (each beginning with "%i") to log_block, which is
// then trimmed of blanks and line ends at both ends. The caller holds the scoring lock.
double ScoreTokenMap(TokenDatabase& database, const ScoringSettings& settings,
                     const ScoringInput& input, std::string& log_block);

// The moment of the message's Date header (its first value) in seconds since 1970 UTC; 0 when
// there is none or it does not parse.
std::int64_t MessageDate(const Parser::Mailbox& message);

// Combines token probabilities as P / (P + Q), P the product of the probabilities and Q that of
// their complements, computed through logarithms; each probability is first held within the
// bounds above. No probability: 0.5.
double CombineProbabilities(const double* probabilities, std::size_t count);
