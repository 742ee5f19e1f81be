// The tokeniser: turns one message, read word by word through the HTML-to-text reader, into its
// token map (case kept or folded, contextual tags "SUBJ*", "FROM*", "TOCC*" and "URL*", counts),
// and for a scan also into the message's text statistics (hidden text, one-letter words, runs,
// images, PGP, a split-up subject, a whitelisted token). Also the word helpers of the scoring:
// the look-alike folding, the tolerant comparison and the obfuscated drug-name check.
//
// Nothing here throws but for std::bad_alloc; a malformed message gives what its words give.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/scanner_options.h"
#include "kel/strings.h"
#include "tokens/token_map.h"

class ListDatabase;
class AppliedSettings;
namespace Parser {
class AbstractMailbox;
}

// The text statistics of one message, filled at the end of a tokenising pass.
struct TextStats {
  std::uint32_t htmlCommentCount = 0;        // HTML comments opened
  std::uint32_t hiddenTextWords = 0;         // words in comments and unknown tags
  std::uint32_t longestUnpunctuatedRun = 0;  // words in a row without punctuation
  std::uint32_t singleLetterWords = 0;
  std::uint32_t longestSingleLetterRun = 0;
  std::uint32_t wordCount = 0;  // body words of acceptable length
  std::uint32_t imageCount = 0;
  std::uint32_t linkedImageCount = 0;
  bool pgpFound = false;            // both PGP lines seen (new words are not judged then)
  bool invisibleTextFound = false;  // text the reader of the mail would not see
  bool obfuscatedSubject = false;   // the subject looks split into short pieces
  bool whitelistedTokenFound = false;
  bool overlongLineFound = false;  // a decoded line over the reader's limit was dropped
  std::string whitelistedToken;    // the form of the token that was found on the white list
};

// What one pass reads from the settings: taken once per message, so that a settings reload in
// the middle of a message cannot give it half old and half new rules.
struct TokenizerSettings {
  std::shared_ptr<const ScannerOptions> scanner;
  bool log_debug = false;
  std::string learn_prefix;  // "learn_prefix": its "SUBJ*" token is never counted
  // The global token white list ("m_usetokenwhiteandblacklist"): the lists database, asked with
  // no token-set lock held. Null: no token is whitelisted.
  ListDatabase* token_whitelist = nullptr;
  // The most new tokens one message of the read may add to the map; 0: no limit. Neither the
  // line limit of a scan nor the line length bounds the distinct words of a message, so a crafted
  // one would otherwise grow the map (and, when learned, the token set) without a bound.
  std::size_t max_new_tokens_per_message = 0;

  // Those of the snapshot the applied settings give this thread now (the message's own while
  // its scan holds one), and the lists database that holds the token white list (null: none).
  static TokenizerSettings Current(const AppliedSettings& settings, ListDatabase* lists);
};

// The most distinct tokens that a scan or learning takes from one message: far above what a
// real message holds (a few hundred, a long newsletter a few thousand), far below what a crafted
// message of megabytes of distinct words would add (each token costs about 100 bytes).
inline constexpr std::size_t kMaxTokensPerMessage = 100000;

// Reads the whole message (opened by the caller) through a new HTML-to-text reader, adds its
// tokens to the map and the number of messages read to message_counter, and fills stats when
// given. Learning passes no stats: then none of the per-token checks are made. seq is the
// request's sequence number for log lines. Answers the number of token occurrences left out by
// the settings' max_new_tokens_per_message (tokens already in the map keep counting).
std::size_t TokenizeMessage(const TokenizerSettings& settings, int seq,
                            Parser::AbstractMailbox& message, TokenMap& tokens,
                            int& message_counter, TextStats* stats);

// The form of a token that the white list is asked about, chosen by "m_tokenwhitematch" when
// contextual tags are on; false when the token is not to be tested.
bool TokenWhitelistForm(std::string_view token, const ScannerOptions& options,
                        std::string_view& form);

// Folds look-alike characters (digits 0, 1, 3, 5, accented letters, "@", "|", ":" and a few
// more) to plain letters, in place; true when it changed the text. A token of digits only is
// left alone.
bool AsciifyToken(std::string& token);
// Whether AsciifyToken would change the token (most tokens it would not, and need no copy).
bool AsciifyWouldChange(std::string_view token);
// True when word is pattern with extra characters inserted, never more than two in a row, and
// with the same first and last characters.
bool FuzzyWordMatch(std::string_view word, std::string_view pattern);
// True when the lower-cased word is a drug name disguised by inserted characters.
bool IsObfuscatedDrugName(std::string_view word);

namespace drug_names {
// For each byte, the length of the shortest name beginning with it (the low byte; 0: none), and
// which names begin (a bit each from kBeginsShift on) and end (from kEndsShift on) with it, so
// that the first test of a word is two look-ups instead of a walk over the names.
constexpr std::uint64_t kShortestMask = 0xFF;
constexpr unsigned kBeginsShift = 8;
constexpr unsigned kEndsShift = 32;
extern const std::array<std::uint64_t, 256> kByteHints;
// For each byte, which names have it as their second letter (a bit each in the low 16 bits) and
// as their last but one (from kNextToLastShift on). A disguised name puts at most two bytes
// before each of its letters, so its second letter stands within three bytes of the word's
// start and its last but one within three bytes before the word's last: most words whose first
// and last letters fit a name have neither.
constexpr unsigned kNextToLastShift = 16;
extern const std::array<std::uint32_t, 256> kNearHints;

// Of the names given (bits as in kByteHints' fields), those whose second and last-but-one
// letters stand, in any case, where a disguised form of them needs them in word, a word of at
// least four bytes.
inline std::uint32_t NamesNearEnds(std::uint32_t names, std::string_view word) {
  const auto hints = [&](std::size_t i) {
    return kNearHints[static_cast<unsigned char>(kel::ToLowerChar(word[i]))];
  };
  const std::size_t n = word.size();
  const std::uint32_t second = hints(1) | hints(2) | hints(3);
  const std::uint32_t next_to_last = hints(n - 2) | hints(n - 3) | hints(n - 4);
  return names & second & (next_to_last >> kNextToLastShift);
}
}  // namespace drug_names

// A cheap test of the word before it is lower-cased: false when IsObfuscatedDrugName cannot hold
// for its lower-cased form (too short, no name has both its first and its last letter, or none of
// those has its second and last-but-one letters near the word's ends). Inline: it runs for most
// words of every message.
inline bool MayBeObfuscatedDrugName(std::string_view word) {
  using namespace drug_names;
  if (word.empty()) return false;
  const std::uint64_t first =
      kByteHints[static_cast<unsigned char>(kel::ToLowerChar(word.front()))];
  const std::uint64_t shortest = first & kShortestMask;
  const std::uint64_t last = kByteHints[static_cast<unsigned char>(kel::ToLowerChar(word.back()))];
  // Without a branch on each test: for most words the first letter alone, or the length, says
  // no, and which of them does changes from word to word. A first byte that begins no name has
  // no name bits, so it needs no test of its own.
  const bool long_enough = word.size() > shortest;
  const auto names =
      static_cast<std::uint32_t>((first >> kBeginsShift) & (last >> kEndsShift) & 0xFFFF);
  if (!(long_enough & (names != 0))) return false;
  // Longer than a name, four bytes at least.
  return NamesNearEnds(names, word) != 0;
}
