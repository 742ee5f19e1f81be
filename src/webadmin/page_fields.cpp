// The settings pages' shared steps: storing a form, collecting warnings, restarting the server.
#include "webadmin/page_fields.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/settings.h"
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
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestartWaitMs);
  while (server.ListenCount() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kRestartPoll);
  }
  return true;
}
