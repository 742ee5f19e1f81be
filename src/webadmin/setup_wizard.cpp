// The setup wizard (see setup_wizard.h).
#include "webadmin/setup_wizard.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "cgp/accounts.h"
#include "cgp/address.h"
#include "cgp/cli.h"
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/command_line.h"
#include "core/commit_mode.h"
#include "core/data_stores.h"
#include "core/page_options.h"
#include "core/process_state.h"
#include "core/program.h"
#include "core/scanner_options.h"
#include "core/service_options.h"
#include "core/settings_edit.h"
#include "core/settings_snapshot.h"
#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/strings.h"
#include "learn/training.h"
#include "store/list_database.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;
using cgp::DataSet;

// The name of the rules the wizard owns, on the server and in each domain; a rule whose name
// reads so in any letter case is the wizard's and is rebuilt in place.
constexpr char kRuleName[] = "Tarnquill";
// The External Filter the server rule runs: the name the filter is registered under.
constexpr char kFilterName[] = "Tarnquill";
constexpr int kDefaultServerRulePriority = 5;
// A domain rule that an account's own rules may override runs early; otherwise late.
constexpr int kOverridablePriority = 5;
constexpr int kFixedPriority = 10;
// Six marks in the diagnostic header stand for a score of 0.60 or more.
constexpr char kSpamDiagnostic[] = "-Diagnostic: ######*";
// The shown name of a Drop mailbox behind the protection layer.
constexpr char kProtectedPrefix[] = "user-";
// Account kinds that hold mailboxes: plain and admin-created mail accounts.
constexpr const char* kMailAccountKinds[] = {"macnt", "aacnt"};

// The steps whose fields are rows naming them: their own, and those of the settings pages that
// a step posts again (the row's step).
constexpr char kStep2[] = "setup2";
constexpr char kStep4[] = "setup4";
constexpr char kStep5[] = "setup5";
// The training texts of step 6, in the order their sets are filled.
constexpr const char* kTrainingFields[] = {"w_trainignore", "w_trainspam", "w_traingood"};

Redirect Answer(PageContext& context, AdminRequestData& data, const std::string& target,
                bool success, const std::string& message) {
  Redirect result;
  context.Answers().RedirectWithMessage(result, data, target, success, message);
  return result;
}

// The mail server's failure text for the exception being handled; call only inside a handler.
std::string FailureText() {
  try {
    return cgp::CLI::ErrorText();
  } catch (const kel::Exception& e) {
    // Not a failure of the session itself (a refused argument, for one): its own message.
    return e.Message();
  }
}

// The step's failure message with the mail server's report (escaped: it is shown as HTML).
std::string CliReport(PageContext& context, const std::string& text) {
  return context.Answers().GetString("Error", "errors") + ": " +
         context.Answers().GetString("CLIReport", "errors") + ": &quot;" +
         WSSPPage::EscapeHTML(text) + "&quot;";
}

// A mailbox name the wizard hands to the mail server: not empty, and never climbing out of the
// account it names.
bool IsUsableMailboxName(const std::string& name) {
  return !name.empty() && name.find("..") == std::string::npos;
}

// An account goes into CLI command lines unquoted: one word of printable text without quotes, so
// that a posted name can never add words to a command.
bool IsCommandWord(const std::string& account) {
  for (const char c : account) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F || c == '"') return false;
  }
  return !account.empty();
}

bool IsString(const DataSet& value) { return !value.IsNull() && value->type == DataSet::STRING; }

DataSet Strings(std::initializer_list<std::string> texts) {
  DataSet array(DataSet::ARRAY);
  for (const std::string& text : texts) array->array.emplace_back(text);
  return array;
}

// The element of dictionary at key as a dictionary, made (or replacing a value of another kind)
// when it is not one.
DataSet& DictionaryAt(DataSet& dictionary, const std::string& key) {
  DataSet& value = dictionary->dictionary[key];
  if (value.IsNull() || value->type != DataSet::DICTIONARY) value = DataSet(DataSet::DICTIONARY);
  return value;
}

DataSet AsArray(DataSet value) {
  return !value.IsNull() && value->type == DataSet::ARRAY ? value : DataSet(DataSet::ARRAY);
}

DataSet AsDictionary(DataSet value) {
  return !value.IsNull() && value->type == DataSet::DICTIONARY ? value
                                                               : DataSet(DataSet::DICTIONARY);
}

// Puts rule in place of the first rule named kRuleName (any letter case) or appends it; returns
// the replaced rule, or an empty value when it was appended.
DataSet PlaceRule(DataSet& rules, const DataSet& rule) {
  for (DataSet& existing : rules->array) {
    if (existing.IsNull() || existing->type != DataSet::ARRAY || existing->array.size() < 2)
      continue;
    const DataSet& name = existing->array[1];
    if (IsString(name) && kel::EqualsNoCase(name->text, kRuleName)) {
      DataSet old = existing;
      existing = rule;
      return old;
    }
  }
  rules->array.push_back(rule);
  return DataSet(DataSet::EMPTY);
}

DataSet MakeRule(int priority, const DataSet& conditions, const DataSet& actions) {
  DataSet rule(DataSet::ARRAY);
  rule->array.emplace_back(std::to_string(priority));
  rule->array.emplace_back(kRuleName);
  rule->array.push_back(conditions);
  rule->array.push_back(actions);
  return rule;
}

bool IsMailAccount(const DataSet& kind) {
  if (!IsString(kind)) return false;
  for (const char* mail : kMailAccountKinds)
    if (kind->text == mail) return true;
  return false;
}

// The mail accounts of the domain, in name order.
std::vector<std::string> MailAccounts(SharedCLI& cli, const std::string& domain) {
  const DataSet accounts = cli.ListAccounts(domain);
  std::set<std::string> names;
  if (!accounts.IsNull() && accounts->type == DataSet::DICTIONARY) {
    for (const auto& [name, kind] : accounts->dictionary)
      if (IsMailAccount(kind)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

// The owner's flags in the lists (null: none open yet), else the settings' default.
int OwnerFlags(ListDatabase* lists, const SettingsSnapshot& settings, const cgp::Address& owner) {
  return lists != nullptr ? lists->GetFlags(owner) : settings.userFlags.Flags();
}

// The domains a step works on: every local domain, or the chosen ones.
std::set<std::string> ChosenDomains(const SetupWizardOptions& wizard) {
  if (wizard.w_alldomains) return GetLocalDomains();
  return wizard.w_selecteddomains;
}

void SetBypass(const AdminApplication& application, bool bypass) {
  application.State().SetBypassAll(bypass);
  SettingsEdit edit = application.EditSettings();
  edit.SetString("w_bypassall", bypass ? "YES" : "NO");
  application.CommitSettings(edit, CommitMode::kApply);
}

// Step 4's Drop mailboxes as the account K holds them and as the users see them.
struct DropLayout {
  std::string account;               // K
  bool parent = false;               // S and G lie in one top-level folder F
  std::string folder;                // F
  std::string shownFolder;           // F, or U = "user-" + F behind the protection layer
  std::string spam, good;            // S, G
  std::string shownSpam, shownGood;  // S', G'
  // The users' mailbox aliases: name -> "~" + K + "/" + the shown mailbox.
  std::vector<std::pair<std::string, std::string>> aliases;
  // What every user is subscribed to.
  DataSet subscription;
};

// "" when the names fit the wizard, else the refusal's message.
std::string PlanDropLayout(PageContext& context, bool protection, DropLayout& layout) {
  const std::string& spam = layout.spam;
  const std::string& good = layout.good;
  const std::size_t slash = spam.rfind('/');
  if (slash != std::string::npos) {
    const std::string folder = spam.substr(0, slash);
    if (good.compare(0, folder.size(), folder) == 0) {
      if (folder.find('/') != std::string::npos)
        return context.Answers().GetString("WizCreateCplx", "errors");
      layout.parent = true;
      layout.folder = folder;
    }
  }
  if (!layout.parent &&
      (spam.find('/') != std::string::npos || good.find('/') != std::string::npos)) {
    return context.Answers().GetString("WizCreateCplx", "errors") + " " +
           context.Answers().GetString("SecLevelCommon", "errors");
  }
  const std::string home = "~" + layout.account + "/";
  if (layout.parent) {
    layout.shownFolder = protection ? kProtectedPrefix + layout.folder : layout.folder;
    // Behind the protection layer the users' alias of F leads to U, so the boxes they drop
    // into are U's: the boxes in F itself are the ones whose rights are taken away.
    layout.shownSpam = layout.shownFolder + spam.substr(layout.folder.size());
    layout.shownGood = layout.shownFolder + good.substr(layout.folder.size());
    layout.aliases = {{layout.folder, home + layout.shownFolder}};
    layout.subscription = Strings({layout.folder, spam, good});
  } else {
    layout.shownSpam = protection ? kProtectedPrefix + spam : spam;
    layout.shownGood = protection ? kProtectedPrefix + good : good;
    layout.aliases = {{spam, home + layout.shownSpam}, {good, home + layout.shownGood}};
    layout.subscription = Strings({spam, good});
  }
  return "";
}

void SetAliases(DataSet& dictionary, const DropLayout& layout) {
  for (const auto& [name, target] : layout.aliases) dictionary->dictionary[name] = DataSet(target);
}

// Step 4's work on the mail server after the checks; throws on the failures that stop the step.
void SetUpDropMailboxes(SharedCLI& cli, const DropLayout& layout, bool protection, bool denySelect,
                        const std::vector<std::string>& moveBoxes,
                        const std::set<std::string>& domains, bool allDomains) {
  const std::string& owner = layout.account;
  std::vector<std::string> create;
  if (layout.parent) {
    create.push_back(layout.folder);
    if (protection) create.push_back(layout.shownFolder);
  }
  create.push_back(layout.spam);
  create.push_back(layout.good);
  if (protection) {
    create.push_back(layout.shownSpam);
    create.push_back(layout.shownGood);
  }
  create.insert(create.end(), moveBoxes.begin(), moveBoxes.end());
  for (const std::string& mailbox : create) {
    try {
      cli.CreateMailbox(owner, mailbox, "");
    } catch (const kel::Exception&) {
      // Most often it exists already.
    }
  }

  std::string rights = denySelect ? "l" : "lr";
  DataSet acl(DataSet::DICTIONARY);
  auto fill = [&] {
    acl->dictionary.clear();
    if (allDomains) {
      acl->dictionary["anyone"] = DataSet(rights);
      acl->dictionary["anyone@" + GetMainDomainName()] = DataSet(rights);
    } else {
      for (const std::string& domain : domains)
        acl->dictionary["anyone@" + domain] = DataSet(rights);
    }
  };
  const DataSet none(DataSet::DICTIONARY);
  fill();
  if (layout.parent) {
    cli.ReplaceMailboxACL(owner, layout.shownFolder, acl, "");
    if (protection) cli.ReplaceMailboxACL(owner, layout.folder, none, "");
  }
  rights += "i";
  fill();
  cli.ReplaceMailboxACL(owner, layout.shownSpam, acl, "");
  cli.ReplaceMailboxACL(owner, layout.shownGood, acl, "");
  if (protection) {
    cli.ReplaceMailboxACL(owner, layout.spam, none, "");
    cli.ReplaceMailboxACL(owner, layout.good, none, "");
  }

  for (const std::string& domain : domains) {
    for (const std::string& account : MailAccounts(cli, domain)) {
      const std::string address = account + "@" + domain;
      cli.MergeAccountSubscription(address, layout.subscription);
      DataSet aliases = AsDictionary(cli.GetMailboxAliases(address));
      SetAliases(aliases, layout);
      try {
        cli.SetMailboxAliases(address, aliases);
      } catch (const kel::Exception&) {
        // An account whose aliases cannot be written keeps its own; the others go on.
      }
    }
    DataSet settings = AsDictionary(cli.GetAccountTemplate(domain));
    SetAliases(DictionaryAt(settings, "InitialMailboxAliases"), layout);
    try {
      cli.UpdateAccountTemplate(domain, settings);
    } catch (const kel::Exception&) {
    }
  }
}

// Splits one training line into its parts; "" path when it names nothing.
std::string TrainingPath(const std::string& line) {
  if (line.find("..") != std::string::npos) return "";
  cgp::Address address;
  std::string mailbox;
  if (line[0] == '~') {
    const std::size_t slash = line.find('/');
    address = cgp::SplitAddress(
        line.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    if (slash != std::string::npos) mailbox = line.substr(slash + 1);
  } else {
    const std::size_t first = line.find('/');
    if (first == std::string::npos) {
      const std::string domain = kel::ToLowerCopy(line);
      if (!cgp::IsLocalDomain(domain)) return "";
      std::string directory = GetDomainDirectory(domain);
      while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
      return directory;
    }
    const std::size_t second = line.find('/', first + 1);
    address =
        cgp::SplitAddress(line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                             : second - first - 1) +
                          "@" + line.substr(0, first));
    if (second != std::string::npos) mailbox = line.substr(second + 1);
  }
  if (address.user.empty() || address.domain.empty()) return "";
  cgp::GetRealAccountName(address);
  return cgp::GetMailboxPath(address, mailbox);
}

}  // namespace

std::string NextSetupStep(const std::string& page) {
  const long number = page.size() > 5 ? std::strtol(page.c_str() + 5, nullptr, 10) : 0;
  return "setup" + std::to_string(number + 1);
}

kel::HTTP::Response& ViewSetupDomains(PageContext& context, const std::string& path,
                                      Variables& variables, kel::HTTP::Response& response) {
  if (AdminRequestData* data = AdminRequestData::Of(response)) {
    DataSet domains(DataSet::ARRAY);
    data->pageVariables->dictionary["domains"] = domains;
    ListLocalDomains(domains);
  }
  return context.Answers().GuardRenderPage(path, variables, response);
}

Redirect ApplyWizard(PageContext& context, const std::string&, Variables& variables,
                     AdminRequestData& data) {
  if (HasVar("w_bypassall", variables)) {
    SetBypass(context.Application(), true);
  } else if (HasVar("w_stopbypassall", variables)) {
    SetBypass(context.Application(), false);
  }
  return Answer(context, data, "wizard", true, "Saved");
}

Redirect ApplySetup1(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string next = NextSetupStep(path);
  if (!HasVar("apply", variables)) return Answer(context, data, next, true, "StepSkipped");
  std::optional<std::string> failure;  // set when the mail server refused, even with no text
  {
    try {
      SharedCLI& cli = context.Application().CLI();
      DataSet rules = AsArray(cli.GetServerRules());
      DataSet action = Strings({"ExternalFilter", kFilterName});
      DataSet actions(DataSet::ARRAY);
      actions->array.push_back(action);
      // A rule of ours made by hand keeps its priority; only its content is ours.
      DataSet rule = MakeRule(kDefaultServerRulePriority, DataSet(DataSet::ARRAY), actions);
      const DataSet old = PlaceRule(rules, rule);
      if (!old.IsNull() && old->type == DataSet::ARRAY) {
        const DataSet& priority = old->array[0];
        rule->array[0] = DataSet(std::to_string(
            IsString(priority) ? std::strtoul(priority->text.c_str(), nullptr, 10) : 0UL));
      }
      cli.SetServerRules(rules);
    } catch (const kel::Exception&) {
      failure = FailureText();
    }
  }
  if (failure) return Answer(context, data, path, false, CliReport(context, *failure));
  return Answer(context, data, next, true, "Rule created");
}

void SetUpDomainJunkRule(const AdminApplication& application, const std::string& domain,
                         const std::string& junk, int priority, bool markRead) {
  SharedCLI& cli = application.CLI();
  DataSet rules = AsArray(cli.GetDomainRules(domain));
  DataSet conditions(DataSet::ARRAY);
  conditions->array.push_back(
      Strings({"Header Field", "is", std::string(kHeaderPrefix) + kSpamDiagnostic}));
  conditions->array.push_back(Strings({"Existing Mailbox", "is", junk}));
  DataSet actions(DataSet::ARRAY);
  if (markRead) actions->array.push_back(Strings({"Mark", "Read"}));
  actions->array.push_back(Strings({"Store in", junk}));
  actions->array.push_back(Strings({"Discard"}));
  PlaceRule(rules, MakeRule(priority, conditions, actions));
  cli.SetDomainRules(domain, rules);

  DataSet accountTemplate = AsDictionary(cli.GetAccountTemplate(domain));
  DictionaryAt(accountTemplate, "InitialMailboxes")->dictionary[junk] = DataSet("");
  DataSet& subscription = accountTemplate->dictionary["InitialSubscription"];
  std::set<std::string> names{junk};
  if (!subscription.IsNull() && subscription->type == DataSet::ARRAY) {
    for (const DataSet& name : subscription->array)
      if (IsString(name)) names.insert(name->text);
  }
  subscription = DataSet(DataSet::ARRAY);
  for (const std::string& name : names) subscription->array.emplace_back(name);
  cli.UpdateAccountTemplate(domain, accountTemplate);

  if (application.PublishedSettings().Read<JunkMailboxOptions>().user_neverevercreatethejunkmailbox)
    return;
  DataSet lock(DataSet::DICTIONARY);
  lock->dictionary["Lock"] = DataSet("YES");
  for (const std::string& account : MailAccounts(cli, domain)) {
    if ((OwnerFlags(application.Stores().GetListDatabase(), *application.AppliedSnapshot(),
                    {account, domain}) &
         ListDatabase::ruledisabled) != 0)
      continue;
    const std::string address = account + "@" + domain;
    try {
      cli.CreateMailbox(address, junk, "");
    } catch (const kel::Exception&) {
      // Most often it exists already.
    }
    try {
      cli.UpdateMailboxInfo(address, junk, lock);
    } catch (const kel::Exception&) {
    }
    cli.MergeAccountSubscription(address, DataSet(junk));
  }
}

Redirect ApplySetup2(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string next = NextSetupStep(path);
  if (!HasVar("apply", variables)) return Answer(context, data, next, true, "StepSkipped");
  // The name goes into the mail server's rules: refused before anything is stored.
  const std::string junk = GetVar("w_junkmbxname", variables);
  if (!IsUsableMailboxName(junk)) return Answer(context, data, path, false, "InvalidMailbox");
  // Then the step's fields as their rows check them.
  if (const std::vector<FieldRefusal> refused = RefusedPageFields(context, kStep2, variables);
      !refused.empty()) {
    return Answer(context, data, path, false, RefusedMessage(context, path, refused));
  }
  SettingsEdit edit = FormEdit(context, variables);
  StorePageFields(context, edit, kStep2, variables);
  context.Application().CommitSettings(edit, CommitMode::kSave);
  const auto wizard = edit.Read<SetupWizardOptions>();
  const int priority = wizard.w_allowoverride ? kOverridablePriority : kFixedPriority;
  const bool markRead = wizard.w_markread;
  const std::set<std::string> domains = ChosenDomains(wizard);

  std::optional<std::string> failure;  // set when the mail server refused, even with no text
  {
    try {
      for (const std::string& domain : domains)
        SetUpDomainJunkRule(context.Application(), domain, junk, priority, markRead);
    } catch (const kel::Exception&) {
      failure = FailureText();
    }
  }
  if (failure) return Answer(context, data, path, false, CliReport(context, *failure));
  return Answer(context, data, next, true, "Rules and mailboxes created");
}

Redirect ApplySetup3(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string next = NextSetupStep(path);
  if (!HasVar("apply", variables)) return Answer(context, data, next, true, "StepSkipped");
  const std::string prefix = GetVar("learn_prefix", variables);
  // An empty prefix would make "-good" and "-spam" (and the bare "") aliases of the filter.
  if (prefix.empty()) return Answer(context, data, path, false, "EmptyLearnPrefix");
  // It becomes the left part of three aliases in the server's router settings.
  if (!IsAcceptedValue(prefix, ValueRule::kNamePrefix))
    return Answer(context, data, path, false, RefusedMessage(context, path, {"learn_prefix"}));
  SettingsEdit edit = FormEdit(context, variables);
  edit.SetString("learn_prefix", prefix);
  context.Application().CommitSettings(edit, CommitMode::kStore);
  const std::string account = edit.Read<SetupWizardOptions>().cgaccount;
  std::optional<std::string> failure;  // set when the mail server refused, even with no text
  {
    try {
      SharedCLI& cli = context.Application().CLI();
      DataSet router = AsDictionary(cli.GetRouterSettings());
      DataSet& aliases = DictionaryAt(router, "GlobalAliases");
      aliases->dictionary[prefix + "-good"] = DataSet(account);
      aliases->dictionary[prefix + "-spam"] = DataSet(account);
      if (cgp::SplitAddress(account).user != prefix) aliases->dictionary[prefix] = DataSet(account);
      cli.SetRouterSettings(router);
    } catch (const kel::Exception&) {
      failure = FailureText();
    }
  }
  if (failure) return Answer(context, data, path, false, CliReport(context, *failure));
  return Answer(context, data, next, true, "Saved");
}

Redirect ApplySetup4(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string next = NextSetupStep(path);
  if (!HasVar("apply", variables)) return Answer(context, data, next, true, "StepSkipped");
  if (const std::vector<FieldRefusal> refused = RefusedPageFields(context, kStep4, variables);
      !refused.empty()) {
    return Answer(context, data, path, false, RefusedMessage(context, path, refused));
  }
  SettingsEdit edit = FormEdit(context, variables);
  StorePageFields(context, edit, kStep4, variables);
  context.Application().CommitSettings(edit, CommitMode::kStore);
  const auto wizard = edit.Read<SetupWizardOptions>();
  const auto drop = edit.Read<DropOptions>();
  SharedCLI& cli = context.Application().CLI();

  const std::string& dropAccount = drop.drop_imapaccount;
  if (!dropAccount.empty() && !IsCommandWord(dropAccount))
    return Answer(context, data, path, false, "InvAccount");
  if (!dropAccount.empty()) {
    try {
      cli.ListMailboxes(dropAccount, "INBOX", "");
    } catch (const kel::Exception&) {
      return Answer(context, data, path, false, CliReport(context, FailureText()));
    }
  }
  DropLayout layout;
  layout.account = cgp::GetRealAddress(dropAccount.empty() ? drop.cgaccount : dropAccount);
  if (!IsCommandWord(layout.account)) return Answer(context, data, path, false, "InvAccount");
  layout.spam = drop.drop_spambox;
  layout.good = drop.drop_goodbox;
  std::vector<std::string> moveBoxes;
  if (drop.drop_movespam) moveBoxes.push_back(drop.drop_movespambox);
  if (drop.drop_movegood) moveBoxes.push_back(drop.drop_movegoodbox);
  for (const std::string* name : {&layout.spam, &layout.good}) {
    if (!IsUsableMailboxName(*name)) return Answer(context, data, path, false, "InvalidMailbox");
  }
  for (const std::string& name : moveBoxes) {
    if (!IsUsableMailboxName(name)) return Answer(context, data, path, false, "InvalidMailbox");
  }
  const bool protection = wizard.w_protectionlayer;
  const std::string refusal = PlanDropLayout(context, protection, layout);
  if (!refusal.empty()) return Answer(context, data, path, false, refusal);

  const bool allDomains = wizard.w_alldomains;
  const std::set<std::string> domains = ChosenDomains(wizard);
  try {
    SetUpDropMailboxes(cli, layout, protection, wizard.w_denyselect, moveBoxes, domains,
                       allDomains);
  } catch (const kel::Exception&) {
    return Answer(context, data, path, false, CliReport(context, FailureText()));
  }
  return Answer(context, data, next, true, "Saved");
}

Redirect ApplySetup5(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string next = NextSetupStep(path);
  if (!HasVar("apply", variables)) return Answer(context, data, next, true, "StepSkipped");
  if (const std::vector<FieldRefusal> refused = RefusedPageFields(context, kStep5, variables);
      !refused.empty()) {
    return Answer(context, data, path, false, RefusedMessage(context, path, refused));
  }
  SettingsEdit edit = FormEdit(context, variables);
  StorePageFields(context, edit, kStep5, variables);
  context.Application().CommitSettings(edit, CommitMode::kStore);
  return Answer(context, data, next, true, "Saved");
}

void ParseTrainingSources(const std::string& text, std::set<std::string>& paths,
                          std::vector<std::string>& invalid) {
  std::string rest = text;
  std::erase(rest, '\r');
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    const std::string line = rest.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // The server's files are named relative to its base folder, the current directory; the
    // training sets hold absolute paths.
    std::string found = TrainingPath(line);
    if (!found.empty()) found = kel::FullPath(found);
    if (found.empty()) {
      invalid.push_back(line);
      continue;
    }
    paths.insert(found);
    const std::size_t folder = found.find(".mdir");
    if (folder != std::string::npos) paths.insert(found.substr(0, folder) + ".folder");
  }
}

Redirect ApplySetup6(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string next = NextSetupStep(path);
  if (!HasVar("apply", variables)) return Answer(context, data, next, true, "StepSkipped");
  // The training sets are the process's own; two posts of this step must not fill them at once.
  static std::mutex trainingMutex;
  std::lock_guard training(trainingMutex);

  CommandLineValues& values = CommandLine();
  std::set<std::string>* sets[] = {&values.ignore_paths, &values.spam_paths, &values.good_paths};
  std::vector<std::string> invalid;
  for (std::size_t i = 0; i < std::size(kTrainingFields); ++i) {
    sets[i]->clear();
    ParseTrainingSources(GetVar(kTrainingFields[i], variables), *sets[i], invalid);
  }
  bool started = false;
  Trainer::TrainingCounts handed;
  if (invalid.empty()) {
    started = context.Application().GetTrainer().RunTraining(true, true, &handed) == 0;
  }
  cgp::DataSet& pageVariables = data.pageVariables;
  if (!started) {
    for (const char* field : kTrainingFields)
      pageVariables->dictionary[field] = DataSet(GetVar(field, variables));
    data.redirect = false;
    std::string message = context.Answers().GetString("InvalidEntries", "errors") + "<br>";
    for (std::size_t i = 0; i < invalid.size(); ++i)
      message += (i == 0 ? "" : "<br>\n") + WSSPPage::EscapeHTML(invalid[i]);
    return Answer(context, data, path, false, message);
  }
  for (const char* field : kTrainingFields) pageVariables->dictionary.erase(field);
  // Says what went to the filter, also when that is nothing (empty lists, or folders without
  // a file that can be learned).
  if (handed.spam + handed.good == 0) return Answer(context, data, next, true, "TrainNothing");
  const std::string message =
      context.Answers().GetString("TrainInProgres", "errors") + " " +
      context.Answers().GetString("TrainHanded", "errors") + ": " +
      std::to_string(handed.spam + handed.good) + " (" + std::to_string(handed.spam) + " " +
      context.Answers().GetString("TrainAsSpam", "errors") + ", " + std::to_string(handed.good) +
      " " + context.Answers().GetString("TrainAsGood", "errors") + ").";
  return Answer(context, data, next, true, message);
}

Redirect ApplySetup7(PageContext& context, const std::string&, Variables& variables,
                     AdminRequestData& data) {
  if (HasVar("w_stopbypassall", variables)) SetBypass(context.Application(), false);
  Redirect result;
  PageAnswers::RedirectTo(result, data, "");
  return result;
}
