// The regular-expression rules page: the view's rows with their match counts, and the apply that
// turns the posted rows into "userregex".
#include "webadmin/regex_page.h"

#include <boost/regex.hpp>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/commit_mode.h"
#include "core/page_options.h"
#include "core/regex_rules.h"
#include "core/settings_edit.h"
#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/wssp.h"
#include "kel/strings.h"
#include "stats/statistics.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using cgp::DataSet;

// The row number of the template's empty model row, never a rule.
constexpr char kModelRow[] = "xxx";
// Names that begin with this are the downloaded rules'; an administrator's rule gets "X" before.
constexpr char kServerRulePrefix[] = "DVLN";
// The smallest score magnitude a rule may have, compared with the score in single precision.
constexpr double kMinimumScore = 0.1;

const DataSet* Entry(const DataSet& dictionary, const std::string& key) {
  const cgp::data_set* node = dictionary.Get();
  if (node == nullptr || node->type != DataSet::DICTIONARY) return nullptr;
  const auto found = node->dictionary.find(key);
  return found == node->dictionary.end() || found->second.IsNull() ? nullptr : &found->second;
}

std::string EntryText(const DataSet& dictionary, const std::string& key) {
  const DataSet* entry = Entry(dictionary, key);
  return entry != nullptr ? (*entry)->text : std::string();
}

// The element texts of a choice list of the strings file, as the request's page variables hold
// it (the global dictionary is merged into every request's variables).
std::vector<std::string> ChoiceList(const AdminRequestData& data, const char* name) {
  std::vector<std::string> texts;
  const DataSet* list = Entry(data.pageVariables, name);
  if (list == nullptr || (*list)->type != DataSet::ARRAY) return texts;
  for (const DataSet& element : (*list)->array)
    texts.push_back(element.IsNull() ? std::string() : element->text);
  return texts;
}

// Copies of the rules of an array setting with their match counts, for the template's rows.
DataSet RowsWithMatches(const DataSet& rules, const DataSet& usage) {
  DataSet rows(DataSet::ARRAY);
  if (rules.IsNull() || rules->type != DataSet::ARRAY) return rows;
  for (const DataSet& rule : rules->array) {
    if (rule.IsNull() || rule->type != DataSet::DICTIONARY) continue;
    DataSet row = rule.Clone();
    const std::string count = EntryText(usage, EntryText(rule, "name"));
    row->dictionary["matches"] = DataSet(count.empty() ? std::string("0") : count);
    rows->array.push_back(row);
  }
  return rows;
}

}  // namespace

kel::HTTP::Response& ViewRegex(PageContext& context, const std::string& path,
                               kel::HTTP::Variables& variables, kel::HTTP::Response& response) {
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data != nullptr) {
    // Statistics first: its lock is never taken while the settings' is wanted afterwards.
    const DataSet usage = context.Application().GetStatistics().GetRegexUsage();
    const auto rules = context.Application().PublishedSettings().Read<RegexPageOptions>();
    data->pageVariables->dictionary["regexusage"] = usage;
    data->pageVariables->dictionary["userrules"] = RowsWithMatches(rules.userregex, usage);
    data->pageVariables->dictionary["serverrules"] = RowsWithMatches(rules.serverregex, usage);
  }
  return context.Answers().GuardRenderPage(path, variables, response);
}

AdminRedirect ApplyRegex(PageContext& context, const std::string& path,
                         kel::HTTP::Variables& variables, AdminRequestData& data) {
  AdminRedirect result;
  const bool clearStats = HasVar("clearstats", variables);
  if (!clearStats && !HasVar("apply", variables)) {
    context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }
  const AdminApplication& application = context.Application();
  SettingsEdit edit = FormEdit(context, variables);
  // The two switches; the rules are the page's own fields, set below.
  StorePageFields(context, edit, "regex", variables);
  if (clearStats) context.Application().GetStatistics().ResetRegexUsage();

  const auto rows = variables.find("num");
  if (rows == variables.end()) {
    // The switches take effect in memory; the file is not written.
    application.CommitSettings(edit, CommitMode::kStore);
    context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }

  const std::vector<std::string> scores = ChoiceList(data, "regexscores");
  DataSet rules(DataSet::ARRAY);
  std::string errors;
  for (const std::string& row : rows->second) {
    if (kel::EqualsNoCase(row, kModelRow)) continue;
    std::string name = GetVar("name_" + row, variables);
    const std::string pattern = GetVar("regex_" + row, variables);
    // A row left without a name or a pattern is how a rule is taken away.
    if (name.empty() || pattern.empty()) continue;
    DataSet rule(DataSet::DICTIONARY);
    rules->array.push_back(rule);

    const bool nocase = kel::FromString<int>(GetVar("nocase_" + row, variables));
    std::size_t index = kel::FromString<unsigned int>(GetVar("value_" + row, variables));
    if (index >= scores.size()) index = 0;
    const std::string value = scores.empty() ? std::string() : scores[index];
    if (kel::StartsWith(name, kServerRulePrefix)) name = "X" + name;

    rule->dictionary["name"] = DataSet(name);
    rule->dictionary["regex"] = DataSet(pattern);
    rule->dictionary["nocase"] = DataSet(nocase ? "YES" : "NO");
    rule->dictionary["value"] = DataSet(value);

    const float score = static_cast<float>(std::atof(value.c_str()));
    if (std::fabs(score) < kMinimumScore) {
      application.CommitSettings(edit, CommitMode::kStore);
      context.Answers().RedirectWithMessage(result, data, path, false, "Invalid Parameter");
      return result;
    }
    try {
      RegexRule(name, pattern, score, nocase, true, false);
    } catch (const boost::regex_error& error) {
      errors += "<br>The regex named '" + WSSPPage::EscapeHTML(name) +
                "' is invalid. Error at position " + std::to_string(error.position());
    }
  }
  edit.SetValue("userregex", rules);

  std::set<std::string> switchedOff;
  if (const auto off = variables.find("serv_regex"); off != variables.end())
    switchedOff.insert(off->second.begin(), off->second.end());
  // The server's rules with the switches posted: a copy of the stored rules (which readers share),
  // stored in their place.
  const DataSet server_rules = edit.Read<RegexPageOptions>().serverregex;
  if (!server_rules.IsNull() && server_rules->type == DataSet::ARRAY &&
      !server_rules->array.empty()) {
    DataSet switched = server_rules.Clone();
    for (DataSet& rule : switched->array) {
      if (rule.IsNull() || rule->type != DataSet::DICTIONARY) continue;
      rule = rule.Clone();
      rule->dictionary.erase("disabled");
      if (switchedOff.count(EntryText(rule, "name")) != 0)
        rule->dictionary["disabled"] = DataSet("YES");
    }
    edit.SetValue("serverregex", switched);
  }

  const std::string suffix =
      clearStats ? "<br><br>" + context.Answers().GetString("Stats cleared", "errors")
                 : std::string();
  if (!errors.empty()) {
    // The rules stay in memory, unsaved.
    application.CommitSettings(edit, CommitMode::kStore);
    context.Answers().RedirectWithMessage(
        result, data, path, false,
        context.Answers().GetString("NotSaved", "errors") + errors + suffix);
    return result;
  }
  // Saved for reapplication: the next change check compiles the new rules for the scan.
  const bool saved = application.CommitSettings(edit, CommitMode::kApply);
  context.Answers().RedirectWithMessage(
      result, data, path, saved,
      context.Answers().GetString(saved ? "Saved" : "NotSaved", "errors") + suffix);
  return result;
}
