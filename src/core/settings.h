// The settings of the filter: the built-in defaults (every key, core/default_settings.cpp) under
// the custom values of the settings file "data/tarnquill.settings", which holds only what differs
// from the defaults. Typed getters read a key's value (the custom value unless it is "-1", else
// the default); two setters change the custom values; Save writes them; Load reads the file when
// it changed and applies it. One object per process, a member of the application object.
//
// Failures: getters never fail (a key without a default reads as the empty value: false, 0, "");
// Save reports a failed write as false and logs it, leaving the old file whole; Load returns
// false when there was nothing to load or nothing could be loaded, and throws
// kel::ExitProgramException("Can't write to disk", kExitDeclined) when a settings file that does
// not parse cannot be moved aside.
//
// Lock: SettingsMutex() guards the whole object. The locked getters and setters take it for their
// own duration; code that reads or changes several keys holds it around the whole work (it is
// recursive) and uses the unlocked getters. It is taken before a database connection's lock, the
// statistics lock and the template-cache lock, and never under the statistics lock.
// Files: the settings file and its dated copies are created with mode 0600 and "data/" with
// 0700, since they hold secrets.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "core/scanner_options.h"
#include "kel/mutex.h"

// The one lock of the settings object; made on first use, never destroyed.
kel::MutexInterface& SettingsMutex();

// A learning choice ("learn_db", "learn_pl", "learn_gl", "learn_fw"): 2 for "all", 1 for
// "selected", 0 for anything else; case is ignored.
int ParseLearnChoice(const std::string& text);

class Settings : private kel::noncopyable {
 public:
  // The settings file and the place older versions kept it, relative to the base directory.
  static constexpr char kFileName[] = "data/tarnquill.settings";
  static constexpr char kLegacyFileName[] = "tarnquill.settings";

  // Parses the built-in defaults; nothing is read from disk.
  Settings();
  ~Settings();

  // ---- Files --------------------------------------------------------------------------------
  // Start-up: remembers the base directory (with its trailing "/"), makes "data/" (0700) when
  // missing, moves a settings file of the older layout into "data/" (or deletes it when one is
  // there already), takes the installation's HTTPS certificate into the defaults, and loads.
  bool Open(const std::string& base_directory);
  // Writes the custom values to the settings file, first keeping the old file as a dated copy
  // (".YYYYMMDD-hhmmss", ".1" added while taken) and afterwards deleting copies older than
  // "keepsettingsdays" days. The new file is written beside the old one and renamed over it, so
  // a failed write leaves the old file whole; false then. With keep_time the next Load reads the
  // file again and applies it (how changes made by the pages reach the scanner); without it the
  // file counts as read.
  bool Save(bool keep_time);
  // Reads the settings file when it changed since it was last read or written (or a Save with
  // keep_time asked for it) and applies it; true when it did. Nothing is read before Open. A file
  // that does not parse is moved aside as ".bad" + the date and replaced by an empty one; a missing
  // file is created empty.
  bool Load();
  const std::string& GetBaseDirectory() const { return base_directory_; }

  // ---- Getters (the locked ones take SettingsMutex) ------------------------------------------
  // The built-in default of key (the empty value when key has none; logged in debug mode). Before
  // the first load no defaults are attached, and every getter reads the empty value.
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
  // The same without taking the lock, for code that holds it.
  bool GetBoolUnlocked(const std::string& key) const;
  int GetIntUnlocked(const std::string& key) const;
  float GetFloatUnlocked(const std::string& key) const;
  std::string GetStringUnlocked(const std::string& key) const;
  // The custom values (a dictionary with the defaults attached once loaded) and the built-in
  // defaults, as shared handles: what the Web pages copy for their templates. SettingsMutex must
  // be held while they are read.
  const cgp::DataSet& CustomValuesUnlocked() const { return custom_; }
  const cgp::DataSet& DefaultValuesUnlocked() const { return defaults_; }

  // ---- Setters (take SettingsMutex; neither writes the file: call Save when done) -----------
  // The key is lower-cased and carriage returns are removed from the text. "-1" or the default's
  // exact text removes the custom value; otherwise it is stored (in place when the key has one).
  void SetString(std::string key, std::string text);
  // Stores a copy of value's handle as key's custom value: a string only when it is not "-1" and
  // differs from the default (else the custom value is removed), an array or dictionary always.
  void SetValue(std::string key, const cgp::DataSet& value);

  // ---- Secret values: their stored form (runs with SettingsMutex held) ----------------------
  // Save turns the secret keys into their stored form before writing and back after; Load turns
  // them back after reading (when the settings are applied). Key pair 0: "cgpassword" and
  // "httpproxypassword"; key pair 1: "sslprivatekey".
  void EncryptSecrets(const std::string& key, int pair);
  void DecryptSecrets(const std::string& key, int pair, bool from_array);

  // ---- Records the scanner reads without a look-up, remade at every apply --------------------
  // Each call hands out the current snapshot; a reader keeps the one it took for its whole work
  // (one message, one request), and an apply publishes new ones whole under a leaf lock, so
  // readers on other threads never see a half-written record and never wait for SettingsMutex.
  std::shared_ptr<const ScannerOptions> Scanner() const;
  std::shared_ptr<const LogFlags> Logs() const;
  SpecialFlags Special() const;

  // ---- Applying a load -------------------------------------------------------------------------
  // A step run at the end of every successful Load, in the order added, with SettingsMutex held
  // (read values with the unlocked getters): how other parts of the program follow the settings.
  using ApplyStep = std::function<void(Settings& settings)>;
  void AddApplyStep(ApplyStep step);

 private:
  // The handle of key's value as GetValue chooses it, or of its default; null when none.
  // SettingsMutex must be held.
  const cgp::DataSet* FindValue(const std::string& key) const;
  const cgp::DataSet* FindDefault(const std::string& key) const;
  std::string FilePath() const { return base_directory_ + kFileName; }
  // Every apply step of a load, in order.
  void Apply();

  // The custom values: a dictionary with the built-in defaults attached once loaded; of the empty
  // type before the first load.
  cgp::DataSet custom_;
  // The built-in defaults, a dictionary.
  cgp::DataSet defaults_;
  std::string base_directory_;
  bool opened_ = false;
  // Modification time (nanoseconds since 1970) of the file as last read or written; -1 when it
  // could not be examined, 0 before the first load.
  std::int64_t file_time_ = 0;
  // A Save with keep_time asked the next Load to read the file again.
  bool reload_pending_ = false;
  std::vector<ApplyStep> apply_steps_;
  // The published records (see Scanner); records_mutex_ is a leaf lock, taken for a copy only.
  void PublishRecords();
  mutable std::mutex records_mutex_;
  std::shared_ptr<const ScannerOptions> scanner_ = std::make_shared<ScannerOptions>();
  std::shared_ptr<const LogFlags> logs_ = std::make_shared<LogFlags>();
  SpecialFlags special_;
};
