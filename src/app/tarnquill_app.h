// The concrete application object of the tarnquill program: the Tarnquill of core with the
// operations that reach every subsystem, which only this top library may call: the one-time
// initialisation, the QUIT handler and the gate in front of every scan. It builds the parts
// (app/parts.h) and wires them; main makes one.
// Exceptions of the services these call pass to the helper loop's caller, as for every request.
#pragma once
#include <string>

#include "app/parts.h"
#include "core/tarnquill.h"

class TarnquillApp : public Tarnquill {
 public:
  TarnquillApp();
  ~TarnquillApp() override;

  // After the mail server's first request: server domains and router, then the module threads.
  void Initialize() override;
  // QUIT: saves what this process owns and stops its threads and servers.
  void OnQuit() override;
  // FILE: the change check, then the bypass and upgrade answers, else the scan.
  Result Filter(unsigned int seq, const std::string& path) override;
  void ResetDropSessions() override;
  bool StopModuleThreads() override;
  void RunChangeCheck() override { CheckForChanges(); }
  // From the upgrade page: installs the unpacked package and ends the process for the restart.
  void StartUpgradeInstaller(const std::string& folder) override;
  // Hands the token sets and the message-identifier history ("m_savefulltokens", "keepdbdays",
  // "m_historydays") the values they keep; each settings apply runs it, and the run function
  // once it has made them. Harmless before they exist.
  void ApplyDataSettings();
  // The parts this object built and wired.
  ApplicationParts& Parts() { return parts_; }

 private:
  ApplicationParts parts_;
};
