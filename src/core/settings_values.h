// The values of the settings as one immutable copy, and how a key's value is read from values:
// the custom values (a dictionary with the built-in defaults attached once loaded; of the empty
// type before the first load, when every key reads as the empty value) over the defaults. The
// store publishes a copy at the end of each change (SettingsStore::Values), which page views,
// edits and the getters of every thread read, so that none of them
// waits for a save or an apply. Nothing here takes a lock or throws.
#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "cgp/dataset.h"
#include "core/setting_reader.h"

// A value of the settings file that the settings refused (its row's bounds, or a check across
// fields): the custom values hold the last good value instead, and the file keeps the text.
struct RefusedSetting {
  // The file's entry in the one-line data syntax; "" where the file has none (the key's default
  // was refused with another field); a secret's is never given.
  std::string text;
  bool inFile = true;
  bool secret = false;
  // Why, in plain words, for the pages and the log.
  std::string reason;
};

struct SettingsValues {
  // The custom values (never null), and the built-in defaults (a dictionary).
  cgp::DataSet custom = cgp::DataSet(cgp::DataSet::EMPTY);
  cgp::DataSet defaults = cgp::DataSet(cgp::DataSet::DICTIONARY);
  // The file's refused values by key, as last read.
  std::map<std::string, RefusedSetting> refused;
  // Why the settings file as it stands is not read (it does not parse: what, at which line and
  // column); empty while it is. Meanwhile these are the last good values, and no save is made.
  std::string fileRefusal;
};

// Reads custom values as the settings' getters read them (core/settings_store.h says how each
// type is read). The values must not change while it reads; it holds a reference, no copy.
class SettingValuesReader final : public SettingReader {
 public:
  explicit SettingValuesReader(const cgp::DataSet& custom) : custom_(custom) {}

  bool GetBoolUnlocked(const std::string& key) const override;
  int GetIntUnlocked(const std::string& key) const override;
  float GetFloatUnlocked(const std::string& key) const override;
  std::string GetStringUnlocked(const std::string& key) const override;
  void GetStringSetUnlocked(const std::string& key, std::set<std::string>& out) const override;
  cgp::DataSet GetValueUnlocked(const std::string& key) const override;
  cgp::DataSet GetDefaultUnlocked(const std::string& key) const;
  bool IsDefault(const std::string& key) const;
  // The record that the schema's rows bind, read from these values (made for every record the
  // store reads, settings_store.cpp).
  template <class Record>
  Record Read() const;

  // The handle of key's value (the custom value unless its text is "-1", else the default), or
  // of its default; null when none.
  const cgp::DataSet* Find(const std::string& key) const;
  const cgp::DataSet* FindDefault(const std::string& key) const;

 private:
  const cgp::DataSet& custom_;
};

// Whether key's row (when it has one) accepts value as a stored value: a null value or "-1"
// stands for the default and is always accepted. No log line: the store logs its own refusals.
bool SettingRowAccepts(const std::string& key, const cgp::DataSet& value);

// Whether text is one of the yes/no spellings that say plainly what they mean ("yes", "no",
// "true", "1", "0", "-1", in any case); any other text of a yes/no row is read by its first
// character, or by a reader that knows a word of its own ("NEVER" of "httpautoredirect").
bool IsPlainYesNo(std::string_view text);

// Whether a and b are the same value of key as its readers read it: by the type of key's row (a
// yes/no as GetBool reads it when both are plain yes/no spellings or empty, else as texts that
// differ only in case, since a reader may know a word of its own; a number as GetInt or GetFloat,
// so that "0.6" is "0.60"), a list that a page posts as the set of its lower-cased non-empty
// entries, anything else as data values. A null value stands for none. For a page's form, which
// posts a field as it was shown.
bool SameSettingValue(const std::string& key, const cgp::DataSet& a, const cgp::DataSet& b);

// A copy of value that shares no node with it, for values published to other threads.
cgp::DataSet DeepCopy(const cgp::DataSet& value);
