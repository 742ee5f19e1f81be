// The settings store: getters over the built-in defaults, the settings file, the bounds, the
// secrets and the controller's values.
#include "core/settings_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "cgp/core_values.h"
#include "cgp/datafile.h"
#include "cgp/stored_secret.h"
#include "core/admin_server_options.h"
#include "core/controller_requests.h"
#include "core/data_options.h"
#include "core/default_settings.h"
#include "core/exit_codes.h"
#include "core/https_identity.h"
#include "core/page_options.h"
#include "core/scanner_options.h"
#include "core/service_options.h"
#include "core/setting_checks.h"
#include "core/setting_records.h"
#include "core/settings_conversions.h"
#include "core/settings_schema.h"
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

// The text that stands for "use the default" in the settings file and the edits.
constexpr const char* kUseDefault = "-1";

// Where values read from the settings file come from, in the log line of a refused check.
constexpr std::string_view kFromFile = "the settings file";

// Yes/no keys whose reader knows a word of its own besides YES and NO: no warning names it.
struct OwnWord {
  std::string_view key;
  std::string_view word;
};
constexpr OwnWord kOwnWords[] = {{"httpautoredirect", "NEVER"}};

bool IsOwnWord(std::string_view key, std::string_view text) {
  return std::any_of(std::begin(kOwnWords), std::end(kOwnWords), [&](const OwnWord& own) {
    return own.key == key && kel::EqualsNoCase(own.word, text);
  });
}

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The stamp of the file at path, through a symbolic link; a missing or unexaminable file has the
// stamp of none.
SettingsFileStamp StampOf(const std::string& path) {
  struct stat st;
  bool spelled = false;
  const std::string real = kel::ResolvePath(path, st, spelled);
  // Checked before every request: the resolution's lstat serves unless it found a link.
  if ((!spelled || S_ISLNK(st.st_mode)) && ::stat(real.c_str(), &st) != 0) return {};
  SettingsFileStamp stamp;
  stamp.exists = true;
  stamp.modified = Nanoseconds(st.st_mtim);
  stamp.changed = Nanoseconds(st.st_ctim);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  return stamp;
}

// Where a write of the settings file goes: through a symbolic link at path to the file it leads
// to (the link stays a link, and its target gets the new text beside it), else path itself.
// Empty for a link that leads to no file.
std::string WriteTarget(const std::string& path) {
  const std::string spelled = kel::ResolvePath(path);
  struct stat st;
  if (::lstat(spelled.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(spelled.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string target(real);
  std::free(real);
  return target;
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

}  // namespace

SettingsStore::SettingsStore() {
  LoadDefaultSettings(defaults_);
  PublishValues();
}

SettingsStore::~SettingsStore() = default;

// ---- Files ----------------------------------------------------------------------------------

void SettingsStore::OpenFiles(const std::string& base_directory) {
  baseDirectory_ = base_directory;
  if (!baseDirectory_.empty() && baseDirectory_.back() != '/') baseDirectory_ += '/';
  opened_ = true;
  if (readOnly_) return;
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
}

void SettingsStore::LoadHttpsIdentity() {
  std::call_once(httpsIdentityOnce_, [this] {
    std::string data;
    {
      std::lock_guard<std::mutex> lock(writer_);
      data = baseDirectory_ + "data/";
    }
    // Reading or making the pair takes long; the scan must not wait for the settings meanwhile.
    const HttpsIdentity identity = LoadOrCreateHttpsIdentity(data);
    std::lock_guard<std::mutex> lock(writer_);
    if (defaults_->type != cgp::DataSet::DICTIONARY) return;
    defaults_->dictionary["sslcertificatedef"] = cgp::DataSet(identity.certificate);
    defaults_->dictionary["sslprivatekeydef"] = cgp::DataSet(identity.private_key);
    defaultsChanged_ = true;
    PublishValues();
  });
}

std::shared_ptr<const SettingsValues> SettingsStore::Values() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return values_;
}

void SettingsStore::PublishValues() {
  if (defaultsChanged_ || publishedDefaults_.Get() == nullptr) {
    publishedDefaults_ = DeepCopy(defaults_);
    defaultsChanged_ = false;
  }
  auto values = std::make_shared<SettingsValues>();
  values->defaults = publishedDefaults_;
  for (const auto& [key, refused] : refusedTexts_) {
    if (refused.taken) continue;
    RefusedSetting& shown = values->refused[key];
    shown.inFile = refused.text.has_value();
    const SettingRow* row = FindSettingRow(key);
    shown.secret = row != nullptr && row->secret != Secrecy::kPlain;
    if (refused.text && !shown.secret) shown.text = cgp::DataSet::ToString(*refused.text, false);
    shown.reason = refused.reason;
  }
  values->fileRefusal = fileRefusal_;
  values->custom = DeepCopy(custom_);
  if (const cgp::data_set* custom = custom_.Get(); custom != nullptr) {
    // The defaults attached as the live values have them: the built-in ones (the copy), or none.
    values->custom.SetDefaults(custom->defaults.Get() == defaults_.Get() ? publishedDefaults_
                                                                         : custom->defaults);
  }
  std::lock_guard<std::mutex> lock(valuesMutex_);
  values_ = std::move(values);
}

bool SettingsStore::WriteFile(const cgp::DataSet& custom) {
  // Never loaded: there is nothing of the administrator's to write. (An empty dictionary is
  // written: removing the last custom value must reach the file.)
  const cgp::data_set* values = custom.Get();
  if (!opened_ || values == nullptr || values->type != cgp::DataSet::DICTIONARY) return true;
  if (readOnly_ || RefusesSave()) return false;
  const std::string path = FilePath();
  const std::string target = WriteTarget(path);
  if (target.empty()) {
    kel::logline("Settings") << "WARNING, the settings file " << path
                             << " is a symbolic link that leads to no file; the settings were "
                                "not saved";
    return false;
  }

  // The file's own form, made aside: the values in memory keep their plain secrets throughout.
  cgp::DataSet stored(cgp::DataSet::DICTIONARY);
  stored->dictionary = values->dictionary;
  // The file's keys that nothing knows stay in it as they were.
  if (const cgp::data_set* unknown = unknownEntries_.Get(); unknown != nullptr)
    stored->dictionary.insert(unknown->dictionary.begin(), unknown->dictionary.end());
  for (const SettingRow& row : kSettingsSchema) {
    const int pair = SecretKeyPair(row);
    if (pair < 0) continue;
    const auto found = stored->dictionary.find(row.key);
    if (found == stored->dictionary.end()) continue;
    const cgp::data_set* value = found->second.Get();
    found->second = StoredFormOf(row.key, pair, value != nullptr ? value->text : std::string());
  }
  // What the administrator wrote and the settings refused stays as written.
  for (const auto& [key, refused] : refusedTexts_) {
    if (refused.text)
      stored->dictionary[key] = *refused.text;
    else
      stored->dictionary.erase(key);
  }

  // The dated copy is a copy, not a rename, so that a write that fails below still leaves the
  // settings file in place.
  if (keepDatedCopies_ && kel::FileExists(path) &&
      kel::BackupFileCopy(path, "", kPrivateFileMode).empty())
    kel::logline("Settings") << "WARNING, unable to keep a dated copy of " << path;
  if (!kel::SafeWriteFile(target, cgp::DataSet::ToString(stored, true), kPrivateFileMode)) {
    // The values stay in memory; a reload now would bring the old file back over them.
    kel::logline("Settings") << "WARNING, unable to write " << path
                             << ", the file was left as it was";
    return false;
  }
  // A count: never below 0 (see its row's rule).
  kel::PurgeDatedCopies(
      path, "",
      static_cast<unsigned>(SettingValuesReader(custom).GetIntUnlocked("keepsettingsdays")));
  if (saveHook_) saveHook_();
  fileStamp_ = StampOf(path);
  return true;
}

bool SettingsStore::RefusesSave() const {
  if (fileRefusal_.empty()) return false;
  kel::logline("Settings") << "WARNING, the settings were not saved: the settings file "
                           << FilePath() << " does not parse (" << fileRefusal_
                           << "); mend it first";
  return true;
}

void SettingsStore::Install(const cgp::DataSet& custom) {
  const cgp::data_set* values = custom.Get();
  if (values == nullptr || values->type != cgp::DataSet::DICTIONARY) return;
  // A copy of its own: the new value shares its entries with the published values and the edit.
  custom_ = DeepCopy(custom);
  // The built-in defaults, once loaded (before, none is attached: every getter reads empty).
  if (values->defaults.Get() != nullptr) custom_.SetDefaults(defaults_);
  PublishValues();
}

bool SettingsStore::FileChangedSinceRead() const {
  // A file that is gone or cannot be examined holds nothing to keep: the values in memory are
  // written as they are (the change check's load handles a missing file).
  const SettingsFileStamp stamp = StampOf(FilePath());
  return stamp.exists && stamp != fileStamp_;
}

bool SettingsStore::Loadable() const { return cgp::BuiltInDefaultsUsable(defaults_) && opened_; }

bool SettingsStore::AskController(Settings& whole) {
  // Read as published: the request takes the writer lock to install what it is sent.
  const std::shared_ptr<const SettingsValues> values = Values();
  const cgp::data_set* custom = values->custom.Get();
  const cgp::data_set* defaults = custom != nullptr ? custom->defaults.Get() : nullptr;
  const bool first_load = defaults == nullptr || defaults->type != cgp::DataSet::DICTIONARY;
  bool taken = false;
  try {
    taken = ControllerGetSettings(whole, first_load);
  } catch (const ControllerException& e) {
    if (custom == nullptr || custom->type == cgp::DataSet::EMPTY) {
      kel::logline("Settings")
          << "CRITICAL, response from Tarnquill Controller can't be understood (" << e.Message()
          << ").\n"
          << "Verify all instances of Tarnquill are running the same version.\n"
          << "Unable to continue.";
    }
    return false;
  }
  return taken && Values()->custom->type == cgp::DataSet::DICTIONARY;
}

std::string SettingsStore::UnreadFileReason(const cgp::DataSyntaxError& error) {
  if (error.message.empty())
    return "it holds no dictionary of settings in braces ({ key = value; ... })";
  std::string reason = error.message;
  // Past the last line the file holds nothing to point at: a closing brace is missing.
  if (error.at_end) {
    reason += " at the end of the file";
  } else {
    reason += " at line " + std::to_string(error.line);
    if (error.column > 0) reason += ", column " + std::to_string(error.column);
  }
  if (!error.near.empty()) reason += " (near \"" + kel::PeerTextForLog(error.near) + "\")";
  return reason;
}

void SettingsStore::RefuseUnreadFile(const std::string& path,
                                     const cgp::DataSyntaxError& error) const {
  kel::logline line("Settings");
  if (!kel::FileExists(path)) {
    line << "Custom settings file not found, using defaults.";
    return;
  }
  line << "The settings file " << path << " was refused: " << UnreadFileReason(error)
       << "; the built-in defaults are used, and the file is left as it is";
}

std::optional<cgp::DataSet> SettingsStore::ReadChangedFile() {
  const std::string path = FilePath();
  const SettingsFileStamp stamp = StampOf(path);
  if (fileStamp_ == stamp) return std::nullopt;
  fileStamp_ = stamp;
  // A file that is there but cannot be read is not a missing one: taking the defaults would
  // write them over the administrator's settings.
  const int unreadable = kel::ReadAccessError(kel::ResolvePath(path));
  if (unreadable != 0 && unreadable != ENOENT && unreadable != ENOTDIR) {
    kel::logline("Settings") << "Unable to read the settings file " << path << ": "
                             << std::strerror(unreadable);
    return std::nullopt;
  }

  cgp::DataSyntaxError error;
  cgp::DataSet loaded = cgp::DataSet::FromFileWithDefaults(path, defaults_, &error);
  // Only a dictionary is a settings file: a lone string or array would swallow every value
  // set later, since only a dictionary's entries are written back.
  const bool running = custom_->type == cgp::DataSet::DICTIONARY;
  if (loaded->type != cgp::DataSet::DICTIONARY && running && !readOnly_ && kel::FileExists(path)) {
    // A running filter keeps what it last read whole: one typo must not cost every other
    // setting. The file stays as the administrator left it, and nothing is saved over it (a
    // save could only write the values in memory over the text being mended).
    fileRefusal_ = UnreadFileReason(error);
    kel::logline("Settings") << "WARNING, the settings file " << path
                             << " does not parse: " << fileRefusal_
                             << "; the last good settings stay in force, and nothing is saved "
                                "over the file until it is mended";
    PublishValues();
    return std::nullopt;
  }
  fileRefusal_.clear();
  // What the file refuses is known anew at each read.
  refusedTexts_.clear();
  fileEntries_.clear();
  unknownEntries_ = cgp::DataSet();
  if (loaded->type == cgp::DataSet::DICTIONARY) {
    const CheckedFields before = CheckedFieldValues();
    // As written: the refused texts are written back from here (deep: the file's text must stay
    // as it is whatever becomes of the values). Only a row's value can be refused; the file's
    // other keys, however many, are not copied.
    for (const SettingRow& row : kSettingsSchema) {
      const auto found = loaded->dictionary.find(row.key);
      if (found != loaded->dictionary.end()) fileEntries_[row.key] = DeepCopy(found->second);
    }
    TakeUnknownKeys(loaded);
    DropValuesOutOfBounds(loaded, true);
    DecryptStoredSecrets(loaded);
    KeepCheckedFields(loaded, before, kFromFile);
    return loaded;
  }
  if (readOnly_) {
    RefuseUnreadFile(path, error);
    cgp::DataSet defaults_only(cgp::DataSet::DICTIONARY);
    defaults_only.SetDefaults(defaults_);
    return defaults_only;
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
  fileStamp_ = StampOf(path);
  // The checks across fields keep the values they had, though the file was replaced.
  const CheckedFields before = CheckedFieldValues();
  cgp::DataSet value = cgp::DataSet::FromFileWithDefaults(path, defaults_);
  if (value->type != cgp::DataSet::DICTIONARY) {
    // Not even the empty file could be written: run on the defaults in memory.
    value = empty;
    value.SetDefaults(defaults_);
  }
  KeepCheckedFields(value, before, kFromFile);
  return value;
}

// ---- Bounds ---------------------------------------------------------------------------------

namespace {

bool RowAccepts(const SettingRow* row, const cgp::DataSet& value) {
  const cgp::data_set* node = value.Get();
  // Only a text can be a value that a rule accepts.
  return row == nullptr || row->form.rule == ValueRule::kAnyValue || node == nullptr ||
         node->text == kUseDefault ||
         (node->type == cgp::DataSet::STRING && IsAcceptedValue(node->text, row->form.rule));
}

}  // namespace

bool SettingRowAccepts(const std::string& key, const cgp::DataSet& value) {
  return RowAccepts(FindSettingRow(key), value);
}

bool SettingsStore::AcceptsValue(const std::string& key, const SettingRow* row,
                                 const cgp::DataSet& value) {
  if (RowAccepts(row, value)) {
    loggedRefusals_.erase(key);
    return true;
  }
  LogOutOfBounds(*row, value, loggedRefusals_);
  return false;
}

void SettingsStore::DropValuesOutOfBounds(cgp::DataSet& value, bool from_file) {
  cgp::data_set* custom = value.Get();
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return;
  for (const SettingRow& row : kSettingsSchema) {
    if (row.form.rule == ValueRule::kAnyValue) continue;
    const auto found = custom->dictionary.find(row.key);
    if (found == custom->dictionary.end()) {
      loggedRefusals_.erase(row.key);
    } else if (!AcceptsValue(row.key, &row, found->second)) {
      // An empty IMAP port is repaired, not kept: the file gets the default at the next save.
      const bool repaired = std::string_view(row.key) == "drop_imapport" &&
                            found->second.Get() != nullptr && found->second->text.empty();
      if (from_file && !repaired) {
        const std::string allowed = AllowedValues(row.form.rule);
        refusedTexts_[row.key] = {
            fileEntries_[row.key],
            "out of its bounds" + (allowed.empty() ? std::string() : " (" + allowed + ")"), false};
      }
      custom->dictionary.erase(found);
    }
  }
}

std::map<std::string, std::string> SettingsStore::RefusedFileTexts() const {
  std::map<std::string, std::string> texts;
  for (const auto& [key, refused] : refusedTexts_) {
    const std::optional<cgp::DataSet>& text = refused.text;
    const SettingRow* row = FindSettingRow(key);
    if (refused.taken || !text || text->Get() == nullptr ||
        (row != nullptr && row->secret != Secrecy::kPlain))
      continue;
    texts.emplace(key, (*text)->type == cgp::DataSet::STRING
                           ? (*text)->text
                           : cgp::DataSet::ToString(*text, false));
  }
  return texts;
}

void SettingsStore::LogRefusedValue(const std::string& key, const cgp::DataSet& value) {
  if (const SettingRow* row = FindSettingRow(key)) LogOutOfBounds(*row, value, loggedRefusals_);
}

// ---- Typos ------------------------------------------------------------------------------------

namespace {

// Keys of older versions that the apply converts or removes (core/settings_applier.cpp): known,
// though no row names them.
constexpr std::string_view kOlderKeys[] = {"filter_ignore",
                                           "learn_usefiltersettings",
                                           "learn_refusedcanwhitelist",
                                           "allowusertrain",
                                           "m_addtoglobalwhitelist",
                                           "imapaccount",
                                           "imappassword",
                                           "scaninternal",
                                           "scanfromlocalscanned"};

// A known key within this many single-letter changes of an unknown one is named beside it.
constexpr std::size_t kNearestKeyDistance = 2;
// Unknown keys named one per line at a read of the file; past these, one line counts the rest.
// A file of many thousands (a script gone wrong) would otherwise fill the log at every read.
constexpr std::size_t kMaxUnknownKeyLines = 20;

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

namespace {

// The known key nearest to key, when one is close enough to be the one meant; empty otherwise.
std::string NearestKnownKey(std::string_view key) {
  static const std::size_t longest = [] {
    std::size_t size = 0;
    for (const SettingRow& known : kSettingsSchema)
      size = std::max(size, std::string_view(known.key).size());
    return size;
  }();
  // A key far longer than every known one is near none of them; its length must not cost.
  if (key.size() > longest + kNearestKeyDistance) return {};
  std::string nearest;
  std::size_t best = kNearestKeyDistance + 1;
  for (const SettingRow& known : kSettingsSchema) {
    const std::string_view name = known.key;
    if (name.size() + kNearestKeyDistance < key.size() ||
        key.size() + kNearestKeyDistance < name.size())
      continue;
    // Shorter keys are two letters away from too many others to be a guess.
    const std::size_t distance = EditDistance(key, name);
    if (distance < best && distance < name.size() / 2) {
      best = distance;
      nearest = name;
    }
  }
  return nearest;
}

}  // namespace

void SettingsStore::TakeUnknownKeys(cgp::DataSet& file) {
  cgp::data_set* read = file.Get();
  if (read == nullptr || read->type != cgp::DataSet::DICTIONARY) return;
  const cgp::data_set* defaults = defaults_.Get();
  // Every entry goes aside, and the known ones (a few hundred at most) come back: a file of
  // many unknown keys costs one look-up for each and no copy.
  cgp::DataSet unknown(cgp::DataSet::DICTIONARY);
  unknown->dictionary.swap(read->dictionary);
  // The first keys in byte order are named, so that the same file gives the same lines.
  std::set<std::string_view> named;
  std::size_t count = 0;
  for (auto entry = unknown->dictionary.begin(); entry != unknown->dictionary.end();) {
    const std::string& key = entry->first;
    const SettingRow* row = FindSettingRow(key);
    if (row == nullptr && (defaults == nullptr || defaults->dictionary.count(key) == 0) &&
        std::find(std::begin(kOlderKeys), std::end(kOlderKeys), key) == std::end(kOlderKeys)) {
      ++count;
      if (named.size() < kMaxUnknownKeyLines || key < *named.rbegin()) {
        named.insert(key);
        if (named.size() > kMaxUnknownKeyLines) named.erase(std::prev(named.end()));
      }
      ++entry;
      continue;
    }
    const cgp::data_set* value = entry->second.Get();
    if (row != nullptr && row->type == SettingType::kBool && value != nullptr &&
        value->type == cgp::DataSet::STRING) {
      // Any text but a plain yes/no is read by its first character (core/settings_view.h), which
      // "false" or "NOO" do not say plainly.
      if (!IsPlainYesNo(value->text) && !IsOwnWord(key, value->text)) {
        kel::logline("Settings") << "WARNING, the value \"" << kel::PeerTextForLog(value->text)
                                 << "\" of \"" << key << "\" is neither YES nor NO; it is read as "
                                 << (value->GetBool() ? "YES" : "NO");
      }
    }
    const auto next = std::next(entry);
    read->dictionary.insert(unknown->dictionary.extract(entry));
    entry = next;
  }
  // Only the keys named: the nearest known key is a search over every row.
  for (const std::string_view key : named) {
    kel::logline line("Settings");
    line << "WARNING, unknown key \"" << kel::PeerTextForLog(std::string(key)) << "\" in "
         << FilePath() << " is not used";
    if (const std::string nearest = NearestKnownKey(key); !nearest.empty())
      line << " (did you mean \"" << nearest << "\"?)";
  }
  if (count > named.size()) {
    kel::logline("Settings") << "WARNING, " << count - named.size() << " more unknown keys in "
                             << FilePath() << " are not used (" << count << " in all)";
  }
  unknownEntries_ = count != 0 ? unknown : cgp::DataSet();
}

void SettingsStore::GiveUpUnknownEntry(const std::string& key) {
  if (cgp::data_set* unknown = unknownEntries_.Get(); unknown != nullptr)
    unknown->dictionary.erase(key);
}

// ---- Checks across fields ------------------------------------------------------------------

SettingsStore::CheckedFields SettingsStore::CheckedFieldValuesOf(const cgp::DataSet& live) {
  CheckedFields values;
  const cgp::data_set* custom = live.Get();
  const bool has = custom != nullptr && custom->type == cgp::DataSet::DICTIONARY;
  for (const SettingCheck* check : SettingChecks()) {
    for (const std::string& key : check->keys) {
      std::optional<cgp::DataSet>& value = values[key];
      if (!has) continue;
      // A copy: this must stay as it is now whatever becomes of the value.
      const auto found = custom->dictionary.find(key);
      if (found != custom->dictionary.end()) value = DeepCopy(found->second);
    }
  }
  return values;
}

bool SettingsStore::KeepCheckedFields(cgp::DataSet& value, const CheckedFields& before,
                                      std::string_view source) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> refused;
  const bool passed = KeepCheckedFieldsOf(value, before, source, lines, &refused);
  for (const std::string& line : lines) kel::logline("Settings") << line;
  // From the file: what the administrator wrote stays in it until the key is changed.
  if (source == kFromFile) {
    for (const auto& [key, reason] : refused) {
      const auto found = fileEntries_.find(key);
      refusedTexts_[key] = {found != fileEntries_.end() ? std::optional(found->second)
                                                        : std::optional<cgp::DataSet>(),
                            reason, false};
    }
  }
  return passed;
}

bool SettingsStore::KeepCheckedFieldsOf(cgp::DataSet& live, const CheckedFields& before,
                                        std::string_view source, std::vector<std::string>& lines,
                                        std::map<std::string, std::string>* refused) {
  cgp::data_set* custom = live.Get();
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return true;
  bool passed = true;
  for (const SettingCheck* check : SettingChecks()) {
    // Before the first load no defaults are attached and every field reads empty: nothing to
    // check yet.
    if (SettingValuesReader(live).FindDefault(check->keys.front()) == nullptr) continue;
    const std::vector<SettingRefusal> refusals = check->refusals(SettingValuesReader(live));
    if (refusals.empty()) continue;
    passed = false;
    // The fields together as they were; their defaults when even those are refused (values of an
    // older version that was never checked).
    for (const bool defaults : {false, true}) {
      for (const std::string& key : check->keys) {
        const auto found = before.find(key);
        if (!defaults && found != before.end() && found->second)
          custom->dictionary[key] = *found->second;
        else
          custom->dictionary.erase(key);
      }
      if (check->refusals(SettingValuesReader(live)).empty()) break;
    }
    if (refused != nullptr) {
      for (const std::string& key : check->keys)
        (*refused)[key] = std::string(check->name) + " refused: " + RefusalLogText(refusals);
    }
    lines.push_back(RefusalLogLine(*check, source, refusals));
  }
  return passed;
}

// ---- Cluster-client mode --------------------------------------------------------------------

const std::set<std::string>& SettingsStore::ClientOwnSettings() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> kept;
    for (const SettingRow& row : kSettingsSchema)
      if (row.keptByClient) kept.insert(row.key);
    return kept;
  }();
  return keys;
}

std::optional<cgp::DataSet> SettingsStore::ControllerValue(const cgp::DataSet& values) {
  if (values.IsNull() || values->type != cgp::DataSet::DICTIONARY) return std::nullopt;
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
  // Made whole before it is installed: the defaults attached, each value within its bounds, the
  // checks across fields run (the fields of one that refuses keep the values they had); the
  // writer finishes it (the older keys converted).
  taken.SetDefaults(defaults_);
  DropValuesOutOfBounds(taken, false);
  KeepCheckedFields(taken, CheckedFieldValues(), "the controller");
  return taken;
}

// ---- Secret values --------------------------------------------------------------------------

namespace {

const cgp::StoredSecretCodec& SecretCodec(int pair) {
  return pair == 1 ? cgp::StoredSecretCodec::PrivateKeys() : cgp::StoredSecretCodec::Passwords();
}

}  // namespace

cgp::DataSet SettingsStore::StoredFormOf(const std::string& key, int pair,
                                         const std::string& text) {
  StoredSecret& secret = secrets_[key];
  // An unchanged secret keeps its enciphered form: the file then does not change at each save.
  if (text != secret.plain) {
    secret.plain = text;
    secret.enciphered = SecretCodec(pair).Encipher(text);
  }
  return cgp::StoredSecretCodec::ToStoredForm(secret.enciphered);
}

void SettingsStore::GiveUpRefusedTexts(const std::set<std::string>& changed) {
  for (const std::string& key : changed) refusedTexts_.erase(key);
}

void SettingsStore::GiveUpRefusedTexts(const std::set<std::string>& changed,
                                       const cgp::DataSet& custom) {
  for (const std::string& key : changed) {
    refusedTexts_.erase(key);
    GiveUpUnknownEntry(key);
  }
  const cgp::data_set* values = custom.Get();
  if (refusedTexts_.empty() || values == nullptr || values->type != cgp::DataSet::DICTIONARY)
    return;
  // The values as the next read of the file will find them: custom with every refused text in
  // place (a secret's in plain text, as the read turns it back).
  cgp::DataSet next(cgp::DataSet::DICTIONARY);
  next->dictionary = values->dictionary;
  next.SetDefaults(values->defaults);
  std::map<std::string, cgp::DataSet> plain;
  for (const auto& [key, refused] : refusedTexts_) {
    if (!refused.text) {
      next->dictionary.erase(key);
      continue;
    }
    cgp::DataSet text = *refused.text;
    if (const SettingRow* row = FindSettingRow(key); row != nullptr && SecretKeyPair(*row) >= 0)
      text = cgp::DataSet(
          SecretCodec(SecretKeyPair(*row)).Decipher(cgp::StoredSecretCodec::StoredNumbers(text)));
    next->dictionary[key] = text;
    plain[key] = text;
  }
  const SettingValuesReader reader(next);
  std::vector<std::string> givenUp;
  for (const auto& [key, refused] : refusedTexts_) {
    const auto text = plain.find(key);
    if (text != plain.end() && !RowAccepts(FindSettingRow(key), text->second)) continue;
    bool checked = true;
    for (const SettingCheck* check : SettingChecks()) {
      if (std::find(check->keys.begin(), check->keys.end(), key) != check->keys.end() &&
          !check->refusals(reader).empty())
        checked = false;
    }
    if (!checked) continue;
    // The same value as the one in effect brings nothing unseen: the text stays as written.
    const cgp::DataSet* now = SettingValuesReader(custom).Find(key);
    const cgp::DataSet* later = reader.Find(key);
    if (now != nullptr && later != nullptr && SameSettingValue(key, *now, *later))
      refusedTexts_[key].taken = true;
    else
      givenUp.push_back(key);
  }
  for (const std::string& key : givenUp) {
    const SettingRow* row = FindSettingRow(key);
    const bool secret = row != nullptr && row->secret != Secrecy::kPlain;
    const auto& text = refusedTexts_[key].text;
    const cgp::DataSet* now = SettingValuesReader(custom).Find(key);
    kel::logline("Settings")
        << "The value "
        << (secret ? std::string("(secret)")
            : text ? kel::PeerTextForLog(cgp::DataSet::ToString(*text, false))
                   : std::string("(none, the default)"))
        << " of \"" << key
        << "\" that the settings file held and the settings refused would be taken with the "
           "values saved now, though nobody saw it in effect; the value in effect, "
        << (secret           ? std::string("(secret)")
            : now == nullptr ? std::string("(none)")
                             : kel::PeerTextForLog(cgp::DataSet::ToString(*now, false)))
        << ", is written instead";
    refusedTexts_.erase(key);
  }
}

void SettingsStore::DecryptStoredSecrets(cgp::DataSet& value) {
  cgp::data_set* custom = value.Get();
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return;
  for (const SettingRow& row : kSettingsSchema) {
    const int pair = SecretKeyPair(row);
    if (pair < 0) continue;
    const auto found = custom->dictionary.find(row.key);
    if (found == custom->dictionary.end()) continue;
    StoredSecret& secret = secrets_[row.key];
    secret.enciphered = cgp::StoredSecretCodec::StoredNumbers(found->second);
    secret.plain = SecretCodec(pair).Decipher(secret.enciphered);
    found->second = cgp::DataSet(secret.plain);
  }
}

// ---- Getters --------------------------------------------------------------------------------

const cgp::DataSet* SettingsStore::FindDefault(const std::string& key) const {
  return SettingValuesReader(custom_).FindDefault(key);
}

const cgp::DataSet* SettingsStore::FindValue(const std::string& key) const {
  return SettingValuesReader(custom_).Find(key);
}

// ---- The values as last published ------------------------------------------------------------

cgp::DataSet SettingsView::GetDefault(const std::string& key) const {
  return SettingValuesReader(Values()->custom).GetDefaultUnlocked(key);
}

cgp::DataSet SettingsView::GetValue(const std::string& key) const {
  return SettingValuesReader(Values()->custom).GetValueUnlocked(key);
}

bool SettingsView::IsDefault(const std::string& key) const {
  return SettingValuesReader(Values()->custom).IsDefault(key);
}

bool SettingsView::GetBool(const std::string& key) const {
  return SettingValuesReader(Values()->custom).GetBoolUnlocked(key);
}

int SettingsView::GetInt(const std::string& key) const {
  return SettingValuesReader(Values()->custom).GetIntUnlocked(key);
}

float SettingsView::GetFloat(const std::string& key) const {
  return SettingValuesReader(Values()->custom).GetFloatUnlocked(key);
}

std::string SettingsView::GetString(const std::string& key) const {
  return SettingValuesReader(Values()->custom).GetStringUnlocked(key);
}

void SettingsView::GetStringSet(const std::string& key, std::set<std::string>& out) const {
  SettingValuesReader(Values()->custom).GetStringSetUnlocked(key, out);
}

// ---- Typed records --------------------------------------------------------------------------

namespace {

// Every record a row fills, each made readable below; the check after it fails to compile when a
// row binds a field of a record missing here.
#define TQ_SETTING_RECORDS(X) \
  X(ScannerOptions)           \
  X(LogFlags)                 \
  X(ScanSwitches)             \
  X(StatisticsOptions)        \
  X(TokenDatabaseOptions)     \
  X(ProxyOptions)             \
  X(SetupWizardOptions)       \
  X(JunkMailboxOptions)       \
  X(DropOptions)              \
  X(GeneralPageOptions)       \
  X(RegexPageOptions)         \
  X(HomePageOptions)          \
  X(DatabasePageOptions)      \
  X(ListTesterOptions)        \
  X(ServiceOptions)           \
  X(DefinitionUpdaterOptions) \
  X(TrainingReplyOptions)     \
  X(LearnChoiceOptions)       \
  X(ForwardLearnerOptions)    \
  X(TokenizerOptions)         \
  X(ClusterLogOptions)        \
  X(FilteringOptions)         \
  X(UpdateServiceOptions)     \
  X(DefaultUserFlagOptions)   \
  X(AttachmentHeaderOptions)  \
  X(FilteredListOptions)      \
  X(AdminServerOptions)       \
  X(PlainLoginOptions)        \
  X(GlobalListOptions)

#define TQ_RECORD_TYPE(Record) Record,
template <class... Records>
struct RecordList {
  template <class Record>
  static constexpr bool kHas = std::is_void_v<Record> || (std::is_same_v<Record, Records> || ...);
};
using ReadableRecords = RecordList<TQ_SETTING_RECORDS(TQ_RECORD_TYPE) void>;
#undef TQ_RECORD_TYPE

template <class Variant>
struct ReadsEveryRecord;
template <class... Fields>
struct ReadsEveryRecord<std::variant<Fields...>> {
  static constexpr bool value =
      (ReadableRecords::kHas<typename SettingRecordOf<Fields>::type> && ...);
};
static_assert(ReadsEveryRecord<SettingField>::value,
              "a row fills a record that TQ_SETTING_RECORDS does not list");

}  // namespace

template <class Record>
Record SettingValuesReader::Read() const {
  Record record;
  FillFromSchema(*this, record);
  return record;
}

#define TQ_READ_RECORD(Record) template Record SettingValuesReader::Read<Record>() const;
TQ_SETTING_RECORDS(TQ_READ_RECORD)
#undef TQ_READ_RECORD
#undef TQ_SETTING_RECORDS

ScannerOptions ReadScannerOptions(const SettingValuesReader& s) {
  ScannerOptions o = s.Read<ScannerOptions>();
  o.dailyreportignoredsourceips.erase("");
  // Compared with the lower-cased type of an attachment.
  std::set<std::string> very_short;
  very_short.swap(o.m_veryshortemailspamext);
  for (std::string extension : very_short) {
    if (extension.empty()) continue;
    kel::ToLower(extension);
    o.m_veryshortemailspamext.insert(std::move(extension));
  }
  return o;
}
