// What the application core asks a cluster controller in client mode. Core declares the requests;
// the cluster library, which stands above it, installs them when it starts (and tests install
// scripted ones). Until a request is installed it fails with ControllerException, as it does when
// the controller cannot be reached. Requests of other core operations go beside GetSettings.
#pragma once
#include <functional>

class Settings;

struct ControllerRequests {
  // "GetSettings": brings the settings up to date with the controller's. When the controller
  // sends new values they replace the settings' own values (Settings::TakeControllerValues) and
  // the answer is true; false when there is nothing new. skip_domain_check is set at the first
  // load, before any values exist: no domain lists are exchanged then. Called by Settings::Load
  // with SettingsMutex held; throws ControllerException.
  std::function<bool(Settings& settings, bool skip_domain_check)> get_settings;
};

// Installs (or, with empty functions, removes) the requests. Safe from any thread.
void SetControllerRequests(ControllerRequests requests);

// Ask through the installed requests; without one they throw ControllerException.
bool ControllerGetSettings(Settings& settings, bool skip_domain_check);
