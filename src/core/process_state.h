// The state of the process that every part reads: the flags that steer start-up, filtering and
// shutdown, the base directory, and the Message-IDs of the mails the filter sent itself. Held by
// the application object; each part is given it at construction. Never throws.
//
// Lock order: the own-Message-ID lock is taken alone; the flags are atomic.
#pragma once
#include <atomic>
#include <set>
#include <string>

#include "kel/mutex.h"

class ProcessState {
 public:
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

  // The directory of the program file with its trailing "/": every file of the filter is named
  // relative to it. Set by the run function before any other thread starts.
  const std::string& GetBaseDirectory() const { return baseDirectory_; }
  void SetBaseDirectory(const std::string& directory) { baseDirectory_ = directory; }

  // The Message-ID values of the reports and notifications the filter mailed; the scan
  // recognises them when they come back and removes them.
  void AddOwnMessageId(const std::string& id);
  // True when id was one of them; it is removed.
  bool TakeOwnMessageId(const std::string& id);
  // True when id is one of them; it stays.
  bool IsOwnMessageId(const std::string& id) const;

 private:
  std::atomic<bool> databaseOwner_{false};
  std::atomic<bool> bypassAll_{false};
  std::atomic<bool> upgradeMode_{false};
  std::atomic<bool> quitting_{false};
  std::string baseDirectory_;
  mutable kel::MutexInterface ownMessageIdsLock_;
  std::set<std::string> ownMessageIds_;
};
