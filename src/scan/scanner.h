// The scanner: the scan of one message file from the mail server's request to its answer, with
// the steps it is made of. It owns the scan reader and its lock. Each member is defined in the
// file of its step: the scan itself in message_scan.cpp, its crash guard in crash_guard.cpp, the
// envelope analysis in envelope_analysis.cpp, the rules in rules.cpp, the added headers in
// added_headers.cpp, the text in images in ocr.cpp, subject tagging in subject_tagging.cpp.
//
// The scanner decides whether a message is training mail, learned by the forward learner, or mail
// to scan, scored by the token scorer; both sit below it.
//
// Lock order: the scan lock is held for a whole scan and comes before the token scorer's scoring
// lock. The scan reads the settings from their snapshot (core/settings_snapshot.h) and never
// takes the settings' writer lock, which a page's commit holds while it writes and applies.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cgp/extfilter.h"
#include "kel/mutex.h"
#include "kel/ptr.h"
#include "scan/envelope_analysis.h"

class AppliedSettings;
class DataStores;
class ForwardLearner;
struct ExplainRequest;
class ProcessState;
struct ScanExplanation;
class SharedCLI;
class SStatistics;
class TokenMap;
class TokenScorer;
struct EnvelopeInputs;
struct MessageInfo;
struct TextStats;
namespace Parser {
class Mailbox;
class UserData;
}  // namespace Parser

class Scanner {
 public:
  using Result = cgp::ExtFilter::Result;

  // settings (the applied ones: the scan takes one snapshot of them per message) and state (the
  // flags, the base directory, the own Message-IDs) are read at each scan;
  // stores gives the lists, the reply history and the recipient cipher, each taken when used,
  // since they may be opened later; cli asks the mail server about local From and Sender
  // addresses; statistics counts each scan; scorer scores the tokens; forward_learner takes
  // training mail.
  Scanner(const AppliedSettings& settings, ProcessState& state, const DataStores& stores,
          SharedCLI& cli, SStatistics& statistics, TokenScorer& scorer,
          ForwardLearner& forward_learner)
      : settings_(settings),
        state_(state),
        stores_(stores),
        cli_(cli),
        statistics_(statistics),
        scorer_(scorer),
        forwardLearner_(forward_learner) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const AppliedSettings& GetSettings() const { return settings_; }
  ProcessState& State() const { return state_; }
  const DataStores& Stores() const { return stores_; }
  SStatistics& Statistics() const { return statistics_; }
  TokenScorer& Scorer() const { return scorer_; }
  ForwardLearner& Learner() const { return forwardLearner_; }

  // The crash guard in front of the scan (crash_guard.cpp): records the message in
  // "data/processing" before FilterMessage and clears the record after it returns; a message
  // recorded twice already is accepted unscanned. Turns every exception of the scan into an
  // answer: accept, or postpone for a controller failure in client mode without nowait. fd, when
  // not -1, is the caller's open descriptor of the message file (a regular file of size bytes when
  // it was opened), read instead of opening the file again, and left open; text, when not null,
  // holds that file whole in its first size bytes (cgp::ExtFilter::HeldMessage), and the scan
  // takes the string over. recordStamp is what the change check in front of this very scan saw
  // of the record file (kel::ChangeWatch's OthersStamp over CrashRecordPath): while it is the
  // stamp of the guard's last scan, nobody else has put another file under the record's name or
  // written it and closed it since, and the guard reads and writes the record through a shared
  // mapping of the file, with no system call. Empty (no such check, or one that cannot vouch for
  // the file): the file is read and written with system calls.
  Result GuardedFilterMessage(int seq, const std::string& path, int fd = -1, std::uint64_t size = 0,
                              const std::optional<std::uint64_t>& recordStamp = std::nullopt,
                              kel::ByteRoom* text = nullptr);
  // The crash guard's record file below the base directory.
  std::string CrashRecordPath() const;
  // The scan of one message file (message_scan.cpp): envelope analysis, training mail, lists,
  // direct replies, full scoring, OCR, the added headers and subject tagging; returns the answer.
  // Throws kel::FileNotFoundException when the file cannot be opened, and lets a controller
  // failure (ControllerException) pass. Main thread only, one message at a time. fd as for
  // GuardedFilterMessage.
  Result FilterMessage(int seq, const std::string& path, int fd = -1, std::uint64_t size = 0,
                       kel::ByteRoom* text = nullptr);
  // Makes on the calling thread, the one FilterMessage runs on, what the first scan would make
  // and later ones find made (the reader, with the header table and rooms that a message read
  // before leaves it, the token map's room, the scoring's: see TokenScorer::PrepareThread, the
  // seed that date names ask for, the counts of common words in the token count cache), so that
  // the first message after a start costs what any other does. Changes nothing stored, logs and
  // counts nothing.
  void PrepareScans();

  // Why a message scores as it does (scan/explanation.h, explanation.cpp): the scan of
  // FilterMessage with its recording on and every change it makes left out, on a reader of its
  // own (the scan lock is not taken). text is the whole message, with or without the server's
  // envelope; a message file with its envelope and no request to change it is read where it
  // lies. Throw kel::Exception for a message that cannot be read and in client mode.
  ScanExplanation ExplainMessage(const std::string& text, const ExplainRequest& request);
  ScanExplanation ExplainMessageFile(const std::string& path, const ExplainRequest& request);

  // The envelope analysis of the message open in the reader (scan/envelope_analysis.h): reads
  // its envelope and address headers, analyses them here or, in client mode, on the controller,
  // and prints the analysis's log lines for the request. In client mode a controller that cannot
  // answer throws ControllerException.
  // mode says what it may change (scan/envelope_analysis.h).
  void ReadMessageInfo(unsigned int sequence, const Parser::Mailbox& message, MessageInfo& info,
                       const EnvelopeAnalysisMode& mode = {});
  // The analysis itself, also run by a controller for its clients: fills info and the log block
  // (lines beginning with "%i"). Reads one snapshot of the settings throughout; throws nothing
  // of its own.
  void AnalyzeEnvelope(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log,
                       const EnvelopeAnalysisMode& mode = {});

  // The final score of a fully scored message (rules.cpp): the token score of
  // TokenScorer::ScoreText with the regex rules' sum and the heuristic rules on top, held within
  // 0.0 ... 1.0. A token score of -1 (truncated; only a controller's answer carries it) is
  // returned unchanged without rules. Logs each rule that counts with the request's sequence
  // number. Lets a controller failure (ControllerException) pass. saw_escape: the scan's line
  // hook saw an escape byte (the reader's own flag is cleared at the end of every part). An
  // explanation, when given, records the token score and every amount.
  double ApplyRules(int seq, Parser::Mailbox& message, const MessageInfo& info,
                    const TokenMap& tokens, const TextStats& stats, double regex_score,
                    bool saw_escape = false, ScanExplanation* explanation = nullptr);
  // The reader's per-line hook of the regex rules (scan/rules.h: RegexLineHook installs it with
  // the scanner as its context): matches the line against the rules when data holds the
  // message's MessageRegexData.
  void MatchLineRegex(const std::string& line, const kel::ptr<Parser::UserData>& data);

  // Appends name + ": " + value to result, which becomes an add-headers result, unless the
  // message already has that header with the same value (any case). CR, LF and the other control
  // bytes are removed from the value first.
  void AddHeader(int seq, const Parser::Mailbox& message, Result& result, const std::string& name,
                 const std::string& value);
  // The attachment rule ("findattach"): one "X-AttachExt" header per attachment type, and
  // ".security" for PGP content. Reads the message to its end first unless fully_read, and sets
  // fully_read.
  void AddAttachmentHeaders(int seq, Parser::Mailbox& message, bool& fully_read, Result& result,
                            bool pgp_found);

  // Text in images (scan/ocr.h): runs the OCR program of "ocr_tesseract" on each inline image of
  // the message file (envelope skipped) and scores each recognised text through
  // TokenScorer::ScoreText with the OCR flag; returns the highest score, held within 0.0..1.0,
  // and 0.0 when the program is missing or nothing was recognised (with a log line for the
  // request). The scan calls it only with "ocr_enabled" on; it reads "ocr_tesseract" itself. The
  // scoring's exceptions pass as ScoreText's do (ControllerException in client mode;
  // kel::Exception when the token sets were never made); the work folder is emptied before they
  // can. work_base: where the work folder is made, the base directory when empty.
  double ScoreImageText(unsigned int sequence, const std::string& message_path,
                        const std::string& work_base = "");

  // Puts the subject prefix into the Subject line of the queued file in place, taking as many
  // characters from the end of a Received line so that the file keeps its size. True when done or
  // when the prefix is there already; false (file unchanged) when it cannot be done that way.
  bool ModifySubject(int seq, const std::string& path);
  // Writes a tagged copy of the message with the added headers into "Submitted"; true when it
  // was committed (the queued message is then discarded). Its Message-ID goes into the set of own
  // message identifiers, so the copy passes unscanned when it comes back.
  bool ResubmitTagged(int seq, Parser::Mailbox& message, const std::string& path,
                      const Result& result, const std::string& message_id);

 private:
  // The scan of the message at path on the reader; with an explanation it records and changes
  // nothing.
  Result ScanMessage(int seq, const std::string& path, int fd, std::uint64_t size,
                     Parser::Mailbox& reader, ScanExplanation* explanation,
                     kel::ByteRoom* text = nullptr);
  // The explanation of the message at path (fd and size as for FilterMessage), with its
  // verdict; the scan's log lines are not written.
  ScanExplanation Explain(const std::string& path, int fd, std::uint64_t size);

  const AppliedSettings& settings_;
  ProcessState& state_;
  const DataStores& stores_;
  SharedCLI& cli_;
  SStatistics& statistics_;
  TokenScorer& scorer_;
  ForwardLearner& forwardLearner_;
  // The reader of the message scan, made by PrepareScans or the first scan, guarded by the scan
  // lock for the whole scan.
  kel::MutexInterface scanLock_;
  std::shared_ptr<Parser::Mailbox> scanReader_;
};
