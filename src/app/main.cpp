// The entry of the tarnquill program: prepares the process, makes the one application object,
// takes the pid lock file, runs the run function and turns whatever ends it into an exit code,
// always through the shutdown handler.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/shutdown.h"
#include "app/tarnquill_app.h"
#include "app/upgrade_installer.h"
#include "core/exit_codes.h"
#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/lockfile.h"
#include "kel/log.h"
#include "kel/sock/handed_listeners.h"

namespace {

constexpr const char* kNoInstance = "CRITICAL: Unable to create Tarnquill instance, quitting";

// The exit code of an exit exception: codes from kShutdownDone up have been through the shutdown
// already; a smaller code is a failure that still needs it.
int ExitCodeOf(const kel::ExitProgramException& exit) {
  if (exit.Code() >= kShutdownDone) return exit.Code() % kShutdownDone;
  try {
    Shutdown(exit.Code() + kShutdownExitBase);
  } catch (const kel::ExitProgramException&) {
    // The shutdown's own exit exception carries nothing more.
  }
  return exit.Code();
}

}  // namespace

int main(int argc, char** argv) {
  std::srand(static_cast<unsigned>(kel::SystemTime()));
  InstallSignalHandlers();
  // Ports a starter bound for its servers (a test, a service manager): each server that opens
  // such a port takes the socket instead of binding it again.
  kel::sock::AdoptStartersListeners();

  std::unique_ptr<TarnquillApp> application;
  try {
    application = std::make_unique<TarnquillApp>();
  } catch (...) {
    kel::logline("Filter") << kNoInstance;
    return kExitNoInstance;
  }
  Tarnquill::SetInstance(application.get());

  int exit_code = kExitNormal;
  try {
    if (!TakePidLock()) {
      kel::logline("Filter") << "CRITICAL: Unable to write pid file " << kel::TempPath()
                             << "tarnquill." << ::getpid() << ".lck\n"
                             << "Unable to continue, quitting...";
      throw kel::ExitProgramException("Can't write pid file", kExitPidFile);
    }
    const int result = application->Execute(argc, argv);
    ReleasePidLock();
    Shutdown(result + kShutdownExitBase);
  } catch (const kel::ExitProgramException& exit) {
    ReleasePidLock();
    if (!exit.Message().empty()) kel::logline() << exit.Message();
    exit_code = ExitCodeOf(exit);
  } catch (...) {
    // An exception nobody handled on the main thread: the same shutdown as on any other
    // thread, and an exit code that says the run failed.
    ReleasePidLock();
    try {
      Shutdown(kShutdownException);
    } catch (const kel::ExitProgramException&) {
    }
    exit_code = kExitUnexpectedException;
  }

  // An installation under way ends the process itself once the new files are in place.
  HoldUpgradeInstaller();
  FinalCleanup();
  Tarnquill::SetInstance(nullptr);
  application.reset();
  return exit_code;
}
