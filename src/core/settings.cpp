// The settings object: the store opened, then loaded and applied; edits committed.
#include "core/settings.h"

#include <mutex>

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
  const CheckedFields before = CheckedFieldValues();
  if (!(from_controller ? AskController(*this) : ReadFile())) return false;
  // Published once applied: no reader sees the secrets in their stored form, nor half an apply.
  const PublishHold publish(*this);
  // The controller sends its values as it holds them in memory: in plain text.
  if (!from_controller) DecryptStoredSecrets();
  KeepCheckedFields(before, from_controller ? "the controller" : "the settings file");
  Apply();
  return true;
}

bool Settings::Commit(const SettingsEdit& edit, CommitMode mode) {
  std::lock_guard<std::mutex> commit(commitMutex_);
  bool passed = true;
  {
    kel::MutexLock lock(SettingsMutex());
    const PublishHold publish(*this);
    const CheckedFields before = CheckedFieldValues();
    for (const SettingsEdit::Change& change : edit.changes_) {
      if (change.text)
        SetString(change.key, *change.text);
      else
        SetValue(change.key, change.value);
    }
    // Over what is stored now, which may have changed since the edit was checked.
    passed = KeepCheckedFields(before, "a settings page");
  }
  if (mode == CommitMode::kStore) return passed;
  if (!SaveHeld(mode != CommitMode::kSave)) return false;
  if (mode == CommitMode::kApply && changeCheck_) changeCheck_();
  return passed;
}
