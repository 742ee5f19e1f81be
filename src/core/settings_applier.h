// The settings applier: what a load of the settings changes in the running program. Applying
// repairs a few values, converts keys of older versions, reads the records the scanner reads,
// compiles the regex rules, points the CLI connection at the configured account, runs the steps
// other parts of the program registered, and publishes the snapshot of the applied settings
// (core/applied_settings.h, which the applier is) at its end: when the settings object's Load
// applies a page's save, a changed settings file or the controller's values, not when the next
// message comes. Never throws; a regex rule that does not compile is left out with a log line.
//
// What other threads read while an apply runs on the main thread:
// - the scan reads the snapshot (core/settings_snapshot.h): the scanner's records, the scan's
//   switches and records, the compiled regex rules, the learning choices and the filtered lists,
//   made whole at the end of each apply and of each rebuild of the lists and published under a
//   leaf lock held for a pointer's copy, so it never sees a half-applied load and never waits
//   for the settings' writer lock;
// - the switches other parts keep (filtering off, statistics on, debug logging, the token sets'
//   options) are atomics set by the apply steps; the CLI connection values are copied under their
//   own lock (cgp/core_values.h).
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/applied_settings.h"
#include "core/regex_rules.h"
#include "core/scanner_options.h"
#include "core/settings_snapshot.h"
#include "core/settings_values.h"

class SharedCLI;
class Settings;
class SettingsStore;

class SettingsApplier : public AppliedSettings {
 public:
  // A step run at each apply with the settings' writer lock held (it reads the values as
  // published, which the apply's install made whole, and takes no lock of the settings): how
  // other parts of the program follow the settings. Steps that must run at a fixed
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

  // RegexRules() holds the rules compiled at the last apply ("userregex", then "serverregex" when
  // "hasserverregex" and "updateserverregex" are on); empty before the first. The scan takes the
  // set once per message and calls Match for each line, keeping one RegexMatches for the message.
  // The same for one line on the current set.
  void MatchRegexRules(const std::string& line, RegexMatches& matches, double& score) const;

  // Publishes the applied records with new filtered lists (the lists' rebuild).
  void PublishLists(std::shared_ptr<const FilteredLists> lists);

  // The applied snapshot of a whole value of the settings (a dictionary with the built-in
  // defaults attached): every record the mail path reads, the learning choices and the compiled
  // regex rules, with the file's refused texts and the filtered lists given. The one way a
  // snapshot is made from values; it changes nothing and sets nothing outside it (a rule that
  // does not compile is left out with a log line).
  static std::shared_ptr<const SettingsSnapshot> DeriveSnapshot(
      const cgp::DataSet& value, std::map<std::string, std::string> refused_texts,
      std::shared_ptr<const FilteredLists> lists);

 protected:
  // store holds the values applied; whole is the settings object the steps are handed.
  SettingsApplier(SettingsStore& store, Settings& whole) : store_(store), whole_(whole) {}
  ~SettingsApplier() = default;
  // Applies the live value as installed (whole: its secrets in plain text, its checks across
  // fields passed, repaired and converted; Settings::Load and Commit): the snapshot derived from
  // it and published, the CLI connection and the debug switches set, the steps of other parts
  // run at their places. Reads the value, never changes it; the writer lock must be held.
  void Apply();

 private:
  void RunApplySteps(ApplyPoint point);
  static std::shared_ptr<const RegexRuleSet> CompileRegexRules(const SettingValuesReader& read);
  void ConnectCLI(const SettingValuesReader& read);

  SettingsStore& store_;
  Settings& whole_;
  std::vector<std::pair<ApplyPoint, ApplyStep>> applySteps_;
  SharedCLI* sharedCli_ = nullptr;
};
