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
// (core/settings_edit.h), made with no lock held and committed in one step. The rows of the
// settings (core/settings_schema.h) are included only by the code that walks them; the locks and
// their order are described beside SettingsMutex.
//
// Failures: Load returns false when there was nothing to load or nothing could be loaded, and
// throws kel::ExitProgramException("Can't write to disk", kExitDeclined) when a settings file
// that does not parse cannot be moved aside. Loading never needs a CLI server: a connection that
// cannot be made leaves the shared CLI holder empty.
#pragma once
#include <functional>
#include <string>

#include "core/filtered_lists.h"
#include "core/settings_applier.h"
#include "core/settings_edit.h"
#include "core/settings_store.h"

// How far a commit takes an edit.
enum class CommitMode {
  kStore,   // into the values in memory only (a step of a form that is saved later)
  kSave,    // and written to the settings file, which counts as read (applied later)
  kReload,  // and written; the next change check loads and applies it
  kApply,   // and written, then applied by the change check before the commit returns
};

class Settings final : public SettingsStore, public SettingsApplier, public SettingsFilteredLists {
 public:
  // Parses the built-in defaults; nothing is read from disk.
  Settings();
  ~Settings();

  // Start-up: remembers the base directory (with its trailing "/"), makes "data/" (0700) when
  // missing, moves a settings file of the older layout into "data/" (or deletes it when one is
  // there already), and loads.
  bool Open(const std::string& base_directory);
  // Reads the settings file when it changed since it was last read or written (or a Save with
  // keep_time asked for it) and applies it; true when it did. Nothing is read before Open. In
  // cluster-client mode the values come from the controller instead
  // (core/controller_requests.h); a controller that cannot be asked or understood gives false.
  // The checks across fields run before the apply: the fields of a check that refuses keep their
  // last good values (their defaults at the first load), with one log line naming them.
  bool Load();

  // An edit over the values as last published; takes no lock but the published values' leaf.
  SettingsEdit Edit() const { return SettingsEdit(Values()); }
  // Stores the edit's changes (through the setters, over whatever else changed since the edit
  // was made), then saves, reloads or applies as mode says, under the commit lock (private, never
  // recursive), held once for the whole: commits and saves never interleave. The checks across
  // fields (core/setting_checks.h) run over the values stored: the fields of a check that
  // refuses keep their stored values, with a log line, and the rest is stored; false then. False
  // too when the file could not be written: the changes stay in memory, as a failed Save leaves
  // them. Call it without holding SettingsMutex; page views and the scan never wait for it.
  bool Commit(const SettingsEdit& edit, CommitMode mode);
  // The application's change check, which kApply runs once the file is written: it loads and
  // applies the file and rebuilds what depends on the settings. None by default: a commit
  // with kApply then applies nothing at once, as an application without a change check.
  void SetChangeCheck(std::function<void()> check) { changeCheck_ = std::move(check); }

 private:
  std::function<void()> changeCheck_;
};
