// The concrete application object of the tarnquill program: the Tarnquill of core with the
// operations that reach every subsystem, which only this top library may call: the run function,
// the one-time initialisation, the change check, upgrade mode, the QUIT handler and the gate in
// front of every scan. It builds the parts (app/parts.h) and wires them, and hands the libraries
// below it what they may ask of it as functions (core/application_actions.h); main makes one.
// Exceptions of the services these call pass to the helper loop's caller, as for every request.
//
// Lock order: the change lock is held by CheckForChanges alone, which loads the settings and
// rebuilds their lists under it (each takes the settings' lock for its own run).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/parts.h"
#include "core/tarnquill.h"
#include "kel/change_watch.h"
#include "kel/mutex.h"

class TarnquillApp : public Tarnquill {
 public:
  TarnquillApp();
  ~TarnquillApp() override;

  // The run function: start-up, the chosen mode; returns the exit code (core/exit_codes.h).
  int Execute(int argc, char** argv);
  // After the mail server's first request: server domains and router, then the module threads.
  // Runs through InitializeOnce.
  void Initialize();
  // Whether a change check waits for another thread's check or settings work.
  enum class ChangeCheckWait {
    kAlways,
    // The check in front of a message: while another thread holds the change lock, or the
    // settings are busy with a commit (a page saving), it leaves that work to the next
    // message's check, so that no answer waits for a save.
    kNever,
  };
  // What a change check's read of the watch says for the scan that follows; each is empty when
  // this check did not read the watch (a lock was busy, client mode) or the watch cannot vouch
  // for the file.
  struct WatchStamps {
    // The crash guard's record file (Scanner::GuardedFilterMessage).
    std::optional<std::uint64_t> record;
    // The SQLite database file (sqlite3x::sqlite3_connection::WatchedCounter).
    std::optional<kel::ChangeWatch::ContentState> database;
  };
  // The check before every message: saves due token sets, reloads changed settings and router
  // data. Takes the change lock, and under it the settings' lock.
  WatchStamps CheckForChanges(ChangeCheckWait wait = ChangeCheckWait::kAlways);
  // What follows a commit that applied the settings (ApplicationActions::followSettingsApply):
  // the server's domains read again and the filtered lists rebuilt, nothing else of the check.
  void FollowSettingsApply();
  // Stops the Web and command servers; from then on every message is postponed.
  void EnterUpgradeMode();
  // QUIT: saves what this process owns and stops its threads and servers.
  void OnQuit() override;
  // FILE: the change check, then the bypass and upgrade answers, else the scan.
  Result Filter(unsigned int seq, const std::string& path, const HeldMessage& held) override;
  // Stops the module threads (ModuleThreads::StopModuleThreads); true when none is left running.
  bool StopModuleThreads();
  // Hands the token sets and the message-identifier history ("m_savefulltokens", "keepdbdays",
  // "m_historydays") the values they keep; each settings apply runs it, and the run function
  // once it has made them. Harmless before they exist.
  void ApplyDataSettings();
  // The parts this object built and wired.
  ApplicationParts& Parts() { return parts_; }

 private:
  // A file renamed over the database's name (a backup put back) is opened in place of the one
  // the connection holds, which it would otherwise keep for the process's life. Under changeLock_.
  void ReopenReplacedDatabase(const std::optional<kel::ChangeWatch::ContentState>& watch);

  ApplicationParts parts_;
  // Held by CheckForChanges for its whole run.
  kel::MutexInterface changeLock_;
  // A check found the settings busy: the next one looks whatever the watch says. And one could
  // not rebuild the lists: the next one does. Both under changeLock_.
  bool lookAgain_ = false;
  bool listsPending_ = false;
  // The settings file and the router files, and the watch over them that spares CheckForChanges
  // their looks while none of them changed; it also tells about the crash guard's record file
  // (and the base directory it lies in) and about every write to the database file (and the
  // name it was found under). All used under changeLock_.
  std::vector<std::string> watchedFiles_;
  std::vector<std::string> watchedRecord_;
  std::string recordBase_;
  std::string watchedDatabase_;
  std::string databaseName_;
  kel::ChangeWatch changeWatch_;
  // Whether the thread of the messages' checks has been named to the watch.
  bool messageThreadSignalled_ = false;
  // The file the watch held and the connection's open at ReopenReplacedDatabase's last look.
  std::optional<std::pair<dev_t, ino_t>> databaseFile_;
  std::uint64_t databaseOpened_ = 0;
};
