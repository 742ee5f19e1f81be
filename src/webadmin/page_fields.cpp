// The settings pages' shared steps: storing a form, collecting warnings, restarting the server.
#include "webadmin/page_fields.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/settings.h"
#include "core/tarnquill.h"
#include "kel/clock.h"
#include "kel/log.h"

namespace {

// Between two looks at the listener while a restart is awaited.
constexpr auto kRestartPoll = std::chrono::milliseconds(5);

}  // namespace

SettingsReleased::SettingsReleased(bool held) {
  if (!held) return;
  try {
    SettingsMutex().Unlock();
    released_ = true;
  } catch (const std::system_error&) {
    // Not held by this thread after all: nothing to give up.
  }
}

SettingsReleased::~SettingsReleased() {
  if (!released_) return;
  try {
    SettingsMutex().Lock();
  } catch (const std::system_error& error) {
    kel::logline("Httpd") << "Settings lock not taken again: " << error.what();
  }
}

bool IsAcceptedValue(const std::string& value, ValueRule rule) {
  const auto digitsOnly = [&value] {
    return !value.empty() && value.size() <= kMaxNumberDigits &&
           value.find_first_not_of("0123456789") == std::string::npos;
  };
  switch (rule) {
    case ValueRule::kPort:
      return digitsOnly() && std::stoll(value) >= 1 && std::stoll(value) <= 65535;
    case ValueRule::kPortOrZero:
      return digitsOnly() && std::stoll(value) <= 65535;
    case ValueRule::kCount:
      return digitsOnly() && std::stoll(value) <= kMaxCount;
    case ValueRule::kIndex:
      return digitsOnly();
    case ValueRule::kMethods:
      return value == "1" || value == "2" || value == "3";
    case ValueRule::kNamePrefix:
      return !value.empty() && value.size() <= kMaxNamePrefix &&
             std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
             });
    case ValueRule::kMailbox:
      return value.size() <= kMaxMailboxName && std::all_of(value.begin(), value.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') ||
                      std::string_view(" -_./+").find(c) != std::string_view::npos;
             });
  }
  return false;
}

std::vector<std::string> RefusedFields(std::span<const CheckedField> fields,
                                       const TarnquillHttpd::Variables& variables) {
  std::vector<std::string> refused;
  for (const CheckedField& field : fields) {
    if (!TarnquillHttpd::HasVar(field.key, variables)) continue;
    if (!IsAcceptedValue(TarnquillHttpd::GetVar(field.key, variables), field.rule))
      refused.push_back(field.key);
  }
  return refused;
}

std::vector<std::string> RefusedChoices(std::span<const PageField> fields,
                                        const TarnquillHttpd::Variables& variables) {
  std::vector<CheckedField> choices;
  for (const PageField& field : fields)
    if (field.kind == FieldKind::kChoice) choices.push_back({field.key, ValueRule::kIndex});
  return RefusedFields(choices, variables);
}

std::string RefusedMessage(TarnquillHttpd& server, const std::vector<std::string>& keys) {
  std::string message = server.GetString("NotSaved", "errors");
  for (const std::string& key : keys)
    message += "<br><b>" + server.GetString("Error", "errors") +
               "</b>: " + server.GetString("InvalidValue", "errors") + " " + key;
  return message;
}

void KeepAbsentFields(TarnquillHttpd& server, std::span<const CheckedField> fields,
                      TarnquillHttpd::Variables& variables) {
  Settings& settings = server.Application().GetSettings();
  for (const CheckedField& field : fields) {
    if (!TarnquillHttpd::HasVar(field.key, variables))
      TarnquillHttpd::AddVar(variables, field.key, settings.GetString(field.key));
  }
}

void StoreFields(TarnquillHttpd& server, std::span<const PageField> fields,
                 const TarnquillHttpd::Variables& variables) {
  for (const PageField& field : fields) {
    switch (field.kind) {
      case FieldKind::kText:
        server.SetSettingFromField(field.key, variables);
        break;
      case FieldKind::kCheckbox:
        server.SetSettingFromCheckbox(field.key, variables);
        break;
      case FieldKind::kChoice:
        server.SetSettingFromChoice(field.key, field.list, variables);
        break;
      case FieldKind::kList:
        server.SetListSettingFromField(field.key, variables);
        break;
    }
  }
}

void PageWarnings::Add(const std::string& text) {
  text_ += "<br><span class=errors><b>" + server_.GetString("Warning", "errors") + "</b>: " + text +
           "</span>";
}

bool RestartWebServer(TarnquillHttpd& server) {
  const unsigned before = server.ListenCount();
  server.SetRestart(true);
  server.Stop(false);
  SettingsReleased unlocked;
  const auto deadline = kel::SteadyClock::now() + std::chrono::milliseconds(kRestartWaitMs);
  while (server.ListenCount() == before) {
    if (kel::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(kRestartPoll);
  }
  return true;
}
