// The smallest concrete application object, for tests and benchmarks: it accepts every message,
// keeps no Drop sessions and only counts its one-time initialisation. It builds and wires the
// application's parts as the program's does (app/parts.h). Its actions (core/application_actions.h)
// call the virtual members below, so tests that need more derive from it and override what they
// watch.
#pragma once
#include <atomic>
#include <string>
#include <utility>

#include "app/parts.h"
#include "core/application_actions.h"
#include "core/tarnquill.h"
#include "kel/exception.h"
#include "stats/statistics.h"

namespace testsupport {

class TestApp : public Tarnquill {
 public:
  TestApp() {
    ApplicationActions actions;
    actions.initialize = [this] { Initialize(); };
    actions.runChangeCheck = [this] { RunChangeCheck(); };
    actions.followSettingsApply = [this] { FollowSettingsApply(); };
    actions.stopModuleThreads = [this] { return StopModuleThreads(); };
    actions.resetDropSessions = [this] { ResetDropSessions(); };
    actions.startUpgradeInstaller = [this](const std::string& folder) {
      StartUpgradeInstaller(folder);
    };
    SetActions(std::move(actions));
  }

  std::atomic<int> initializations{0};
  virtual void Initialize() { ++initializations; }
  virtual void RunChangeCheck() {}
  virtual void FollowSettingsApply() {}
  virtual bool StopModuleThreads() { return parts.moduleThreads.StopModuleThreads(); }
  virtual void ResetDropSessions() {}
  virtual void StartUpgradeInstaller(const std::string& /*folder*/) {
    throw kel::Exception("No upgrade installer in this application object");
  }
  Result Filter(unsigned int, const std::string&, const HeldMessage&) override {
    return Result(kAccept);
  }
  ModuleThreads& Threads() { return parts.moduleThreads; }

  ApplicationParts parts{*this, SStatistics::Instance()};
};

}  // namespace testsupport
