// The smallest concrete application object, for tests and benchmarks: it accepts every message,
// keeps no Drop sessions and only counts its one-time initialisation. It builds and wires the
// application's parts as the program's does (app/parts.h). Tests that need more derive from it
// and override what they watch.
#pragma once
#include <atomic>
#include <string>

#include "app/parts.h"
#include "core/tarnquill.h"
#include "stats/statistics.h"

namespace testsupport {

class TestApp : public Tarnquill {
 public:
  std::atomic<int> initializations{0};
  void Initialize() override { ++initializations; }
  void ResetDropSessions() override {}
  bool StopModuleThreads() override { return parts.moduleThreads.StopModuleThreads(); }
  Result Filter(unsigned int, const std::string&) override { return Result(kAccept); }
  ModuleThreads& Threads() { return parts.moduleThreads; }

  ApplicationParts parts{*this, SStatistics::Instance()};
};

}  // namespace testsupport
