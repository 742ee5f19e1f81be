// The shutdown handler, the signal set-up and the pid lock file.
#include "app/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "app/services.h"
#include "app/upgrade_installer.h"
#include "core/exit_codes.h"
#include "core/tarnquill.h"
#include "kel/exception.h"
#include "kel/lockfile.h"
#include "kel/log.h"
#include "kel/sock/socket.h"

namespace {

// The signals that end the process on request, and those that report a fault. SIGBUS is a
// crash like SIGSEGV, whoever raised it: the shared mapping of the scan's crash record catches
// only the faults of its own pages and hands every other SIGBUS on to the handler here.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kCrashSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};

// Pause after the last log line of an ordinary end, so the mail server reads it before the
// process goes.
constexpr auto kFinalPause = std::chrono::milliseconds(1000);

// Set once a signal-path shutdown is about to end the process; a second one then stands back.
std::atomic<int> shutdown_flag{0};

// The pid lock file's id, 0 when not held.
std::atomic<unsigned int> pid_lock_id{0};

// Unbuffered, outside the log's mutex: the log may be held by the thread that crashed.
void WriteRaw(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void WriteBoth(const char* text) {
  WriteRaw(STDERR_FILENO, text);
  WriteRaw(STDOUT_FILENO, text);
}

// The cause of a signal shutdown, by the kind of signal.
const char* SignalCause(int signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
      return "* Caught Termination signal.\n";
    case SIGABRT:
      return "* Caught unexpected Abort signal.\n";
    case SIGILL:
      return "* Caught unexpected Illegal instruction signal.\n";
    case SIGSEGV:
      return "* Caught unexpected Segmentation violation signal.\n";
    case SIGFPE:
      return "* Caught unexpected Floating-point exception signal.\n";
    case SIGBUS:
      return "* Caught unexpected Bus Error signal.\n";
    default:
      return "* Caught unexpected unknown signal.\n";
  }
}

void WriteCause(int code) {
  if (code < kShutdownUpgrade) {
    WriteBoth(SignalCause(code));
    WriteRaw(STDOUT_FILENO, "* Will try to do a proper shutdown.\n");
  } else if (code == kShutdownUpgrade) {
    WriteRaw(STDOUT_FILENO, "* Shutdown called for upgrade. Stopping modules.\n");
  } else if (code == kShutdownException) {
    WriteBoth("* Caught unexpected exception.\n");
  }
}

// One clean-up step: a failure writes its text and the next step still runs.
template <class Step>
void Guarded(const char* failure, Step step) {
  try {
    step();
  } catch (...) {
    WriteBoth(failure);
  }
}

void CrashHandler(int signal) {
  // The log lines of the request that crashed come before the crash's own.
  kel::FlushBatchedLinesOnCrash();
  Shutdown(signal);
}

// A crash during the shutdown then ends the process. This takes the crash record's catch of
// SIGBUS away too: a record cut short in the last moments of a shutdown ends the process the
// same way.
void RestoreCrashHandlers() {
  for (int signal : kCrashSignals) std::signal(signal, SIG_DFL);
}

// Takes the termination signals one after the other; the first runs the shutdown, which ends
// the process.
void TerminationSignalLoop(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    try {
      Shutdown(signal);
    } catch (...) {
      // Shutdown does not throw for a signal code; nothing may leave a thread function.
    }
  }
}

}  // namespace

void InstallSignalHandlers() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, signal);
  }
  // Blocked here, before any thread exists, so that every later thread inherits the mask and only
  // the loop below receives them. Child programs get a clean mask (kel::Process resets it).
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(TerminationSignalLoop, signals).detach();
  // Where the handler returns (another thread is already ending the process), a call that the
  // signal interrupted is restarted rather than failed.
  struct sigaction crash {};
  crash.sa_handler = CrashHandler;
  crash.sa_flags = SA_RESTART;
  sigemptyset(&crash.sa_mask);
  for (int signal : kCrashSignals) sigaction(signal, &crash, nullptr);
  std::set_terminate(OnUnexpectedException);
}

void Shutdown(int code) {
  if (shutdown_flag != 0) std::exit(kExitNormal);
  RestoreCrashHandlers();
  WriteCause(code);

  if (Tarnquill* application = Tarnquill::InstanceOrNull()) {
    // An upgrade leaves the flag alone: the module threads end on the upgrade-mode flag.
    if (code != kShutdownUpgrade) application->State().SetQuitting();
    // Data first: the module threads may be held by a slow server until their deadline.
    UnsavedFiles unsaved;
    Guarded("* Statistics clean shutdown failed.\n", [&] { SaveStatistics(&unsaved, true); });
    Guarded("* Database clean shutdown failed.\n",
            [&] { SaveTokenDatabase(*application, &unsaved); });
    bool stopped = false;
    Guarded("* DropThread clean shutdown failed.\n",
            [&] { stopped = application->Actions().StopModuleThreads(); });
    if (stopped) {
      unsaved.clear();  // the last save of each file tells whether it was kept
      Guarded("* Statistics clean shutdown failed.\n", [&] { SaveStatistics(&unsaved, true); });
      Guarded("* Database clean shutdown failed.\n",
              [&] { SaveTokenDatabase(*application, &unsaved); });
    }
    Guarded("", [&] { LogUnsaved(unsaved); });
    Guarded("* HTTPd clean shutdown failed.\n", [&] { StopHttpd(*application); });
  }

  if (code < kShutdownUpgrade) {
    // Never half-way through installing a program package: an installation under way ends the
    // process itself once its files are in place.
    HoldUpgradeInstaller();
    if (shutdown_flag.exchange(1) != 0) return;
    // The lock file of a process that is gone would otherwise stay in the temporary folder.
    ReleasePidLock();
    std::fflush(stdout);
    std::_Exit(kExitSignal);
  }

  const int exit_code = code >= kShutdownExitBase ? code - kShutdownExitBase : 0;
  kel::logline("Filter") << "Shutdown.";
  std::fflush(stdout);
  std::this_thread::sleep_for(kFinalPause);
  throw kel::ExitProgramException("", kShutdownDone + exit_code);
}

void OnUnexpectedException() {
  kel::FlushBatchedLinesOnCrash();
  try {
    Shutdown(kShutdownException);
  } catch (...) {
    // The exit exception of the shutdown; the process ends here in any case.
  }
  HoldUpgradeInstaller();
  ReleasePidLock();
  std::fflush(stdout);
  std::_Exit(kExitUnexpectedException);
}

void FinalCleanup() {
  Tarnquill* application = Tarnquill::InstanceOrNull();
  try {
    if (application != nullptr) StopHttpd(*application);
  } catch (...) {
  }
  try {
    StopCommandServer();
  } catch (...) {
  }
  try {
    if (application != nullptr) application->Actions().StopModuleThreads();
  } catch (...) {
  }
  try {
    kel::sock::Cleanup();
  } catch (...) {
  }
}

bool TakePidLock() {
  const unsigned int id =
      kel::LockFile::Acquire("tarnquill." + std::to_string(::getpid()), true, 0);
  pid_lock_id = id;
  return id != 0;
}

void ReleasePidLock() {
  const unsigned int id = pid_lock_id.exchange(0);
  if (id != 0) kel::LockFile::Release(id);
}
