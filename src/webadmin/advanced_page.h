// The page "advanced": the scanner's scoring parameters (header checks, token weights and
// heuristics, source-trust subtractions, attachment, date and header-pattern rules, the
// outbound-spam monitor). Its view is the generic renderer; the apply refuses the form when a
// number field holds no count or a choice no index of its list (naming the fields, storing
// nothing), else stores every key of kAdvancedKeys from the form, starts the outbound monitor
// afresh and saves with reapplication. Nothing throws to the caller; a settings file that cannot be
// written answers "NotSaved".
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

#include "core/settings_schema.h"
#include "httpd/tarnquill_httpd.h"

// How a posted field becomes the stored value (the server's four setters).
enum class AdvancedField { kCheckbox, kText, kChoice, kList };

struct AdvancedKey {
  const char* key;  // setting and form field
  AdvancedField kind;
  const char* list;  // the strings file's choice list of a kChoice key, else null
};

namespace advanced_page {

constexpr bool OnPage(const SettingRow& row) {
  return row.form.page != nullptr && std::string_view(row.form.page) == "advanced";
}
constexpr std::size_t KeyCount() {
  std::size_t count = 0;
  for (const SettingRow& row : kSettingsSchema) count += OnPage(row);
  return count;
}
constexpr AdvancedField KindOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::kCheckbox:
      return AdvancedField::kCheckbox;
    case FieldKind::kChoice:
      return AdvancedField::kChoice;
    case FieldKind::kList:
      return AdvancedField::kList;
    default:
      return AdvancedField::kText;
  }
}
constexpr auto MakeKeys() {
  std::array<AdvancedKey, KeyCount()> keys{};
  std::size_t at = 0;
  for (const SettingRow& row : kSettingsSchema)
    if (OnPage(row)) keys[at++] = {row.key, KindOf(row.form.kind), row.form.choices};
  return keys;
}

}  // namespace advanced_page

// Every key the page stores, in the schema's order: the rows of the page "advanced".
inline constexpr auto kAdvancedKeys = advanced_page::MakeKeys();

TarnquillHttpd::Redirect ApplyAdvanced(TarnquillHttpd& server, const std::string& path,
                                       TarnquillHttpd::Variables& variables,
                                       TarnquillHttpd::TQUserData& data);
