// The four ways a posted field becomes a setting of a page's edit.
#include "httpd/form_settings.h"

#include <set>

#include "core/settings_edit.h"
#include "httpd/http_variables.h"
#include "httpd/template_cache.h"
#include "kel/log.h"
#include "kel/strings.h"

using kel::HTTP::GetVar;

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
