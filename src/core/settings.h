// The settings of the filter: one object per process, a member of the application object, made
// of three parts with one job each:
// - the store (core/settings_store.h): the settings file, the getters, the bounds
//   every stored value keeps, the secrets, the controller's values and the records read by type;
// - the applier (core/settings_applier.h): the apply steps of a load, and the snapshot of the
//   applied settings that the mail path reads (core/applied_settings.h, which this object is);
// - the filtered lists (core/filtered_lists.h): which domains and accounts are scanned, and
//   whose training is accepted.
// This object opens the store and loads: it reads the file (or asks the controller) and applies
// what changed. Changes of keys (a page's form, the program's own) are an edit
// (core/settings_edit.h), made with no lock held and committed in one step (core/commit_mode.h
// says how far). A load and a commit go through one writer (Write): the new value made whole
// (parsed, bounded, secrets in plain text, checked across fields, repaired and converted) is
// written when asked, installed once and applied from it (SettingsApplier::DeriveSnapshot); the
// values never change in place. The rows of the settings (core/settings_schema.h) are included
// only by the code that walks them; the locks and their order are described beside the writer
// lock (SettingsStore::WriterLock).
//
// Failures: Load returns false when there was nothing to load or nothing could be loaded, and
// throws kel::ExitProgramException("Can't write to disk", kExitDeclined) when a settings file
// that does not parse cannot be moved aside. Loading never needs a CLI server: a connection that
// cannot be made leaves the shared CLI holder empty.
#pragma once
#include <chrono>
#include <functional>
#include <set>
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

  // The controller's settings values become the custom values (called by the controller request
  // that Load makes in cluster-client mode, and never with the writer lock held): made whole
  // (each value within its bounds, the checks across fields run, repaired and converted) and
  // installed by the one writer; the load that asked applies them. False, and nothing changed,
  // for a value that is not a dictionary. The keys of ClientOwnSettings are never taken: each
  // keeps the client's own value (or its default).
  bool TakeControllerValues(const cgp::DataSet& values);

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
  // the changes stay in memory, unapplied. Page views and the scan never wait
  // for a commit; the change check in front of a message leaves its load to the next one.
  bool Commit(const SettingsEdit& edit, CommitMode mode);
  // Writes the settings file from the values in memory: a commit that changes nothing (kReload),
  // through the same writer. A file changed since it was last read is read first (a line says so)
  // and written back with the rest. False when the file was not written.
  bool Save();
  // What follows an apply of a commit (the application's rebuild of the domains and the filtered
  // lists, as its change check follows a load). None by default.
  void SetAppliedFollowUp(std::function<void()> follow) { appliedFollowUp_ = std::move(follow); }
  // Run by a commit once its value is made, before it takes the lock to write and install it:
  // lets a test run a change check in that moment. None by default.
  void SetCommitHook(std::function<void()> hook) { commitHook_ = std::move(hook); }

  // Rebuilds the filtered lists (SettingsFilteredLists::RebuildLists) with the writer lock held:
  // after a load or a commit that runs on another thread.
  void RebuildFilteredLists();
  // The same unless a load or a commit runs on another thread: false then.
  bool TryRebuildFilteredLists();
  // Returns once no load, commit or rebuild of the lists runs on another thread: what one began
  // is whole, written and applied. The bounded form answers false when one still runs after most.
  // Holds nothing afterwards.
  void WaitForWriter();
  bool WaitForWriter(std::chrono::milliseconds most);

 private:
  struct Made;
  Made MakeWhole(const cgp::DataSet& from, const SettingsEdit& edit) const;
  // What the one writer does with a whole value beside installing it.
  enum class Then { kNothing, kApplyLater, kApply };
  struct Writing {
    // The keys an edit changed: their refused texts of the file are given up, and so is any
    // other the new value would let the next read take (SettingsStore::GiveUpRefusedTexts); none
    // for a value read from the file or sent by the controller.
    const std::set<std::string>* changed = nullptr;
    bool writeFile = false;
    Then then = Then::kNothing;
  };
  // The one writer, with the writer lock held: finishes value (core/settings_conversions.h: the
  // refused texts of the keys it rewrote given up), writes it to the file when asked, installs it
  // as the live and published values, and applies it or leaves it to the next Load (a failed
  // write neither). False when the write failed.
  bool Write(cgp::DataSet value, const Writing& writing);
  // Load with the writer lock held: the file read when it changed (the controller's values were
  // asked before, and installed), then applied.
  LoadResult LoadHeld();
  // Commit; save names a commit of nothing (Save), which says so in its own line when the file
  // changed since it was read.
  bool CommitEdit(const SettingsEdit& edit, CommitMode mode, bool save);
  std::function<void()> appliedFollowUp_;
  std::function<void()> commitHook_;
};
