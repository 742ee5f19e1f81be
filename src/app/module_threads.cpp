// Starting and stopping the module threads (app/module_threads.h): the rule-definition
// updater, the Drop folder processor and the two Drop mailbox sessions. Each body begins 2 s
// after the start (a stop meanwhile ends it at once) and runs until the quitting or upgrade-mode
// flag is set. An exception that leaves a body is logged and ends that thread only: the filter
// keeps answering the mail server.
#include "app/module_threads.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "core/tarnquill.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/sock/socket.h"
#include "kel/thread.h"
#include "update/definition_updater.h"

namespace {

// Delay before a module body begins, in steps that watch the stop flags.
constexpr auto kStartDelayStep = std::chrono::milliseconds(250);
constexpr int kStartDelaySteps = 8;

}  // namespace

ModuleThreads::ModuleThreads(Tarnquill& application, Trainer& trainer, DefinitionUpdater& updater)
    : app_(application), trainer_(trainer), updater_(updater) {
  for (int kind = 0; kind < kModuleCount; ++kind) {
    starts_[kind].owner = this;
    starts_[kind].kind = static_cast<ModuleKind>(kind);
  }
}

ModuleThreads::~ModuleThreads() {
  ending_ = true;
  JoinAll(kel::SteadyClock::now() + kModuleCutOffWait);
}

void ModuleThreads::RunModule(ModuleKind kind) {
  switch (kind) {
    case kDefinitionUpdater:
      updater_.RunDefinitionUpdater();
      break;
    case kDropFolders:
      RunDropFolders();
      break;
    case kSpamDropMailbox:
      RunDropMailbox(true);
      break;
    case kGoodDropMailbox:
      RunDropMailbox(false);
      break;
    default:
      break;
  }
}

int ModuleThreads::ModuleThreadMain(void* argument) {
  const Start& start = *static_cast<const Start*>(argument);
  const ModuleKind kind = start.kind;
  ModuleThreads& threads = *start.owner;
  const ProcessState& state = threads.app_.State();
  // Everything this thread connects to can be cut off at shutdown.
  kel::sock::JoinCutOffGroup();
  if (Tarnquill::InstanceOrNull() != &threads.app_) return 0;
  const auto ending = [&] { return state.IsStopping() || threads.ending_; };
  for (int step = 0; step < kStartDelaySteps && !ending(); ++step) {
    std::this_thread::sleep_for(kStartDelayStep);
  }
  try {
    if (!ending()) threads.RunModule(kind);
  } catch (const std::exception& error) {
    kel::logline("Filter") << "Module thread " << static_cast<int>(kind)
                           << " ended by an error: " << error.what();
  } catch (...) {
    kel::logline("Filter") << "Module thread " << static_cast<int>(kind)
                           << " ended by an unknown error";
  }
  return 0;
}

void ModuleThreads::StartModuleThreads() {
  for (Start& start : starts_) {
    // A second start keeps a thread that still runs: replacing its handle would leave it
    // unjoined, running on after this object is gone.
    if (!ModuleThread(start.kind).JoinUntil(kel::SteadyClock::now())) continue;
    ModuleThread(start.kind) = kel::Thread(&ModuleThreadMain, &start);
  }
}

// Joins every module thread until the deadline; true when all have ended. The calling thread
// itself (a shutdown that runs on a module thread) counts as ended.
bool ModuleThreads::JoinAll(kel::SteadyClock::time_point deadline) {
  bool all = true;
  for (const Start& start : starts_) {
    if (!ModuleThread(start.kind).JoinUntil(deadline)) all = false;
  }
  return all;
}

void ModuleThreads::ResetDropSessions() {
  DropSession(true).RequestReset();
  DropSession(false).RequestReset();
}

bool ModuleThreads::StopModuleThreads() {
  // Threads that outlived one stop, connections cut off and all, are not waited for again (the
  // final clean-up of the same ending calls this once more).
  static std::atomic<bool> abandoned{false};
  if (abandoned.load()) return false;
  // A reset request ends a session waiting in IDLE within its next step. Logging out here could
  // wait for the session's lock, which a thread in the middle of a slow read holds.
  DropSession(true).RequestReset();
  DropSession(false).RequestReset();
  bool ended = JoinAll(kel::SteadyClock::now() + kModuleStopDeadline);
  if (!ended) {
    kel::logline("Filter") << "Module threads still busy after "
                           << kModuleStopDeadline.count() / 1000
                           << " seconds: cutting off their connections";
    kel::sock::CutOffGroup();
    ended = JoinAll(kel::SteadyClock::now() + kModuleCutOffWait);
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
