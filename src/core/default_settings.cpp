// The built-in defaults: every settings key of the filter with its default value, in the mail
// server's data syntax, written from the rows of the settings schema (core/settings_schema.h). The
// settings file holds only what differs from these, and defaults are compared with new values as
// texts, so each value binds exactly as written ("0.60" is not "0.6"). The HTTPS certificate and
// private key of the administration are not built in: each installation makes its own when its Web
// server first starts, and Settings::LoadHttpsIdentity puts them into "sslcertificatedef" and
// "sslprivatekeydef". The update service's host
// ("updatehost") comes from the service's constants file, beside the other texts the service
// depends on; the recipient cipher's key text ("origrecipientskey") from the built-in key texts.
#include "core/default_settings.h"

#include <string>

#include "bigint/builtin_keys.h"
#include "core/settings_schema.h"
#include "core/update_service.h"

namespace {

// One entry per row of the schema, in its order, each on a line of its own.
std::string MakeDefaultsText() {
  std::string text = "{\n";
  for (const SettingRow& row : kSettingsSchema) {
    if (row.newGroup) text += "\n";
    if (row.literal == nullptr) continue;
    text += "  ";
    text += row.key;
    text += " = ";
    text += row.literal;
    text += ";\n";
  }
  return text + "}";
}

}  // namespace

const char* DefaultSettingsText() {
  static const std::string text = MakeDefaultsText();
  return text.c_str();
}

void LoadDefaultSettings(cgp::DataSet& defaults) {
  defaults = cgp::DataSet::FromString(DefaultSettingsText());
  if (!defaults.IsNull() && defaults->type == cgp::DataSet::DICTIONARY) {
    defaults->dictionary[kUpdateHostKey] = cgp::DataSet(std::string(kDefaultUpdateHost));
    // The recipient cipher's key text: the built-in one unless the administrator makes it private.
    defaults->dictionary[kRecipientKeySetting] =
        cgp::DataSet(std::string(builtin_keys::kRecipientCipherKey));
  }
}
