// The settings of the filter: one object per process, a member of the application object, made
// of three parts with one job each:
// - the store (core/settings_store.h): the settings file, the getters and setters, the bounds
//   every stored value keeps, the secrets, the controller's values and the records read by type;
// - the applier (core/settings_applier.h): the apply steps of a load, and the snapshot of the
//   applied settings that the mail path reads (core/applied_settings.h, which this object is);
// - the filtered lists (core/filtered_lists.h): which domains and accounts are scanned, and
//   whose training is accepted.
// This object opens the store and loads: it reads the file (or asks the controller) and applies
// what changed. The rows of the settings (core/settings_schema.h) are included only by the code
// that walks them; the lock and its order are described beside SettingsMutex.
//
// Failures: Load returns false when there was nothing to load or nothing could be loaded, and
// throws kel::ExitProgramException("Can't write to disk", kExitDeclined) when a settings file
// that does not parse cannot be moved aside. Loading never needs a CLI server: a connection that
// cannot be made leaves the shared CLI holder empty.
#pragma once
#include <string>

#include "core/filtered_lists.h"
#include "core/settings_applier.h"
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
  // Reads the settings file when it changed since it was last read or written (or a Save with
  // keep_time asked for it) and applies it; true when it did. Nothing is read before Open. In
  // cluster-client mode the values come from the controller instead
  // (core/controller_requests.h); a controller that cannot be asked or understood gives false.
  bool Load();
};
