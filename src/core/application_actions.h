// What the parts below the application ask of it: the one-time initialisation, the change check,
// what follows an apply of the settings, the stop of the module threads, the reset of the Drop
// mailbox sessions and the upgrade installer. Only src/app can do these, since they reach every
// subsystem; it fills the functions and sets them once on the application object
// (Tarnquill::SetActions) before any server or thread starts. The callers (the INTF gate, the
// pages, the command server, the shutdown) call the members below, which give an action left empty
// the behaviour of an application without it.
//
// Failures: each member passes on what its function throws; StartUpgradeInstaller without an
// installer throws kel::Exception.
#pragma once
#include <functional>
#include <string>

struct ApplicationActions {
  // After the mail server's first request: server domains and router, then the module threads.
  std::function<void()> initialize;
  // The change check (saves due token sets, reloads changed settings and router data).
  std::function<void()> runChangeCheck;
  // What follows a commit that applied the settings: the server's domains read again and the
  // filtered lists rebuilt, as the change check follows a load (never the rest of its work).
  std::function<void()> followSettingsApply;
  // True when no module thread is left running.
  std::function<bool()> stopModuleThreads;
  // Makes the Drop mailbox workers leave their wait and reconnect with the current settings.
  std::function<void()> resetDropSessions;
  // Installs the program package unpacked into folder on a thread of its own, then ends the
  // process for the restart; returns at once.
  std::function<void(const std::string& folder)> startUpgradeInstaller;

  // Unset: nothing to initialise.
  void Initialize() const;
  // Unset: no change check. Takes the change lock and then the settings' lock: call it without
  // holding the settings' lock.
  void RunChangeCheck() const;
  // Unset: nothing follows.
  void FollowSettingsApply() const;
  // Unset: true, there are no module threads.
  bool StopModuleThreads() const;
  // Unset: there are no Drop sessions.
  void ResetDropSessions() const;
  // Unset: throws kel::Exception("No upgrade installer in this application object").
  void StartUpgradeInstaller(const std::string& folder) const;
};
