// The settings of the filter: the built-in defaults (every key, core/default_settings.cpp) under
// the custom values of the settings file "data/tarnquill.settings", which holds only what differs
// from the defaults. Typed getters read a key's value (the custom value unless it is "-1", else
// the default); two setters change the custom values; Save writes them; Load reads the file (in
// cluster-client mode: asks the controller) when it changed and applies it. Applying repairs a few
// values, converts keys of older versions, remakes the records the scanner reads, compiles the
// regex rules, points the CLI connection at the configured account and runs the steps other parts
// of the program registered. One object per process, a member of the application object.
//
// Failures: getters never fail (a key without a default reads as the empty value: false, 0, "");
// Save reports a failed write as false and logs it, leaving the old file whole; Load returns
// false when there was nothing to load or nothing could be loaded, and throws
// kel::ExitProgramException("Can't write to disk", kExitDeclined) when a settings file that does
// not parse cannot be moved aside. Loading never needs a CLI server: a connection that cannot be
// made leaves the shared CLI holder empty.
//
// Lock: SettingsMutex() guards the whole object. The locked getters and setters take it for their
// own duration; code that reads or changes several keys holds it around the whole work (it is
// recursive) and uses the unlocked getters. It is taken before a database connection's lock, the
// statistics lock, the template-cache lock and the shared CLI holder's lock, and never under the
// statistics lock.
//
// What other threads read while a load applies the settings on the main thread:
// - the scan reads the snapshot (core/settings_snapshot.h): the scanner's records, the scan's
//   switches and records, the compiled regex rules, the learning choices and the filtered lists,
//   made whole at the end of each apply and of each rebuild of the lists and published under a
//   leaf lock held for a pointer's copy, so it never sees a half-applied load and never waits
//   for SettingsMutex;
// - the switches other parts keep (filtering off, statistics on, debug logging, the token sets'
//   options) are atomics set by the apply steps; the CLI connection values are copied under their
//   own lock (cgp/core_values.h);
// - a record read by Read<Record> takes SettingsMutex and reads the values as they are now.
// Files: the settings file and its dated copies are created with mode 0600 and "data/" with
// 0700, since they hold secrets. The secret values (the rows whose secret column names a key
// pair: "cgpassword", "httpproxypassword", "sslprivatekey") are stored enciphered with built-in
// keys: that only keeps them from being read at a glance; the file's mode is what protects them.
// Bounds: a value that its row's value rule refuses (core/value_rules.h) is never stored, from
// the file, the controller or a setter alike: the default is read instead, and a log line names
// the key and the value (a secret's value never), once until the key's value changes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgp/address.h"
#include "cgp/dataset.h"
#include "core/applied_settings.h"
#include "core/regex_rules.h"
#include "core/scanner_options.h"
#include "core/settings_schema.h"
#include "core/settings_snapshot.h"
#include "kel/mutex.h"

class SharedCLI;

// The one lock of the settings object; made on first use, never destroyed.
kel::MutexInterface& SettingsMutex();

class Settings : public AppliedSettings, private kel::noncopyable {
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
  // there already), and loads.
  bool Open(const std::string& base_directory);
  // Takes the installation's HTTPS certificate into the defaults ("sslcertificatedef",
  // "sslprivatekeydef"), making it on the first call of a new base. Only the Web server needs
  // it; making the key is slow, so modes without the server never pay for it. Call after Open;
  // later calls do nothing.
  void LoadHttpsIdentity();
  // Writes the custom values to the settings file, first keeping the old file as a dated copy
  // (".YYYYMMDD-hhmmss", ".1" added while taken) and afterwards deleting copies older than
  // "keepsettingsdays" days. The new file is written beside the old one and renamed over it, so
  // a failed write leaves the old file whole; false then. With keep_time the next Load reads the
  // file again and applies it (how changes made by the pages reach the scanner); without it the
  // file counts as read.
  bool Save(bool keep_time);
  // A Save with keep_time wrote values that no Load has applied yet. SettingsMutex must be held.
  bool SavedUnapplied() const { return reloadPending_; }
  // The settings file: the base directory given to Open and kFileName.
  std::string FilePath() const { return baseDirectory_ + kFileName; }
  // Whether path is FilePath(), told without making that text (asked before every request).
  bool IsFilePath(std::string_view path) const {
    const std::string_view name = kFileName;
    return path.size() == baseDirectory_.size() + name.size() && path.starts_with(baseDirectory_) &&
           path.ends_with(name);
  }
  // Whether Save keeps the old file as a dated copy; on unless turned off. Only fuzzing turns it
  // off: it saves many times a second, and the copies of one second take ever longer names.
  void SetKeepDatedCopies(bool keep) { keepDatedCopies_ = keep; }
  // Reads the settings file when it changed since it was last read or written (or a Save with
  // keep_time asked for it) and applies it; true when it did. Nothing is read before Open. A file
  // that does not parse is moved aside as ".bad" + the date and replaced by an empty one; a missing
  // file is created empty. In cluster-client mode the values come from the controller instead
  // (core/controller_requests.h); a controller that cannot be asked or understood gives false.
  bool Load();
  const std::string& GetBaseDirectory() const { return baseDirectory_; }
  // Run by Save with SettingsMutex held, once the file is written: lets a test hold a save open
  // as a slow disk would and watch the scan meanwhile. None by default.
  void SetSaveHook(std::function<void()> hook) { saveHook_ = std::move(hook); }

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
  void GetStringSetUnlocked(const std::string& key, std::set<std::string>& out) const;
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

  // ---- Typed records -------------------------------------------------------------------------
  // A record holding the values that the schema's rows bind to its fields (core/settings_schema.h),
  // each read now as the getter of its type reads it: what code outside the settings reads
  // instead of a key string. The locked one takes SettingsMutex.
  template <class Record>
  Record Read() const {
    kel::MutexLock lock(SettingsMutex());
    return ReadUnlocked<Record>();
  }
  template <class Record>
  Record ReadUnlocked() const {
    Record record;
    FillFromSchema(*this, record);
    return record;
  }

  // ---- Setters (take SettingsMutex; neither writes the file: call Save when done) -----------
  // The key is lower-cased and carriage returns are removed from the text. "-1" or the default's
  // exact text removes the custom value; otherwise it is stored (in place when the key has one).
  void SetString(std::string key, std::string text);
  // Stores a copy of value's handle as key's custom value: a string only when it is not "-1" and
  // differs from the default (else the custom value is removed), an array or dictionary always.
  void SetValue(std::string key, const cgp::DataSet& value);

  // ---- Secret values: their stored form (run with SettingsMutex held) ----------------------
  // Save turns the secret keys into their stored form (an array of number texts, see
  // cgp/stored_secret.h) before writing and back after; Load turns them back after reading.
  // The key pair is the row's (SecretKeyPair): 0 for the passwords ("cgpassword",
  // "httpproxypassword"), 1 for the private keys ("sslprivatekey"). A key without
  // a custom value is left alone. The enciphered form of each secret is kept, so that saving an
  // unchanged secret writes the same array again. A secret stored as anything but an array reads
  // as the empty text.
  void EncryptSecrets(const std::string& key, int pair);
  void DecryptSecrets(const std::string& key, int pair, bool from_array);

  // ---- The snapshot: the applied settings, as the scan reads them -----------------------------
  // Snapshot(), Scanner(), Logs(), Special() and RegexRules() are those of the applied settings
  // (core/applied_settings.h): the snapshot published by the last apply or rebuild of the
  // filtered lists, taken without SettingsMutex.

  // ---- Regex rules ---------------------------------------------------------------------------
  // RegexRules() holds the rules compiled at the last apply ("userregex", then "serverregex" when
  // "hasserverregex" and "updateserverregex" are on); empty before the first. The scan takes the
  // set once per message and calls Match for each line, keeping one RegexMatches for the message.
  // The same for one line on the current set.
  void MatchRegexRules(const std::string& line, RegexMatches& matches, double& score) const;

  // ---- Filtered lists (rebuilt by RebuildFilteredLists; the tests read the snapshot) ---------
  // Rebuilds the scanned domains and accounts ("filter_scanalllocaldomains", "filter_scan"), the
  // non-mail accounts ("filter_nonmail", asked of the mail server over a CLI session of their
  // own made with the configured connection values) and the accept-learn domains and accounts
  // ("learn_accept") against the server's current domain and account tables. Entries whose domain
  // the server does not host are left out. An unreachable CLI leaves the non-mail accounts as far
  // as they got, with a log line. Holds SettingsMutex throughout, the CLI exchange included, and
  // publishes a snapshot with the new lists at its end.
  void RebuildFilteredLists();
  // The address's domain is a scanned domain (exact text), or the address a scanned account.
  bool IsFilteredAddress(const cgp::Address& address) const;
  // The address is a scanned account; domains are not consulted.
  bool IsFilteredAccount(const cgp::Address& address) const;
  // The address is an account without mail access that is not a scanned account.
  bool IsNonMailAccount(const cgp::Address& address) const;
  // A copy of the scanned domains.
  std::set<std::string> GetFilteredDomains() const;
  // Each of the first three rights is granted when its choice is "all", or "selected" and the
  // address's domain is an accept-learn domain or the address an accept-learn account; the
  // fourth is the third with "learn_st".
  LearnRights GetLearnRights(const cgp::Address& address) const;
  // The address's domain is an accept-learn domain or the address an accept-learn account.
  bool IsLearnAccepted(const cgp::Address& address) const;
  // "learn_fw" is "selected" and the address is accepted as above ("all" is the caller's test).
  bool IsLearnFwSelected(const cgp::Address& address) const;
  LearnChoices GetLearnChoices() const;

  // ---- Applying a load -------------------------------------------------------------------------
  // A step run at each successful Load with SettingsMutex held (read values with the unlocked
  // getters): how other parts of the program follow the settings. Steps that must run at a fixed
  // place of the apply name it; the others run at its end, in the order added.
  enum class ApplyPoint {
    kFiltering,      // after the special flags are decoded: the filtering switch
    kStatistics,     // after the unique attachment extensions: statistics on or off
    kDebugSwitches,  // with the debug switches, the settings' own last step
    kDone,           // after every step of the settings themselves and the records published
  };
  using ApplyStep = std::function<void(Settings& settings)>;
  void AddApplyStep(ApplyStep step) { AddApplyStep(ApplyPoint::kDone, std::move(step)); }
  void AddApplyStep(ApplyPoint point, ApplyStep step);
  // The holder whose session each apply replaces by one made with the new connection values
  // (the application object's); none by default.
  void SetSharedCLI(SharedCLI* holder);

  // ---- Cluster-client mode ---------------------------------------------------------------------
  // The controller's settings values become the custom values (called by the controller request
  // inside Load); false, and nothing changed, for a value that is not a dictionary. The keys of
  // ClientOwnSettings are never taken: each keeps the client's own value (or its default).
  bool TakeControllerValues(const cgp::DataSet& values);
  // Settings that name a program to run or a file (the rows kept by a client): a peer never
  // chooses them for this process. Every other key of the settings is a switch, a number, a text
  // of mail or of the pages, a regular expression, an address or a host, none of which this
  // process runs or opens.
  static const std::set<std::string>& ClientOwnSettings();

 private:
  // The handle of key's value as GetValue chooses it, or of its default; null when none.
  // SettingsMutex must be held.
  const cgp::DataSet* FindValue(const std::string& key) const;
  const cgp::DataSet* FindDefault(const std::string& key) const;
  // The two sources of a load; false when there is nothing new.
  bool ReadFile();
  bool AskController();
  // Every apply step of a load, in order.
  void Apply(bool from_controller);
  void RunApplySteps(ApplyPoint point);
  void ConvertOldFilterKeys();
  void ConvertOldLearnKeys();
  void ConvertOldScanKeys();
  std::shared_ptr<const RegexRuleSet> CompileRegexRules();
  void ConnectCLI();
  void RemoveCustom(const std::string& key);

  // The custom values: a dictionary with the built-in defaults attached once loaded; of the empty
  // type before the first load.
  cgp::DataSet custom_;
  // The built-in defaults, a dictionary.
  cgp::DataSet defaults_;
  std::string baseDirectory_;
  bool opened_ = false;
  // Taken before SettingsMutex: the certificate is read or made outside the settings lock.
  std::once_flag httpsIdentityOnce_;
  // Modification time (nanoseconds since 1970) of the file as last read or written; -1 when it
  // could not be examined, 0 before the first load.
  std::int64_t fileTime_ = 0;
  // A Save with keep_time asked the next Load to read the file again.
  bool reloadPending_ = false;
  bool keepDatedCopies_ = true;
  std::vector<std::pair<ApplyPoint, ApplyStep>> applySteps_;
  SharedCLI* sharedCli_ = nullptr;

  // Secret values by key: the plain text and the enciphered form of the last load or save.
  struct StoredSecret {
    std::string plain;
    std::vector<std::string> enciphered;
  };
  std::map<std::string, StoredSecret> secrets_;
  // The value last logged as out of bounds, by key, while the key still holds it: a value read
  // again at each load or controller refresh is logged once.
  std::map<std::string, std::string> loggedRefusals_;

  // Publishes a new snapshot: the records read at an apply with the current lists, or the
  // current records with new lists.
  void Publish(ScannerOptions scanner, LogFlags logs, SpecialFlags special,
               std::shared_ptr<const RegexRuleSet> rules, const LearnChoices& choices);
  void PublishLists(std::shared_ptr<const FilteredLists> lists);
  std::function<void()> saveHook_;
};
