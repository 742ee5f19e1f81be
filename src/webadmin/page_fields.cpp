// The settings pages' shared steps: storing a form, collecting warnings, restarting the server.
#include "webadmin/page_fields.h"

#include <chrono>
#include <thread>

#include "core/settings.h"

namespace {

// Between two looks at the listener while a restart is awaited.
constexpr auto kRestartPoll = std::chrono::milliseconds(5);

// Lets go of SettingsMutex for the life of the object and takes it again at its end.
class SettingsUnlocked {
 public:
  SettingsUnlocked() { SettingsMutex().Unlock(); }
  ~SettingsUnlocked() { SettingsMutex().Lock(); }
  SettingsUnlocked(const SettingsUnlocked&) = delete;
  SettingsUnlocked& operator=(const SettingsUnlocked&) = delete;
};

}  // namespace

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
  SettingsUnlocked unlocked;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestartWaitMs);
  while (server.ListenCount() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kRestartPoll);
  }
  return true;
}
