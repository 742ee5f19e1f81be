// The settings pages' shared steps: storing a form, collecting warnings, restarting the server.
#include "webadmin/page_fields.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/settings_values.h"
#include "core/value_rules.h"
#include "httpd/admin_application.h"
#include "httpd/form_settings.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_control.h"
#include "httpd/web_server_files.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/strings.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

// Between two looks at the listener while a restart is awaited.
constexpr auto kRestartPoll = std::chrono::milliseconds(5);

// The rows of a test's extension; empty for the schema's.
std::span<const SettingRow> extendedRows;

// The page's template (http/<page>.page), at most kMaxLabelSource bytes; empty when unreadable.
std::string TemplateSource(PageContext& context, const std::string& page) {
  std::ifstream file(context.Files().TemplateFolder() + page + ".page", std::ios::binary);
  // The buffer is cut to what was read: a template that cannot be opened reads 0 bytes and gives
  // an empty text, and a longer one is cut at 1048576 bytes.
  std::string source(kMaxLabelSource, '\0');
  file.read(source.data(), static_cast<std::streamsize>(source.size()));
  source.resize(static_cast<std::size_t>(file.gcount()));
  return source;
}

void StoreField(PageContext& context, SettingsEdit& edit, const char* key, FieldKind kind,
                const char* list, const kel::HTTP::Variables& variables) {
  switch (kind) {
    case FieldKind::kText:
      context.Form().SetSettingFromField(edit, key, variables);
      break;
    case FieldKind::kCheckbox:
      context.Form().SetSettingFromCheckbox(edit, key, variables);
      break;
    case FieldKind::kChoice:
      // A null choice list is passed as an empty name.
      context.Form().SetSettingFromChoice(edit, key, list != nullptr ? list : "", variables);
      break;
    case FieldKind::kList:
      context.Form().SetListSettingFromField(edit, key, variables);
      break;
    case FieldKind::kNoField:
    case FieldKind::kOwnField:
      break;  // the page stores these itself
  }
}

// The rule check comes first, and && skips std::stoull for text that is no index. For a list of 3
// choices, "2" is accepted and "3" is refused.
bool IsChoiceIndex(PageContext& context, const std::string& value, const char* list) {
  // An index past the list's end would leave the setting as it was while the page said
  // "saved": refused and named like any other value.
  return IsAcceptedValue(value, ValueRule::kIndex) &&
         std::stoull(value) < context.Form().ChoiceCount(list != nullptr ? list : "");
}

}  // namespace

std::span<const SettingRow> PageRows() {
  return extendedRows.empty() ? std::span<const SettingRow>(kSettingsSchema) : extendedRows;
}

// The span does not own the rows, so they must outlive every page that reads them.
void UsePageRows(std::span<const SettingRow> rows) { extendedRows = rows; }

bool IsFormRow(const SettingRow& row, std::string_view page, SetBy by) {
  // A wizard step that posts a field again counts like the field's own page.
  const bool named = (row.form.page != nullptr && page == row.form.page) ||
                     (row.form.step != nullptr && page == row.form.step);
  return named && row.form.setBy == by && row.form.kind != FieldKind::kNoField &&
         row.form.kind != FieldKind::kOwnField;
}

std::vector<FieldRefusal> RefusedPageFields(PageContext& context, const std::string& page,
                                            const kel::HTTP::Variables& variables,
                                            std::initializer_list<std::string_view> ownChecks,
                                            SetBy by) {
  struct Refused {
    ValueRule rule;
    const SettingRow* row;
  };
  std::vector<Refused> refused;
  for (const SettingRow& row : PageRows()) {
    // Unposted fields and the page's own checks are skipped here, so each refusal names only a
    // posted field the schema checks.
    if (!IsFormRow(row, page, by) || !HasVar(row.key, variables) ||
        std::find(ownChecks.begin(), ownChecks.end(), row.key) != ownChecks.end())
      continue;
    const std::string& value = GetVar(row.key, variables);
    if (row.form.kind == FieldKind::kChoice) {
      // A choice is checked as an index of its list, whatever rule its row gives.
      if (!IsChoiceIndex(context, value, row.form.choices))
        refused.push_back({ValueRule::kIndex, &row});
    } else if (!IsAcceptedValue(value, row.form.rule)) {
      refused.push_back({row.form.rule, &row});
    }
  }
  std::vector<FieldRefusal> out;
  // The template is read only when something is refused, because only the ordering needs it.
  if (refused.empty()) return out;
  const std::string source = TemplateSource(context, page);
  const auto place = [&source](const SettingRow* row) {
    // A key missing from the template gives npos, so it sorts after every field that is found.
    return source.find("name=\"" + std::string(row->key) + "\"");
  };
  // Refusals are ordered by rule, then by place in the template. Ties, such as two keys both
  // missing, keep the schema's order.
  std::stable_sort(refused.begin(), refused.end(), [&](const Refused& a, const Refused& b) {
    if (a.rule != b.rule) return a.rule < b.rule;
    return place(a.row) < place(b.row);
  });
  for (const Refused& entry : refused) {
    const bool choice = entry.row->form.kind == FieldKind::kChoice;
    out.push_back({entry.row->key, choice ? "InvalidValue" : entry.row->form.refusal});
  }
  return out;
}

std::string RefusalLines(PageContext& context, const std::string& page,
                         const std::vector<FieldRefusal>& refusals) {
  std::string lines;
  for (const FieldRefusal& refusal : refusals)
    lines += RefusalLine(context, page, refusal.key, refusal.reason);
  return lines;
}

cgp::DataSet PostedPageValues(PageContext& context, const std::string& page,
                              const kel::HTTP::Variables& variables, SetBy by) {
  cgp::DataSet values(cgp::DataSet::DICTIONARY);
  for (const SettingRow& row : PageRows()) {
    // Secrets are left out, so a refused form is never drawn again with a secret posted into it.
    if (!IsFormRow(row, page, by) || row.secret != Secrecy::kPlain) continue;
    const std::string& posted = GetVar(row.key, variables);
    switch (row.form.kind) {
      case FieldKind::kText:
        if (HasVar(row.key, variables)) values->dictionary[row.key] = cgp::DataSet(posted);
        break;
      case FieldKind::kCheckbox:
        // The box shows YES when FromString<int> gives a nonzero number, and NO otherwise.
        values->dictionary[row.key] =
            cgp::DataSet(kel::FromString<int>(posted) != 0 ? "YES" : "NO");
        break;
      case FieldKind::kChoice: {
        std::string value;
        // A choice shows the list element its index names. An index out of range or not a number
        // leaves the key out.
        if (IsChoiceIndex(context, posted, row.form.choices) &&
            context.Form().Choice(row.form.choices != nullptr ? row.form.choices : "",
                                  std::stoull(posted), value))
          values->dictionary[row.key] = cgp::DataSet(value);
        break;
      }
      case FieldKind::kList: {
        std::set<std::string> items;
        // Values are lower-cased, empties dropped, and duplicates merged in sorted order: "B",
        // "a", "b", "" gives ["a", "b"].
        if (const auto found = variables.find(row.key); found != variables.end()) {
          for (std::string item : found->second) {
            kel::ToLower(item);
            if (!item.empty()) items.insert(item);
          }
        }
        cgp::DataSet list(cgp::DataSet::ARRAY);
        for (const std::string& item : items) list->array.push_back(cgp::DataSet(item));
        values->dictionary[row.key] = list;
        break;
      }
      case FieldKind::kNoField:
      case FieldKind::kOwnField:
        break;
    }
  }
  return values;
}

void ShowRefusedForm(PageContext& context, AdminRequestData& data, const std::string& page,
                     const kel::HTTP::Variables& variables,
                     const std::vector<std::string>& refused) {
  // In place, not redirected: a new request would show the stored values again.
  data.redirect = false;
  auto& shown = data.pageVariables->dictionary;
  shown[AdminRequestData::kPostedSettings] = PostedPageValues(context, page, variables);
  // The refused keys are joined with single spaces.
  shown["refusedfields"] = cgp::DataSet(kel::Join(" ", refused));
  // Drawn again from what the form was first drawn from: its fields posted as they were first
  // shown still change nothing.
  std::shared_ptr<const SettingsValues> drawn;
  // Only a version the form found is kept again and written back. The next post is then compared
  // with the same values the form was first drawn from.
  if (context.Form().ShownValues(variables, drawn) == FormSettings::Shown::kFound)
    shown[FormSettings::kVersionField] = cgp::DataSet(context.Form().KeepShown(drawn));
}

SettingsEdit FormEdit(PageContext& context, const kel::HTTP::Variables& variables) {
  std::shared_ptr<const SettingsValues> shown;
  // The lookup's outcome is not checked: whatever it leaves in shown goes to EditSettings.
  context.Form().ShownValues(variables, shown);
  return context.Application().EditSettings(std::move(shown));
}

void StorePageFields(PageContext& context, SettingsEdit& edit, const std::string& page,
                     const kel::HTTP::Variables& variables, RowFilter which, SetBy by) {
  for (const SettingRow& row : PageRows()) {
    // A row that which refuses is left as stored. A null filter takes every form row of the page.
    if (!IsFormRow(row, page, by) || (which != nullptr && !which(row))) continue;
    // A number field that is not posted keeps its value rather than storing an empty text the
    // filter would read as 0.
    if (row.form.kind == FieldKind::kText && row.form.rule != ValueRule::kAnyValue &&
        !HasVar(row.key, variables))
      continue;
    StoreField(context, edit, row.key, row.form.kind, row.form.choices, variables);
  }
}

std::string FieldLabel(PageContext& context, const std::string& page, const std::string& key) {
  const std::string source = TemplateSource(context, page);
  const std::string opening = "<label for=\"" + key + "\">";
  if (const std::size_t start = source.find(opening); start != std::string::npos) {
    const std::size_t text = start + opening.size();
    const std::size_t end = source.find("</label>", text);
    // An empty <label> falls through to the aria-label lookup.
    if (end != std::string::npos && end > text) return source.substr(text, end - text);
  }
  // A field that stands inside a sentence of the page carries its label as aria-label.
  const std::size_t field = source.find("id=\"" + key + "\"");
  if (field == std::string::npos) return key;
  const std::size_t tagEnd = source.find('>', field);
  const std::string attribute = "aria-label=\"";
  const std::size_t aria = source.find(attribute, field);
  // An aria-label counts only inside the field's own tag. One found after that tag's '>' belongs
  // to a later element.
  if (aria == std::string::npos || aria > tagEnd) return key;
  const std::size_t text = aria + attribute.size();
  const std::size_t end = source.find('"', text);
  // An empty aria-label gives the key.
  if (end == std::string::npos || end == text) return key;
  return source.substr(text, end - text);
}

std::string RefusalLine(PageContext& context, const std::string& page, const std::string& key,
                        const std::string& reason) {
  const std::string label = FieldLabel(context, page, key);
  std::string line = "<br><b>" + context.Answers().GetString("Error", "errors") +
                     "</b>: " + context.Answers().GetString(reason, "errors");
  // A number out of its range is named with the range, so that the next try can be right.
  std::string allowed;
  // The range comes from the page's non-choice row with this key; if several rows match, the last
  // one wins.
  for (const SettingRow& row : PageRows()) {
    if (row.key == key && IsFormRow(row, page) && row.form.kind != FieldKind::kChoice)
      allowed = AllowedValues(row.form.rule);
  }
  if (!allowed.empty()) allowed = "; allowed: " + allowed;
  if (reason == "InvalidValue") {
    line += " &quot;" + label + "&quot;";
    // substr(2) drops the leading "; ": the allowed text "; allowed: 1 to 10" becomes " (allowed:
    // 1 to 10)" after the quoted label.
    return allowed.empty() ? line : line + " (" + allowed.substr(2) + ")";
  }
  // Any other reason puts the label and the allowed values together in brackets.
  return line + " (&quot;" + label + "&quot;" + allowed + ")";
}

std::string RefusedMessage(PageContext& context, const std::string& page,
                           const std::vector<FieldRefusal>& refusals) {
  return context.Answers().GetString("NotSaved", "errors") + RefusalLines(context, page, refusals);
}

std::string RefusedMessage(PageContext& context, const std::string& page,
                           const std::vector<std::string>& keys) {
  std::string message = context.Answers().GetString("NotSaved", "errors");
  // Each key takes RefusalLine's default reason, "InvalidValue".
  for (const std::string& key : keys) message += RefusalLine(context, page, key);
  return message;
}

void PageWarnings::Add(const std::string& text) {
  // Warnings are appended in the order added, each with its own "<br>".
  text_ += "<br><span class=errors><b>" + context_.Answers().GetString("Warning", "errors") +
           "</b>: " + text + "</span>";
}

bool RestartWebServer(PageContext& context) {
  // The listen count is taken before the stop, so a change in it shows that the server listened
  // again.
  const unsigned before = context.Control().ListenCount();
  // The restart is asked for before the stop, so the stop is taken as a restart.
  context.Control().SetRestart(true);
  context.Control().Stop(false);
  const auto deadline = kel::SteadyClock::now() + std::chrono::milliseconds(kRestartWaitMs);
  // The loop looks every 5 ms, which is about 2000 looks within the 10000 ms deadline, and answers
  // false once the deadline has passed.
  while (context.Control().ListenCount() == before) {
    if (kel::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(kRestartPoll);
  }
  return true;
}

bool IsUploadedFile(const std::string& path, const std::string& own) {
  const std::filesystem::path file(path);
  // The file must sit directly in own's folder and must not be own itself.
  if (file.parent_path() != std::filesystem::path(own).parent_path() ||
      file == std::filesystem::path(own))
    return false;
  struct stat st;
  // lstat does not follow a symbolic link, so a link reports as a link, not a regular file, and is
  // refused even when its target is a plain file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
