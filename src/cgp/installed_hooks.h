// Functions that a library higher up installs for a lower one to call (the cluster controller's
// answers, the statistics), kept under their own leaf lock. Callers take a copy and call it
// outside the lock, since a call may wait on the network. Until a function is installed, calling
// it fails as an unreachable controller does.
#pragma once
#include <mutex>
#include <utility>

#include "kel/exception.h"

namespace cgp {

template <typename Hooks>
class InstalledHooks {
 public:
  // Installs hooks; empty functions remove them. Safe from any thread.
  void Install(Hooks hooks) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_ = std::move(hooks);
  }
  Hooks Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hooks_;
  }

 private:
  mutable std::mutex mutex_;
  Hooks hooks_;
};

// The installed function, to call; throws ControllerException when there is none.
template <typename Function>
const Function& Installed(const Function& function) {
  if (!function)
    throw ControllerException(
        "Unable to connect to Tarnquill controller: UnableToConnectException");
  return function;
}

}  // namespace cgp
