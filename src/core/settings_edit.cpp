// A settings edit: the base's values copied once, with the changes made to the copy and their
// keys kept for the commit; a value set as the form showed it is no change.
#include "core/settings_edit.h"

#include <algorithm>
#include <utility>

#include "kel/strings.h"

namespace {

// The text that stands for "use the default".
constexpr const char* kUseDefault = "-1";

// The entry of key in values, or null.
const cgp::DataSet* EntryOf(const cgp::DataSet& values, const std::string& key) {
  const cgp::data_set* node = values.Get();
  if (node == nullptr || node->type != cgp::DataSet::DICTIONARY) return nullptr;
  const auto found = node->dictionary.find(key);
  return found != node->dictionary.end() ? &found->second : nullptr;
}

// Whether value stands for the default: none, empty, or "-1".
bool StandsForDefault(const cgp::DataSet& value) {
  const cgp::data_set* node = value.Get();
  return node == nullptr || node->type == cgp::DataSet::EMPTY ||
         (node->type == cgp::DataSet::STRING && node->text == kUseDefault);
}

}  // namespace

SettingsEdit::SettingsEdit(std::shared_ptr<const SettingsValues> base,
                           std::shared_ptr<const SettingsValues> shown)
    : base_(base ? std::move(base) : std::make_shared<const SettingsValues>()),
      shown_(std::move(shown)) {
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

bool SettingsEdit::KeepAsShown(const std::string& key, const cgp::DataSet& value) {
  const SettingValuesReader shown(Shown().custom);
  const cgp::DataSet set = StandsForDefault(value) ? shown.GetDefaultUnlocked(key) : value;
  if (!SameSettingValue(key, set, shown.GetValueUnlocked(key))) return false;
  std::erase_if(changes_, [&key](const Change& change) { return change.key == key; });
  // Shown beside the file's refused text as its last good value, and still refused: saving the
  // form makes what it showed the file's, so that the refused text never comes into effect
  // unseen. A post that names no form's values settles nothing.
  if (shown_ != nullptr && shown_->refused.count(key) != 0 && base_->refused.count(key) != 0) {
    Take(key, EntryOf(shown_->custom, key));
    return true;
  }
  // Whatever changed meanwhile (a hand edit, another page) stays.
  changed_.erase(key);
  if (const cgp::DataSet* entry = EntryOf(base_->custom, key))
    custom_->dictionary[key] = *entry;
  else
    custom_->dictionary.erase(key);
  return true;
}

void SettingsEdit::Take(const std::string& key, const cgp::DataSet* entry) {
  changed_.insert(key);
  if (entry != nullptr)
    custom_->dictionary[key] = *entry;
  else
    custom_->dictionary.erase(key);
}

void SettingsEdit::SetString(std::string key, std::string text) {
  kel::ToLower(key);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  custom_->SetTypeIfEmpty(cgp::DataSet::DICTIONARY);
  const cgp::DataSet value(text);
  if (KeepAsShown(key, value)) return;
  changes_.push_back({key, text, cgp::DataSet()});
  const cgp::DataSet* fallback = Reader().FindDefault(key);
  // A value that is its default's, as its type reads it, is not written: the default applies.
  if (text == kUseDefault || (fallback != nullptr && SameSettingValue(key, *fallback, value)) ||
      !SettingRowAccepts(key, value)) {
    Take(key, nullptr);
    return;
  }
  Take(key, &value);
}

void SettingsEdit::SetValue(std::string key, const cgp::DataSet& value) {
  kel::ToLower(key);
  custom_->SetTypeIfEmpty(cgp::DataSet::DICTIONARY);
  if (KeepAsShown(key, value)) return;
  changes_.push_back({key, std::nullopt, value});
  const cgp::DataSet* fallback = Reader().FindDefault(key);
  if (StandsForDefault(value) || !SettingRowAccepts(key, value) ||
      (fallback != nullptr && SameSettingValue(key, *fallback, value))) {
    Take(key, nullptr);
    return;
  }
  Take(key, &value);
}
