// The application object: one per process, made by main (src/app), which hands it, or what it
// holds, to each part it builds. It is the mail server's External Filter and holds what every
// subsystem reads: the settings, the shared CLI session, the four stores, the recipient cipher
// and the process state (core/process_state.h).
//
// The work is done by parts that src/app builds and wires, each in its own folder and each owning
// its own state: the token scorer (tokens/token_scoring.h), the forward learner and the trainer
// (learn/forward_learning.h, learn/training.h), the scanner and the definition updater
// (scan/scanner.h, scan/definition_updater.h), the module threads (app/module_threads.h). The
// application object knows the parts of the lower libraries only as pointers to types named here,
// so that the command server and the administration pages can reach them.
//
// Failures: Instance throws kel::ExitProgramException when no object exists; the getters of the
// parts throw kel::Exception when src/app has not built them; the other accessors never throw.
//
// Lock order of this object's locks, within the process-wide order (SettingsMutex before a
// database connection's lock): the change lock is held by CheckForChanges alone and takes
// SettingsMutex under it.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "cgp/extfilter.h"
#include "cgp/shared_cli.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "kel/exception.h"
#include "kel/mutex.h"

class DESCipher;
class DefinitionUpdater;
class ForwardLearner;
class ListDatabase;
class MessageIdHistory;
class SStatistics;
class Scanner;
class TokenDatabase;
class TokenScorer;
class Trainer;
namespace sqlite3x {
class sqlite3_connection;
}

// Prefix of the headers the filter adds to scanned messages.
inline constexpr char kHeaderPrefix[] = "X-Tarnquill";

class Tarnquill : public cgp::ExtFilter {
 public:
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
  // Stops the module threads of an application object that has them (app/module_threads.h:
  // ModuleThreads::StopModuleThreads); true when none is left running.
  virtual bool StopModuleThreads() { return true; }
  // Makes the Drop mailbox workers leave their wait and reconnect with the current settings.
  virtual void ResetDropSessions() = 0;
  // Installs the program package unpacked into folder (its top folder "tarnquill") over the
  // program's files on a thread of its own, then ends the process for the restart; returns at
  // once. The program's application object has the installer; any other (a test's) refuses.
  virtual void StartUpgradeInstaller(const std::string& /*folder*/) {
    throw kel::Exception("No upgrade installer in this application object");
  }

  // ---- Process state (core) ------------------------------------------------------------
  // The flags, the base directory and the own Message-IDs; every part is given it.
  ProcessState& State() { return state_; }
  const ProcessState& State() const { return state_; }

  // ---- Files (core) ----------------------------------------------------------------------
  // The SQLite database, relative to the base directory.
  static constexpr char kDatabaseFile[] = "data/tarnquill.sqlite";

  // ---- Database, lists, message-identifier history, token sets (store, tokens) ----------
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

  // Held by CheckForChanges for its whole run.
  kel::MutexInterface& ChangeLock() { return changeLock_; }
  // The cipher of the "X-Orig-Recipients" header; null until filter mode makes it.
  const DESCipher* GetRecipientCipher() const { return recipientCipher_.get(); }
  void SetRecipientCipher(std::shared_ptr<const DESCipher> cipher) {
    recipientCipher_ = std::move(cipher);
  }
  // The setting holding the key text of the recipient cipher; its default is the built-in text.
  static constexpr char kRecipientKeySetting[] = "origrecipientskey";

  // ---- The statistics (stats) and the parts, built by src/app -----------------------------
  SStatistics& GetStatistics() const;
  TokenScorer& GetTokenScorer() const;
  ForwardLearner& GetForwardLearner() const;
  Trainer& GetTrainer() const;
  Scanner& GetScanner() const;
  DefinitionUpdater& GetDefinitionUpdater() const;
  // What src/app built; a pointer left null is a part this object does without.
  struct Parts {
    SStatistics* statistics = nullptr;
    TokenScorer* tokenScorer = nullptr;
    ForwardLearner* forwardLearner = nullptr;
    Trainer* trainer = nullptr;
    Scanner* scanner = nullptr;
    DefinitionUpdater* definitionUpdater = nullptr;
  };
  void SetParts(const Parts& parts) { parts_ = parts; }

  // ---- Settings (core) -------------------------------------------------------------------
  // The settings object; opened by the run function. Loading it sets the bypass flag and opens
  // the shared CLI session anew.
  Settings& GetSettings() { return settings_; }

  // ---- The mail server's CLI (cgp) -------------------------------------------------------
  // The one CLI session of the process.
  SharedCLI& GetSharedCLI() { return sharedCli_; }

 private:
  ProcessState state_;
  Parts parts_;
  // Stores (store, tokens).
  std::shared_ptr<sqlite3x::sqlite3_connection> database_;
  std::shared_ptr<MessageIdHistory> messageIdHistory_;
  std::shared_ptr<TokenDatabase> tokenDatabase_;
  std::shared_ptr<const DESCipher> recipientCipher_;
  // Locks of this object (order in the file comment).
  kel::MutexInterface changeLock_;
  // Initialize has once run to its end; the lock is held while it runs.
  std::atomic<bool> initialized_{false};
  kel::MutexInterface initializeLock_;
  Settings settings_;
  // Made on the settings, so let go before them.
  std::shared_ptr<ListDatabase> listDatabase_;
  // The CLI session (cgp); destroyed first, ending a held session with Quit.
  SharedCLI sharedCli_;
};
