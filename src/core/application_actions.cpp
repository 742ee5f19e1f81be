// The application's actions with the defaults of an application without them.
#include "core/application_actions.h"

#include "kel/exception.h"

// Each action is an optional callable; an absent one does nothing.
void ApplicationActions::Initialize() const {
  if (initialize) initialize();
}

void ApplicationActions::RunChangeCheck() const {
  if (runChangeCheck) runChangeCheck();
}

void ApplicationActions::FollowSettingsApply() const {
  if (followSettingsApply) followSettingsApply();
}

// An absent action counts as the threads having stopped.
bool ApplicationActions::StopModuleThreads() const {
  return stopModuleThreads ? stopModuleThreads() : true;
}

void ApplicationActions::ResetDropSessions() const {
  if (resetDropSessions) resetDropSessions();
}

// The only action that throws when it is absent, so the caller gets an error instead of nothing.
void ApplicationActions::StartUpgradeInstaller(const std::string& folder) const {
  if (!startUpgradeInstaller)
    throw kel::Exception("No upgrade installer in this application object");
  startUpgradeInstaller(folder);
}
