// The four ways a posted field becomes a setting of a page's edit, and the versions of the
// settings that forms were drawn from.
#include "httpd/form_settings.h"

#include <iterator>
#include <set>
#include <utility>

#include "bigint/largeint.h"
#include "core/settings_edit.h"
#include "core/settings_values.h"
#include "httpd/http_variables.h"
#include "httpd/template_cache.h"
#include "kel/log.h"
#include "kel/strings.h"

using kel::HTTP::GetVar;

namespace {

// Random bytes of a run's part of the versions' names.
constexpr std::size_t kRunBytes = 8;

}  // namespace

FormSettings::FormSettings(TemplateCache& cache)
    : cache_(cache), clock_([] { return kel::SteadyClock::now(); }) {
  unsigned char bytes[kRunBytes];
  SystemRandom(bytes, sizeof bytes);
  static const char kDigits[] = "0123456789abcdef";
  for (const unsigned char byte : bytes) {
    run_ += kDigits[byte >> 4];
    run_ += kDigits[byte & 15];
  }
}

std::string FormSettings::KeepShown(std::shared_ptr<const SettingsValues> values) const {
  const kel::SteadyClock::time_point now = clock_();
  std::lock_guard<std::mutex> lock(versionsMutex_);
  // The published values are replaced whole at each change, so one object is one version.
  for (auto& [name, kept] : versions_) {
    if (kept.values == values) {
      kept.drawn = now;
      return name;
    }
  }
  std::erase_if(versions_,
                [&](const auto& entry) { return now - entry.second.drawn > kShownVersionLife; });
  while (versions_.size() >= kMaxShownVersions) {
    auto oldest = versions_.begin();
    for (auto it = versions_.begin(); it != versions_.end(); ++it)
      if (it->second.drawn < oldest->second.drawn) oldest = it;
    versions_.erase(oldest);
  }
  std::string name = run_ + "-" + std::to_string(++nextVersion_);
  versions_[name] = {std::move(values), now};
  return name;
}

FormSettings::Shown FormSettings::ShownValues(const kel::HTTP::Variables& variables,
                                              std::shared_ptr<const SettingsValues>& values) const {
  values.reset();
  const std::string& name = GetVar(kVersionField, variables);
  if (name.empty()) return Shown::kNone;
  const kel::SteadyClock::time_point now = clock_();
  std::lock_guard<std::mutex> lock(versionsMutex_);
  const auto found = versions_.find(name);
  if (found == versions_.end() || now - found->second.drawn > kShownVersionLife)
    return Shown::kGone;
  values = found->second.values;
  return Shown::kFound;
}

bool FormSettings::ShownChoice(const std::string& list, const std::string& value,
                               std::string& element) const {
  return cache_.ShownChoice(list, value, element);
}

void FormSettings::SetSettingFromField(SettingsEdit& edit, const std::string& name,
                                       const kel::HTTP::Variables& variables) const {
  edit.SetString(name, GetVar(name, variables));
}

bool FormSettings::SetSettingFromChoice(SettingsEdit& edit, const std::string& name,
                                        const std::string& list,
                                        const kel::HTTP::Variables& variables) const {
  const unsigned int index = kel::FromString<unsigned int>(GetVar(name, variables));
  std::string value;
  // A posted index outside the list is not something the page's form sends: the setting keeps
  // its value rather than taking a made-up one.
  if (!cache_.Choice(list, index, value)) {
    kel::logline("Httpd") << "Choice " << index << " of \"" << list << "\" refused for " << name;
    return false;
  }
  // A menu shows a value that is none of its elements as its first: posted so, it is the value
  // that was shown, not a new one.
  const cgp::DataSet shown = edit.ShownValue(name);
  const std::string shownText = shown.IsNull() ? std::string() : shown->text;
  std::string shownElement;
  if (cache_.ShownChoice(list, shownText, shownElement) && shownElement == value) {
    edit.SetString(name, shownText);
    return true;
  }
  edit.SetString(name, value);
  return true;
}

std::size_t FormSettings::ChoiceCount(const std::string& list) const {
  return cache_.ChoiceCount(list);
}

bool FormSettings::Choice(const std::string& list, std::size_t index, std::string& value) const {
  return cache_.Choice(list, index, value);
}

void FormSettings::SetSettingFromCheckbox(SettingsEdit& edit, const std::string& name,
                                          const kel::HTTP::Variables& variables) const {
  edit.SetString(name, kel::FromString<int>(GetVar(name, variables)) != 0 ? "YES" : "NO");
}

void FormSettings::SetListSettingFromField(SettingsEdit& edit, const std::string& name,
                                           const kel::HTTP::Variables& variables) const {
  std::set<std::string> values;
  const auto found = variables.find(name);
  if (found != variables.end()) {
    for (std::string value : found->second) {
      kel::ToLower(value);
      if (!value.empty()) values.insert(value);
    }
  }
  cgp::DataSet array(cgp::DataSet::ARRAY);
  for (const std::string& value : values) array->array.push_back(cgp::DataSet(value));
  edit.SetValue(name, array);
}
