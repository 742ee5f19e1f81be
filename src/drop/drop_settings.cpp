// The Drop module's settings.
#include "drop/drop_settings.h"

#include <cerrno>
#include <cstring>

#include "cgp/datafile.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/path.h"
#include "kel/strings.h"

namespace {

// The module's own lock of its values (the filter's settings lock is another program's).
kel::MutexInterface& DropSettingsMutex() {
  static kel::MutexInterface* mutex = new kel::MutexInterface();
  return *mutex;
}

// Keys of the login that the filter may keep in its file for other uses; the module logs in with
// "cgaccount" and "cgpassword" only.
constexpr const char* kDroppedKeys[] = {"username", "password", "imapaccount", "imappassword"};

}  // namespace

const char DropSettings::kDefaultsText[] =
    "\n{\n"
    "cgaccount = \"tarnquill@example.com\";\n"
    "cgpassword = ();\n"
    "drop_enabled = YES;\n"
    "drop_helper_enabled = NO;\n"
    "drop_goodbox = \"Drop/Good\";\n"
    "drop_spambox = \"Drop/Spam\";\n"
    "drop_imapport = 143;\n"
    "drop_imapaccount = \"\";\n"
    "drop_ip = 127.0.0.1;\n"
    "drop_scanspambox = \"\";\n"
    "drop_scangoodbox = \"\";\n"
    "}\n";

DropSettings::DropSettings(const cgp::StoredSecretCodec& codec, const std::string& defaultsText)
    : codec_(codec), defaults_(cgp::DataSet::FromString(defaultsText)) {}

bool DropSettings::Open(const std::string& basePath) {
  kel::MutexLock lock(DropSettingsMutex());
  basePath_ = basePath;
  return Load();
}

bool DropSettings::Load() {
  kel::MutexLock lock(DropSettingsMutex());
  if (!cgp::BuiltInDefaultsUsable(defaults_)) return false;
  const std::string path = basePath_ + kFileName;
  const std::int64_t time = kel::FileTime(path);
  if (time != 0 && time == fileTime_) return false;
  fileTime_ = time;
  // A file that is there but cannot be read is not a missing one: say why (the values loaded
  // before stay).
  const int unreadable = kel::ReadAccessError(kel::ResolvePath(path));
  if (unreadable != 0 && unreadable != ENOENT && unreadable != ENOTDIR) {
    kel::logline("Settings") << "Unable to read the settings file " << path << ": "
                             << std::strerror(unreadable);
    return false;
  }
  loaded_ = cgp::DataSet::FromFileWithDefaults(path, defaults_);
  // A file that holds anything but a dictionary has no settings in it.
  if (loaded_->type != cgp::DataSet::DICTIONARY) {
    loaded_ = cgp::DataSet();
    kel::logline("Settings") << "Custom settings file not found. Please run Tarnquill first.";
    return false;
  }
  DecodePassword("cgpassword");
  for (const char* key : kDroppedKeys) loaded_->dictionary.erase(key);
  return true;
}

cgp::DataSet DropSettings::Lookup(const std::string& key) const {
  kel::MutexLock lock(DropSettingsMutex());
  const auto& values = loaded_->dictionary;
  if (const auto it = values.find(key); it != values.end() && it->second->text != "-1")
    return it->second;
  const auto& defaults = defaults_->dictionary;
  if (const auto it = defaults.find(key); it != defaults.end()) return it->second;
  return fallback_;
}

std::string DropSettings::GetString(const std::string& key) const {
  const cgp::DataSet value = Lookup(key);
  return value->type == cgp::DataSet::STRING ? value->text : std::string();
}

int DropSettings::GetInt(const std::string& key) const {
  return kel::FromString<int>(GetString(key));
}

bool DropSettings::GetBool(const std::string& key) const {
  return cgp::DataSet(GetString(key))->GetBool();
}

void DropSettings::DecodePassword(const std::string& key) {
  kel::MutexLock lock(DropSettingsMutex());
  auto& values = loaded_->dictionary;
  const auto it = values.find(key);
  if (it == values.end()) return;
  it->second = cgp::DataSet(codec_.Decode(it->second));
}
