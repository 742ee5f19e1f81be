// Token scoring: turns the token map of one message into the statistical part of its score, in
// the manner of a naive Bayes classifier over the most telling tokens, plus fixed amounts for
// what the tokens alone do not show (very short mail, many unknown words, a wrong date, hidden
// text, disguised words, a PGP block), and writes the log block that explains the score.
// TokenScorer::ScoreTokens and TokenScorer::ScoreText are the entry points; the scoring itself is
// here so that it can run on any settings snapshot and token database.
//
// The scoring never throws but for std::bad_alloc, and its score is always a number from 0.0 to
// 1.0. TokenScorer::ScoreTokens throws kel::Exception when the token sets were never made;
// TokenScorer::ScoreText lets a controller's failure (ControllerException) pass.
//
// Lock order: the scoring lock is taken after the settings are read (from their snapshot, without
// the settings' writer lock) and holds TokenDatabaseMutex under it; the scanner's scan lock comes
// before it.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/scanner_options.h"
#include "kel/mutex.h"
#include "tokens/score_explanation.h"
#include "tokens/token_bytes.h"

class DataStores;
class AppliedSettings;
struct TextStats;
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

  // Those of the snapshot the applied settings give this thread now (the message's own while
  // its scan holds one).
  static ScoringSettings Current(const AppliedSettings& settings);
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
  // When given, what the scoring combined and added is recorded there.
  TokenScoreExplanation* explanation = nullptr;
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

// Makes on the calling thread what its first ScoreTokenMap would make and later ones find made:
// the key tables, room for the tokens of an ordinary message and the memo of token probabilities
// for the sets' present message counts and these settings (good until a message is learned or
// the settings change), so that the thread's first message costs what any other does. The caller
// holds the scoring lock, as for ScoreTokenMap.
void PrepareScoringThread(TokenDatabase& database, const ScoringSettings& settings);

// The moment of the message's Date header (its first value) in seconds since 1970 UTC; 0 when
// there is none or it does not parse.
std::int64_t MessageDate(const Parser::Mailbox& message);

// Combines token probabilities as P / (P + Q), P the product of the probabilities and Q that of
// their complements, computed through logarithms; each probability is first held within the
// bounds above. No probability: 0.5.
double CombineProbabilities(const double* probabilities, std::size_t count);

// Which of the bytes whose places the scoring of each token needs to know the token holds: '*',
// the wide-character mark (byte 0xA4), an apostrophe (kHoldsStar, kHoldsWideMark,
// kHoldsApostrophe). The token map keeps these flags of each token; most tokens hold none.
unsigned TokenShapeBytes(std::string_view token);

// The token scorer: scores the tokens of one message with the application's settings and token
// sets, one message at a time. Run by the scan and by the command server for client filters.
class TokenScorer {
 public:
  // The token sets are taken from stores at each scoring: they may be opened later.
  TokenScorer(const AppliedSettings& settings, const DataStores& stores)
      : settings_(settings), stores_(stores) {}
  TokenScorer(const TokenScorer&) = delete;
  TokenScorer& operator=(const TokenScorer&) = delete;

  // The statistical score of a message's tokens: its most telling tokens combined, plus the
  // amounts for very short mail, many new words, a wrong date (seconds since 1970, 0 when
  // unknown), hidden text, disguised words and a PGP block; a number from 0.0 to 1.0. Takes the
  // scoring lock; appends the explaining lines, each beginning with "%i", to log_block and trims
  // it.
  double ScoreTokens(const TokenMap& tokens, std::uint64_t line_count,
                     const std::set<std::string>& attachment_types, std::int64_t date,
                     bool pgp_found, bool invisible_text, bool log_new_tokens, bool ocr_pass,
                     std::string& log_block);
  // The text pass over a message read to its end: the Date header, line count and attachment
  // types of the message, scored here or (client mode) by the controller, 1.0 more when the
  // reader dropped an overlong line (the result may then exceed 1.0); writes the log block with
  // the request's sequence number. Lets a controller failure (ControllerException) pass. An
  // explanation, when given, records the tokens that weighed most and every amount (locally
  // scored messages only).
  double ScoreText(int seq, Parser::Mailbox& message, const TokenMap& tokens,
                   const TextStats& stats, bool ocr_pass,
                   TokenScoreExplanation* explanation = nullptr);
  // PrepareScoringThread with the present settings, under the scoring lock; nothing where the
  // sets are not open or the controller scores.
  void PrepareThread();

 private:
  const AppliedSettings& settings_;
  const DataStores& stores_;
  // Held while the tokens of one message are scored.
  kel::MutexInterface scoringLock_;
};
