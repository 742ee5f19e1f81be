// The module threads of the filter and the Drop mailbox sessions: the rule-definition updater,
// the Drop folder processor and the two Drop mailbox sessions, each on a thread of its own. The
// bodies of the Drop threads are in drop_folders.cpp and drop_mailbox.cpp; the updater's is the
// definition updater's (update/definition_updater.h). Nothing here throws to its caller: an error
// in a body is logged and ends that thread only.
#pragma once
#include <atomic>
#include <chrono>

#include "kel/imap.h"
#include "kel/thread.h"

class DefinitionUpdater;
class Tarnquill;
class Trainer;

class ModuleThreads {
 public:
  // The module threads, by kind (the index into the thread array).
  enum ModuleKind : int {
    kDefinitionUpdater = 0,  // rule-definition updater
    kDropFolders = 1,        // Drop folder processor
    kSpamDropMailbox = 2,    // Drop mailbox session on the Spam mailbox
    kGoodDropMailbox = 3,    // Drop mailbox session on the Good mailbox
    kModuleCount = 4,
  };
  // Longest wait for the module threads at shutdown before their connections are cut off, and
  // the further wait after the cut-off. The mail server restarts a filter that does not end.
  static constexpr std::chrono::milliseconds kModuleStopDeadline{10000};
  static constexpr std::chrono::milliseconds kModuleCutOffWait{5000};

  // application: the settings, the process state and the token sets; trainer learns what the
  // Drop folders and mailboxes hand in; updater runs on its own thread.
  ModuleThreads(Tarnquill& application, Trainer& trainer, DefinitionUpdater& updater);
  // Makes threads still in their start delay end, and waits for them (at most
  // kModuleCutOffWait): a body that runs must have been stopped by StopModuleThreads before.
  ~ModuleThreads();
  ModuleThreads(const ModuleThreads&) = delete;
  ModuleThreads& operator=(const ModuleThreads&) = delete;

  // Starts the four threads. A thread runs its body only when the application object is the
  // process's (Tarnquill::InstanceOrNull()): one a test makes starts nothing.
  void StartModuleThreads();
  // Asks both Drop sessions to log out and waits for the four module threads, at most
  // kModuleStopDeadline; then cuts off the connections the module threads opened, so their
  // network waits end, and waits kModuleCutOffWait more. False when a thread was still running
  // at the end (it is left to the end of the process; a later call then answers false at once).
  // Harmless when repeated or when nothing was started.
  bool StopModuleThreads();
  // Makes both Drop mailbox workers leave their wait and reconnect with the current settings.
  void ResetDropSessions();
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
  ImapSession& DropSession(bool spam) { return spam ? spamDropSession_ : goodDropSession_; }

 private:
  // What a module thread is started with.
  struct Start {
    ModuleThreads* owner = nullptr;
    ModuleKind kind = kDefinitionUpdater;
  };
  static int ModuleThreadMain(void* argument);
  void RunModule(ModuleKind kind);
  bool JoinAll(std::chrono::steady_clock::time_point deadline);

  Tarnquill& app_;
  Trainer& trainer_;
  DefinitionUpdater& updater_;
  Start starts_[kModuleCount];
  // Set by the destructor: threads still waiting to begin end at once.
  std::atomic<bool> ending_{false};
  kel::Thread moduleThreads_[kModuleCount];
  // Drop mailbox sessions, Spam first.
  ImapSession spamDropSession_;
  ImapSession goodDropSession_;
};
