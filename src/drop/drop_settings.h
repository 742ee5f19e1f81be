// The Drop module's read-only view of the filter's settings file ("data/tarnquill.settings" in
// the program folder) over a small defaults text that names only the keys the module needs.
// The file is never written; the stored "cgpassword" is deciphered in memory only. Loading
// reports failure through its result and a log line, never by throwing; every operation runs
// under one process-wide recursive mutex, so a worker never reads values a reload is replacing.
#pragma once
#include <cstdint>
#include <string>

#include "cgp/dataset.h"
#include "cgp/stored_secret.h"

class DropSettings {
 public:
  // The built-in defaults: one line "key = value;" per key.
  static const char kDefaultsText[];
  // The settings file below the program folder.
  static constexpr const char* kFileName = "data/tarnquill.settings";

  // codec deciphers the stored "cgpassword"; defaultsText is there for tests of a broken build.
  explicit DropSettings(const cgp::StoredSecretCodec& codec = cgp::StoredSecretCodec::Passwords(),
                        const std::string& defaultsText = kDefaultsText);
  DropSettings(const DropSettings&) = delete;
  DropSettings& operator=(const DropSettings&) = delete;

  // Stores the program folder (ending in "/"), then Load.
  bool Open(const std::string& basePath);
  // True when the file was (re)loaded; false when it is unchanged since the last load, or
  // missing, unreadable (the log says why) or unusable (logged the first time it is found so).
  bool Load();

  // The loaded value of the key, unless missing or "-1"; then the default; else an empty value.
  cgp::DataSet Lookup(const std::string& key) const;
  // The value's string; empty for any other kind of value.
  std::string GetString(const std::string& key) const;
  // The string's leading decimal number; 0 when there is none.
  int GetInt(const std::string& key) const;
  // False when the string is empty or begins with "-", "0", "n" or "N".
  bool GetBool(const std::string& key) const;

  // Replaces the loaded array value of the key by the text it deciphers to.
  void DecodePassword(const std::string& key);

 private:
  const cgp::StoredSecretCodec& codec_;
  cgp::DataSet loaded_;
  std::string basePath_;
  cgp::DataSet fallback_;
  std::int64_t fileTime_ = 0;  // -1: unreadable; 0: not loaded yet
  cgp::DataSet defaults_;
};
