// What the schema's record filling reads values through: the unlocked getters of a key's value,
// each reading it as its type reads it. The settings store is the one reader; the schema knows
// only this, so that rows and records depend on nothing of the store. Never throws.
#pragma once
#include <set>
#include <string>

#include "cgp/dataset.h"

class SettingReader {
 public:
  SettingReader() = default;
  SettingReader(const SettingReader&) = delete;
  SettingReader& operator=(const SettingReader&) = delete;

  // Each reads key's current value; the reader's lock must be held.
  virtual bool GetBoolUnlocked(const std::string& key) const = 0;
  virtual int GetIntUnlocked(const std::string& key) const = 0;
  virtual float GetFloatUnlocked(const std::string& key) const = 0;
  virtual std::string GetStringUnlocked(const std::string& key) const = 0;
  virtual void GetStringSetUnlocked(const std::string& key, std::set<std::string>& out) const = 0;
  virtual cgp::DataSet GetValueUnlocked(const std::string& key) const = 0;

 protected:
  ~SettingReader() = default;
};
