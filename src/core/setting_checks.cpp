// The table of the checks across fields; each check itself is beside its record.
#include "core/setting_checks.h"

#include "core/admin_server_options.h"
#include "core/service_options.h"
#include "core/settings_values.h"

// Its four keys are the fields kept at their last good values when the certificate refusals are
// not empty.
const SettingCheck kCertificateCheck = {
    "the HTTPS certificate and key",
    {"sslcertificateusedef", "sslcertificate", "sslprivatekey", "sslchain"},
    [](const SettingValuesReader& values) {
      return CertificateRefusals(values.Read<AdminServerOptions>());
    }};

// Only these two keys are listed, as DropAddressRefusals reads only drop_enabled and drop_ip.
const SettingCheck kDropAddressCheck = {
    "the Drop connection", {"drop_enabled", "drop_ip"}, [](const SettingValuesReader& values) {
      return DropAddressRefusals(values.Read<DropOptions>());
    }};

std::span<const SettingCheck* const> SettingChecks() {
  // The pointers refer to the two constants above, so the span stays valid for the whole run.
  static const SettingCheck* const kChecks[] = {&kCertificateCheck, &kDropAddressCheck};
  return kChecks;
}

std::string RefusalLogText(const std::vector<SettingRefusal>& refusals) {
  std::string text;
  for (const SettingRefusal& refusal : refusals) {
    // The fixed text without its markup: "<br><b>Error</b>: IP value is invalid" is logged as
    // "Error: IP value is invalid".
    std::string plain;
    bool inTag = false;
    for (const char c : refusal.text) {
      // A '<' opens a tag and a '>' closes it; both are dropped along with everything between
      // them.
      if (c == '<' || c == '>')
        inTag = c == '<';
      else if (!inTag)
        plain += c;
    }
    // The separator goes only between refusals, so an empty vector gives an empty text.
    if (!text.empty()) text += ", ";
    text += refusal.key + " (" + plain + ")";
  }
  return text;
}

std::string RefusalLogLine(const SettingCheck& check, std::string_view source,
                           const std::vector<SettingRefusal>& refusals) {
  std::string fields;
  // The check's keys are joined with ", " in the order the check lists them.
  for (const std::string& key : check.keys) fields += (fields.empty() ? "" : ", ") + key;
  return "WARNING, " + std::string(check.name) + " from " + std::string(source) +
         " refused: " + RefusalLogText(refusals) + "; " + fields + " keep their last good values";
}
