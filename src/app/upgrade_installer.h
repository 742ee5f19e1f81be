// The upgrade installer: installs a program package that the upgrade page unpacked (one top
// folder "tarnquill" in the upgrade folder) over the program's files. On a thread of its own it
// puts the filter into upgrade mode (messages are postponed, the Web and command servers stop),
// waits, keeps every file it replaces in base + "backup_" + version, moves the new files into
// place and ends the process through the shutdown handler, so that the mail server starts the new
// program.
//
// Failures: a file that cannot be backed up or moved into place is logged (module "Upgrade") and
// skipped; when the backup was made but the new file could not be moved in, the file is moved
// back from its backup, so the program is never left without it. The installation always ends
// with the shutdown. Nothing here throws but the refusal to start in a folder that the package
// manager owns.
#pragma once
#include <chrono>
#include <functional>
#include <string>

class TarnquillApp;

// The pauses of the installation: the first lets the page that started it send its answer, the
// second lets the scan and the threads that upgrade mode stops come to rest.
struct UpgradeTimings {
  std::chrono::milliseconds page_answer{2000};
  std::chrono::milliseconds settle{10000};
};

// Renames a file or folder; false when the target exists or the rename fails.
using FileMover = std::function<bool(const std::string& from, const std::string& to)>;

// Starts the installer thread on the upgrade folder (base + "updater_temp") and returns at once.
// Throws kel::Exception, and starts nothing, when the base directory is an installation from the
// Debian package (core/package_install.h): its files are the package manager's to replace.
void StartInstallerThread(TarnquillApp& application, const std::string& folder,
                          const UpgradeTimings& timings = {});

// Installs source + relative into destination + relative, one level per call (relative is empty
// for the roots and grows by "/" + name). Replaced files go to backup + relative; emptied package
// folders are removed.
void ReplaceProgramFiles(const std::string& destination, const std::string& backup,
                         const std::string& source, const std::string& relative);
// The same with the rename given: tests use it to make a move fail.
void ReplaceProgramFiles(const std::string& destination, const std::string& backup,
                         const std::string& source, const std::string& relative,
                         const FileMover& move);

// Called by the ways out of the process: waits while an installer is replacing files (it ends the
// process itself when done), and keeps one that has not begun from beginning, so that the process
// never ends half-way through an installation.
void HoldUpgradeInstaller();
