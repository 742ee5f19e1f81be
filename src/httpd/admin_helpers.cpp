// What the page handlers share: the four ways a posted field becomes a setting, the language
// strings, and the (prefix, page) answer of an apply with its message for the next page.
#include <set>

#include "core/settings.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/strings.h"

void TarnquillHttpd::SetSettingFromField(const std::string& name, const Variables& variables) {
  settings_.SetString(name, GetVar(name, variables));
}

bool TarnquillHttpd::SetSettingFromChoice(const std::string& name, const std::string& list,
                                          const Variables& variables) {
  const unsigned int index = kel::FromString<unsigned int>(GetVar(name, variables));
  std::string value;
  // A posted index outside the list is not something the page's form sends: the setting keeps
  // its value rather than taking a made-up one.
  if (!cache_.Choice(list, index, value)) {
    kel::logline("Httpd") << "Choice " << index << " of \"" << list << "\" refused for " << name;
    return false;
  }
  settings_.SetString(name, value);
  return true;
}

void TarnquillHttpd::SetSettingFromCheckbox(const std::string& name, const Variables& variables) {
  settings_.SetString(name, kel::FromString<int>(GetVar(name, variables)) != 0 ? "YES" : "NO");
}

void TarnquillHttpd::SetListSettingFromField(const std::string& name, const Variables& variables) {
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
  settings_.SetValue(name, array);
}

std::string TarnquillHttpd::GetString(const std::string& key, const std::string& section) {
  return cache_.Text(key, section);
}

void TarnquillHttpd::RedirectTo(Redirect& result, const TQUserData& data,
                                const std::string& target) {
  if (kel::StartsWith(target, "/") || target.find("://") != std::string::npos)
    result = Redirect(target, "");
  else if (data.session->level == kLevelNone)
    result = Redirect("/", target);
  else
    result = Redirect("/Session/" + data.session->id + "/", target);
}

void TarnquillHttpd::RedirectWithMessage(Redirect& result, TQUserData& data,
                                         const std::string& target, bool success,
                                         const std::string& key) {
  data.message = GetString(key, "errors");
  data.success = success;
  RedirectTo(result, data, target);
}
