// Installing an unpacked program package and restarting.
#include "app/upgrade_installer.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shutdown.h"
#include "app/tarnquill_app.h"
#include "core/exit_codes.h"
#include "core/package_install.h"
#include "core/program.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/lockfile.h"
#include "kel/log.h"

namespace {

// Held by the installer from its first move until the process ends; taken and never released
// by a way out of the process (see HoldUpgradeInstaller). Recursive: a crash on the installer's
// own thread runs the shutdown there. Never destroyed, since it is held at exit.
std::recursive_mutex& InstallerMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

void Log(const std::string& text) { kel::logline("Upgrade") << text; }

bool Rename(const std::string& from, const std::string& to) { return kel::RenameFile(from, to); }

// The thread body: does not return; the process ends here.
void UpgradeThreadMain(TarnquillApp* application, std::string folder, UpgradeTimings timings) {
  int exit_code = 0;
  try {
    std::this_thread::sleep_for(timings.page_answer);
    application->EnterUpgradeMode();
    Log("Waiting 10 seconds.");
    std::this_thread::sleep_for(timings.settle);

    InstallerMutex().lock();
    std::string destination = application->State().GetBaseDirectory();
    if (destination.size() > 1 && destination.back() == '/') destination.pop_back();
    const std::string backup =
        application->State().GetBaseDirectory() + "backup_" + std::string(kProgramVersion);
    ReplaceProgramFiles(destination, backup, folder + "/tarnquill", "");
    kel::RemovePath(folder + "/tarnquill", false);
    kel::RemovePath(folder, false);
    Shutdown(kShutdownUpgrade);
  } catch (const kel::ExitProgramException& exit) {
    // The shutdown's own end: it has saved and stopped everything.
    exit_code = exit.Code() % kShutdownDone;
  } catch (...) {
    // Nothing may leave a thread function; the process still ends for the restart.
    exit_code = kExitUnexpectedException;
  }
  // The main thread is still reading the mail server's requests, so the process ends from here,
  // without the destructors of objects that thread may be using. Everything was saved by the
  // shutdown; the lock files go, as on every other way out.
  ReleasePidLock();
  kel::LockFile::ReleaseGlobal();
  std::fflush(stdout);
  std::_Exit(exit_code);
}

}  // namespace

void StartInstallerThread(TarnquillApp& application, const std::string& folder,
                          const UpgradeTimings& timings) {
  if (InstalledByPackage(application.State().GetBaseDirectory())) {
    Log("Not installing: this installation comes from the Debian package; upgrade it with the "
        "package manager");
    throw kel::Exception(
        "This installation comes from the Debian package: upgrade it with the package manager");
  }
  std::thread(UpgradeThreadMain, &application, folder, timings).detach();
}

void ReplaceProgramFiles(const std::string& destination, const std::string& backup,
                         const std::string& source, const std::string& relative) {
  ReplaceProgramFiles(destination, backup, source, relative, Rename);
}

void ReplaceProgramFiles(const std::string& destination, const std::string& backup,
                         const std::string& source, const std::string& relative,
                         const FileMover& move) {
  // The listing is taken whole first: the walk moves and removes what it lists.
  std::vector<std::string> names;
  {
    kel::DirIterator listing(source + relative);
    while (listing.Next()) names.push_back(listing.Name());
  }
  const bool installed = kel::IsDirectory(destination + relative);
  kel::MakePath(installed ? backup + relative : destination + relative, false);

  for (const std::string& name : names) {
    // Names beginning with "." are never listed.
    const std::string path = relative + "/" + name;
    if (kel::IsDirectory(source + path)) {
      ReplaceProgramFiles(destination, backup, source, path, move);
      kel::RemovePath(source + path, false);
      continue;
    }
    bool backed_up = false;
    if (installed && kel::FileExists(destination + path)) {
      // A backup of the same version installed before is replaced.
      if (kel::FileExists(backup + path) && !kel::IsDirectory(backup + path)) {
        kel::RemoveFile(backup + path);
      }
      backed_up = move(destination + path, backup + path);
      if (!backed_up) {
        Log("WARNING, " + destination + path + " NOT backuped to " + backup + path);
      }
    }
    if (move(source + path, destination + path)) {
      Log("Replaced " + path);
      continue;
    }
    Log("WARNING, " + destination + path +
        " NOT upgraded!! You should redo the whole upgrade manually.");
    // The file was moved away for the backup: put it back rather than leave the program
    // without it.
    if (backed_up) {
      if (move(backup + path, destination + path)) {
        Log("Restored " + destination + path + " from " + backup + path);
      } else {
        Log("WARNING, " + destination + path + " NOT restored from " + backup + path);
      }
    }
  }
}

void HoldUpgradeInstaller() { InstallerMutex().lock(); }
