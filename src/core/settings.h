// The settings of the filter: one object per process, a member of the application object, made
// of three parts with one job each:
// - the store (core/settings_store.h): the settings file, the getters and setters, the bounds
//   every stored value keeps, the secrets, the controller's values and the records read by type;
// - the applier (core/settings_applier.h): the apply steps of a load, and the snapshot of the
//   applied settings that the mail path reads (core/applied_settings.h, which this object is);
// - the filtered lists (core/filtered_lists.h): which domains and accounts are scanned, and
//   whose training is accepted.
// This object opens the store and loads: it reads the file (or asks the controller) and applies
// what changed. Changes of several keys made as one (a page's form) are an edit
// (core/settings_edit.h), made with no lock held and committed in one step (core/commit_mode.h
// says how far). The rows of the settings (core/settings_schema.h) are included only by the code
// that walks them; the locks and their order are described beside SettingsMutex.
//
// Failures: Load returns false when there was nothing to load or nothing could be loaded, and
// throws kel::ExitProgramException("Can't write to disk", kExitDeclined) when a settings file
// that does not parse cannot be moved aside. Loading never needs a CLI server: a connection that
// cannot be made leaves the shared CLI holder empty.
#pragma once
#include <functional>
#include <string>

#include "core/commit_mode.h"
#include "core/filtered_lists.h"
#include "core/settings_applier.h"
#include "core/settings_edit.h"
#include "core/settings_store.h"

class Settings final : public SettingsStore, public SettingsApplier, public SettingsFilteredLists {
 public:
  // Parses the built-in defaults; nothing is read from disk.
  Settings();
  ~Settings();

  // Start-up: remembers the base directory (with its trailing "/"), makes "data/" (0700) when
  // missing, moves a settings file of the older layout into "data/" (or deletes it when one is
  // there already), and loads.
  bool Open(const std::string& base_directory);

  // How a load goes; a new way is a new field, so that callers name only what they ask.
  struct LoadOptions {
    // Whether it waits for a load or a commit of another thread; without, a busy settings
    // object loads nothing and answers kBusy.
    bool wait = true;
  };
  enum class LoadResult { kUnchanged, kLoaded, kBusy };
  // Reads the settings file when it changed since it was last read or written and applies it, or
  // applies the values a commit left to the next change check; kLoaded when it did. Nothing is
  // read before Open. In cluster-client mode the values come from the controller instead
  // (core/controller_requests.h); a controller that cannot be asked or understood gives
  // kUnchanged. The checks across fields run before the apply: the fields of a check that
  // refuses keep their last good values (their defaults at the first load), with one log line
  // naming them; the file keeps the refused texts as the administrator wrote them.
  LoadResult Load(const LoadOptions& options);
  // The same, waiting: true when it loaded.
  bool Load() { return Load(LoadOptions{}) == LoadResult::kLoaded; }

  // An edit over the values as last published; takes no lock but the published values' leaf.
  SettingsEdit Edit() const { return SettingsEdit(Values()); }
  // Makes the new value whole: the edit's changes (the keys whose value it changed) over the
  // values as published, with the checks across fields run on it without the lock (the fields of
  // a check that refuses keep their values, with a log line; false then). Then, under the lock
  // every load takes too: when the settings file changed since it was last read, reads it first
  // (the edit's keys win, and a log line names those the file changed too); made again over the
  // values now when they changed meanwhile; writes the file from the new value (unless kStore)
  // and installs it as the values in memory, the published ones and the file as last read; kApply
  // applies it from memory before returning (the lists' rebuild after it, SetAppliedFollowUp),
  // kReload leaves that to the next change check. False too when the file could not be written:
  // the changes stay in memory, as a failed Save leaves them. Page views and the scan never wait
  // for a commit; the change check in front of a message leaves its load to the next one.
  bool Commit(const SettingsEdit& edit, CommitMode mode);
  // What follows an apply of a commit (the application's rebuild of the domains and the filtered
  // lists, as its change check follows a load). None by default.
  void SetAppliedFollowUp(std::function<void()> follow) { appliedFollowUp_ = std::move(follow); }
  // Run by a commit once its value is made, before it takes the lock to write and install it:
  // lets a test run a change check in that moment. None by default.
  void SetCommitHook(std::function<void()> hook) { commitHook_ = std::move(hook); }

  // Rebuilds the filtered lists unless a load or a commit runs on another thread: false then.
  bool TryRebuildFilteredLists();
  // Runs step while no load or commit runs on another thread, and none starts: the settings are
  // whole throughout. step must not wait for another thread that commits.
  void WhileUnchanged(const std::function<void()>& step);

 private:
  struct Made;
  Made MakeWhole(const cgp::DataSet& from, const SettingsEdit& edit) const;
  std::function<void()> appliedFollowUp_;
  std::function<void()> commitHook_;
};
