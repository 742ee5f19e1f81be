// The Web administration's accessors of the application object.
#include "httpd/admin_application.h"

#include <utility>

#include "core/tarnquill.h"

AdminApplication::AdminApplication(Tarnquill& application) : application_(application) {}

// Starts the edit from the values the application's settings publish at this call, and hands shown
// on as it came, null included.
SettingsEdit AdminApplication::EditSettings(std::shared_ptr<const SettingsValues> shown) const {
  return SettingsEdit(application_.GetSettings().Values(), std::move(shown));
}
bool AdminApplication::CommitSettings(const SettingsEdit& edit, CommitMode mode) const {
  return application_.GetSettings().Commit(edit, mode);
}
// No copy: the page reads through the application's own settings object.
const SettingsView& AdminApplication::PublishedSettings() const {
  return application_.GetSettings();
}
// Asked anew on each call; a caller holding the pointer keeps the snapshot it got, even after a
// later apply.
std::shared_ptr<const SettingsSnapshot> AdminApplication::AppliedSnapshot() const {
  return application_.GetSettings().Snapshot();
}
ProcessState& AdminApplication::State() const { return application_.State(); }
const DataStores& AdminApplication::Stores() const { return application_.Stores(); }
const ApplicationActions& AdminApplication::Actions() const { return application_.Actions(); }
SharedCLI& AdminApplication::CLI() const { return application_.GetSharedCLI(); }
// Each part getter forwards every call, so a part the application builds after this object was
// made is still found.
SStatistics& AdminApplication::GetStatistics() const { return application_.GetStatistics(); }
Scanner& AdminApplication::GetScanner() const { return application_.GetScanner(); }
Trainer& AdminApplication::GetTrainer() const { return application_.GetTrainer(); }
DefinitionUpdater& AdminApplication::GetDefinitionUpdater() const {
  return application_.GetDefinitionUpdater();
}
std::string AdminApplication::ApplicationDatabasePath() const {
  // Built per call from the current base directory: "/opt/tq/" gives
  // "/opt/tq/data/tarnquill.sqlite".
  return application_.State().GetBaseDirectory() + Tarnquill::kDatabaseFile;
}
void AdminApplication::InitializeApplication() const { application_.InitializeOnce(); }
