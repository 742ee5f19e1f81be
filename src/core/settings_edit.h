// A settings edit: changes to the settings made away from them, stored later in one step
// (Settings::Commit). A page builds one from the values as published (Settings::Edit) with no
// lock held, sets the posted values into it, reads records from it (what the values would be
// once stored) for the checks that read several fields, and commits it when they pass; a refused
// form is dropped with its edit and never reaches the settings. It is the only way the settings
// change besides a load (the key lower-cased, "-1" or the default for the default, a value its
// row's rule refuses read as the default). A value set as it was shown changes nothing: the values
// a form was drawn from are the edit's shown values (the base's when none are given), and only a
// key set to another value than it had there, as its type reads it ("0.60" is "0.6"), is a change;
// the commit takes those keys over whatever other keys changed meanwhile. A key whose text the
// settings file held and the settings refused, shown with its last good value and set so, is
// settled: the commit writes that value and gives the text up. Not shared between threads; no lock.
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
  // Over base, which stays as it is: the edit's changes go to a copy of its dictionary. shown
  // are the values the form was drawn from (an older version of the published values); none
  // for an edit of the program's own or a post that names no version: the base's then.
  explicit SettingsEdit(std::shared_ptr<const SettingsValues> base,
                        std::shared_ptr<const SettingsValues> shown = nullptr);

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

  // The value of key where the form was drawn (its default where it had none), and whether the
  // values it was drawn from are a form's (not the base's).
  cgp::DataSet ShownValue(const std::string& key) const {
    return SettingValuesReader(Shown().custom).GetValueUnlocked(key);
  }
  bool HasShownValues() const { return shown_ != nullptr; }

  // ---- Changes -----------------------------------------------------------------------------
  // As SettingsStore::SetString and SetValue store them; a value the same as the shown one
  // leaves key as the base holds it (or settles a refused one, see above).
  void SetString(std::string key, std::string text);
  void SetValue(std::string key, const cgp::DataSet& value);
  // No change was made.
  bool Empty() const { return changed_.empty(); }
  // The keys the edit changes, in order of name.
  const std::set<std::string>& ChangedKeys() const { return changed_; }

 private:
  friend class Settings;
  // One change, in order: a text (SetString) or a value (SetValue).
  struct Change {
    std::string key;
    std::optional<std::string> text;
    cgp::DataSet value;
  };
  SettingValuesReader Reader() const { return SettingValuesReader(custom_); }
  const SettingsValues& Shown() const { return shown_ ? *shown_ : *base_; }
  // value (key's new value; "-1" or null for the default) is key's shown value: key is left as
  // the base holds it, or settled. True then, and nothing else is to be done.
  bool KeepAsShown(const std::string& key, const cgp::DataSet& value);
  // key takes entry (null: its default) as a change.
  void Take(const std::string& key, const cgp::DataSet* entry);

  std::shared_ptr<const SettingsValues> base_;
  std::shared_ptr<const SettingsValues> shown_;
  cgp::DataSet custom_;
  // Every value set that is a change, in order (for the log lines of refused ones), and the keys.
  std::vector<Change> changes_;
  std::set<std::string> changed_;
};
