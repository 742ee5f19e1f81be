// Applying loaded settings: repairs, conversions of keys of older versions, the records the
// scanner reads, the regex rules, the CLI connection and the debug switches, in the order the
// filter has always applied them; the steps other parts registered run at their places.
#include "core/settings_applier.h"

#include <cstdint>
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

// The subject prefix is put into the Subject line of a message in place; longer ones are cut.
constexpr std::size_t kMaxSubjectPrefix = 16;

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

const char* LearnChoiceText(bool condition, const char* yes, const char* no) {
  return condition ? yes : no;
}

}  // namespace

int ParseLearnChoice(const std::string& text) {
  if (kel::EqualsNoCase(text, "all")) return 2;
  if (kel::EqualsNoCase(text, "selected")) return 1;
  return 0;
}

void SettingsApplier::AddApplyStep(ApplyPoint point, ApplyStep step) {
  kel::MutexLock lock(SettingsMutex());
  applySteps_.emplace_back(point, std::move(step));
}

void SettingsApplier::SetSharedCLI(SharedCLI* holder) {
  kel::MutexLock lock(SettingsMutex());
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
  std::string learn_prefix = store_.GetStringUnlocked("learn_prefix");
  kel::ToLower(learn_prefix);
  store_.SetString("learn_prefix", learn_prefix);

  const std::string subject_prefix = store_.GetStringUnlocked("subjectprefix");
  if (subject_prefix.size() > kMaxSubjectPrefix) {
    const std::string cut = subject_prefix.substr(0, kMaxSubjectPrefix);
    store_.SetString("subjectprefix", cut);
    kel::logline("Settings") << "WARNING, SubjectPrefix Setting is longer than 16 characters, it "
                                "will be trucated to '"
                             << kel::PeerTextForLog(cut) << "'";
  }

  // The records are read at their places but published together at the end (see Publish), so
  // that a reader on another thread never sees the records of two loads mixed.
  const SpecialFlags special = DecodeSpecialFlags(store_.GetIntUnlocked("specialflags"));
  RunApplySteps(ApplyPoint::kFiltering);
  const LogFlags logs = ReadLogFlags(store_);
  ScannerOptions scanner = ReadScannerOptions(store_);
  RunApplySteps(ApplyPoint::kStatistics);

  ConvertOldFilterKeys();
  ConvertOldLearnKeys();

  LearnChoices choices;
  choices.db = ParseLearnChoice(store_.GetStringUnlocked("learn_db"));
  choices.pl = ParseLearnChoice(store_.GetStringUnlocked("learn_pl"));
  choices.gl = ParseLearnChoice(store_.GetStringUnlocked("learn_gl"));
  choices.fw = ParseLearnChoice(store_.GetStringUnlocked("learn_fw"));
  choices.st = store_.GetBoolUnlocked("learn_st");

  std::shared_ptr<const RegexRuleSet> rules = CompileRegexRules();

  ConnectCLI();

  for (const char* key : {"username", "password", "imapaccount", "imappassword"})
    store_.RemoveCustom(key);

  if (special.debug) kel::logline("Settings") << "Debug setting enabled";

  ConvertOldScanKeys();

  DebugLog = logs.log_debug;
  RunApplySteps(ApplyPoint::kDebugSwitches);

  Publish(std::move(scanner), logs, special, std::move(rules), choices);
  // The steps of other parts read the values as published: these are.
  store_.PublishValuesNow();
  RunApplySteps(ApplyPoint::kDone);
}

void SettingsApplier::Publish(ScannerOptions scanner, LogFlags logs, SpecialFlags special,
                              std::shared_ptr<const RegexRuleSet> rules,
                              const LearnChoices& choices) {
  auto snapshot = std::make_shared<SettingsSnapshot>();
  snapshot->scanner = std::move(scanner);
  snapshot->logs = logs;
  snapshot->special = special;
  snapshot->regexRules = std::move(rules);
  snapshot->learnChoices = choices;
  snapshot->switches = store_.ReadUnlocked<ScanSwitches>();
  // Compared with addresses, which are lower-cased.
  kel::ToLower(snapshot->switches.learn_prefix);
  snapshot->attachments = store_.ReadUnlocked<AttachmentHeaderOptions>();
  snapshot->trainingReplies = store_.ReadUnlocked<TrainingReplyOptions>();
  snapshot->tokenizer = store_.ReadUnlocked<TokenizerOptions>();
  snapshot->globalLists = store_.ReadUnlocked<GlobalListOptions>();
  snapshot->userFlags = store_.ReadUnlocked<DefaultUserFlagOptions>();
  snapshot->forwardLearner = store_.ReadUnlocked<ForwardLearnerOptions>();
  snapshot->refusedTexts = store_.RefusedFileTexts();
  snapshot->lists = Published()->lists;
  AppliedSettings::Publish(std::move(snapshot));
}

void SettingsApplier::PublishLists(std::shared_ptr<const FilteredLists> lists) {
  auto snapshot = std::make_shared<SettingsSnapshot>(*Published());
  snapshot->lists = std::move(lists);
  AppliedSettings::Publish(std::move(snapshot));
}

void SettingsApplier::ConvertOldFilterKeys() {
  // "filter_ignore" listed the local domains that were not scanned; the list now names the
  // scanned ones. It has no default, so any custom value is one an older version wrote.
  if (store_.IsDefaultUnlocked("filter_ignore")) return;
  if (store_.GetBoolUnlocked("filter_scanalllocaldomains")) {
    std::set<std::string> local;
    cgp::GetLocalDomains(local);
    // At start-up the server's domains are read only at the mail server's first request.
    if (local.empty()) {
      cgp::LoadDomains();
      cgp::GetLocalDomains(local);
    }
    // Without the server's domains the new list would scan nothing: the old keys stay until a
    // later load can convert them.
    if (local.empty()) return;
    store_.SetString("filter_scanalllocaldomains", "NO");
    std::set<std::string> ignored;
    store_.GetStringSetUnlocked("filter_ignore", ignored);
    cgp::DataSet scan(cgp::DataSet::ARRAY);
    for (const std::string& domain : local) {
      if (ignored.count(domain) == 0) scan->array.emplace_back(domain);
    }
    if (!store_.IsDefaultUnlocked("filter_scan")) {
      std::set<std::string> entries;
      store_.GetStringSetUnlocked("filter_scan", entries);
      for (const std::string& entry : entries) {
        if (entry.find('@') != std::string::npos) scan->array.emplace_back(entry);
      }
    }
    store_.SetValue("filter_scan", scan);
  }
  store_.RemoveCustom("filter_ignore");
}

void SettingsApplier::ConvertOldLearnKeys() {
  // Keys of older versions, without defaults; each stands for its old default while unset.
  const auto old = [this](const char* key, bool unset) {
    return store_.IsDefaultUnlocked(key) ? unset : store_.GetBoolUnlocked(key);
  };
  if (store_.IsDefaultUnlocked("learn_usefiltersettings") &&
      store_.IsDefaultUnlocked("learn_refusedcanwhitelist") &&
      store_.IsDefaultUnlocked("allowusertrain") &&
      store_.IsDefaultUnlocked("m_addtoglobalwhitelist"))
    return;
  const bool train = old("allowusertrain", true);
  const bool global = old("m_addtoglobalwhitelist", false);
  const bool refused = old("learn_refusedcanwhitelist", false);
  const bool usefilter = old("learn_usefiltersettings", true);
  if (usefilter) {
    store_.SetString("learn_db", LearnChoiceText(train, "all", "nobody"));
    store_.SetString("learn_gl", LearnChoiceText(global, "all", "nobody"));
    store_.SetString("learn_pl", "all");
    store_.SetString("learn_fw", LearnChoiceText(train, "all", "nobody"));
  } else {
    store_.SetString("learn_db", LearnChoiceText(train, "selected", "nobody"));
    store_.SetString("learn_gl", global ? LearnChoiceText(refused, "all", "selected") : "nobody");
    store_.SetString("learn_pl", LearnChoiceText(refused, "all", "selected"));
    store_.SetString("learn_fw", LearnChoiceText(train, "selected", "nobody"));
  }
  for (const char* key : {"learn_usefiltersettings", "learn_refusedcanwhitelist", "allowusertrain",
                          "m_addtoglobalwhitelist"})
    store_.RemoveCustom(key);
}

void SettingsApplier::ConvertOldScanKeys() {
  for (const char* key : {"scaninternal", "scanfromlocalscanned"}) {
    const cgp::data_set* custom = store_.CustomValuesUnlocked().Get();
    const auto found = custom->dictionary.find(key);
    if (found == custom->dictionary.end()) continue;
    const std::string text = found->second.Get() != nullptr ? found->second->text : std::string();
    store_.SetString("scanfromlocal", text);
    store_.RemoveCustom(key);
  }
}

std::shared_ptr<const RegexRuleSet> SettingsApplier::CompileRegexRules() {
  auto rules = std::make_shared<RegexRuleSet>();
  const cgp::DataSet user = store_.GetValueUnlocked("userregex");
  if (user.Get() != nullptr && user->type == cgp::DataSet::ARRAY) {
    for (const cgp::DataSet& element : user->array) {
      std::string name = FieldText(element, "name");
      // "DVLN" names the downloaded rules; an administrator's rule never carries it. The rename
      // is made in the value itself, so the next save writes it.
      if (name.compare(0, 4, "DVLN") == 0) {
        name = "X" + name;
        Field(element, "name")->text = name;
      }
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
  if (!store_.GetBoolUnlocked("hasserverregex") || !store_.GetBoolUnlocked("updateserverregex"))
    return rules;
  const cgp::DataSet server = store_.GetValueUnlocked("serverregex");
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

void SettingsApplier::ConnectCLI() {
  CLIConnection connection;
  connection.host = store_.GetStringUnlocked("cliip");
  connection.port = static_cast<std::uint16_t>(store_.GetIntUnlocked("cliport"));
  connection.user = store_.GetStringUnlocked("cgaccount");
  connection.password = store_.GetStringUnlocked("cgpassword");
  connection.method = store_.GetBoolUnlocked("useapop") ? cgp::CLI::kAPOP : cgp::CLI::kUserPassword;
  SetCLIConnection(connection);
  // Never throws: without a reachable server the holder stays empty, and the pages and the next
  // apply try again.
  if (sharedCli_ != nullptr) sharedCli_->Reconnect(kel::ptr<cgp::CLI>());
}
