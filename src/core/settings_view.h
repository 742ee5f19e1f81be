// The settings as last published, read by key or by record: what pages and every reader off the
// mail path read. A copy made whole at the end of every change of the settings (a load with its
// apply, a commit), never changed afterwards, taken under a leaf lock held for a
// pointer's copy: no reader here waits for a save, a load or an apply. Never throws.
#pragma once
#include <memory>
#include <set>
#include <string>

#include "cgp/dataset.h"
#include "core/settings_values.h"

class SettingsView {
 public:
  SettingsView(const SettingsView&) = delete;
  SettingsView& operator=(const SettingsView&) = delete;

  // The values as last published.
  virtual std::shared_ptr<const SettingsValues> Values() const = 0;

  // A record holding the values that the schema's rows bind to its fields
  // (core/settings_schema.h), each read as the getter of its type reads it: what code outside the
  // settings reads instead of a key string. The caller includes only its record's header.
  template <class Record>
  Record Read() const {
    return SettingValuesReader(Values()->custom).Read<Record>();
  }
  // The built-in default of key (the empty value when key has none). Before the first load no
  // defaults are attached, and every getter reads the empty value.
  cgp::DataSet GetDefault(const std::string& key) const;
  // The custom value of key unless its text is "-1" (an array is always taken), else the default.
  cgp::DataSet GetValue(const std::string& key) const;
  // True when key has no custom value or its custom text is "-1".
  bool IsDefault(const std::string& key) const;
  // False for an empty text or one starting with '-', '0', 'N' or 'n'; true otherwise.
  bool GetBool(const std::string& key) const;
  // The leading decimal number of the text (white space and a sign allowed); 0 when none.
  int GetInt(const std::string& key) const;
  // The text as atof reads it, in single precision.
  float GetFloat(const std::string& key) const;
  // The text; empty for an array.
  std::string GetString(const std::string& key) const;
  // The texts of the value's elements; empty for a value that is not an array.
  void GetStringSet(const std::string& key, std::set<std::string>& out) const;

 protected:
  SettingsView() = default;
  ~SettingsView() = default;
};
