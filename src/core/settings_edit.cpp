// A settings edit: the base's values copied once, with the changes made to the copy and kept
// in order for the commit.
#include "core/settings_edit.h"

#include <algorithm>
#include <utility>

#include "kel/strings.h"

namespace {

// The text that stands for "use the default".
constexpr const char* kUseDefault = "-1";

}  // namespace

SettingsEdit::SettingsEdit(std::shared_ptr<const SettingsValues> base)
    : base_(base ? std::move(base) : std::make_shared<const SettingsValues>()) {
  const cgp::DataSet& custom = base_->custom;
  if (custom.IsNull() || custom->type != cgp::DataSet::DICTIONARY) {
    custom_ = cgp::DataSet(cgp::DataSet::EMPTY);
    return;
  }
  // The entries are shared with the base: a change replaces an entry, never a node in place.
  custom_ = cgp::DataSet(cgp::DataSet::DICTIONARY);
  custom_->dictionary = custom->dictionary;
  custom_.SetDefaults(custom->defaults);
}

void SettingsEdit::SetString(std::string key, std::string text) {
  kel::ToLower(key);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  changes_.push_back({key, text, cgp::DataSet()});
  custom_->SetTypeIfEmpty(cgp::DataSet::DICTIONARY);
  const cgp::DataSet* fallback = Reader().FindDefault(key);
  const cgp::DataSet value(text);
  if (text == kUseDefault || (fallback != nullptr && (*fallback)->text == text) ||
      !SettingRowAccepts(key, value)) {
    custom_->dictionary.erase(key);
    return;
  }
  custom_->dictionary[key] = value;
}

void SettingsEdit::SetValue(std::string key, const cgp::DataSet& value) {
  kel::ToLower(key);
  changes_.push_back({key, std::nullopt, value});
  custom_->SetTypeIfEmpty(cgp::DataSet::DICTIONARY);
  custom_->dictionary.erase(key);
  if (value.IsNull() || value->type == cgp::DataSet::EMPTY || !SettingRowAccepts(key, value))
    return;
  if (value->type == cgp::DataSet::STRING) {
    if (value->text == kUseDefault) return;
    const cgp::DataSet* fallback = Reader().FindDefault(key);
    if (fallback != nullptr && (*fallback)->Equals(*value.Get())) return;
  }
  custom_->dictionary[key] = value;
}
