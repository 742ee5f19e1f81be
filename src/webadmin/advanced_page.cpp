// The advanced scoring page's apply: its settings from the form, then the outbound monitor and
// the settings file.
#include "webadmin/advanced_page.h"

#include "core/settings.h"
#include "stats/statistics.h"
#include "webadmin/page_fields.h"

TarnquillHttpd::Redirect ApplyAdvanced(TarnquillHttpd& server, const std::string& path,
                                       TarnquillHttpd::Variables& variables,
                                       TarnquillHttpd::TQUserData& data) {
  TarnquillHttpd::Redirect result;
  if (!TarnquillHttpd::HasVar("apply", variables)) {
    server.RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }
  // The number fields are counts and the choices indexes of their lists: checked before
  // anything is stored.
  std::vector<CheckedField> checked;
  std::vector<PageField> choices;
  for (const AdvancedKey& entry : kAdvancedKeys) {
    const ValueRule rule = FindSettingRow(entry.key)->form.rule;
    if (rule != ValueRule::kAnyValue) checked.push_back({entry.key, rule});
    if (entry.kind == AdvancedField::kChoice)
      choices.push_back({entry.key, FieldKind::kChoice, entry.list});
  }
  std::vector<std::string> refused = RefusedFields(checked, variables);
  for (std::string& key : RefusedChoices(server, choices, variables)) refused.push_back(key);
  if (!refused.empty()) {
    server.RedirectWithMessage(result, data, path, false, RefusedMessage(server, path, refused));
    return result;
  }
  KeepAbsentFields(server, checked, variables);
  // Every other field is stored as its kind reads it, an absent one too.
  for (const AdvancedKey& entry : kAdvancedKeys) {
    switch (entry.kind) {
      case AdvancedField::kCheckbox:
        server.SetSettingFromCheckbox(entry.key, variables);
        break;
      case AdvancedField::kText:
        server.SetSettingFromField(entry.key, variables);
        break;
      case AdvancedField::kChoice:
        server.SetSettingFromChoice(entry.key, entry.list, variables);
        break;
      case AdvancedField::kList:
        server.SetListSettingFromField(entry.key, variables);
        break;
    }
  }
  // The monitor counts afresh with whatever thresholds now hold, changed or not.
  server.GetStatistics().ResetOutboundMonitor();
  // Saved for reapplication: the next change check applies the file, which remakes the records
  // the scanner reads.
  const bool saved = server.GetSettings().Save(true);
  server.RedirectWithMessage(result, data, path, saved, saved ? "Saved" : "NotSaved");
  return result;
}
