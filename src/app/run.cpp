// The run function: start-up in its fixed order, then the chosen mode. Each step is one function
// so that the start-up reads as the list of its steps.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "app/services.h"
#include "cgp/core_values.h"
#include "core/command_line.h"
#include "core/exit_codes.h"
#include "core/program.h"
#include "core/tarnquill.h"
#include "kel/files.h"
#include "kel/log.h"

namespace {

void PrintBanner() {
  kel::logline() << "Dorvalune's Tarnquill Spam Filter " << kProgramVersion;
  kel::logline() << "Binary built for: " << kPlatform.name;
  kel::logline() << "";
}

// The directory of the program file with "/" separators and a trailing "/". The text keeps its
// case; files are reached through the case-insensitive path layer. A program found through PATH
// has no directory in its name, so the program folder then comes from the running executable.
std::string BaseDirectoryOf(const char* program) {
  std::string path = program != nullptr ? program : "";
  kel::NormalizePath(path, false);
  if (path.find('/') == std::string::npos) {
    char executable[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    path = size > 0 ? std::string(executable, static_cast<std::size_t>(size)) : "";
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// "data" under the base directory; private, since it holds the settings with their secrets.
void MakeDataFolder(const Tarnquill& application) {
  kel::MakePath(application.GetBaseDirectory() + "data", false, 0700);
}

// Reads the settings; false ends the run with kExitSettings.
bool OpenSettings(Tarnquill& application) {
  kel::logline("Settings") << "Reading";
  return application.GetSettings().Open(application.GetBaseDirectory());
}

// External Filter mode: the mail server's helper loop on standard input until it closes, then
// everything is saved and stopped.
int RunFilterMode(Tarnquill& application) {
  kel::logline("Filter") << "External Filter mode.";
  if (CommandLine().httpd_port != 0) StartHttpd(application);
  LoadStatistics(application);

  application.Run();

  kel::logline("Filter") << "Standard input closed, saving everything...";
  std::fflush(stdout);
  application.SetQuitting();
  if (!ClientMode) {
    StopCommandServer();
    application.StopModuleThreads();
    SaveStatistics();
    application.GetSettings().Save(true);
    SaveTokenDatabase(application);
    kel::logline("Filter") << "Done saving everything";
    std::fflush(stdout);
  }
  StopHttpd(application);
  kel::logline("Filter") << "Quitting";
  std::fflush(stdout);
  return kExitNormal;
}

int RunChosenMode(Tarnquill& application) {
  switch (CommandLine().mode) {
    case kFilterMode:
      return RunFilterMode(application);
    default:
      return kExitNormal;
  }
}

}  // namespace

int Tarnquill::Execute(int argc, char** argv) {
  PrintBanner();
  SetBaseDirectory(BaseDirectoryOf(argc > 0 ? argv[0] : nullptr));
  MakeDataFolder(*this);
  if (!OpenSettings(*this)) return kExitSettings;
  return RunChosenMode(*this);
}
