// The heuristic and regex rules (scan/rules.h) and the scanner's two steps that apply them
// (Scanner::MatchLineRegex for each line, Scanner::ApplyRules once the message is read).
#include "scan/rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cgp/address.h"
#include "core/applied_settings.h"
#include "core/score.h"
#include "core/settings_snapshot.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "scan/added_headers.h"
#include "scan/explanation.h"
#include "scan/message_info.h"
#include "scan/scanner.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/tokenizer.h"

namespace {

// A regex sum this close to 0 is left out.
constexpr double kRegexSumMinimum = 0.01;
// Beyond these sums the rules have decided the message on their own (the clamp makes it 1 or 0).
constexpr double kRegexBlacklisted = 900;
constexpr double kRegexWhitelisted = -900;
// Hidden text counts when it is more than this many words and more than this share of the other
// words.
constexpr std::uint32_t kHiddenTextWords = 50;
constexpr double kHiddenTextShare = 0.15;
// Shorter envelope senders (the null sender "<>" among them) skip the From check.
constexpr std::size_t kShortestCheckedSender = 3;
// The linked-image rule: one or two images, every one inside a link, and fewer words than this.
constexpr std::uint32_t kLinkedImagesMaxWords = 50;

// The bytes the From/Subject pattern cuts from both ends of the part it compares.
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The part of a header value the From/Subject pattern compares: a view into the value.
std::string_view PatternPart(std::string_view value, bool from) {
  if (from) {
    value = value.substr(0, value.find('<'));
  } else {
    const std::size_t bracket = value.find(']');
    if (bracket != std::string_view::npos) value.remove_prefix(bracket + 1);
  }
  // Cut a byte at a time: a search for the first byte outside a set calls memchr for each byte
  // it looks at.
  while (!value.empty() && IsTrimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsTrimmed(value.back())) value.remove_suffix(1);
  return value;
}

// A value that begins with a blank and has something else after it.
bool SpaceAligned(std::string_view value) {
  return !value.empty() && value[0] == ' ' && value.find_first_not_of(' ') != std::string::npos;
}

// Untagged tokens of the map, counted up to one more than the near-empty bound.
std::size_t CountUntaggedTokens(const TokenMap* tokens) {
  if (tokens == nullptr) return 0;
  std::size_t count = 0;
  for (const TokenCount& entry : *tokens) {
    if (entry.token.find('*') != std::string::npos) continue;
    if (++count > kNearEmptyBodyTokens) break;
  }
  return count;
}

class RuleRun {
 public:
  RuleRun(unsigned int seq, double score, const LogFlags& logs, ScanExplanation* explanation)
      : seq_(seq), score_(score), logs_(logs), explanation_(explanation) {}

  // Adds an amount; a settings value that is not a number adds nothing, so the score stays a
  // number. An explanation records it with the words of the check's log line just written (or
  // not written for its switch). The texts are taken as views: most are fixed, and copied only
  // for an explanation.
  void Add(double amount) {
    if (std::isnan(amount)) return;
    score_ += amount;
    if (explanation_ != nullptr && amount != 0)
      explanation_->additions.push_back(ScoreAddition{check_, amount});
  }
  void Always(std::string_view text) {
    kel::WriteLogMessage(seq_, {}, text);
    Check(text);
  }
  void Scoring(std::string_view text) {
    if (logs_.log_scoringvalues)
      Always(text);
    else
      Check(text);
  }
  void Miscellaneous(std::string_view text) {
    if (logs_.log_miscellaneous)
      Always(text);
    else
      Check(text);
  }
  // Names the check of the next amount for an explanation, where no log line does.
  bool Explaining() const { return explanation_ != nullptr; }
  void Check(std::string_view text) {
    if (explanation_ != nullptr) check_ = text;
  }
  double Score() const { return score_; }

 private:
  unsigned int seq_;
  double score_;
  const LogFlags& logs_;
  ScanExplanation* explanation_;
  std::string check_;
};

}  // namespace

MessageRegexData::MessageRegexData(unsigned int seq, std::shared_ptr<const RegexRuleSet> set)
    : rules(std::move(set)) {
  matches.seq = seq;
  if (!rules) rules = std::make_shared<const RegexRuleSet>();  // still finds the test string
}

void MessageRegexData::Restart(unsigned int seq, std::shared_ptr<const RegexRuleSet> set) {
  rules = std::move(set);
  if (!rules) rules = std::make_shared<const RegexRuleSet>();
  matches.matched.clear();
  matches.failed.clear();
  matches.seq = seq;
  match_rules = true;
  escape_seen = false;
  matchedRules.clear();
  score = 0.0;
}

void MessageRegexData::MatchRules(const std::string& line) {
  const std::size_t before = matches.matched.size();
  rules->Match(line, matches, score);
  if (matches.matched.size() != before) {
    for (const std::string& name : matches.matched) matchedRules.insert(name);
  }
}

void RegexLineHook(void* context, const std::string& line, const kel::ptr<Parser::UserData>& data) {
  static_cast<Scanner*>(context)->MatchLineRegex(line, data);
}

void Scanner::MatchLineRegex(const std::string& line, const kel::ptr<Parser::UserData>& data) {
  auto* regex = dynamic_cast<MessageRegexData*>(data.Get());
  if (regex != nullptr) regex->Match(line);
}

bool FromEqualsSubject(std::string_view from, std::string_view subject) {
  const std::string_view subject_part = PatternPart(subject, false);
  return !subject_part.empty() && PatternPart(from, true) == subject_part;
}

RuleInputs GatherRuleInputs(const Parser::Mailbox& message, const MessageInfo& info,
                            const TokenMap& tokens, const TextStats& stats, double regex_score,
                            bool saw_escape) {
  RuleInputs in;
  in.envelope_sender = message.GetReturnPathHeader();
  in.envelope_protocol = message.GetEnvelopeProtocol();
  in.trusted_source = message.IsTrustedSource();
  in.authenticated_source = message.IsAuthenticatedSource();
  in.saw_escape = saw_escape || message.SawEscape();
  in.from = FirstHeaderValue(message, "from");
  in.date = FirstHeaderValue(message, "date");
  in.subject = FirstHeaderValue(message, "subject");
  in.to_cc = message.GetToCcText();
  in.recipients = &message.GetRecipients();
  in.note_count = message.GetNotes().size();
  in.attachments = &message.GetAttachments();
  in.sender_local = info.senderLocal;
  in.sender_scanned = info.senderScanned;
  in.claims_local = info.claimsLocal;
  in.invalid_local_headers = info.invalidLocalHeaders;
  in.tokens = &tokens;
  in.stats = &stats;
  in.regex_score = regex_score;
  return in;
}

double ApplyHeuristicRules(unsigned int seq, double token_score, const RuleInputs& in,
                           const ScannerOptions& o, const LogFlags& logs,
                           ScanExplanation* explanation) {
  RuleRun run(seq, token_score, logs, explanation);
  const TextStats no_stats;
  const TextStats& stats = in.stats != nullptr ? *in.stats : no_stats;
  const std::set<std::string> none;
  const std::set<std::string>& recipients = in.recipients != nullptr ? *in.recipients : none;
  const std::set<std::string>& attachments = in.attachments != nullptr ? *in.attachments : none;

  if (std::fabs(in.regex_score) > kRegexSumMinimum) {
    if (in.regex_score > kRegexBlacklisted) {
      run.Scoring("Matched regexes blacklisted the message");
    } else if (in.regex_score < kRegexWhitelisted) {
      run.Scoring("Matched regexes whitelisted the message");
    } else {
      // FormatScore keeps the sign: a whitelisting sum must not read as a certain spam.
      run.Scoring("Matched regexes added " + FormatScore(in.regex_score).text +
                  " to the total score");
    }
    run.Add(in.regex_score);
  }

  if (o.m_checklocalfromandsender && in.invalid_local_headers) {
    run.Always("Found From or Sender header containing invalid local address");
    run.Add(kInvalidLocalHeadersAdd);
  }

  if (o.m_htmlcommentcountenabled) {
    if (static_cast<std::int64_t>(stats.htmlCommentCount) > o.m_htmlcommentscountmax) {
      run.Scoring("Suspicious number of comments (" + std::to_string(stats.htmlCommentCount) + ")");
      run.Add(o.m_htmlcommentcountadd);
    }
    if (stats.hiddenTextWords > kHiddenTextWords &&
        stats.hiddenTextWords > kHiddenTextShare * stats.wordCount) {
      run.Scoring(
          "Suspicious amount of text found in HTML comments or in broken HTML that will be hidden "
          "to the end user, most likely spam");
      run.Add(kHiddenTextAdd);
    }
  }

  if (o.m_singlelettertokenscountenabled) {
    const std::uint64_t words =
        std::uint64_t{stats.wordCount} + std::uint64_t{stats.singleLetterWords};
    // With no words at all there is no ratio, and the rule does not fire.
    if (words != 0) {
      // Single precision throughout, the percentage included: 11 in 100 words logs 11, where
      // double precision would give 10.
      const float ratio = static_cast<float>(stats.singleLetterWords) / static_cast<float>(words);
      if (ratio > o.m_singlelettertokensratio) {
        const float percent = ratio * 100.0f;
        run.Scoring("Suspicious: A lot of single-character words found (near " +
                    std::to_string(static_cast<int>(percent)) + "% of them)");
        run.Add(o.m_singlelettertokensadd);
      }
    }
  }

  if (o.m_singleletterseqenabled &&
      static_cast<std::int64_t>(stats.longestSingleLetterRun) > o.m_singlelettersequencemax) {
    run.Scoring("Suspicious: Several successive single-character words found");
    run.Add(o.m_singlelettersequenceadd);
  }

  if (o.m_longtokensequencesenabled &&
      static_cast<std::int64_t>(stats.longestUnpunctuatedRun) > o.m_longtokensequencesmax) {
    run.Scoring("Very long sentence without punctuation found (" +
                std::to_string(stats.longestUnpunctuatedRun) + " words)");
    run.Add(o.m_longtokensequencesadd);
  }

  if (o.m_checkabusivelinkedimages && (stats.imageCount == 1 || stats.imageCount == 2) &&
      stats.linkedImageCount == stats.imageCount && stats.wordCount < kLinkedImagesMaxWords) {
    run.Scoring("few numbers of linked images found and almost no text, most likely spam");
    run.Add(o.m_abusivelinkedimagesadd);
  }

  if (stats.obfuscatedSubject) {
    run.Always("Subject line contains obfuscated/splitted words");
    run.Add(kObfuscatedSubjectAdd);
  }

  if (o.m_inlinejisenabled && in.saw_escape) {
    run.Scoring(
        "Inline JIS encoding found, this encoding is not supported by most mail clients and "
        "shouldn't be used in mail.");
    run.Add(o.m_inlinejisadd);
  }

  // Once, however many notes the reader made.
  if (in.note_count != 0) {
    if (run.Explaining())
      run.Check("The message has parser notes (" + std::to_string(in.note_count) + ")");
    run.Add(kParserNotesAdd);
  }

  if (o.m_fromcheckenabled && in.envelope_sender.size() >= kShortestCheckedSender) {
    if (!cgp::NamesAddressDomain(in.from, in.envelope_sender)) {
      run.Scoring("From: header doesn't contain the envelope Sender address.");
      run.Add(o.m_fromnomatchadd);
    }
  }

  if (o.m_tocccheckenabled) {
    const bool named =
        std::any_of(recipients.begin(), recipients.end(), [&in](const std::string& recipient) {
          return cgp::NamesAddressDomain(in.to_cc, recipient);
        });
    if (!named) {
      run.Scoring("To: and CC: headers don't contain any of the real recipients");
      run.Add(o.m_toccnomatchadd);
    }
  }

  // Source credit: only the largest one that applies is taken, the credits never add up.
  double credit = 0;
  const char* credited = "";
  if (o.m_pipeistrustable || in.envelope_protocol != "PIPE") {
    if (in.authenticated_source) {
      run.Miscellaneous("Authenticated source");
      if (o.m_authenticatedsourcesub > 0) {
        credit = o.m_authenticatedsourcesub;
        credited = "Authenticated source";
      }
    } else if (in.trusted_source && o.m_trustedsourcesub > 0) {
      run.Miscellaneous("Trusted source");
      credit = o.m_trustedsourcesub;
      credited = "Trusted source";
    }
  }
  if (in.sender_scanned && !in.claims_local) {
    if (o.m_scannedsourcesub > 0) {
      run.Miscellaneous("Scanned source");
      if (o.m_scannedsourcesub > credit) credited = "Scanned source";
      credit = std::max(credit, static_cast<double>(o.m_scannedsourcesub));
    }
  } else if (in.sender_local && !in.claims_local && o.m_localsourcesub > 0) {
    run.Miscellaneous("Local sender");
    if (o.m_localsourcesub > credit) credited = "Local sender";
    credit = std::max(credit, static_cast<double>(o.m_localsourcesub));
  }
  if (run.Explaining()) run.Check(std::string(credited) + " (source credit)");
  run.Add(-credit);

  if (o.m_attachmentspam && attachments.size() == 1 &&
      o.m_uniqueattachmentextensions.count(*attachments.begin()) != 0 &&
      CountUntaggedTokens(in.tokens) <= kNearEmptyBodyTokens) {
    run.Scoring("Found empty (or near-empty) body and single attachment");
    run.Add(o.m_attachmentspamadd);
  }

  if (o.m_checkheaderpattern) {
    if (SpaceAligned(in.from) && SpaceAligned(in.date)) {
      run.Scoring("Found spam pattern in From: and Date: headers (space-aligned).");
      run.Add(o.m_headerpatternadd);
    }
    if (!in.from.empty() && FromEqualsSubject(in.from, in.subject)) {
      run.Scoring("Found spam pattern in From: and Subject: headers (identical non-empty).");
      run.Add(o.m_headerpatternadd);
    }
  }

  const double score = std::clamp(run.Score(), 0.0, 1.0);
  if (explanation != nullptr && score != run.Score()) {
    explanation->clamped = true;
    explanation->unclamped = run.Score();
  }
  return score;
}

double Scanner::ApplyRules(int seq, Parser::Mailbox& message, const MessageInfo& info,
                           const TokenMap& tokens, const TextStats& stats, double regex_score,
                           bool saw_escape, ScanExplanation* explanation) {
  const double token_score = scorer_.ScoreText(
      seq, message, tokens, stats, false, explanation != nullptr ? &explanation->tokens : nullptr);
  if (explanation != nullptr) {
    explanation->token_scored = true;
    explanation->token_score = token_score;
  }
  // Only a controller's answer can carry -1 (truncated): its verdict is passed on untouched.
  if (std::trunc(token_score) == -1.0) return token_score;
  const RuleInputs inputs = GatherRuleInputs(message, info, tokens, stats, regex_score, saw_escape);
  // One snapshot for both records.
  const std::shared_ptr<const SettingsSnapshot> snapshot = settings_.Snapshot();
  return ApplyHeuristicRules(static_cast<unsigned int>(seq), token_score, inputs, snapshot->scanner,
                             snapshot->logs, explanation);
}
