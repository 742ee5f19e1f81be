// The settings store: the built-in defaults (every key, core/default_settings.cpp) under the
// custom values of the settings file "data/tarnquill.settings", which holds only what differs
// from the defaults. Typed getters read a key's value (the custom value unless it is "-1", else
// the default), as last published. The values change only as a whole: the settings object's one
// writer (core/settings.h: a load of the file or of the controller's values, a commit of an edit)
// makes a new value whole, writes it and installs it, with the writer lock held. Every value is
// checked against its row's bounds once, at the one place all three sources pass (the file, the
// controller, an edit). Applying the values is not the store's job (core/settings_applier.h).
//
// Failures: getters never fail (a key without a default reads as the empty value: false, 0, "");
// a write of the file reports a failure as false and logs it, leaving the old file whole; reading a
// file that does not parse and cannot be moved aside throws kel::ExitProgramException("Can't write
// to disk", kExitDeclined).
//
// Files: the settings file and its dated copies are created with mode 0600 and "data/" with
// 0700, since they hold secrets. The secret values (the rows whose secret column names a key
// pair: "cgpassword", "httpproxypassword", "sslprivatekey") are stored enciphered with built-in
// keys: that only keeps them from being read at a glance; the file's mode is what protects them.
// Bounds: a value that its row's value rule refuses (core/value_rules.h) is never stored, from
// the file, the controller or an edit alike: the default is read instead, and a log line names
// the key and the value (a secret's value never), once until the key's value changes. A value the
// file brings that is refused (by its rule, or by a check across fields) keeps its text in the
// file as the administrator wrote it, until the key is changed: every save writes it back, and
// every start refuses it again with its log line.
// Typos: an unknown key of the file and a yes/no value that is neither are logged at each read of
// a changed file (unknown keys: a bounded number, each with the nearest known one when one is
// close, then a count of the rest); both are kept as they are.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgp/dataset.h"
#include "core/setting_reader.h"
#include "core/settings_values.h"
#include "core/settings_view.h"

class Settings;
class SettingsApplier;
struct LogFlags;
struct ScannerOptions;
struct SettingRow;

// What tells a settings file changed: its modification time together with what no one can set
// back by hand (the change time, the file's identity and its size), so that an edit that
// restores an older modification time is still seen. A missing file has its own stamp.
struct SettingsFileStamp {
  bool exists = false;
  std::int64_t modified = 0;  // nanoseconds since 1970
  std::int64_t changed = 0;   // the change time, nanoseconds since 1970
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  bool operator==(const SettingsFileStamp&) const = default;
};

class SettingsStore : public SettingsView {
 public:
  // The settings file and the place older versions kept it, relative to the base directory.
  static constexpr char kFileName[] = "data/tarnquill.settings";
  static constexpr char kLegacyFileName[] = "tarnquill.settings";

  // ---- Files --------------------------------------------------------------------------------
  // Takes the installation's HTTPS certificate into the defaults ("sslcertificatedef",
  // "sslprivatekeydef"), making it on the first call of a new base. Only the Web server needs
  // it; making the key is slow, so modes without the server never pay for it. Call after Open;
  // later calls do nothing.
  void LoadHttpsIdentity();
  // The settings file: the base directory given to Open and kFileName.
  std::string FilePath() const { return baseDirectory_ + kFileName; }
  // Whether path is FilePath(), told without making that text (asked before every request).
  bool IsFilePath(std::string_view path) const {
    const std::string_view name = kFileName;
    return path.size() == baseDirectory_.size() + name.size() && path.starts_with(baseDirectory_) &&
           path.ends_with(name);
  }
  // Whether a write of the file keeps the old file as a dated copy; on unless turned off. Only
  // fuzzing turns it off: it saves many times a second, and the copies of one second take ever
  // longer names.
  void SetKeepDatedCopies(bool keep) { keepDatedCopies_ = keep; }
  // Read-only: Open and Load only read, and nothing is written into data/ (no file moved aside,
  // made, cleaned up or saved; a commit that writes answers false). A settings file that does not
  // parse is refused with a log line that says why and where, and the built-in defaults are used.
  // For a process that runs beside the filter and must leave its files alone (an explanation); set
  // before Open.
  void SetReadOnly(bool read_only) { readOnly_ = read_only; }
  const std::string& GetBaseDirectory() const { return baseDirectory_; }
  // Run by a write of the file with the writer lock held, once it is written: lets a test hold
  // a save open as a slow disk would and watch the scan and the pages meanwhile. None by default.
  void SetSaveHook(std::function<void()> hook) { saveHook_ = std::move(hook); }

  // ---- Getters --------------------------------------------------------------------------------
  // The getters (SettingsView) read the values as last published, and never wait for a save or
  // an apply; Values() is that copy, made whole at the end of every change of the store (the
  // install of a load or a commit), never changed afterwards. Takes only a leaf lock.
  std::shared_ptr<const SettingsValues> Values() const override;
  // The texts the settings file held for the keys whose value was refused, as the file wrote
  // them (RefusedTexts of the snapshot); never a secret's. The writer lock must be held.
  std::map<std::string, std::string> RefusedFileTexts() const;

  // ---- Secret values: their stored form -----------------------------------------------------
  // A write of the file turns the secret keys into their stored form (an array of number texts,
  // see cgp/stored_secret.h) in the text it writes; a load from the file turns them back into
  // plain text before its value is installed, so the values in memory hold plain text. The key
  // pair is the row's (SecretKeyPair): 0 for the passwords ("cgpassword", "httpproxypassword"),
  // 1 for the private keys ("sslprivatekey"). The enciphered form of each secret is kept, so that
  // saving an unchanged secret writes the same array again. A secret stored as anything but an
  // array reads as the empty text.

  // ---- Cluster-client mode ---------------------------------------------------------------------
  // (The controller's values are taken by Settings::TakeControllerValues.)
  // Settings that name a program to run or a file (the rows kept by a client): a peer never
  // chooses them for this process. Every other key of the settings is a switch, a number, a text
  // of mail or of the pages, a regular expression, an address or a host, none of which this
  // process runs or opens.
  static const std::set<std::string>& ClientOwnSettings();

 protected:
  // Parses the built-in defaults; nothing is read from disk.
  SettingsStore();
  ~SettingsStore();

  // The steps of the settings object's Open, Load and Commit; the writer lock must be held.
  // Remembers the base directory (with its trailing "/"), makes "data/" (0700) when missing, and
  // moves a settings file of the older layout into "data/" (or deletes it when one is there).
  void OpenFiles(const std::string& base_directory);
  // The built-in defaults parsed and Open called: there is something to load into.
  bool Loadable() const;
  // Whether the settings file is there and changed since it was last read or written (its
  // modification time).
  bool FileChangedSinceRead() const;
  // Reads the settings file when it changed since it was last read or written: the whole value
  // it gives, each value within its bounds, its secrets turned back into plain text and its
  // checks across fields run (the live values are not touched: InstallFinished installs it);
  // none when it did not change or was not read. At the first load a file that does not parse is
  // moved aside as ".bad" + the date and replaced by an empty one; later, a running filter keeps
  // its values and leaves the file as it is (none then); a missing file is created empty (when
  // read-only, neither: the defaults are used and the file is left as it is).
  std::optional<cgp::DataSet> ReadChangedFile();
  // Writes custom (a whole value of the settings) to the file: first keeping the old file as a
  // dated copy (".YYYYMMDD-hhmmss", ".1" added while taken), then the new file beside the old one
  // renamed over it (a failed write leaves the old file whole; false then), and afterwards
  // deleting copies older than "keepsettingsdays" days. The secrets in their stored form, the
  // refused texts of the file as it held them. The file counts as read afterwards.
  bool WriteFile(const cgp::DataSet& custom);
  // While the settings file does not parse (a running filter keeps its last good values), a
  // save would write the values in memory over the text being mended: true then, with a log
  // line that says why.
  bool RefusesSave() const;
  // Makes custom (a whole value) the live values, the built-in defaults attached, and publishes
  // them. Only the one writer calls it (Settings::Write, and the controller's values through it).
  void Install(const cgp::DataSet& custom);
  // The file's refused texts of the keys in changed are given up, and its entries of them that
  // nothing knew: the next write has their values in custom (the whole value about to be
  // written). So is every other refused text that custom would let the next read take (its
  // bounds hold it, and no check across its fields refuses it with the other texts in place),
  // with a log line: nobody saw it in effect, and it would come into effect unseen; the value in
  // effect is written instead.
  void GiveUpRefusedTexts(const std::set<std::string>& changed, const cgp::DataSet& custom);
  // Only the refused texts of the keys in changed (a repair or conversion that rewrote them).
  void GiveUpRefusedTexts(const std::set<std::string>& changed);
  // A write left the values to be applied by the next Load; cleared when read.
  bool TakeApplyPending() { return std::exchange(applyPending_, false); }
  void SetApplyPending() { applyPending_ = true; }
  // The log line of a read-only load that takes the defaults: the file is missing, does not
  // parse (what and where) or holds no dictionary.
  void RefuseUnreadFile(const std::string& path, const cgp::DataSyntaxError& error) const;
  // What a file that does not parse holds wrong, and where (line and column).
  static std::string UnreadFileReason(const cgp::DataSyntaxError& error);
  // The controller's settings values made whole against the live values (the writer lock held):
  // the keys of ClientOwnSettings keep the client's own values, each value within its bounds, the
  // checks across fields run (the fields of one that refuses keep the values they had), the
  // built-in defaults attached; none for a value that is not a dictionary.
  std::optional<cgp::DataSet> ControllerValue(const cgp::DataSet& values);
  // Asks the controller (core/controller_requests.h) on behalf of whole, the settings object the
  // request is handed; false when it cannot be asked or understood, or sent nothing new. Runs
  // without the writer lock (the request takes it to install what it is sent), under the lock of
  // the controller's requests (ControllerLock).
  bool AskController(Settings& whole);
  // Publishes a copy of the live values (Values); the writer lock must be held. Each change of the
  // live values publishes once it is whole: an install, a refusal of the file.
  void PublishValues();
  // The live values (a dictionary with the defaults attached once loaded), as a shared handle;
  // the writer lock must be held while it is read. Everything outside the settings reads the
  // values as published (SettingsView), which every change publishes once it is whole.
  const cgp::DataSet& LiveValues() const { return custom_; }
  // The checks across fields (core/setting_checks.h) over the live values; the writer lock must
  // be held. CheckedFieldValues copies the custom values of every checked field as they are now
  // (none for a field without one); KeepCheckedFields runs every check and puts the fields of
  // each one that refuses back to their values in before (to their defaults when those are
  // refused too), with one log line naming the fields, what was refused and where it came from
  // (source: "the settings file", ...). True when every check passed.
  using CheckedFields = std::map<std::string, std::optional<cgp::DataSet>>;
  CheckedFields CheckedFieldValues() const { return CheckedFieldValuesOf(custom_); }
  bool KeepCheckedFields(cgp::DataSet& value, const CheckedFields& before, std::string_view source);
  // The same over any whole value custom, without a lock: the log lines are added to lines and
  // the keys of each refusing check to refused.
  static CheckedFields CheckedFieldValuesOf(const cgp::DataSet& custom);
  // refused gets each refused field with why.
  static bool KeepCheckedFieldsOf(cgp::DataSet& custom, const CheckedFields& before,
                                  std::string_view source, std::vector<std::string>& lines,
                                  std::map<std::string, std::string>* refused);
  // The log line of a value a row refuses (LogOutOfBounds); the writer lock must be held.
  void LogRefusedValue(const std::string& key, const cgp::DataSet& value);
  // A key changed to a value its row accepts: its refusal is logged again when it comes back.
  void ForgetLoggedRefusal(const std::string& key) { loggedRefusals_.erase(key); }
  // The secrets of value as the settings file stores them turned back into their plain texts (at
  // a load from the file, before its values are checked and applied).
  void DecryptStoredSecrets(cgp::DataSet& value);

  // The writer lock: held by the one writer (a load, a commit, the controller's values taken), by
  // a rebuild of the filtered lists and by the change of the defaults (LoadHttpsIdentity). It
  // guards the live values and everything the store keeps beside them (the file's stamp and
  // refused texts, the secrets' cache, the apply steps). A plain mutex (not recursive): a function
  // that takes it never calls one that takes it again. Lock order: the HTTPS identity's once flag
  // (LoadHttpsIdentity) → the application's change lock → the lock of the controller's requests
  // (ControllerLock: a client's load asks the controller under it, and what the controller sends is
  // installed under the writer lock) → the writer lock → a database connection's lock, the
  // statistics lock, the shared CLI holder's lock → the published values' lock and the applied
  // settings' snapshot lock (leaves, each held for a pointer's copy). The writer lock is never
  // taken under the statistics lock.
  std::mutex& WriterLock() const { return writer_; }
  std::mutex& ControllerLock() const { return controller_; }

 private:
  friend class SettingsApplier;
  friend class SettingsFilteredLists;

  // The handle of key's value as GetValue chooses it, or of its default; null when none.
  // The writer lock must be held.
  const cgp::DataSet* FindValue(const std::string& key) const;
  const cgp::DataSet* FindDefault(const std::string& key) const;
  // The one bounds check of a value about to be stored, from the file, the controller or a
  // commit: false, with a log line (once until the key's value changes), for a value the rule
  // of row refuses; a null value or "-1" stands for the default and is always accepted. An
  // accepted value lets the key's refusal be logged again later.
  bool AcceptsValue(const std::string& key, const SettingRow* row, const cgp::DataSet& value);
  // Removes every value of value that AcceptsValue refuses, so that its default is read; from
  // the file, each one's text is kept for the file (refusedTexts_).
  void DropValuesOutOfBounds(cgp::DataSet& value, bool from_file);
  // The settings file as read, before anything was refused or deciphered: its entries whose key
  // no row, default or conversion knows are moved to unknownEntries_, and log lines name a
  // bounded number of those keys and count the rest, and name its yes/no values that are neither.
  void TakeUnknownKeys(cgp::DataSet& file);
  // A key set or removed since the file was read: the file's entry of it, if nothing knew it,
  // is not written back.
  void GiveUpUnknownEntry(const std::string& key);
  // The stored form of one secret (its enciphered array), kept from the last load or save while
  // the text is the same.
  cgp::DataSet StoredFormOf(const std::string& key, int pair, const std::string& text);

  // The custom values: a dictionary with the built-in defaults attached once loaded; of the empty
  // type before the first load.
  cgp::DataSet custom_;
  // The entries of the settings file as last read whose key nothing knows, as the file held them:
  // a dictionary, or null. Kept apart from the values, which are copied at each install and
  // publish (a file of many thousands, a script gone wrong, must cost no more than its read), and
  // written back beside them at each save until their key is set or removed. Nothing reads them.
  cgp::DataSet unknownEntries_;
  // The built-in defaults, a dictionary.
  cgp::DataSet defaults_;
  std::string baseDirectory_;
  bool opened_ = false;
  // Taken before the writer lock: the certificate is read or made outside it.
  std::once_flag httpsIdentityOnce_;
  // The file as last read or written (SettingsFileStamp); none before the first load.
  std::optional<SettingsFileStamp> fileStamp_;
  // Why the settings file as it stands now is not read (it does not parse: what and where);
  // empty while it is read. The last good values stay in force, and nothing is written over
  // the file until it is mended.
  std::string fileRefusal_;
  // A write left the values to the next Load to apply.
  bool applyPending_ = false;
  // The file as last read, entry by entry (stored form) for the keys that have a row, and the
  // texts it held for the keys whose value the settings refused: by key, the text (or none where
  // the file had no entry) and why it was refused.
  std::map<std::string, cgp::DataSet> fileEntries_;
  struct RefusedText {
    std::optional<cgp::DataSet> text;
    std::string reason;
    // The values written with it let the next read take it, as the same value as the one in
    // effect: written as it is, and no longer refused.
    bool taken = false;
  };
  std::map<std::string, RefusedText> refusedTexts_;
  bool keepDatedCopies_ = true;
  bool readOnly_ = false;
  std::function<void()> saveHook_;

  // Secret values by key: the plain text and the enciphered form of the last load or save.
  struct StoredSecret {
    std::string plain;
    std::vector<std::string> enciphered;
  };
  std::map<std::string, StoredSecret> secrets_;
  // The value last logged as out of bounds, by key, while the key still holds it: a value read
  // again at each load or controller refresh is logged once.
  std::map<std::string, std::string> loggedRefusals_;

  mutable std::mutex writer_;
  mutable std::mutex controller_;

  // The values as last published, under their own leaf lock; the defaults' copy is made again
  // only when the defaults changed.
  mutable std::mutex valuesMutex_;
  std::shared_ptr<const SettingsValues> values_;
  cgp::DataSet publishedDefaults_;
  bool defaultsChanged_ = true;
};

// Read from a whole value of the settings. Every number arrives within its row's bounds, so none
// is clamped here; the sets lose their empty entries, and the very short message's types are
// lower-cased.
ScannerOptions ReadScannerOptions(const SettingValuesReader& settings);
