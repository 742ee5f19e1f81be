// The heuristic and regular-expression rules: they turn the token score of a fully scored message
// into its final score. The regex rules see every line of the message through the reader's
// per-line hook while it is tokenised (Scanner::MatchLineRegex); the heuristic rules then read
// what the tokeniser, the reader and the envelope analysis gathered, add or subtract their
// amounts and a credit for trusted sources, and the result is held within 0 ... 1
// (Scanner::ApplyRules, scan/scanner.h).
//
// The rules never throw but for std::bad_alloc; Scanner::ApplyRules lets a controller's failure
// (ControllerException) of the token scoring pass in client mode.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/regex_rules.h"
#include "core/scanner_options.h"
#include "kel/ptr.h"
#include "parser/string_message.h"

class TokenMap;
struct MessageInfo;
struct ScanExplanation;
struct TextStats;
namespace Parser {
class Mailbox;
}

// The per-line data of one scanned message: the rule set it is matched against (taken once, so a
// settings reload in the middle of a message cannot mix two sets), what matched so far and the
// running sum (LinesRegexData::score); matchedRules holds the same names as matches.matched.
// It also notes an escape byte in any line: the reader's own flag is cleared at the end of each
// part and of the message, so after the message was read it no longer tells.
class MessageRegexData : public LinesRegexData {
 public:
  // The application's current rule set; seq is the request's sequence number for log lines.
  MessageRegexData(unsigned int seq, std::shared_ptr<const RegexRuleSet> rules);
  // Serves another message: afterwards it is what the constructor makes of seq and rules.
  void Restart(unsigned int seq, std::shared_ptr<const RegexRuleSet> rules);

  // Notes an escape byte, then matches the line against the rules (each counts once per
  // message) unless match_rules is off. Inline: the scan asks it of every line, and most lines
  // need no more than the search for the escape byte.
  void Match(const std::string& line) {
    if (!escape_seen && std::memchr(line.data(), '\x1B', line.size()) != nullptr)
      escape_seen = true;
    MatchRulesOnly(line);
  }
  // Match without the escape search, for a caller that notes escape bytes itself (the reader's
  // Parser::Mailbox::HookSawEscape).
  void MatchRulesOnly(const std::string& line) {
    if (match_rules && rules->MayMatch(line)) MatchRules(line);
  }

  std::shared_ptr<const RegexRuleSet> rules;
  RegexMatches matches;
  bool match_rules = true;  // off: the regex rules are not in use, only the escape is noted
  bool escape_seen = false;

 private:
  void MatchRules(const std::string& line);
};

// The reader's per-line hook: context is the scanner (scan/scanner.h), data a MessageRegexData.
// It is installed with Parser::Mailbox::SetLineHook(&scanner, RegexLineHook, data).
void RegexLineHook(void* context, const std::string& line, const kel::ptr<Parser::UserData>& data);

// What the heuristic rules read of one message, gathered from the reader, the envelope analysis,
// the token map and the text statistics. The texts and sets are views of what their owner (the
// reader) holds, not copies: they are read before the owner changes.
struct RuleInputs {
  std::string_view envelope_sender;    // the envelope's sender (GetReturnPathHeader)
  std::string_view envelope_protocol;  // upper case
  bool trusted_source = false;
  bool authenticated_source = false;
  bool saw_escape = false;  // an escape byte: inline JIS
  std::string_view from;    // first values of the headers
  std::string_view date;
  std::string_view subject;
  std::string_view to_cc;                              // the To and Cc text
  const std::set<std::string>* recipients = nullptr;   // the envelope's; null: none
  std::size_t note_count = 0;                          // the reader's notes
  const std::set<std::string>* attachments = nullptr;  // null: none
  bool sender_local = false;                           // of the envelope analysis
  bool sender_scanned = false;
  bool claims_local = false;
  bool invalid_local_headers = false;
  const TokenMap* tokens = nullptr;  // null: no tokens
  const TextStats* stats = nullptr;  // null: all zero
  double regex_score = 0;            // the sum of the matched regex rules
};

// saw_escape: an escape byte was seen in some line of the message (MessageRegexData).
RuleInputs GatherRuleInputs(const Parser::Mailbox& message, const MessageInfo& info,
                            const TokenMap& tokens, const TextStats& stats, double regex_score,
                            bool saw_escape);

// The rules after the token score, in their fixed order, with their log lines (each a logline of
// the request seq): the regex sum, invalid local From/Sender, HTML comments and hidden text,
// single-character words and their runs, long sentences, linked images, an obfuscated subject,
// inline JIS, parser notes, From against the envelope sender, To/Cc against the recipients, the
// largest source credit, a single attachment with almost no text, the From/Date and From/Subject
// patterns. Returns the score held within 0 ... 1. An explanation, when given, gets each amount
// with the words of its check, and the sum when it had to be held.
double ApplyHeuristicRules(unsigned int seq, double token_score, const RuleInputs& inputs,
                           const ScannerOptions& options, const LogFlags& logs,
                           ScanExplanation* explanation = nullptr);

// The From header's display part equals the subject after its tag: From cut before its first
// "<", the subject cut after its first "]", both trimmed of blanks, tabs, CR and LF; true when the
// subject part is not empty and the two are byte for byte equal. A spam pattern; also the test
// that overrides a white list.
bool FromEqualsSubject(std::string_view from, std::string_view subject);

// Largest number of untagged tokens that still counts as an empty body beside a single
// attachment.
inline constexpr std::size_t kNearEmptyBodyTokens = 10;
// Amounts fixed in the rules rather than in the settings.
inline constexpr double kInvalidLocalHeadersAdd = 0.5;
inline constexpr double kHiddenTextAdd = 0.5;
inline constexpr double kObfuscatedSubjectAdd = 0.5;
inline constexpr double kParserNotesAdd = 0.1;
