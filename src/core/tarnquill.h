// The application object: one per process, made by main (src/app), which hands it, or what it
// holds, to each part it builds. It is the mail server's External Filter and holds what every
// subsystem reads: the settings, the shared CLI session, the four stores, the recipient cipher
// and the process state (core/process_state.h).
//
// The work is done by parts that src/app builds and wires, each in its own folder and each owning
// its own state: the token scorer (tokens/token_scoring.h), the forward learner and the trainer
// (learn/forward_learning.h, learn/training.h), the scanner and the definition updater
// (scan/scanner.h, update/definition_updater.h), the module threads (app/module_threads.h). Each
// part is given only what it reads of this object (the settings, the state, the stores
// (core/data_stores.h), the CLI, another part). The application object knows the parts of the
// lower libraries only as pointers to types named here, so that src/app and the Web server can
// hand them on (the controller's commands, the administration pages). What only the
// application can do (the initialisation, the change check, the upgrade installer, ...) reaches
// them as the functions of core/application_actions.h, which src/app sets here; the start-up, the
// change check and upgrade mode themselves are TarnquillApp's (app/tarnquill_app.h).
//
// Failures: Instance throws kel::ExitProgramException when no object exists; the getters of the
// parts throw kel::Exception when src/app has not built them; InitializeOnce passes on what the
// initialisation throws; the other accessors never throw.
//
// Lock: the initialisation lock is held while the initialisation runs, which takes any lock
// below it.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "cgp/extfilter.h"
#include "cgp/shared_cli.h"
#include "core/application_actions.h"
#include "core/data_stores.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "kel/mutex.h"

class DefinitionUpdater;
class ForwardLearner;
class SStatistics;
class Scanner;
class TokenScorer;
class Trainer;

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
  // INTF: warns about a mail server below protocol 3, runs the initialisation until it has once
  // succeeded, and announces protocol 3.
  unsigned int Intf(unsigned int version) override;
  // OnQuit (QUIT) and Filter (FILE, the gate in front of every scan) are TarnquillApp's.

  // Runs the application's initialisation (ApplicationActions::initialize) unless it has once
  // run to its end. Callers that come at the same time (the mail server's INTF, the first Web
  // requests) wait for the one that runs it.
  void InitializeOnce();

  // ---- What only the application can do (app) -------------------------------------------
  // The application's actions (core/application_actions.h), for the parts below it. Set once,
  // before any server or thread starts; an object without them has the defaults.
  void SetActions(ApplicationActions actions) { actions_ = std::move(actions); }
  const ApplicationActions& Actions() const { return actions_; }

  // ---- Process state (core) ------------------------------------------------------------
  // The flags, the base directory and the own Message-IDs; every part is given it.
  ProcessState& State() { return state_; }
  const ProcessState& State() const { return state_; }

  // ---- Files (core) ----------------------------------------------------------------------
  // The SQLite database, relative to the base directory.
  static constexpr char kDatabaseFile[] = "data/tarnquill.sqlite";

  // ---- Database, lists, message-identifier history, token sets, cipher (store, tokens) ----
  // The stores (core/data_stores.h): a part that reads a store is given these alone.
  DataStores& Stores() { return stores_; }
  const DataStores& Stores() const { return stores_; }
  sqlite3x::sqlite3_connection* GetDatabase() const { return stores_.GetDatabase(); }
  void SetDatabase(std::shared_ptr<sqlite3x::sqlite3_connection> database) {
    stores_.SetDatabase(std::move(database));
  }
  MessageIdHistory* GetMessageIdHistory() const { return stores_.GetMessageIdHistory(); }
  void SetMessageIdHistory(std::shared_ptr<MessageIdHistory> history) {
    stores_.SetMessageIdHistory(std::move(history));
  }
  ListDatabase* GetListDatabase() const { return stores_.GetListDatabase(); }
  void SetListDatabase(std::shared_ptr<ListDatabase> lists) {
    stores_.SetListDatabase(std::move(lists));
  }
  TokenDatabase* GetTokenDatabase() const { return stores_.GetTokenDatabase(); }
  void SetTokenDatabase(std::shared_ptr<TokenDatabase> tokens) {
    stores_.SetTokenDatabase(std::move(tokens));
  }
  const DESCipher* GetRecipientCipher() const { return stores_.GetRecipientCipher(); }
  void SetRecipientCipher(std::shared_ptr<const DESCipher> cipher) {
    stores_.SetRecipientCipher(std::move(cipher));
  }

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
  ApplicationActions actions_;
  // The initialisation has once run to its end; the lock is held while it runs.
  std::atomic<bool> initialized_{false};
  kel::MutexInterface initializeLock_;
  Settings settings_;
  // The lists database is made on the settings, so the stores are let go before them.
  DataStores stores_;
  // The CLI session (cgp); destroyed first, ending a held session with Quit.
  SharedCLI sharedCli_;
};
