// The upgrade installer: files of a package replace the program's files with backups, nested
// folders included; failed moves leave the program with a file; the installer thread ends the
// process through the shutdown with its exit code.
#include "app/upgrade_installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tarnquill_app.h"
#include "core/package_install.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/unarchiver.h"
#include "support/filter_process.h"
#include "support/upgrade_package.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BaseDirectory;

constexpr char kBackup[] = "backup_v2.14.2e";

// The lines of a captured log, as a set: the installer follows the listing order of the file
// system, which is not sorted.
std::set<std::string> LinesOf(const std::string& log) {
  std::set<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A program folder "prog" (old files) and a package in "prog/updater_temp/tarnquill".
void WriteInstallation(const BaseDirectory& base) {
  base.Write("prog/tarnquill", "old program");
  base.Write("prog/http/page.wssp", "old page");
  base.Write("prog/keep.txt", "not in the package");
  base.Write("prog/updater_temp/tarnquill/tarnquill", "new program");
  base.Write("prog/updater_temp/tarnquill/http/page.wssp", "new page");
  base.Write("prog/updater_temp/tarnquill/http/new/deep.txt", "new deep file");
  base.Write("prog/updater_temp/tarnquill/newfile", "new file");
  base.Write("prog/updater_temp/tarnquill/.hidden", "never installed");
}

std::string Install(const BaseDirectory& base, const FileMover& move = {}) {
  testing::internal::CaptureStdout();
  const std::string program = base / "prog";
  if (move) {
    ReplaceProgramFiles(program, program + "/" + kBackup, program + "/updater_temp/tarnquill", "",
                        move);
  } else {
    ReplaceProgramFiles(program, program + "/" + kBackup, program + "/updater_temp/tarnquill", "");
  }
  return testing::internal::GetCapturedStdout();
}

TEST(UpgradeInstaller, ReplacesFilesAndKeepsTheOldOnes) {
  BaseDirectory base;
  WriteInstallation(base);
  EXPECT_EQ(LinesOf(Install(base)),
            (std::set<std::string>{
                "* Upgrade: Replaced /tarnquill", "* Upgrade: Replaced /http/page.wssp",
                "* Upgrade: Replaced /http/new/deep.txt", "* Upgrade: Replaced /newfile"}));
  const std::pair<const char*, const char*> kAfter[] = {
      {"prog/tarnquill", "new program"},
      {"prog/http/page.wssp", "new page"},
      {"prog/http/new/deep.txt", "new deep file"},
      {"prog/newfile", "new file"},
      {"prog/keep.txt", "not in the package"},
      {"prog/backup_v2.14.2e/tarnquill", "old program"},
      {"prog/backup_v2.14.2e/http/page.wssp", "old page"},
  };
  for (const auto& [file, content] : kAfter) EXPECT_EQ(base.Read(file), content) << file;
  // New files have no backup; emptied package folders are gone, a dot file is left alone.
  EXPECT_FALSE(base.Exists("prog/backup_v2.14.2e/newfile"));
  EXPECT_FALSE(base.Exists("prog/backup_v2.14.2e/http/new"));
  EXPECT_FALSE(base.Exists("prog/updater_temp/tarnquill/http"));
  EXPECT_FALSE(base.Exists("prog/.hidden"));
  EXPECT_TRUE(base.Exists("prog/updater_temp/tarnquill/.hidden"));

  // The same version installed again: its backup is replaced by what the first one installed.
  base.Write("prog/updater_temp/tarnquill/tarnquill", "newer program");
  EXPECT_EQ(LinesOf(Install(base)), (std::set<std::string>{"* Upgrade: Replaced /tarnquill"}));
  EXPECT_EQ(base.Read("prog/tarnquill"), "newer program");
  EXPECT_EQ(base.Read("prog/backup_v2.14.2e/tarnquill"), "new program");
}

// A rename that fails for the moves of the program file named here.
struct MoveFailure {
  const char* name;
  std::vector<std::pair<std::string, std::string>> failing;  // (from, to) below "prog"
  const char* installed;         // content of prog/tarnquill afterwards; nullptr: missing
  const char* backup;            // content of the backup afterwards; nullptr: missing
  std::vector<std::string> log;  // "@" stands for the program folder
};

const MoveFailure kFailures[] = {
    {"backup fails: the old file stays",
     {{"/tarnquill", "/backup_v2.14.2e/tarnquill"}},
     "old program",
     nullptr,
     {"* Upgrade: WARNING, @/tarnquill NOT backuped to @/backup_v2.14.2e/tarnquill",
      "* Upgrade: WARNING, @/tarnquill NOT upgraded!! You should redo the whole upgrade "
      "manually."}},
    {"new file cannot be moved in: the old one comes back",
     {{"/updater_temp/tarnquill/tarnquill", "/tarnquill"}},
     "old program",
     nullptr,
     {"* Upgrade: WARNING, @/tarnquill NOT upgraded!! You should redo the whole upgrade "
      "manually.",
      "* Upgrade: Restored @/tarnquill from @/backup_v2.14.2e/tarnquill"}},
    {"neither the new nor the old one can be moved in",
     {{"/updater_temp/tarnquill/tarnquill", "/tarnquill"},
      {"/backup_v2.14.2e/tarnquill", "/tarnquill"}},
     nullptr,
     "old program",
     {"* Upgrade: WARNING, @/tarnquill NOT upgraded!! You should redo the whole upgrade "
      "manually.",
      "* Upgrade: WARNING, @/tarnquill NOT restored from @/backup_v2.14.2e/tarnquill"}},
};

TEST(UpgradeInstaller, AFailedMoveNeverLeavesTheProgramWithoutItsFile) {
  for (const MoveFailure& c : kFailures) {
    SCOPED_TRACE(c.name);
    BaseDirectory base;
    WriteInstallation(base);
    const std::string program = base / "prog";
    const FileMover move = [&](const std::string& from, const std::string& to) {
      for (const auto& [bad_from, bad_to] : c.failing) {
        if (from == program + bad_from && to == program + bad_to) return false;
      }
      return kel::RenameFile(from, to);
    };
    const std::set<std::string> log = LinesOf(Install(base, move));
    for (std::string line : c.log) {
      for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at)) {
        line.replace(at, 1, program);
      }
      EXPECT_EQ(log.count(line), 1u) << line;
    }
    EXPECT_EQ(log.count("* Upgrade: Replaced /tarnquill"), 0u);
    // The other files were installed all the same.
    EXPECT_EQ(log.count("* Upgrade: Replaced /newfile"), 1u);
    EXPECT_EQ(base.Exists("prog/tarnquill"), c.installed != nullptr);
    if (c.installed != nullptr) {
      EXPECT_EQ(base.Read("prog/tarnquill"), c.installed);
    }
    EXPECT_EQ(base.Exists("prog/backup_v2.14.2e/tarnquill"), c.backup != nullptr);
    if (c.backup != nullptr) {
      EXPECT_EQ(base.Read("prog/backup_v2.14.2e/tarnquill"), c.backup);
    }
    // The package's file stays where it was, for the administrator to install by hand.
    EXPECT_EQ(base.Read("prog/updater_temp/tarnquill/tarnquill"), "new program");
  }
}

TEST(UpgradeInstaller, ReplacesTheProgramWhileItRuns) {
  // A copy of the program folder with the program itself running from it.
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.AddHttpsIdentity();
  base.Write("tmp/.keep", "");
  fs::copy_file(TQ_TARNQUILL, base / "tarnquill");
  testsupport::FilterProcess running(base / "tarnquill", base,
                                     {{"--httpd", "0"}, {{"TMPDIR", base / "tmp/"}}});
  ASSERT_TRUE(running.WaitForLine("* Ready to receive INTF command."));
  base.Write("updater_temp/tarnquill/tarnquill", "new program");

  testing::internal::CaptureStdout();
  ReplaceProgramFiles(base.Path(), base / kBackup, base / "updater_temp/tarnquill", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "* Upgrade: Replaced /tarnquill\n");
  EXPECT_EQ(base.Read("tarnquill"), "new program");
  EXPECT_EQ(fs::file_size(base / (std::string(kBackup) + "/tarnquill")),
            fs::file_size(TQ_TARNQUILL));

  // The program that runs from the replaced file goes on until the mail server restarts it.
  running.Send("1 INTF 3");
  EXPECT_EQ(running.NextAnswer(), "1 INTF 3");
  running.CloseInput();
  EXPECT_EQ(running.WaitForExit(), 0);
}

TEST(UpgradeInstaller, RefusesAnInstallationFromTheDebianPackage) {
  BaseDirectory base;
  base.Write("tarnquill", "packaged program");
  base.Write(kPackageMarkerFile, "installed by the Debian package");
  base.Write("updater_temp/tarnquill/tarnquill", "new program");
  TarnquillApp app;
  app.State().SetBaseDirectory(base.Path() + "/");
  testing::internal::CaptureStdout();
  // Refused before any thread starts: nothing enters upgrade mode or ends the process.
  EXPECT_THROW(StartInstallerThread(
                   app, base / "updater_temp",
                   UpgradeTimings{std::chrono::milliseconds(0), std::chrono::milliseconds(0)}),
               kel::Exception);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "* Upgrade: Not installing: this installation comes from the Debian package; upgrade "
            "it with the package manager\n");
  EXPECT_FALSE(app.State().InUpgradeMode());
  EXPECT_EQ(base.Read("tarnquill"), "packaged program");
  EXPECT_FALSE(base.Exists(std::string(kBackup)));
}

// The child of the death test: an application object on the program folder, the installer
// started as the upgrade page starts it, its log in a file.
[[noreturn]] void RunInstaller(const std::string& program_folder) {
  if (std::freopen((program_folder + "/installer.log").c_str(), "w", stdout) == nullptr) {
    std::_Exit(99);
  }
  TarnquillApp app;
  Tarnquill::SetInstance(&app);
  app.State().SetBaseDirectory(program_folder + "/");
  StartInstallerThread(
      app, program_folder + "/updater_temp",
      UpgradeTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  // The installer ends the process long before this.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(98);
}

TEST(UpgradeInstallerDeathTest, EndsTheProcessThroughTheShutdown) {
  BaseDirectory base;
  base.Write("tarnquill", "old program");
  // The package as the upgrade page has it: made by the system's tar and gzip, unpacked by the
  // program's own unpacker.
  ASSERT_FALSE(testsupport::MakeUpgradePackage(base, "package", "page.wssp").bytes.empty());
  kel::ptr<kel::Unarchiver> package;
  kel::Unarchiver::Create(package, base / "package/package.tgz");
  kel::Unarchiver::Extract(package, base / "updater_temp");
  kel::Unarchiver::Destroy(package);

  EXPECT_EXIT(RunInstaller(base.Path()), testing::ExitedWithCode(0), "");

  EXPECT_EQ(base.Read("tarnquill"), "new program");
  EXPECT_EQ(base.Read("http/page.wssp"), "new page");
  EXPECT_EQ(base.Read(std::string(kBackup) + "/tarnquill"), "old program");
  EXPECT_FALSE(base.Exists("updater_temp"));
  const std::string log = base.Read("installer.log");
  std::size_t at = 0;
  for (const char* line :
       {"* Filter: Entering upgrade mode, stopping HTTPd module\n",
        "* Upgrade: Waiting 10 seconds.\n", "* Shutdown called for upgrade. Stopping modules.\n",
        "* Filter: Shutdown.\n"}) {
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "in:\n" << log;
  }
  EXPECT_NE(log.find("* Upgrade: Replaced /tarnquill\n"), std::string::npos) << log;
  EXPECT_NE(log.find("* Upgrade: Replaced /http/page.wssp\n"), std::string::npos) << log;
}

}  // namespace
