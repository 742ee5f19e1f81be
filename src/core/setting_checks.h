// The checks that read several settings together (a certificate with its key, the Drop
// connection's address while the sessions run), each defined beside its record and run on every
// way values arrive: a page's edit before it commits (SettingsEdit::Refusals), the commit itself,
// a load of the settings file and the controller's values (the settings store). A refused check
// keeps its fields at their last good values (or their defaults) and the rest is taken. Nothing
// here takes a lock or throws.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SettingValuesReader;

// One field a check refuses, as the pages name it: the field, the "errors" text that names the
// fault by the field's label (empty for none) and the fixed text that follows it.
struct SettingRefusal {
  std::string key;
  std::string reason;
  std::string text;
};

// A check across fields: the fields it reads (kept together when it refuses), and the check.
struct SettingCheck {
  const char* name;  // what the fields are, for the log line of a refusal
  std::vector<std::string> keys;
  std::vector<SettingRefusal> (*refusals)(const SettingValuesReader& values);
};

// The HTTPS certificate of the administrator's own and its key (AdminServerOptions).
extern const SettingCheck kCertificateCheck;
// The Drop sessions' IMAP address while they run (DropOptions).
extern const SettingCheck kDropAddressCheck;
// Every check, in the order their refusals are logged.
std::span<const SettingCheck* const> SettingChecks();

// How the log lines name a settings page as the source of values.
inline constexpr char kFromSettingsPage[] = "a settings page";
// The log line of a check that refused values from the source: "WARNING, the HTTPS certificate
// and key from a settings page refused: sslprivatekey (...); sslcertificateusedef, ... keep their
// last good values".
std::string RefusalLogLine(const SettingCheck& check, std::string_view source,
                           const std::vector<SettingRefusal>& refusals);

// The log line's text of the refusals of one check: "sslcertificate (Unable to read/decode
// certificate), sslprivatekey (...)", the pages' markup left out.
std::string RefusalLogText(const std::vector<SettingRefusal>& refusals);
