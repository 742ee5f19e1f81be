// Reading a key's value from custom values over their defaults, as every getter of the settings
// reads it, and the copies that are published.
#include "core/settings_values.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "cgp/core_values.h"
#include "core/settings_schema.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// The text that stands for "use the default".
constexpr const char* kUseDefault = "-1";

// The leading decimal number of text as a text stream reads an int (white space skipped, an
// optional sign, the digits up to the first other character); 0 when there is none or it does
// not fit. Written out because a string stream per call made GetInt ten times slower than the
// other getters, and it sits on the scan path.
int ReadInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  return value > INT_MAX ? 0 : static_cast<int>(value);
}

}  // namespace

const cgp::DataSet* SettingValuesReader::FindDefault(const std::string& key) const {
  const cgp::data_set* custom = custom_.Get();
  const cgp::data_set* defaults = custom != nullptr ? custom->defaults.Get() : nullptr;
  if (defaults != nullptr && defaults->type == cgp::DataSet::DICTIONARY) {
    const auto found = defaults->dictionary.find(key);
    if (found != defaults->dictionary.end()) return &found->second;
  }
  if (DebugLog) kel::logline("Settings") << "Missing default value for \"" << key << '"';
  return nullptr;
}

const cgp::DataSet* SettingValuesReader::Find(const std::string& key) const {
  const cgp::data_set* custom = custom_.Get();
  if (custom != nullptr && custom->type == cgp::DataSet::DICTIONARY) {
    const auto found = custom->dictionary.find(key);
    // Get, not IsNull: getters sit on the scan path and must not take the data-value lock.
    if (found != custom->dictionary.end() && found->second.Get() != nullptr &&
        found->second->text != kUseDefault)
      return &found->second;
  }
  return FindDefault(key);
}

cgp::DataSet SettingValuesReader::GetDefaultUnlocked(const std::string& key) const {
  const cgp::DataSet* value = FindDefault(key);
  return value != nullptr ? *value : cgp::DataSet();
}

cgp::DataSet SettingValuesReader::GetValueUnlocked(const std::string& key) const {
  const cgp::DataSet* value = Find(key);
  return value != nullptr ? *value : cgp::DataSet();
}

bool SettingValuesReader::IsDefault(const std::string& key) const {
  const cgp::data_set* custom = custom_.Get();
  if (custom == nullptr || custom->type != cgp::DataSet::DICTIONARY) return true;
  const auto found = custom->dictionary.find(key);
  return found == custom->dictionary.end() || found->second.Get() == nullptr ||
         found->second->text == kUseDefault;
}

bool SettingValuesReader::GetBoolUnlocked(const std::string& key) const {
  const cgp::DataSet* value = Find(key);
  return value != nullptr && (*value)->GetBool();
}

int SettingValuesReader::GetIntUnlocked(const std::string& key) const {
  const cgp::DataSet* value = Find(key);
  return value != nullptr ? ReadInt((*value)->text) : 0;
}

float SettingValuesReader::GetFloatUnlocked(const std::string& key) const {
  const cgp::DataSet* value = Find(key);
  if (value == nullptr) return 0.0f;
  // A value that is not a finite number reads as 0, as any text that is no number does; the
  // administrator learns which key holds it.
  if (!std::isfinite(static_cast<float>(std::atof((*value)->text.c_str())))) {
    kel::logline("Settings") << "The value of \"" << key
                             << "\" is not a finite number; it reads as 0";
  }
  return (*value)->GetFloat();
}

std::string SettingValuesReader::GetStringUnlocked(const std::string& key) const {
  const cgp::DataSet* value = Find(key);
  if (value == nullptr) return {};
  const int type = (*value)->type;
  return type == cgp::DataSet::ARRAY || type == cgp::DataSet::DICTIONARY ? std::string()
                                                                         : (*value)->text;
}

void SettingValuesReader::GetStringSetUnlocked(const std::string& key,
                                               std::set<std::string>& out) const {
  out.clear();
  const cgp::DataSet* value = Find(key);
  if (value == nullptr || (*value)->type != cgp::DataSet::ARRAY) return;
  for (const cgp::DataSet& element : (*value)->array) {
    if (element.Get() != nullptr) out.insert(element->text);
  }
}

namespace {

// The entries of a list as a page posts them: lower-cased, without empty ones, once each.
std::set<std::string> PostedEntries(const cgp::data_set& list) {
  std::set<std::string> entries;
  for (const cgp::DataSet& element : list.array) {
    if (element.Get() == nullptr || element->text.empty()) continue;
    entries.insert(kel::ToLowerCopy(element->text));
  }
  return entries;
}

// The yes/no texts read as the administrator means them, lower-cased.
constexpr std::string_view kYesNoTexts[] = {"yes", "no", "true", "1", "0", "-1"};

}  // namespace

bool IsPlainYesNo(std::string_view text) {
  const std::string lower = kel::ToLowerCopy(std::string(text));
  return std::find(std::begin(kYesNoTexts), std::end(kYesNoTexts), lower) != std::end(kYesNoTexts);
}

bool SameSettingValue(const std::string& key, const cgp::DataSet& a, const cgp::DataSet& b) {
  const cgp::data_set* left = a.Get();
  const cgp::data_set* right = b.Get();
  if (left == right) return true;
  if (left == nullptr || right == nullptr) return false;
  const bool texts = left->type != cgp::DataSet::ARRAY && left->type != cgp::DataSet::DICTIONARY &&
                     right->type != cgp::DataSet::ARRAY && right->type != cgp::DataSet::DICTIONARY;
  const SettingRow* row = FindSettingRow(key);
  if (row != nullptr && texts) {
    switch (row->type) {
      case SettingType::kBool:
        // An empty text is a box posted unticked: a plain no.
        if ((left->text.empty() || IsPlainYesNo(left->text)) &&
            (right->text.empty() || IsPlainYesNo(right->text)))
          return left->GetBool() == right->GetBool();
        return kel::ToLowerCopy(left->text) == kel::ToLowerCopy(right->text);
      case SettingType::kInt:
        return ReadInt(left->text) == ReadInt(right->text);
      case SettingType::kFloat:
        // Both finite or the same text: a text that is no number reads as 0, as its reader does.
        return left->GetFloat() == right->GetFloat();
      default:
        return left->text == right->text;
    }
  }
  if (row != nullptr && row->form.kind == FieldKind::kList && left->type == cgp::DataSet::ARRAY &&
      right->type == cgp::DataSet::ARRAY)
    return PostedEntries(*left) == PostedEntries(*right);
  return left->Equals(*right);
}

cgp::DataSet DeepCopy(const cgp::DataSet& value) {
  if (value.Get() == nullptr) return value;
  cgp::DataSet copy = value.Clone();
  for (cgp::DataSet& element : copy->array) element = DeepCopy(element);
  for (auto& entry : copy->dictionary) entry.second = DeepCopy(entry.second);
  return copy;
}
