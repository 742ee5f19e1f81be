// The settings object: getters and setters over the built-in defaults, and the settings file.
#include "core/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/datafile.h"
#include "cgp/stored_secret.h"
#include "core/controller_requests.h"
#include "core/default_settings.h"
#include "core/exit_codes.h"
#include "core/https_identity.h"
#include "core/value_rules.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/path.h"
#include "kel/strings.h"

namespace {

// The settings file and its copies hold secrets: readable by the owner only.
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPrivateFolderMode = 0700;

// The text that stands for "use the default" in the settings file and the setters.
constexpr const char* kUseDefault = "-1";

// The modification time of a file in nanoseconds, so that two writes within one second still
// differ; -1 when the file cannot be examined.
std::int64_t FileStamp(const std::string& path) {
  struct stat st;
  bool spelled = false;
  const std::string real = kel::ResolvePath(path, st, spelled);
  // Checked before every request: the resolution's lstat serves unless it found a link.
  if ((!spelled || S_ISLNK(st.st_mode)) && ::stat(real.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The leading decimal number of text as a text stream reads an int (white space skipped, an
// optional sign, the digits up to the first other character); 0 when there is none or it does
// not fit. Written out because a string stream per call made GetInt ten times slower than the
// other getters, and it sits on the scan path.
int ReadInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  return value > INT_MAX ? 0 : static_cast<int>(value);
}

std::string LowerKey(std::string key) {
  kel::ToLower(key);
  return key;
}

// Whether value may be stored for key: the value rule of its row, when it has one, accepts it.
// Only a text can be such a value.
bool InBounds(const SettingRow& row, const cgp::data_set* value) {
  if (row.form.rule == ValueRule::kAnyValue) return true;
  return value != nullptr && value->type == cgp::DataSet::STRING &&
         IsAcceptedValue(value->text, row.form.rule);
}

// The log line of a value that is not stored: the value as the settings file writes it, escaped
// for the log, never a secret's. A file or a controller read again at every change check or
// refresh brings the same value each time: it is logged once, and again only after the key held
// another value (logged keeps the last one logged of each key).
void LogOutOfBounds(const SettingRow& row, const cgp::DataSet& value,
                    std::map<std::string, std::string>& logged) {
  const std::string text = value.IsNull() ? std::string() : cgp::DataSet::ToString(value, false);
  const auto [last, added] = logged.try_emplace(row.key, text);
  if (!added && last->second == text) return;
  last->second = text;
  kel::logline("Settings") << "The value "
                           << (row.secret == Secrecy::kPlain ? kel::PeerTextForLog(text)
                                                             : std::string("(secret)"))
                           << " of \"" << row.key << "\" is out of its bounds; the default is used";
}

// A value that its rule refuses is removed, with a log line, so that its default is used: the
// readers read every value of a key with a rule in its range. A key whose value is in bounds
// again is forgotten by logged, so that the same refused value later is logged again.
void DropValuesOutOfBounds(cgp::data_set* custom, std::map<std::string, std::string>& logged) {
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return;
  for (const SettingRow& row : kSettingsSchema) {
    if (row.form.rule == ValueRule::kAnyValue) continue;
    const auto found = custom->dictionary.find(row.key);
    const cgp::data_set* value = found == custom->dictionary.end() ? nullptr : found->second.Get();
    if (value == nullptr || value->text == kUseDefault || InBounds(row, value)) {
      logged.erase(row.key);
      continue;
    }
    LogOutOfBounds(row, found->second, logged);
    custom->dictionary.erase(found);
  }
}

}  // namespace

kel::MutexInterface& SettingsMutex() {
  static auto* mutex = new kel::MutexInterface();
  return *mutex;
}

int ParseLearnChoice(const std::string& text) {
  if (kel::EqualsNoCase(text, "all")) return 2;
  if (kel::EqualsNoCase(text, "selected")) return 1;
  return 0;
}

Settings::Settings() { LoadDefaultSettings(defaults_); }

Settings::~Settings() = default;

// ---- Files ----------------------------------------------------------------------------------

bool Settings::Open(const std::string& base_directory) {
  kel::MutexLock lock(SettingsMutex());
  baseDirectory_ = base_directory;
  if (!baseDirectory_.empty() && baseDirectory_.back() != '/') baseDirectory_ += '/';
  opened_ = true;
  // Made private, or made so: the folder holds the settings file with its secrets.
  const std::string data = baseDirectory_ + "data";
  kel::MakePath(data, false, kPrivateFolderMode);
  struct stat st;
  if (::stat(kel::ResolvePath(data).c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    ::chmod(kel::ResolvePath(data).c_str(), st.st_mode & kPrivateFolderMode);
  // A process killed while writing leaves its temporary file; nothing else ever removes it.
  for (const std::string& name : kel::RemoveStaleTemporaries(data)) {
    kel::logline("Settings") << "Removed " << data << "/" << name
                             << ", a temporary file left by a process that ended while writing";
  }

  const std::string legacy = baseDirectory_ + kLegacyFileName;
  const std::string path = FilePath();
  if (kel::FileExists(legacy)) {
    if (kel::FileExists(path)) {
      kel::RemoveFile(legacy);
    } else if (kel::RenameFile(legacy, path)) {
      ::chmod(kel::ResolvePath(path).c_str(), kPrivateFileMode);
    }
  }

  return Load();
}

void Settings::LoadHttpsIdentity() {
  std::call_once(httpsIdentityOnce_, [this] {
    std::string data;
    {
      kel::MutexLock lock(SettingsMutex());
      data = baseDirectory_ + "data/";
    }
    // Reading or making the pair takes long; the scan must not wait for the settings meanwhile.
    const HttpsIdentity identity = LoadOrCreateHttpsIdentity(data);
    kel::MutexLock lock(SettingsMutex());
    if (defaults_->type != cgp::DataSet::DICTIONARY) return;
    defaults_->dictionary["sslcertificatedef"] = cgp::DataSet(identity.certificate);
    defaults_->dictionary["sslprivatekeydef"] = cgp::DataSet(identity.private_key);
  });
}

bool Settings::Save(bool keep_time) {
  kel::MutexLock lock(SettingsMutex());
  // Never loaded: there is nothing of the administrator's to write. (An empty dictionary is
  // written: removing the last custom value must reach the file.)
  if (custom_->type == cgp::DataSet::EMPTY) return true;

  for (const SettingRow& row : kSettingsSchema)
    if (const int pair = SecretKeyPair(row); pair >= 0) EncryptSecrets(row.key, pair);

  const std::string path = FilePath();
  // The dated copy is a copy, not a rename, so that a write that fails below still leaves the
  // settings file in place.
  if (keepDatedCopies_ && kel::FileExists(path) &&
      kel::BackupFileCopy(path, "", kPrivateFileMode).empty())
    kel::logline("Settings") << "WARNING, unable to keep a dated copy of " << path;
  const bool written =
      kel::SafeWriteFile(path, cgp::DataSet::ToString(custom_, true), kPrivateFileMode);
  if (written) {
    // A count: never below 0 (see its row's rule).
    kel::PurgeDatedCopies(path, "", static_cast<unsigned>(GetIntUnlocked("keepsettingsdays")));
  }

  for (const SettingRow& row : kSettingsSchema)
    if (const int pair = SecretKeyPair(row); pair >= 0) DecryptSecrets(row.key, pair, false);

  if (!written) {
    // The values stay in memory; a reload now would bring the old file back over them.
    kel::logline("Settings") << "WARNING, unable to write " << path
                             << ", the file was left as it was";
    return false;
  }
  if (saveHook_) saveHook_();
  if (keep_time) {
    reloadPending_ = true;
  } else {
    fileTime_ = FileStamp(path);
  }
  return true;
}

bool Settings::Load() {
  kel::MutexLock lock(SettingsMutex());
  if (!cgp::BuiltInDefaultsUsable(defaults_)) return false;
  if (!opened_) return false;
  // A client of a cluster takes its settings from the controller; the file is not read then.
  const bool from_controller = ClientMode;
  if (!(from_controller ? AskController() : ReadFile())) return false;
  Apply(from_controller);
  return true;
}

bool Settings::AskController() {
  const cgp::data_set* defaults = custom_->defaults.Get();
  const bool first_load = defaults == nullptr || defaults->type != cgp::DataSet::DICTIONARY;
  bool taken = false;
  try {
    taken = ControllerGetSettings(*this, first_load);
  } catch (const ControllerException& e) {
    if (custom_->type == cgp::DataSet::EMPTY) {
      kel::logline("Settings")
          << "CRITICAL, response from Tarnquill Controller can't be understood (" << e.Message()
          << ").\n"
          << "Verify all instances of Tarnquill are running the same version.\n"
          << "Unable to continue.";
    }
    return false;
  }
  if (!taken || custom_->type != cgp::DataSet::DICTIONARY) return false;
  custom_.SetDefaults(defaults_);
  return true;
}

bool Settings::ReadFile() {
  const std::string path = FilePath();
  const std::int64_t stamp = FileStamp(path);
  if (!reloadPending_ && stamp != 0 && stamp == fileTime_) return false;
  reloadPending_ = false;
  fileTime_ = stamp;
  // A file that is there but cannot be read is not a missing one: taking the defaults would
  // write them over the administrator's settings.
  const int unreadable = kel::ReadAccessError(kel::ResolvePath(path));
  if (unreadable != 0 && unreadable != ENOENT && unreadable != ENOTDIR) {
    kel::logline("Settings") << "Unable to read the settings file " << path << ": "
                             << std::strerror(unreadable);
    return false;
  }

  cgp::DataSet loaded = cgp::DataSet::FromFileWithDefaults(path, defaults_);
  // Only a dictionary is a settings file: a lone string or array would swallow every value
  // set later, since only a dictionary's entries are written back.
  if (loaded->type == cgp::DataSet::DICTIONARY) {
    custom_ = loaded;
    DropValuesOutOfBounds(custom_.Get(), loggedRefusals_);
    return true;
  }
  if (kel::FileExists(path)) {
    const std::string added = kel::BackupFile(path, ".bad");
    if (added.empty()) {
      kel::logline("Settings") << "WARNING, error in " << path << "\n"
                               << "CRITICAL, Can't backup original settings file, check access "
                                  "rights. Quitting.";
      throw kel::ExitProgramException("Can't write to disk", kExitDeclined);
    }
    kel::logline("Settings") << "WARNING, error in " << path << ", using defaults.\n"
                             << "The file has be renamed " << path << added;
  } else {
    kel::logline("Settings") << "Custom settings file not found, using defaults.\n"
                             << "This message is normal if you just installed Tarnquill";
  }
  cgp::DataSet empty(cgp::DataSet::DICTIONARY);
  kel::SafeWriteFile(path, cgp::DataSet::ToString(empty, true), kPrivateFileMode);
  fileTime_ = FileStamp(path);
  custom_ = cgp::DataSet::FromFileWithDefaults(path, defaults_);
  if (custom_->type != cgp::DataSet::DICTIONARY) {
    // Not even the empty file could be written: run on the defaults in memory.
    custom_ = empty;
    custom_.SetDefaults(defaults_);
  }
  return true;
}

void Settings::MatchRegexRules(const std::string& line, RegexMatches& matches,
                               double& score) const {
  RegexRules()->Match(line, matches, score);
}

void Settings::Publish(ScannerOptions scanner, LogFlags logs, SpecialFlags special,
                       std::shared_ptr<const RegexRuleSet> rules, const LearnChoices& choices) {
  auto snapshot = std::make_shared<SettingsSnapshot>();
  snapshot->scanner = std::move(scanner);
  snapshot->logs = logs;
  snapshot->special = special;
  snapshot->regexRules = std::move(rules);
  snapshot->learnChoices = choices;
  FillFromSchema(*this, snapshot->switches);
  // Compared with addresses, which are lower-cased.
  kel::ToLower(snapshot->switches.learn_prefix);
  FillFromSchema(*this, snapshot->attachments);
  FillFromSchema(*this, snapshot->trainingReplies);
  FillFromSchema(*this, snapshot->tokenizer);
  FillFromSchema(*this, snapshot->globalLists);
  FillFromSchema(*this, snapshot->userFlags);
  FillFromSchema(*this, snapshot->forwardLearner);
  snapshot->lists = Published()->lists;
  AppliedSettings::Publish(std::move(snapshot));
}

void Settings::PublishLists(std::shared_ptr<const FilteredLists> lists) {
  auto snapshot = std::make_shared<SettingsSnapshot>(*Published());
  snapshot->lists = std::move(lists);
  AppliedSettings::Publish(std::move(snapshot));
}

void Settings::AddApplyStep(ApplyPoint point, ApplyStep step) {
  kel::MutexLock lock(SettingsMutex());
  applySteps_.emplace_back(point, std::move(step));
}

void Settings::SetSharedCLI(SharedCLI* holder) {
  kel::MutexLock lock(SettingsMutex());
  sharedCli_ = holder;
}

const std::set<std::string>& Settings::ClientOwnSettings() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> kept;
    for (const SettingRow& row : kSettingsSchema)
      if (row.keptByClient) kept.insert(row.key);
    return kept;
  }();
  return keys;
}

bool Settings::TakeControllerValues(const cgp::DataSet& values) {
  if (values.IsNull() || values->type != cgp::DataSet::DICTIONARY) return false;
  kel::MutexLock lock(SettingsMutex());
  // A copy of the controller's entries (the values are shared; they are never changed in place).
  cgp::DataSet taken(cgp::DataSet::DICTIONARY);
  taken->dictionary = values->dictionary;
  for (const std::string& key : ClientOwnSettings()) {
    taken->dictionary.erase(key);
    const cgp::data_set* own = custom_.Get();
    if (own == nullptr || own->type != cgp::DataSet::DICTIONARY) continue;
    const auto found = own->dictionary.find(key);
    if (found != own->dictionary.end()) taken->dictionary.emplace(key, found->second);
  }
  custom_ = taken;
  DropValuesOutOfBounds(custom_.Get(), loggedRefusals_);
  return true;
}

// ---- Secret values --------------------------------------------------------------------------

namespace {

const cgp::StoredSecretCodec& SecretCodec(int pair) {
  return pair == 1 ? cgp::StoredSecretCodec::PrivateKeys() : cgp::StoredSecretCodec::Passwords();
}

}  // namespace

void Settings::EncryptSecrets(const std::string& key, int pair) {
  cgp::data_set* custom = custom_.Get();
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return;
  const auto found = custom->dictionary.find(key);
  if (found == custom->dictionary.end()) return;
  StoredSecret& secret = secrets_[key];
  const cgp::data_set* value = found->second.Get();
  const std::string text = value != nullptr ? value->text : std::string();
  // An unchanged secret keeps its enciphered form: the file then does not change at each save.
  if (text != secret.plain) {
    secret.plain = text;
    secret.enciphered = SecretCodec(pair).Encipher(text);
  }
  // A new value rather than a change in place: handles that readers took keep the plain text.
  found->second = cgp::StoredSecretCodec::ToStoredForm(secret.enciphered);
}

void Settings::DecryptSecrets(const std::string& key, int pair, bool from_array) {
  cgp::data_set* custom = custom_.Get();
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return;
  const auto found = custom->dictionary.find(key);
  if (found == custom->dictionary.end()) return;
  StoredSecret& secret = secrets_[key];
  if (from_array) {
    secret.enciphered = cgp::StoredSecretCodec::StoredNumbers(found->second);
    secret.plain = SecretCodec(pair).Decipher(secret.enciphered);
  }
  found->second = cgp::DataSet(secret.plain);
}

// ---- Getters --------------------------------------------------------------------------------

const cgp::DataSet* Settings::FindDefault(const std::string& key) const {
  const cgp::data_set* defaults = custom_->defaults.Get();
  if (defaults != nullptr && defaults->type == cgp::DataSet::DICTIONARY) {
    const auto found = defaults->dictionary.find(key);
    if (found != defaults->dictionary.end()) return &found->second;
  }
  if (DebugLog) kel::logline("Settings") << "Missing default value for \"" << key << '"';
  return nullptr;
}

const cgp::DataSet* Settings::FindValue(const std::string& key) const {
  const cgp::data_set* custom = custom_.Get();
  if (custom->type == cgp::DataSet::DICTIONARY) {
    const auto found = custom->dictionary.find(key);
    // Get, not IsNull: getters sit on the scan path and must not take the data-value lock.
    if (found != custom->dictionary.end() && found->second.Get() != nullptr &&
        found->second->text != kUseDefault)
      return &found->second;
  }
  return FindDefault(key);
}

cgp::DataSet Settings::GetDefault(const std::string& key) const {
  const cgp::DataSet* value = FindDefault(key);
  return value != nullptr ? *value : cgp::DataSet();
}

cgp::DataSet Settings::GetValue(const std::string& key) const {
  const cgp::DataSet* value = FindValue(key);
  return value != nullptr ? *value : cgp::DataSet();
}

bool Settings::IsDefault(const std::string& key) const {
  kel::MutexLock lock(SettingsMutex());
  const cgp::data_set* custom = custom_.Get();
  if (custom->type != cgp::DataSet::DICTIONARY) return true;
  const auto found = custom->dictionary.find(key);
  return found == custom->dictionary.end() || found->second.Get() == nullptr ||
         found->second->text == kUseDefault;
}

bool Settings::GetBoolUnlocked(const std::string& key) const {
  const cgp::DataSet* value = FindValue(key);
  return value != nullptr && (*value)->GetBool();
}

int Settings::GetIntUnlocked(const std::string& key) const {
  const cgp::DataSet* value = FindValue(key);
  return value != nullptr ? ReadInt((*value)->text) : 0;
}

float Settings::GetFloatUnlocked(const std::string& key) const {
  const cgp::DataSet* value = FindValue(key);
  if (value == nullptr) return 0.0f;
  // A value that is not a finite number reads as 0, as any text that is no number does; the
  // administrator learns which key holds it.
  if (!std::isfinite(static_cast<float>(std::atof((*value)->text.c_str())))) {
    kel::logline("Settings") << "The value of \"" << key
                             << "\" is not a finite number; it reads as 0";
  }
  return (*value)->GetFloat();
}

std::string Settings::GetStringUnlocked(const std::string& key) const {
  const cgp::DataSet* value = FindValue(key);
  if (value == nullptr) return {};
  const int type = (*value)->type;
  return type == cgp::DataSet::ARRAY || type == cgp::DataSet::DICTIONARY ? std::string()
                                                                         : (*value)->text;
}

bool Settings::GetBool(const std::string& key) const {
  kel::MutexLock lock(SettingsMutex());
  return GetBoolUnlocked(key);
}

int Settings::GetInt(const std::string& key) const {
  kel::MutexLock lock(SettingsMutex());
  return GetIntUnlocked(key);
}

float Settings::GetFloat(const std::string& key) const {
  kel::MutexLock lock(SettingsMutex());
  return GetFloatUnlocked(key);
}

std::string Settings::GetString(const std::string& key) const {
  kel::MutexLock lock(SettingsMutex());
  return GetStringUnlocked(key);
}

void Settings::GetStringSet(const std::string& key, std::set<std::string>& out) const {
  kel::MutexLock lock(SettingsMutex());
  GetStringSetUnlocked(key, out);
}

void Settings::GetStringSetUnlocked(const std::string& key, std::set<std::string>& out) const {
  out.clear();
  const cgp::DataSet* value = FindValue(key);
  if (value == nullptr || (*value)->type != cgp::DataSet::ARRAY) return;
  for (const cgp::DataSet& element : (*value)->array) {
    if (element.Get() != nullptr) out.insert(element->text);
  }
}

// ---- Setters --------------------------------------------------------------------------------

void Settings::SetString(std::string key, std::string text) {
  key = LowerKey(std::move(key));
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  kel::MutexLock lock(SettingsMutex());
  cgp::data_set* custom = custom_.Get();
  custom->SetTypeIfEmpty(cgp::DataSet::DICTIONARY);
  const cgp::DataSet* fallback = FindDefault(key);
  if (text == kUseDefault || (fallback != nullptr && (*fallback)->text == text)) {
    custom->dictionary.erase(key);
    loggedRefusals_.erase(key);
    return;
  }
  if (const SettingRow* row = FindSettingRow(key);
      row != nullptr && row->form.rule != ValueRule::kAnyValue) {
    if (!IsAcceptedValue(text, row->form.rule)) {
      LogOutOfBounds(*row, cgp::DataSet(text), loggedRefusals_);
      custom->dictionary.erase(key);
      return;
    }
    loggedRefusals_.erase(key);
  }
  const auto found = custom->dictionary.find(key);
  if (found != custom->dictionary.end() && found->second.Get() != nullptr) {
    // In place, so that handles to the value see the new text; a string setter makes a string.
    cgp::data_set* value = found->second.Get();
    value->type = cgp::DataSet::STRING;
    value->text = text;
    value->array.clear();
    value->dictionary.clear();
    return;
  }
  custom->dictionary[key] = cgp::DataSet(text);
}

void Settings::SetValue(std::string key, const cgp::DataSet& value) {
  key = LowerKey(std::move(key));
  kel::MutexLock lock(SettingsMutex());
  cgp::data_set* custom = custom_.Get();
  custom->SetTypeIfEmpty(cgp::DataSet::DICTIONARY);
  custom->dictionary.erase(key);
  if (value.IsNull()) {
    loggedRefusals_.erase(key);
    return;
  }
  if (const SettingRow* row = FindSettingRow(key);
      row != nullptr && value->type != cgp::DataSet::EMPTY && value->text != kUseDefault &&
      !InBounds(*row, value.Get())) {
    LogOutOfBounds(*row, value, loggedRefusals_);
    return;
  }
  loggedRefusals_.erase(key);
  switch (value->type) {
    case cgp::DataSet::STRING: {
      if (value->text == kUseDefault) return;
      const cgp::DataSet* fallback = FindDefault(key);
      if (fallback != nullptr && (*fallback)->Equals(*value.Get())) return;
      break;
    }
    case cgp::DataSet::EMPTY:
      return;
    default:
      break;
  }
  custom->dictionary[key] = value;
}
