// The application object: one per process, made by main and reached everywhere through
// Tarnquill::Instance(). It is the mail server's External Filter and owns the long-lived state of
// the filter: the settings, the database connection, the token sets, the lists, the message
// readers, the module threads, the Drop mailbox sessions, the shared CLI session and the process
// flags that steer start-up, filtering and shutdown.
//
// Where the members are defined. The class is declared here, in the lowest library that every
// subsystem reaches; each member function is defined in the library of the subsystem that owns
// it and may be called only from that library or one above it (a call from below would be a link
// to a higher library). Operations that a lower library needs but app defines are virtual here
// and overridden by app's concrete application class (TarnquillApp); so are the helper
// protocol's OnQuit and Filter, which reach the statistics, the scan and the cluster services.
//
// Members whose types belong to higher libraries are held through std::shared_ptr to a type that
// is only named here; the deleter is bound where the object is made. They are null until the run
// function makes them.
//
// Failures: Instance throws kel::ExitProgramException when no object exists; the accessors and
// the flags never throw.
//
// Lock order of this object's locks, within the process-wide order (SettingsMutex before a
// database connection's lock; the learn reader lock before TokenDatabaseMutex): the change lock is
// held by CheckForChanges alone and takes SettingsMutex under it; the scan lock is held for a
// whole scan and comes before the scoring lock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgp/extfilter.h"
#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "kel/exception.h"
#include "kel/imap.h"
#include "kel/mutex.h"
#include "kel/ptr.h"
#include "kel/thread.h"

class DESCipher;
struct EnvelopeInputs;
class ListDatabase;
struct ListUpdate;
struct MessageInfo;
class MessageIdHistory;
class TokenDatabase;
class TokenMap;
struct TextStats;
namespace Parser {
class Mailbox;
class UserData;
}  // namespace Parser
namespace sqlite3x {
class sqlite3_connection;
}

// Prefix of the headers the filter adds to scanned messages.
inline constexpr char kHeaderPrefix[] = "X-Tarnquill";

class Tarnquill : public cgp::ExtFilter {
 public:
  // The module threads, by kind (the index into the module thread array).
  enum ModuleKind : int {
    kDefinitionUpdater = 0,  // rule-definition updater
    kDropFolders = 1,        // Drop folder processor
    kSpamDropMailbox = 2,    // Drop mailbox session on the Spam mailbox
    kGoodDropMailbox = 3,    // Drop mailbox session on the Good mailbox
    kModuleCount = 4,
  };

  // The object made by main; throws kel::ExitProgramException("No instance created", 0) when
  // there is none.
  static Tarnquill& Instance();
  // The object or null; for the shutdown path, which must not throw.
  static Tarnquill* InstanceOrNull();
  // Makes the object the one Instance returns (null: none). main sets it once the object exists
  // and clears it before deleting the object; tests set their own.
  static void SetInstance(Tarnquill* application);

  // Builds the members; nothing is opened or started.
  Tarnquill();
  ~Tarnquill() override;

  // ---- Helper protocol (core) ------------------------------------------------------------
  // INTF: warns about a mail server below protocol 3, runs Initialize until it has once
  // succeeded, and announces protocol 3.
  unsigned int Intf(unsigned int version) override;
  // OnQuit (QUIT) and Filter (FILE, the gate in front of every scan) are TarnquillApp's.

  // ---- Start-up, run and shutdown (app) --------------------------------------------------
  // The run function: start-up, the chosen mode; returns the exit code (core/exit_codes.h).
  int Execute(int argc, char** argv);
  // One-time initialisation after the mail server's first request; Intf runs it.
  virtual void Initialize() = 0;
  // Runs Initialize unless it has once run to its end. Callers that come at the same time (the
  // mail server's INTF, the first Web requests) wait for the one that runs it.
  void InitializeOnce();
  // The check before every message: saves due token sets, reloads changed settings and router
  // data.
  void CheckForChanges();
  // CheckForChanges for the libraries below app (a settings page that saved and wants its values
  // applied at once). Takes the change lock and then SettingsMutex: call it without holding
  // SettingsMutex. An application object without a change check (a test's) does nothing.
  virtual void RunChangeCheck() {}
  // Stops the Web and command servers; from then on every message is postponed.
  void EnterUpgradeMode();
  // Installs the program package unpacked into folder (its top folder "tarnquill") over the
  // program's files on a thread of its own, then ends the process for the restart; returns at
  // once. The program's application object has the installer; any other (a test's) refuses.
  virtual void StartUpgradeInstaller(const std::string& /*folder*/) {
    throw kel::Exception("No upgrade installer in this application object");
  }

  // ---- Module threads, Web runner, Drop mailbox sessions (app) ---------------------------
  void StartModuleThreads();
  // Longest wait for the module threads at shutdown before their connections are cut off, and
  // the further wait after the cut-off. The mail server restarts a filter that does not end.
  static constexpr std::chrono::milliseconds kModuleStopDeadline{10000};
  static constexpr std::chrono::milliseconds kModuleCutOffWait{5000};
  // Asks both Drop sessions to log out and waits for the four module threads, at most
  // kModuleStopDeadline; then cuts off the connections the module threads opened, so their
  // network waits end, and waits kModuleCutOffWait more. False when a thread was still running
  // at the end (it is left to the end of the process; a later call then answers false at once).
  // Harmless when repeated or when nothing was started.
  bool StopModuleThreads();
  // Makes both Drop mailbox workers leave their wait and reconnect with the current settings.
  virtual void ResetDropSessions() = 0;
  kel::Thread& ModuleThread(ModuleKind kind) { return moduleThreads_[kind]; }
  // Body of the module thread kDropFolders: every 15 seconds learns the message files left in
  // "Drop/Spam/" and "Drop/Good/" (once their size and time have held still for a quarter
  // second) and deletes them, processes the request files in "Drop/", and saves the token sets
  // when due. Returns once the quitting or upgrade-mode flag is set.
  void RunDropFolders();
  // Body of the module threads kSpamDropMailbox / kGoodDropMailbox: keeps an IMAP session on the
  // Drop mailbox, learns what users drop there and waits in IDLE; errors are logged (module
  // "IMAP") and retried about every 15 seconds. Returns once the quitting or upgrade-mode flag
  // is set.
  void RunDropMailbox(bool spam);
  // One pass over the selected Drop mailbox: fetches the undeleted messages into
  // "Drop/ImapSpam" or "Drop/ImapGood", copies them to the backup mailbox when asked, deletes
  // and expunges them, then learns them. Socket-level errors pass to the caller.
  void ProcessDropMailbox(bool spam, ImapSession& session);
  // False while the process is stopping; else "drop_enabled" (check) or true.
  bool MayRunDropSession(bool check);
  kel::Thread& WebThread() { return webThread_; }
  ImapSession& DropSession(bool spam) { return spam ? spamDropSession_ : goodDropSession_; }

  // ---- Process flags (core): atomic, read from every thread ------------------------------
  // This process holds the data folder's lock: only the owner writes the token sets.
  bool IsDatabaseOwner() const { return databaseOwner_; }
  void SetDatabaseOwner(bool owner) { databaseOwner_ = owner; }
  // Filtering is switched off ("w_bypassall"): messages pass unscanned.
  bool IsBypassAll() const { return bypassAll_; }
  void SetBypassAll(bool bypass) { bypassAll_ = bypass; }
  // Set once by EnterUpgradeMode, never cleared.
  bool InUpgradeMode() const { return upgradeMode_; }
  void SetUpgradeMode() { upgradeMode_ = true; }
  // Set once the process is ending (QUIT, end of input, shutdown), never cleared.
  bool IsQuitting() const { return quitting_; }
  void SetQuitting() { quitting_ = true; }
  // The module threads end their loops on either of the two flags above.
  bool IsStopping() const { return quitting_ || upgradeMode_; }

  // ---- Files (core) ----------------------------------------------------------------------
  // The directory of the program file with its trailing "/": every file of the filter is named
  // relative to it. Set by the run function before any other thread starts.
  const std::string& GetBaseDirectory() const { return baseDirectory_; }
  void SetBaseDirectory(const std::string& directory) { baseDirectory_ = directory; }
  // The SQLite database, relative to the base directory.
  static constexpr char kDatabaseFile[] = "data/tarnquill.sqlite";

  // ---- Database, lists, message-identifier history, token sets (scan) --------------------
  // The connection to the SQLite database, shared by the lists and the history.
  sqlite3x::sqlite3_connection* GetDatabase() const { return database_.get(); }
  void SetDatabase(std::shared_ptr<sqlite3x::sqlite3_connection> database) {
    database_ = std::move(database);
  }
  MessageIdHistory* GetMessageIdHistory() const { return messageIdHistory_.get(); }
  void SetMessageIdHistory(std::shared_ptr<MessageIdHistory> history) {
    messageIdHistory_ = std::move(history);
  }
  ListDatabase* GetListDatabase() const { return listDatabase_.get(); }
  void SetListDatabase(std::shared_ptr<ListDatabase> lists) { listDatabase_ = std::move(lists); }
  // The Good and Spam token sets.
  TokenDatabase* GetTokenDatabase() const { return tokenDatabase_.get(); }
  void SetTokenDatabase(std::shared_ptr<TokenDatabase> tokens) {
    tokenDatabase_ = std::move(tokens);
  }

  // ---- Scanning and learning (scan) ------------------------------------------------------
  // The reader of the message scan, guarded by the scan lock for the whole scan.
  Parser::Mailbox* GetScanReader() const { return scanReader_.get(); }
  void SetScanReader(std::shared_ptr<Parser::Mailbox> reader) { scanReader_ = std::move(reader); }
  kel::MutexInterface& ScanLock() { return scanLock_; }
  // The reader of learning, guarded by the learn reader lock.
  Parser::Mailbox* GetLearnReader() const { return learnReader_.get(); }
  void SetLearnReader(std::shared_ptr<Parser::Mailbox> reader) { learnReader_ = std::move(reader); }
  kel::MutexInterface& LearnReaderLock() { return learnReaderLock_; }
  // Held while the tokens of one message are scored.
  kel::MutexInterface& ScoringLock() { return scoringLock_; }
  // Held by CheckForChanges for its whole run.
  kel::MutexInterface& ChangeLock() { return changeLock_; }
  // The cipher of the "X-Orig-Recipients" header; null until filter mode makes it.
  const DESCipher* GetRecipientCipher() const { return recipientCipher_.get(); }
  void SetRecipientCipher(std::shared_ptr<const DESCipher> cipher) {
    recipientCipher_ = std::move(cipher);
  }
  // The envelope analysis of the message open in the reader (scan/envelope_analysis.h): reads
  // its envelope and address headers, analyses them here or, in client mode, on the controller,
  // and prints the analysis's log lines for the request. In client mode a controller that cannot
  // answer throws ControllerException.
  void ReadMessageInfo(unsigned int sequence, const Parser::Mailbox& message, MessageInfo& info);
  // The analysis itself, also run by a controller for its clients: fills info and the log block
  // (lines beginning with "%i"). Holds SettingsMutex throughout; throws nothing of its own.
  void AnalyzeEnvelope(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log);
  // The statistical score of a message's tokens (token scoring, src/tokens): its most telling
  // tokens combined, plus the amounts for very short mail, many new words, a wrong date (seconds
  // since 1970, 0 when unknown), hidden text, disguised words and a PGP block; a number from 0.0
  // to 1.0. Takes the scoring lock; appends the explaining lines, each beginning with "%i", to
  // log_block and trims it. Run by the scan and by the command server for client filters.
  double ScoreTokens(const TokenMap& tokens, std::uint64_t line_count,
                     const std::set<std::string>& attachment_types, std::int64_t date,
                     bool pgp_found, bool invisible_text, bool log_new_tokens, bool ocr_pass,
                     std::string& log_block);
  // The text pass over a message read to its end: the Date header, line count and attachment
  // types of the message, scored here or (client mode) by the controller, 1.0 more when the
  // reader dropped an overlong line (the result may then exceed 1.0); writes the log block with
  // the request's sequence number. Lets a controller failure (ControllerException) pass.
  double ScoreText(int seq, Parser::Mailbox& message, const TokenMap& tokens,
                   const TextStats& stats, bool ocr_pass);
  // Text in images (scan/ocr.h): runs the OCR program of "ocr_tesseract" on each inline image of
  // the message file (envelope skipped) and scores each recognised text through ScoreText with
  // the OCR flag; returns the highest score, held within 0.0..1.0, and 0.0 when the program is
  // missing or nothing was recognised (with a log line for the request). The scan calls it only
  // with "ocr_enabled" on; it reads "ocr_tesseract" itself. The scoring's exceptions pass as
  // ScoreText's do (ControllerException in client mode; kel::Exception when the token sets were
  // never made); the work folder is emptied before they can.
  double ScoreImageText(unsigned int sequence, const std::string& message_path);
  // The final score of a fully scored message (rules, src/scan): the token score of ScoreText
  // with the regex rules' sum and the heuristic rules on top, held within 0.0 ... 1.0. A token
  // score of -1 (truncated; only a controller's answer carries it) is returned unchanged without
  // rules. Logs each rule that counts with the request's sequence number. Lets a controller
  // failure (ControllerException) pass. saw_escape: the scan's line hook saw an escape byte (the
  // reader's own flag is cleared at the end of every part).
  double ApplyRules(int seq, Parser::Mailbox& message, const MessageInfo& info,
                    const TokenMap& tokens, const TextStats& stats, double regex_score,
                    bool saw_escape = false);
  // The reader's per-line hook of the regex rules (scan/rules.h: RegexLineHook installs it):
  // matches the line against the rules when data holds the message's MessageRegexData.
  void MatchLineRegex(const std::string& line, kel::ptr<Parser::UserData> data);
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
  // The crash guard in front of the scan (scan/crash_guard.cpp): records the message in
  // "data/processing" before FilterMessage and clears the record after it returns; a message
  // recorded twice already is accepted unscanned. Turns every exception of the scan into an
  // answer: accept, or postpone for a controller failure in client mode without nowait.
  Result GuardedFilterMessage(int seq, const std::string& path);
  // The scan of one message file (scan/message_scan.cpp): envelope analysis, training mail, lists,
  // direct replies, full scoring, OCR, the added headers and subject tagging; returns the answer.
  // Throws kel::FileNotFoundException when the file cannot be opened, and lets a controller
  // failure (ControllerException) pass. Main thread only, one message at a time.
  Result FilterMessage(int seq, const std::string& path);
  // Puts the subject prefix into the Subject line of the queued file in place, taking as many
  // characters from the end of a Received line so that the file keeps its size. True when done or
  // when the prefix is there already; false (file unchanged) when it cannot be done that way.
  bool ModifySubject(int seq, const std::string& path);
  // Writes a tagged copy of the message with the added headers into "Submitted"; true when it
  // was committed (the queued message is then discarded). Its Message-ID goes into the set of own
  // message identifiers, so the copy passes unscanned when it comes back.
  bool ResubmitTagged(int seq, Parser::Mailbox& message, const std::string& path,
                      const Result& result, const std::string& message_id);
  // The setting holding the key text of the recipient cipher; its default is the built-in text.
  static constexpr char kRecipientKeySetting[] = "origrecipientskey";
  // When the rule-definition updater next asks for new definitions (seconds since 1970; 0 at
  // start, and set to 0 by the upgrade page to make it ask at its next tick).
  std::int64_t GetNextDefinitionCheck() const { return nextDefinitionCheck_; }
  void SetNextDefinitionCheck(std::int64_t when) { nextDefinitionCheck_ = when; }

  // ---- Training (scan: training.cpp, forward_learning.cpp) -------------------------------
  // The learn and unlearn modes, and the Web setup page's learning: walks the command line's
  // spam paths, then its good paths (a path taken as spam is skipped by the good walk), learning
  // or unlearning every training file. When this process may not write the token sets, or with
  // request_only, the paths go into two request files in "Drop/" for the running filter instead.
  // 0, or 1 when the request files cannot be made. Log lines have the module "Training".
  int RunTraining(bool learn, bool request_only);
  // Learns (or unlearns) one message or mailbox file into the Spam or the Good set; a file from
  // a Drop mailbox is learned only when one of its recorded recipients may train, and also
  // updates the white and black lists. False when the file cannot be opened (nothing logged).
  // Takes the learn reader lock, then TokenDatabaseMutex for the update of the sets.
  bool LearnMessageFile(const std::string& path, bool spam, bool learn, bool from_drop_mailbox);
  // Learns every file of the folder (path ending in "/"), then deletes each of them; with names,
  // only the entries named there.
  void LearnDirectory(const std::string& folder, bool spam,
                      const std::set<std::string>* names = nullptr);
  // Request files by path, each with (spam, learn): learns the files each names, then deletes
  // the request file.
  using LearnRequests = std::map<std::string, std::pair<bool, bool>>;
  void LearnFileList(const LearnRequests& requests);
  // Training mail: the message scan calls it for a message sent to a learn address, with the
  // scan reader open on it (for a report: positioned at the attached message). spam: learn as
  // spam; report: the message came to the plain learn address with the misjudged message
  // attached. Checks the recipients and the trainer, updates the reporter's lists for a report,
  // learns the tokens and answers what the scan answers the mail server (discard, or reject with
  // a text). Throws ControllerException in client mode when the controller cannot be reached.
  Result LearnForwardedMessage(Parser::Mailbox& reader, bool spam, bool report);
  // The automatic lists from one learned message: its sender addresses go onto the owner's
  // lists (or, without an owner, the lists of the recipients recorded in the message).
  void UpdateListsFromMessage(bool spam, Parser::Mailbox& reader, const cgp::Address* owner);
  // Writes those addresses into the lists (also run by a controller for its clients): each
  // owner's white list (good) or black list (spam) as the learning rights allow, the global
  // white list for good mail, and the false positive / negative counts. Holds SettingsMutex.
  void UpdateWhiteBlackLists(const ListUpdate& update);

  // ---- Rule-definition updater (scan) -----------------------------------------------------
  // Body of the module thread kDefinitionUpdater: every 15 seconds (60 steps of 250 ms) runs
  // UpdateDefinitions when the next check is due and "updateserverregex" is on; returns once the
  // quitting or upgrade-mode flag is set. No exception leaves it.
  void RunDefinitionUpdater();
  // One attempt: asks the update service for the current revision, downloads and checks a new
  // definition file (posting the rule usage report when allowed), installs it, and sets the next
  // check: 6 hours later on success, 1 hour otherwise. Network and format failures are logged.
  void UpdateDefinitions();
  // Makes the updater try at its next 15-second tick (the upgrade page's "apply and fetch").
  void ScheduleDefinitionCheck();

  // ---- Messages the filter submits itself (stats adds, scan recognises) -------------------
  // The Message-ID values of the reports and notifications the filter mailed; the scan
  // recognises them when they come back and removes them.
  void AddOwnMessageId(const std::string& id);
  // True when id was one of them; it is removed.
  bool TakeOwnMessageId(const std::string& id);

  // ---- Settings (core) -------------------------------------------------------------------
  // The settings object; opened by the run function. Loading it sets the bypass flag and opens
  // the shared CLI session anew.
  Settings& GetSettings() { return settings_; }

  // ---- The mail server's CLI (cgp) -------------------------------------------------------
  // The one CLI session of the process.
  SharedCLI& GetSharedCLI() { return sharedCli_; }

 private:
  // Database, lists, history and token sets (scan).
  std::shared_ptr<sqlite3x::sqlite3_connection> database_;
  std::shared_ptr<MessageIdHistory> messageIdHistory_;
  // Threads (app).
  kel::Thread moduleThreads_[kModuleCount];
  kel::Thread webThread_;
  // Locks of this object (order in the file comment).
  kel::MutexInterface changeLock_;
  kel::MutexInterface scoringLock_;
  std::shared_ptr<TokenDatabase> tokenDatabase_;
  // Own message identifiers, under their own lock (taken alone).
  kel::MutexInterface ownMessageIdsLock_;
  std::set<std::string> ownMessageIds_;
  std::string baseDirectory_;
  std::atomic<std::int64_t> nextDefinitionCheck_{0};
  // Flags (core).
  std::atomic<bool> databaseOwner_{false};
  std::atomic<bool> bypassAll_{false};
  std::atomic<bool> upgradeMode_{false};
  std::atomic<bool> quitting_{false};
  // Initialize has once run to its end; the lock is held while it runs.
  std::atomic<bool> initialized_{false};
  kel::MutexInterface initializeLock_;
  // Readers (parser) and their locks.
  std::shared_ptr<Parser::Mailbox> scanReader_;
  std::shared_ptr<Parser::Mailbox> learnReader_;
  kel::MutexInterface scanLock_;
  kel::MutexInterface learnReaderLock_;
  std::shared_ptr<const DESCipher> recipientCipher_;
  // Drop mailbox sessions, Spam first (app).
  ImapSession spamDropSession_;
  ImapSession goodDropSession_;
  Settings settings_;
  std::shared_ptr<ListDatabase> listDatabase_;
  // The CLI session (cgp); destroyed first, ending a held session with Quit.
  SharedCLI sharedCli_;
};
