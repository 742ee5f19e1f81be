// The message scan: one message file from the mail server's request to its answer
// (scan/message_scan.h).
#include "scan/message_scan.h"

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgp/core_values.h"
#include "core/applied_settings.h"
#include "core/data_stores.h"
#include "core/process_state.h"
#include "core/score.h"
#include "kel/byte_escapes.h"
#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/lockfile.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/safe_text.h"
#include "kel/strings.h"
#include "learn/forward_learning.h"
#include "parser/mailbox.h"
#include "scan/added_headers.h"
#include "scan/envelope_analysis.h"
#include "scan/explanation.h"
#include "scan/message_info.h"
#include "scan/rules.h"
#include "scan/scanner.h"
#include "scan/sender_lists.h"
#include "stats/statistics.h"
#include "store/list_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/tokenizer.h"

namespace {

// A message scored below this, with an image among its attachments, is tried with OCR.
constexpr double kOcrBelowScore = 0.6;
// The lines a scored message's answer usually carries: the score headers and a few more.
constexpr std::size_t kUsualHeaderLines = 8;
// The white list stands unless the recurrent-pattern test raised the score to at least this.
constexpr double kWhitelistedBelow = 0.01;

cgp::ExtFilter::Result Reject(const std::string& reason) {
  cgp::ExtFilter::Result result(cgp::ExtFilter::kReject);
  result.lines.push_back(reason);
  return result;
}

// The scan's line hook. Its data is always the MessageRegexData the scan made (Scan::FullScore),
// so the hook needs no type check per line, which RegexLineHook makes for data from anywhere.
// The reader notes escape bytes in the hook's lines (HookSawEscape) with the search it makes
// anyway, so the hook only matches the rules.
void ScanLineHook(void*, const std::string& line, const kel::ptr<Parser::UserData>& data) {
  static_cast<MessageRegexData*>(data.Get())->MatchRulesOnly(line);
}

// Removes the scan's line hook from the reader however the tokenising ends.
class LineHookScope {
 public:
  LineHookScope(Parser::Mailbox& reader, Scanner& scanner, const kel::ptr<Parser::UserData>& data)
      : reader_(reader) {
    // A set without rules of its own looks only for the test string, which a line holds after
    // losing its trailing white bytes exactly when it held it before, and which counts once: a
    // second look at an unchanged line finds nothing new, and the reader spares the call.
    // Nor is it called with a line too short to hold anything it looks for: without the regex
    // rules in use, with no line at all. When the set looks for one text only, a message that
    // lacks it is matched in its decoded lines alone.
    const auto* regex = static_cast<const MessageRegexData*>(data.Get());
    reader_.SetLineHook(&scanner, ScanLineHook, data,
                        !regex->match_rules || regex->rules->Size() == 0,
                        regex->match_rules ? regex->rules->ShortestMatchingLine()
                                           : std::numeric_limits<std::size_t>::max(),
                        regex->match_rules ? regex->rules->RequiredText() : std::string_view());
  }
  ~LineHookScope() { reader_.ClearLineHook(); }
  LineHookScope(const LineHookScope&) = delete;
  LineHookScope& operator=(const LineHookScope&) = delete;

 private:
  Parser::Mailbox& reader_;
};

// The Message-ID of the message a thread scans: an identifier is mostly too long for a string's
// own room, so one buffer per thread serves message after message.
std::string& ThreadMessageId() {
  thread_local std::string id;
  return id;
}

constexpr std::string_view kReturnPathWords = "Return-Path: <";

// What the full scoring keeps on its thread for the next message, made together once a thread.
struct FullScoreRooms {
  // The data of the thread's message before, which serves again once nothing else holds it:
  // made anew, it and its table would take the heap for every message.
  kel::ptr<Parser::UserData> data;
  // The Return-Path line for the regex rules, which keeps its words: only the address and its
  // bracket are written again.
  std::string line{kReturnPathWords};
};

FullScoreRooms& KeptFullScoreRooms() {
  thread_local FullScoreRooms rooms;
  return rooms;
}

// Room for the Return-Path line of a usual address.
constexpr std::size_t kPreparedReturnPathLine = 128;

// The full scoring's rooms as a message leaves them for the next: its data made (restarted by
// the first message as by every later one) and room for the Return-Path line.
void PrepareFullScoreRooms(const SettingsSnapshot& snapshot) {
  FullScoreRooms& rooms = KeptFullScoreRooms();
  if (rooms.data.IsNull())
    rooms.data = kel::ptr<Parser::UserData>(new MessageRegexData(0, snapshot.regexRules));
  rooms.line.reserve(kPreparedReturnPathLine);
}

// The parts of one scan that the steps share.
class Scan {
 public:
  // explanation: when given, the scan records why the message scores as it does and changes
  // nothing (statistics, history, lists, learning, the message file).
  Scan(Scanner& scanner, int seq, const std::string& path, Parser::Mailbox& reader,
       ScanExplanation* explanation)
      : scanner_(scanner),
        state_(scanner.State()),
        stores_(scanner.Stores()),
        statistics_(scanner.Statistics()),
        held_(scanner.GetSettings()),
        snapshot_(held_.Get()),
        options_(snapshot_, &snapshot_->scanner),
        logs_(snapshot_, &snapshot_->logs),
        seq_(seq),
        path_(path),
        reader_(reader),
        explanation_(explanation) {}

  cgp::ExtFilter::Result Run();

 private:
  void Log(const std::string& text) const { kel::logline(static_cast<unsigned int>(seq_)) << text; }
  void End(double score) {
    if (explanation_ == nullptr) statistics_.EndMessage(seq_, score, info_.recipients, source_);
  }
  // The scan's counters, which an explanation leaves alone.
  SStatistics* Counters() const { return explanation_ == nullptr ? &statistics_ : nullptr; }
  // An explained message that gets no score, and why.
  void NotScored(const std::string& why) {
    if (explanation_ != nullptr) explanation_->note = why;
  }
  // What decided the score on its own, and the owner of the list that did (when a list did).
  void Decided(const std::string& what, const std::string& detail = "") {
    if (explanation_ == nullptr) return;
    explanation_->decided_by = {what};
    if (!detail.empty()) explanation_->decided_by.push_back(detail);
  }
  std::string SourceAddress() const;
  cgp::ExtFilter::Result Training();
  cgp::ExtFilter::Result Learn(bool learn_spam, bool report);
  cgp::ExtFilter::Result UnusableTraining();
  double Score();
  double FullScore();
  void TryOcr(double& score);
  double ExplainImageText();
  cgp::ExtFilter::Result Output(bool outbound, double score);

  Scanner& scanner_;
  ProcessState& state_;
  const DataStores& stores_;
  SStatistics& statistics_;
  // The settings as applied when the scan began: every step of the message reads these, the
  // parts it calls included.
  const AppliedSettings::Held held_;
  const std::shared_ptr<const SettingsSnapshot> snapshot_;
  const std::shared_ptr<const ScannerOptions> options_;
  const std::shared_ptr<const LogFlags> logs_;
  const int seq_;
  const std::string& path_;
  Parser::Mailbox& reader_;
  ScanExplanation* const explanation_;

  MessageInfo info_;
  ListMatches listMatches_;  // noted only for an explanation
  // Written over the identifier of the thread's message before, whose room it keeps.
  std::string& messageId_ = ThreadMessageId();
  std::string source_;
  std::string diagnostic_;
  bool fullyRead_ = false;
  TokenMap tokens_;
  TextStats stats_;
  // The per-line data while the message is read in full; regex_ points into it while the regex
  // rules are in use.
  kel::ptr<Parser::UserData> lineData_;
  MessageRegexData* regex_ = nullptr;
};

std::string Scan::SourceAddress() const {
  const std::set<std::string>& ignored = options_->dailyreportignoredsourceips;
  const std::string& source = reader_.GetEnvelopeSourceAddress();
  if (ignored.count(source) == 0) return source;
  for (const std::string& address : reader_.GetReceivedAddresses()) {
    if (ignored.count(address) == 0) return address;
  }
  return std::string();
}

cgp::ExtFilter::Result Scan::Run() {
  // A number of lines, never below 0 (its row's rule).
  reader_.SetLineLimit(static_cast<std::uint32_t>(snapshot_->switches.maxlines));
  messageId_.assign(FirstHeaderValue(reader_, "message-id"));
  source_ = SourceAddress();

  // The filter's own mail: the reports and notices it sent, and the tagged copies it resubmitted.
  // Only an identifier the filter recorded counts; headers alone can be written by anyone.
  const bool own =
      !messageId_.empty() && (explanation_ != nullptr ? state_.IsOwnMessageId(messageId_)
                                                      : state_.TakeOwnMessageId(messageId_));
  if (own) {
    const std::string prefix = snapshot_->switches.subjectprefix;
    const bool tagged_copy = snapshot_->switches.modifysubject && !prefix.empty() &&
                             reader_.GetHeaders().count("x-tarnquill-diagnostic") != 0 &&
                             HeaderValue(reader_, "subject").rfind(prefix, 0) == 0;
    Log(tagged_copy ? "This message has already been scanned (subject modified), skipping"
                    : "Known Tarnquill control message, no scan");
    NotScored("the filter's own message (a report, a notice or a tagged copy it sent)");
    End(-1);
    return cgp::ExtFilter::Result(cgp::ExtFilter::kAccept);
  }

  EnvelopeAnalysisMode mode;
  std::vector<std::string> no_scan_reasons;
  if (explanation_ != nullptr) {
    mode.look_only = true;
    mode.no_scan_reasons = &no_scan_reasons;
  }
  {
    // An explanation names the list entry behind a verdict; a scan only needs the verdict.
    std::optional<ListMatchScope> noting;
    if (explanation_ != nullptr) noting.emplace(listMatches_);
    scanner_.ReadMessageInfo(static_cast<unsigned int>(seq_), reader_, info_, mode);
  }

  if (info_.learnMessage) {
    if (explanation_ != nullptr) {
      NotScored("training mail to a learn address: the filter learns it or refuses it");
      return cgp::ExtFilter::Result(cgp::ExtFilter::kAccept);
    }
    cgp::ExtFilter::Result result = Training();
    End(-1);
    return result;
  }

  const bool outbound = info_.noScan && info_.senderLocal && options_->m_scanoutbound &&
                        (options_->m_scanalsolocaloutbound || !info_.recipientLocal);
  if (info_.noScan && !outbound) {
    cgp::ExtFilter::Result result(cgp::ExtFilter::kAccept);
    if (explanation_ != nullptr) {
      NotScored("not scanned: " + kel::Join("; ", no_scan_reasons));
      return result;
    }
    if (snapshot_->attachments.findattachall) {
      bool fully_read = false;
      scanner_.AddAttachmentHeaders(seq_, reader_, fully_read, result, false);
    }
    End(-1);
    return result;
  }

  return Output(outbound, Score());
}

double Scan::Score() {
  const std::string listed_by = info_.listLevel.empty() ? "" : " by " + info_.listLevel;
  if (options_->m_messageidenabled && info_.directReply) {
    if (logs_->log_miscellaneous) Log("Message is a direct reply, considered safe, score->0.00");
    diagnostic_ += " (direct reply)";
    if (SStatistics* counters = Counters()) counters->AddDirectReply();
    Decided("direct reply");
    return 0;
  }
  if (info_.whitelisted) {
    double score = 0;
    if (options_->m_checkheaderpattern &&
        FromEqualsSubject(HeaderValue(reader_, "from"), HeaderValue(reader_, "subject"))) {
      Log("Found recurrent spam pattern in whitelisted message, ignoring whitelist.");
      score = 1.0;
      Decided("recurrent spam pattern in whitelisted message");
    }
    if (score < kWhitelistedBelow) {
      if (logs_->log_miscellaneous) {
        Log("Message is whitelisted" + listed_by +
            " through Return-Path. From, Sender or List-ID header, score->0.00");
      }
      diagnostic_ += " (whitelisted" + listed_by + ")";
      if (SStatistics* counters = Counters()) counters->AddWhitelisted();
      Decided("whitelisted", info_.listLevel);
      if (explanation_ != nullptr) explanation_->list_match = listMatches_.white;
    }
    return score;
  }
  if (info_.blacklisted) {
    if (logs_->log_miscellaneous) {
      Log("Message is blacklisted" + listed_by +
          " through Return-Path. From, Sender or List-ID header, score->1.00");
    }
    diagnostic_ += " (blacklisted" + listed_by + ")";
    if (SStatistics* counters = Counters()) counters->AddBlacklisted();
    Decided("blacklisted", info_.listLevel);
    if (explanation_ != nullptr) explanation_->list_match = listMatches_.black;
    return 1.0;
  }
  return FullScore();
}

double Scan::FullScore() {
  fullyRead_ = true;
  // The hook always rides along: it notes an escape byte for the inline-JIS rule; it matches the
  // regex rules only while they are in use.
  FullScoreRooms& rooms = KeptFullScoreRooms();
  kel::ptr<Parser::UserData>& kept = rooms.data;
  MessageRegexData* data;
  if (!kept.IsNull() && kept.Unique()) {
    data = static_cast<MessageRegexData*>(kept.Get());
    data->Restart(static_cast<unsigned int>(seq_), snapshot_->regexRules);
  } else {
    data = new MessageRegexData(static_cast<unsigned int>(seq_), snapshot_->regexRules);
    kept = kel::ptr<Parser::UserData>(data);
  }
  lineData_ = kept;
  data->match_rules = options_->m_useregex;
  if (options_->m_useregex) {
    regex_ = data;
    std::string& line = rooms.line;
    line.resize(kReturnPathWords.size());
    line += reader_.GetReturnPathHeader();
    line += '>';
    scanner_.MatchLineRegex(line, lineData_);
  }
  {
    LineHookScope hook(reader_, scanner_, lineData_);
    int message_count = 0;
    TokenizerSettings settings =
        TokenizerSettings::Current(scanner_.GetSettings(), stores_.GetListDatabase());
    settings.max_new_tokens_per_message = kMaxTokensPerMessage;
    if (TokenizeMessage(settings, seq_, reader_, tokens_, message_count, &stats_) != 0 &&
        logs_->log_miscellaneous) {
      Log("Message has more than " + std::to_string(kMaxTokensPerMessage) +
          " distinct words; its further new words are not scored");
    }
  }

  double score;
  if (options_->m_usetokenwhiteandblacklist && stats_.whitelistedTokenFound) {
    if (logs_->log_scoringvalues)
      Log("Found whitelisted token (" + stats_.whitelistedToken + "), score->0.00");
    diagnostic_ += " (whitelisted token '" + stats_.whitelistedToken + "')";
    Decided("whitelisted token", stats_.whitelistedToken);
    score = 0;
  } else {
    score = scanner_.ApplyRules(seq_, reader_, info_, tokens_, stats_,
                                regex_ != nullptr ? regex_->score : 0.0,
                                data->escape_seen || reader_.HookSawEscape(), explanation_);
    if (explanation_ != nullptr && regex_ != nullptr) {
      const auto& names = regex_->matchedRules;
      explanation_->regex_rules.assign(names.begin(), names.end());
      std::sort(explanation_->regex_rules.begin(), explanation_->regex_rules.end());
    }
  }

  if (logs_->log_parsingerrors) {
    for (const std::string& note : reader_.GetNotes()) Log(EscapedNote(note));
  }
  TryOcr(score);
  return score;
}

void Scan::TryOcr(double& score) {
  if (!diagnostic_.empty() || !(score < kOcrBelowScore) || !snapshot_->switches.ocr_enabled) return;
  const std::set<std::string>& types = reader_.GetAttachments();
  if (std::none_of(types.begin(), types.end(), IsOcrImageType)) return;
  if (logs_->log_miscellaneous) Log("Message has low score but contains an image, trying OCR...");
  SStatistics* counters = Counters();
  if (counters != nullptr) counters->StartOcr();
  double ocr = explanation_ != nullptr
                   ? ExplainImageText()
                   : scanner_.ScoreImageText(static_cast<unsigned int>(seq_), path_);
  // Whatever the recogniser answers, only a score within 0 ... 1 may decide.
  ocr = std::isnan(ocr) ? 0.0 : std::clamp(ocr, 0.0, 1.0);
  if (ocr > score) {
    if (logs_->log_scoringvalues) {
      Log("OCR detected spam-like text in images (OCR score: " + FormatScore(ocr).text + ")");
    }
    diagnostic_ = " (OCR)";
    if (explanation_ != nullptr) {
      explanation_->additions.push_back(ScoreAddition{
          "OCR detected spam-like text in images (OCR score: " + FormatScore(ocr).text + ")",
          ocr - score});
    }
    score = ocr;
  }
  if (counters != nullptr) counters->EndOcr(ocr);
}

double Scan::ExplainImageText() {
  // A work folder of its own: the running filter's may be in use.
  std::string folder = kel::TempPath() + "tarnquill-explain-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return 0.0;
  folder += '/';
  const double ocr = scanner_.ScoreImageText(static_cast<unsigned int>(seq_), path_, folder);
  kel::RemovePath(folder, true);
  return ocr;
}

cgp::ExtFilter::Result Scan::Output(bool outbound, double score) {
  if (explanation_ != nullptr) {
    // The answer's headers and the tagging change the message; an explanation only tells.
    explanation_->scored = true;
    explanation_->outbound = outbound;
    explanation_->score = score;
    if (outbound) explanation_->note = "outbound mail: answered without the score headers";
    return cgp::ExtFilter::Result(cgp::ExtFilter::kAddHeaders);
  }
  if (outbound) {
    if (logs_->log_scoringvalues) {
      const FormattedScore formatted = FormatScore(score);
      Log("Outbound score: " + formatted.text + " (" + ScoreBar(formatted.hundredths) + ")");
    }
    cgp::ExtFilter::Result result(cgp::ExtFilter::kAccept);
    if (snapshot_->attachments.findattachall)
      scanner_.AddAttachmentHeaders(seq_, reader_, fullyRead_, result, false);
    statistics_.MonitorOutbound(reader_.GetReturnPath(),
                                static_cast<int>(reader_.GetRecipients().size()), score);
    End(-1);
    return result;
  }

  cgp::ExtFilter::Result result(cgp::ExtFilter::kAddHeaders);
  // Room for the usual headers at once, rather than growing four times on the way: the list of
  // the answer before, when one is kept.
  result.lines = cgp::ExtFilter::LineList();
  result.lines.reserve(kUsualHeaderLines);
  ScoredHeaderInputs inputs;
  inputs.score = score;
  inputs.diagnostic = diagnostic_;
  inputs.regex = regex_;
  inputs.pgp_found = stats_.pgpFound;
  // Resolved once by the envelope analysis when it ran here; a client's came from its controller.
  if (!ClientMode) inputs.resolved_recipients = &info_.recipients;
  AddScoredHeaders(scanner_, seq_, reader_, inputs, fullyRead_, result);
  End(score);

  if (snapshot_->switches.modifysubject &&
      IsSpamScore(score, static_cast<double>(snapshot_->switches.spamlevel))) {
    if (!scanner_.ModifySubject(seq_, path_) &&
        scanner_.ResubmitTagged(seq_, reader_, path_, result, messageId_)) {
      return cgp::ExtFilter::Result(cgp::ExtFilter::kDiscard);
    }
  }
  if (result.lines.empty())
    Log("Headers were already present in the message, no need to add them twice");
  return result;
}

cgp::ExtFilter::Result Scan::Learn(bool learn_spam, bool report) {
  return scanner_.Learner().LearnForwardedMessage(reader_, learn_spam, report);
}

cgp::ExtFilter::Result Scan::UnusableTraining() {
  const TrainingReplyOptions& replies = snapshot_->trainingReplies;
  if (replies.learn_ignoreallerrors) return cgp::ExtFilter::Result(cgp::ExtFilter::kDiscard);
  return Reject(FillLearnErrorMessage(replies.learn_errormessage, reader_.GetReturnPath(),
                                      replies.learn_prefix, info_.learnDomain));
}

cgp::ExtFilter::Result Scan::Training() {
  if (!info_.learnAllowed) {
    const TrainingReplyOptions& replies = snapshot_->trainingReplies;
    if (replies.learn_ignoreunauthorized) return cgp::ExtFilter::Result(cgp::ExtFilter::kDiscard);
    return Reject(replies.learn_unauthorizedmessage);
  }
  if (info_.learnGood || info_.learnSpam) return Learn(info_.learnSpam, false);

  // A report of a wrong verdict: the message the filter scanned is attached.
  reader_.SeekAttachedMessage();
  std::string line;
  while (!reader_.AttachedMessageFound() && reader_.GetLine(line)) {
  }
  if (!reader_.AttachedMessageFound()) return UnusableTraining();
  const std::string diagnostic = HeaderValue(reader_, "x-tarnquill-diagnostic");
  std::string score_text = HeaderValue(reader_, "x-tarnquill-score");
  if (reader_.GetHeaders().count("x-tarnquill-diagnostic") == 0 || score_text.empty()) {
    Log("Message sent to training is missing the original Tarnquill headers. Can't use it for "
        "training.");
    return UnusableTraining();
  }
  if (diagnostic.find("blacklisted") != std::string::npos ||
      diagnostic.find("whitelisted") != std::string::npos ||
      diagnostic.find("direct reply") != std::string::npos) {
    Log("Message sent to training was initially blacklisted, whitelisted or a direct reply. "
        "Can't use that for training.");
    return cgp::ExtFilter::Result(cgp::ExtFilter::kDiscard);
  }
  const bool was_spam = IsSpamScore(std::strtod(kel::Trim(score_text).c_str(), nullptr),
                                    static_cast<double>(snapshot_->switches.spamlevel));
  // The user reports the verdict as wrong: learn the other way.
  info_.learnGood = was_spam;
  info_.learnSpam = !was_spam;
  return Learn(!was_spam, true);
}

}  // namespace

bool IsOcrImageType(const std::string& type) {
  return type == "gif" || type == "jpg" || type == "png" || type == "bmp";
}

std::string EscapedNote(const std::string& note) {
  static constexpr kel::ByteEscapes kNoteEscapes{
      {'\\', "\\\\"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\r', ""}};
  kel::SafeTextForm form;
  form.table = &kNoteEscapes;
  form.controls = kel::ControlBytes::kKeep;
  return kel::SafeText(note, form);
}

std::string FillLearnErrorMessage(const std::string& text, const std::string& sender,
                                  const std::string& prefix, const std::string& domain) {
  std::string filled = text;
  kel::ReplaceAll(filled, "%sender%", sender);
  kel::ReplaceAll(filled, "%learnaddress%", prefix + "@" + domain);
  kel::ReplaceAll(filled, "%learngoodaddress%", prefix + "-good@" + domain);
  kel::ReplaceAll(filled, "%learnspamaddress%", prefix + "-spam@" + domain);
  return filled;
}

bool IsSpamScore(double score, double spam_level) {
  return FormatScore(score).hundredths >= FormatScore(spam_level).hundredths;
}

cgp::ExtFilter::Result Scanner::FilterMessage(int seq, const std::string& path, int fd,
                                              std::uint64_t size, kel::ByteRoom* text) {
  SStatistics& statistics = statistics_;
  if (statistics.IsEnabled()) {
    // The held file is the one at path, opened from there: its size is the file's size, capped
    // at 32 bits as kel::FileSize caps it.
    const std::int64_t bytes =
        fd >= 0 ? static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT32_MAX))
                : kel::FileSize(path);
    statistics.StartMessage(static_cast<std::uint32_t>(bytes));
  }

  kel::MutexLock lock(scanLock_);
  if (scanReader_ == nullptr) scanReader_ = std::make_shared<Parser::Mailbox>();
  return ScanMessage(seq, path, fd, size, *scanReader_, nullptr, text);
}

namespace {

// A message as the mail server hands one over, with the headers that most mail carries (each
// in at least two messages of five) and values of their usual lengths, which the scan's reader
// reads at the start: the entries of its header table and the room of their values and of its
// lines are made on it, and the first message finds them made, as every later one finds those
// of the message before. Like any message's, what it leaves is written over by the next one.
// Its subject and text hold the words most mail holds, which the start then scores.
constexpr std::string_view kPreparedMessage =
    "P I 20240101120000 <sender@example.com>\n"
    "R W 1 <user@example.org>\n"
    "S SMTP [192.0.2.1]\n"
    "\n"
    "Return-Path: <sender@example.com>\n"
    "Delivered-To: user@example.org\n"
    "Received: from mail.example.net (mail.example.net [192.0.2.1])\n"
    "\tby mx.example.org with ESMTPS id 0123456789; Mon, 1 Jan 2024 12:00:00 +0000\n"
    "Received: by mx1.example.org (Postfix, from userid 1000)\n"
    "\tid 0123456789; Mon, 01 Jan 2024 12:00:00 +0000 (UTC)\n"
    "Received: by mx2.example.org (Postfix, from userid 1000)\n"
    "\tid 0123456789; Mon, 01 Jan 2024 12:00:00 +0000 (UTC)\n"
    "Received: by mx3.example.org (Postfix, from userid 1000)\n"
    "\tid 0123456789; Mon, 01 Jan 2024 12:00:00 +0000 (UTC)\n"
    "Received-SPF: pass (mx.example.org: domain of example.com designates 192.0.2.1 as "
    "permitted sender)\n"
    "\tclient-ip=192.0.2.1; envelope-from=sender@example.com; helo=mail.example.net;\n"
    // A signature of a 2048-bit key, as most signers use: its value is the longest of most mail.
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=mail;\n"
    "\th=from:to:subject:date:message-id:mime-version;\n"
    "\tbh=0123456789abcdefghijklmnopqrstuvwxyzABCDEFG=;\n"
    "\tb=0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789\n"
    "\t abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789abcdefghijkl\n"
    "\t mnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789abcdefghijklmnopqrstuvwx\n"
    "\t yzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ\n"
    "\t KLMNOPQRSTUVWXYZ+/0123456789abcdefghijkl==\n"
    "Authentication-Results: mx.example.org; dkim=pass header.d=example.com;\n"
    "\tspf=pass smtp.mailfrom=example.com; dmarc=pass (p=none) header.from=example.com\n"
    "Message-ID: <0123456789.0123456789@mail.example.com>\n"
    "Date: Mon, 01 Jan 2024 12:00:00 +0000 (UTC)\n"
    "From: \"Example Sender\" <sender@example.com>\n"
    "To: \"Example User\" <user@example.org>\n"
    "Subject: Re: A note for you about the time to meet now, and what to bring\n"
    "X-Mailer: Example Mail Client 1.0\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"prepared-boundary\"\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "--prepared-boundary\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "Hi, the words that most mail holds are here: it is one of the first things you will see.\n"
    "The time to look at this is now. I have been there, and we can do it all by then, as\n"
    "they said. What about your way out? Can he or she find him or her a day or two before\n"
    "that? There was more than an hour for each of us on it, so it would be made with no\n"
    "other way in. If some people come up to write, call, or make their long list, which\n"
    "many would like, then who may get down, go into them, or use these with its part? Of\n"
    "course they will know just how to get any one of them. Thanks, and regards from us all.\n"
    "See https://www.example.com/ for more, and what is new.\n"
    "--prepared-boundary\n"
    "Content-Type: text/html; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "<html><body><p>A line of text.</p></body></html>\n"
    "--prepared-boundary--\n";

}  // namespace

void Scanner::PrepareScans() {
  // Its words, tokenized and scored once here, leave their counts in the token count cache and
  // their probabilities in the memo, where a first message would otherwise look up the common
  // words every message holds. Nothing is written, logged or counted: the lists are not asked
  // (no white-listed token), and the score and its lines are dropped.
  TokenMap prepared_tokens;
  {
    const kel::QuietLines quiet;
    kel::MutexLock lock(scanLock_);
    if (scanReader_ == nullptr) scanReader_ = std::make_shared<Parser::Mailbox>();
    Parser::Mailbox& reader = *scanReader_;
    reader.OpenText(std::string(), kPreparedMessage);
    std::string line;
    while (reader.GetLine(line)) {
    }
    PrepareEnvelopeThread(reader);
    reader.Close();
    if (!ClientMode && stores_.GetTokenDatabase() != nullptr) {
      reader.OpenText(std::string(), kPreparedMessage);
      TextStats stats;
      int messages = 0;
      TokenizeMessage(TokenizerSettings::Current(settings_, nullptr), 0, reader, prepared_tokens,
                      messages, &stats);
      reader.Close();
    }
    // What the regex rules' text tells the reader (see LineHookScope) is worked out for the
    // reader once, and kept while the rules stay the same.
    const std::shared_ptr<const SettingsSnapshot> snapshot = settings_.Snapshot();
    if (snapshot->scanner.m_useregex) {
      reader.SetLineHook(nullptr, nullptr, kel::ptr<Parser::UserData>(), true,
                         std::numeric_limits<std::size_t>::max(),
                         snapshot->regexRules->RequiredText());
      reader.ClearLineHook();
    }
    reader.PrepareSpareHeaders();
  }
  kel::DateTime::PrepareNames();
  // What the scan's steps keep on this thread from one message to the next.
  ThreadMessageId();
  PrepareFullScoreRooms(*settings_.Snapshot());
  PrepareAddedHeaders();
  SStatistics::PrepareThread();
  kel::PrepareLogThread();
  TokenMap::PrepareThread();
  if (prepared_tokens.size() != 0) {
    const kel::QuietLines quiet;
    std::string lines;
    scorer_.ScoreTokens(prepared_tokens, 0, {}, 0, false, false, false, false, lines);
  }
  // After the built-in message's scoring, whose choice of the most telling scores would leave
  // its own guess for the first message's.
  scorer_.PrepareThread();
}

Scanner::Result Scanner::ScanMessage(int seq, const std::string& path, int fd, std::uint64_t size,
                                     Parser::Mailbox& reader, ScanExplanation* explanation,
                                     kel::ByteRoom* text) {
  MailboxFileGuard guard(reader, path, fd, size, text);
  // A message's list look-ups all see the lists as they were at its first one.
  const ListDatabase::CounterScope lists_counter(stores_.GetListDatabase());
  if (explanation != nullptr) {
    explanation->sender = reader.GetReturnPathHeader();
    const std::set<std::string>& recipients = reader.GetRecipients();
    explanation->recipients.assign(recipients.begin(), recipients.end());
  }
  Scan scan(*this, seq, path, reader, explanation);
  return scan.Run();
}

ScanExplanation Scanner::Explain(const std::string& path, int fd, std::uint64_t size) {
  ScanExplanation explanation;
  // The verdict reads the level the scan read.
  const AppliedSettings::Held settings(settings_);
  {
    // The scan's log lines tell the filter's log about its messages, not about this one.
    const kel::QuietLines quiet;
    Parser::Mailbox reader;
    ScanMessage(0, path, fd, size, reader, &explanation);
  }
  explanation.spam_level = static_cast<double>(settings->switches.spamlevel);
  if (const auto refused = settings->refusedTexts.find("spamlevel");
      refused != settings->refusedTexts.end())
    explanation.spam_level_refused = refused->second;
  explanation.spam = explanation.scored && IsSpamScore(explanation.score, explanation.spam_level);
  return explanation;
}
