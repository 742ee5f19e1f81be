// A settings edit: changes to the settings made away from them, stored later in one step
// (Settings::Commit). A page builds one from the values as published (Settings::Edit) with no
// lock held, sets the posted values into it, reads records from it (what the values would be
// once stored) for the checks that read several fields, and commits it when they pass; a refused
// form is dropped with its edit and never reaches the settings. The setters follow the store's
// (the key lower-cased, "-1" or the default's text for the default, a value its row's rule
// refuses read as the default); the commit takes the keys whose value the edit changed over
// whatever other keys changed meanwhile. Not shared between threads; no lock.
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "core/setting_checks.h"
#include "core/settings_values.h"

class Settings;

class SettingsEdit final {
 public:
  // Over base, which stays as it is: the edit's changes go to a copy of its dictionary.
  explicit SettingsEdit(std::shared_ptr<const SettingsValues> base);

  // ---- Reading: the base's values with the edit's changes, as the settings' getters read -----
  bool GetBool(const std::string& key) const { return Reader().GetBoolUnlocked(key); }
  int GetInt(const std::string& key) const { return Reader().GetIntUnlocked(key); }
  float GetFloat(const std::string& key) const { return Reader().GetFloatUnlocked(key); }
  std::string GetString(const std::string& key) const { return Reader().GetStringUnlocked(key); }
  void GetStringSet(const std::string& key, std::set<std::string>& out) const {
    Reader().GetStringSetUnlocked(key, out);
  }
  cgp::DataSet GetValue(const std::string& key) const { return Reader().GetValueUnlocked(key); }
  bool IsDefault(const std::string& key) const { return Reader().IsDefault(key); }
  template <class Record>
  Record Read() const {
    return Reader().Read<Record>();
  }
  // What check refuses in the values the edit would leave once committed (the commit runs every
  // check again over the values it stores; core/setting_checks.h).
  std::vector<SettingRefusal> Refusals(const SettingCheck& check) const {
    return check.refusals(Reader());
  }

  // ---- Changes -----------------------------------------------------------------------------
  // As SettingsStore::SetString and SetValue store them.
  void SetString(std::string key, std::string text);
  void SetValue(std::string key, const cgp::DataSet& value);
  // No change was made.
  bool Empty() const { return changes_.empty(); }

 private:
  friend class Settings;
  // One change, in order: a text (SetString) or a value (SetValue).
  struct Change {
    std::string key;
    std::optional<std::string> text;
    cgp::DataSet value;
  };
  SettingValuesReader Reader() const { return SettingValuesReader(custom_); }

  std::shared_ptr<const SettingsValues> base_;
  cgp::DataSet custom_;
  std::vector<Change> changes_;
};
