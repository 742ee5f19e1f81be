// Applying loaded settings: repairs, conversions of keys of older versions, the records the
// scanner reads, the regex rules, the CLI connection and the debug switches, in the order the
// filter has always applied them; the steps other parts registered run at their places.
#include "core/settings_applier.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/settings_store.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// A field of one rule element; null when the element has none (it reads as the empty value).
cgp::data_set* Field(const cgp::DataSet& element, const char* key) {
  const cgp::data_set* node = element.Get();
  if (node == nullptr || node->type != cgp::DataSet::DICTIONARY) return nullptr;
  const auto found = node->dictionary.find(key);
  return found == node->dictionary.end() ? nullptr : found->second.Get();
}

std::string FieldText(const cgp::DataSet& element, const char* key) {
  const cgp::data_set* field = Field(element, key);
  return field != nullptr ? field->text : std::string();
}

float FieldFloat(const cgp::DataSet& element, const char* key) {
  const cgp::data_set* field = Field(element, key);
  return field != nullptr ? field->GetFloat() : 0.0f;
}

bool FieldBool(const cgp::DataSet& element, const char* key) {
  const cgp::data_set* field = Field(element, key);
  return field != nullptr && field->GetBool();
}

}  // namespace

int ParseLearnChoice(const std::string& text) {
  if (kel::EqualsNoCase(text, "all")) return 2;
  if (kel::EqualsNoCase(text, "selected")) return 1;
  return 0;
}

void SettingsApplier::AddApplyStep(ApplyPoint point, ApplyStep step) {
  std::lock_guard<std::mutex> lock(store_.WriterLock());
  applySteps_.emplace_back(point, std::move(step));
}

void SettingsApplier::SetSharedCLI(SharedCLI* holder) {
  std::lock_guard<std::mutex> lock(store_.WriterLock());
  sharedCli_ = holder;
}

void SettingsApplier::MatchRegexRules(const std::string& line, RegexMatches& matches,
                                      double& score) const {
  RegexRules()->Match(line, matches, score);
}

void SettingsApplier::RunApplySteps(ApplyPoint point) {
  for (const auto& [at, step] : applySteps_) {
    if (at == point) step(whole_);
  }
}

void SettingsApplier::Apply() {
  // The value as installed, whole (repaired and converted before it was installed): read, never
  // changed here.
  const SettingValuesReader read(store_.LiveValues());
  // The switches other parts keep are set at their places; the snapshot is published whole at
  // the end, so that a reader on another thread never sees the records of two loads mixed.
  const SpecialFlags special = DecodeSpecialFlags(read.GetIntUnlocked("specialflags"));
  RunApplySteps(ApplyPoint::kFiltering);
  RunApplySteps(ApplyPoint::kStatistics);
  std::shared_ptr<const SettingsSnapshot> snapshot =
      DeriveSnapshot(store_.LiveValues(), store_.RefusedFileTexts(), Published()->lists);
  ConnectCLI(read);
  if (special.debug) kel::logline("Settings") << "Debug setting enabled";
  DebugLog = snapshot->logs.log_debug;
  RunApplySteps(ApplyPoint::kDebugSwitches);
  AppliedSettings::Publish(std::move(snapshot));
  RunApplySteps(ApplyPoint::kDone);
}

std::shared_ptr<const SettingsSnapshot> SettingsApplier::DeriveSnapshot(
    const cgp::DataSet& value, std::map<std::string, std::string> refused_texts,
    std::shared_ptr<const FilteredLists> lists) {
  const SettingValuesReader read(value);
  auto snapshot = std::make_shared<SettingsSnapshot>();
  snapshot->special = DecodeSpecialFlags(read.GetIntUnlocked("specialflags"));
  snapshot->logs = read.Read<LogFlags>();
  snapshot->scanner = ReadScannerOptions(read);
  snapshot->learnChoices.db = ParseLearnChoice(read.GetStringUnlocked("learn_db"));
  snapshot->learnChoices.pl = ParseLearnChoice(read.GetStringUnlocked("learn_pl"));
  snapshot->learnChoices.gl = ParseLearnChoice(read.GetStringUnlocked("learn_gl"));
  snapshot->learnChoices.fw = ParseLearnChoice(read.GetStringUnlocked("learn_fw"));
  snapshot->learnChoices.st = read.GetBoolUnlocked("learn_st");
  snapshot->regexRules = CompileRegexRules(read);
  snapshot->switches = read.Read<ScanSwitches>();
  // Compared with addresses, which are lower-cased.
  kel::ToLower(snapshot->switches.learn_prefix);
  snapshot->attachments = read.Read<AttachmentHeaderOptions>();
  snapshot->trainingReplies = read.Read<TrainingReplyOptions>();
  snapshot->tokenizer = read.Read<TokenizerOptions>();
  snapshot->globalLists = read.Read<GlobalListOptions>();
  snapshot->userFlags = read.Read<DefaultUserFlagOptions>();
  snapshot->forwardLearner = read.Read<ForwardLearnerOptions>();
  snapshot->refusedTexts = std::move(refused_texts);
  if (lists != nullptr) snapshot->lists = std::move(lists);
  return snapshot;
}

void SettingsApplier::PublishLists(std::shared_ptr<const FilteredLists> lists) {
  auto snapshot = std::make_shared<SettingsSnapshot>(*Published());
  snapshot->lists = std::move(lists);
  AppliedSettings::Publish(std::move(snapshot));
}

std::shared_ptr<const RegexRuleSet> SettingsApplier::CompileRegexRules(
    const SettingValuesReader& read) {
  auto rules = std::make_shared<RegexRuleSet>();
  const cgp::DataSet user = read.GetValueUnlocked("userregex");
  if (user.Get() != nullptr && user->type == cgp::DataSet::ARRAY) {
    for (const cgp::DataSet& element : user->array) {
      // A rule of the administrator's that carried the downloaded rules' name was renamed when
      // the value was made (core/settings_conversions.h).
      const std::string name = FieldText(element, "name");
      const std::string pattern = FieldText(element, "regex");
      // An empty pattern would match every line: a rule without one is left out, as the rules
      // page leaves out a row without one.
      if (pattern.empty()) continue;
      try {
        rules->Insert(RegexRule(name, pattern, FieldFloat(element, "value"),
                                FieldBool(element, "nocase"), true, false));
      } catch (const boost::regex_error& e) {
        kel::logline("Settings") << "Regex error, the regex named '" << name
                                 << "' is invalid. Error at position " << e.position();
      }
    }
  }
  if (!read.GetBoolUnlocked("hasserverregex") || !read.GetBoolUnlocked("updateserverregex"))
    return rules;
  const cgp::DataSet server = read.GetValueUnlocked("serverregex");
  if (server.Get() == nullptr || server->type != cgp::DataSet::ARRAY) return rules;
  for (const cgp::DataSet& element : server->array) {
    const std::string pattern = FieldText(element, "regex");
    if (pattern.empty()) continue;
    try {
      rules->Insert(RegexRule(FieldText(element, "name"), pattern, FieldFloat(element, "value"),
                              FieldBool(element, "nocase"), !FieldBool(element, "disabled"), true));
    } catch (const boost::regex_error&) {
      // A downloaded rule that does not compile is left out without a word: the administrator
      // cannot mend it, and the next definitions replace it.
    }
  }
  return rules;
}

void SettingsApplier::ConnectCLI(const SettingValuesReader& read) {
  CLIConnection connection;
  connection.host = read.GetStringUnlocked("cliip");
  connection.port = static_cast<std::uint16_t>(read.GetIntUnlocked("cliport"));
  connection.user = read.GetStringUnlocked("cgaccount");
  connection.password = read.GetStringUnlocked("cgpassword");
  connection.method = read.GetBoolUnlocked("useapop") ? cgp::CLI::kAPOP : cgp::CLI::kUserPassword;
  SetCLIConnection(connection);
  // Never throws: without a reachable server the holder stays empty, and the pages and the next
  // apply try again.
  if (sharedCli_ != nullptr) sharedCli_->Reconnect(kel::ptr<cgp::CLI>());
}
