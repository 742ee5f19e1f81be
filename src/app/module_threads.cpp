// Starting and stopping the module threads of the application object: the rule-definition
// updater, the Drop folder processor and the two Drop mailbox sessions. Each body begins 2 s
// after the start (a stop meanwhile ends it at once) and runs until the quitting or upgrade-mode
// flag is set. An exception that leaves a body is logged and ends that thread only: the filter
// keeps answering the mail server.
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "core/tarnquill.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/sock/socket.h"
#include "kel/thread.h"

namespace {

// Delay before a module body begins, in steps that watch the stop flags.
constexpr auto kStartDelayStep = std::chrono::milliseconds(250);
constexpr int kStartDelaySteps = 8;

// The kinds as thread arguments: the thread function receives a pointer to one of them.
constexpr Tarnquill::ModuleKind kKinds[Tarnquill::kModuleCount] = {
    Tarnquill::kDefinitionUpdater, Tarnquill::kDropFolders, Tarnquill::kSpamDropMailbox,
    Tarnquill::kGoodDropMailbox};

void RunModule(Tarnquill& application, Tarnquill::ModuleKind kind) {
  switch (kind) {
    case Tarnquill::kDefinitionUpdater:
      application.RunDefinitionUpdater();
      break;
    case Tarnquill::kDropFolders:
      application.RunDropFolders();
      break;
    case Tarnquill::kSpamDropMailbox:
      application.RunDropMailbox(true);
      break;
    case Tarnquill::kGoodDropMailbox:
      application.RunDropMailbox(false);
      break;
    default:
      break;
  }
}

int ModuleThreadMain(void* argument) {
  const auto kind = *static_cast<const Tarnquill::ModuleKind*>(argument);
  // Everything this thread connects to can be cut off at shutdown.
  kel::sock::JoinCutOffGroup();
  Tarnquill* application = Tarnquill::InstanceOrNull();
  if (application == nullptr) return 0;
  for (int step = 0; step < kStartDelaySteps && !application->IsStopping(); ++step) {
    std::this_thread::sleep_for(kStartDelayStep);
  }
  try {
    if (!application->IsStopping()) RunModule(*application, kind);
  } catch (const std::exception& error) {
    kel::logline("Filter") << "Module thread " << static_cast<int>(kind)
                           << " ended by an error: " << error.what();
  } catch (...) {
    kel::logline("Filter") << "Module thread " << static_cast<int>(kind)
                           << " ended by an unknown error";
  }
  return 0;
}

}  // namespace

void Tarnquill::StartModuleThreads() {
  for (const ModuleKind& kind : kKinds) {
    ModuleThread(kind) = kel::Thread(&ModuleThreadMain, const_cast<ModuleKind*>(&kind));
  }
}

namespace {

// Joins every module thread until the deadline; true when all have ended. The calling thread
// itself (a shutdown that runs on a module thread) counts as ended.
bool JoinAll(Tarnquill& application, kel::SteadyClock::time_point deadline) {
  bool all = true;
  for (const Tarnquill::ModuleKind kind : kKinds) {
    if (!application.ModuleThread(kind).JoinUntil(deadline)) all = false;
  }
  return all;
}

}  // namespace

bool Tarnquill::StopModuleThreads() {
  // Threads that outlived one stop, connections cut off and all, are not waited for again (the
  // final clean-up of the same ending calls this once more).
  static std::atomic<bool> abandoned{false};
  if (abandoned.load()) return false;
  // A reset request ends a session waiting in IDLE within its next step. Logging out here could
  // wait for the session's lock, which a thread in the middle of a slow read holds.
  DropSession(true).RequestReset();
  DropSession(false).RequestReset();
  bool ended = JoinAll(*this, kel::SteadyClock::now() + kModuleStopDeadline);
  if (!ended) {
    kel::logline("Filter") << "Module threads still busy after "
                           << kModuleStopDeadline.count() / 1000
                           << " seconds: cutting off their connections";
    kel::sock::CutOffGroup();
    ended = JoinAll(*this, kel::SteadyClock::now() + kModuleCutOffWait);
    if (!ended) {
      abandoned.store(true);
      kel::logline("Filter") << "Module threads did not end; going on without them";
    }
  }
  if (ended) {
    DropSession(true).Logout();
    DropSession(false).Logout();
  }
  return ended;
}
