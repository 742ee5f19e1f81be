// The smallest concrete application object, for tests and benchmarks: it accepts every message,
// keeps no Drop sessions and only counts its one-time initialisation. Tests that need more
// derive from it and override what they watch.
#pragma once
#include <atomic>
#include <string>

#include "core/tarnquill.h"

namespace testsupport {

class TestApp : public Tarnquill {
 public:
  std::atomic<int> initializations{0};
  void Initialize() override { ++initializations; }
  void ResetDropSessions() override {}
  Result Filter(unsigned int, const std::string&) override { return Result(kAccept); }
};

}  // namespace testsupport
