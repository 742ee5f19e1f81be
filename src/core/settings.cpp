// The settings object: the store opened, then loaded and applied.
#include "core/settings.h"

#include "cgp/core_values.h"

Settings::Settings() : SettingsApplier(*this, *this), SettingsFilteredLists(*this, *this) {}

Settings::~Settings() = default;

bool Settings::Open(const std::string& base_directory) {
  kel::MutexLock lock(SettingsMutex());
  OpenFiles(base_directory);
  return Load();
}

bool Settings::Load() {
  kel::MutexLock lock(SettingsMutex());
  if (!Loadable()) return false;
  // A client of a cluster takes its settings from the controller; the file is not read then.
  const bool from_controller = ClientMode;
  if (!(from_controller ? AskController(*this) : ReadFile())) return false;
  Apply(from_controller);
  return true;
}
