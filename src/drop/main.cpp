// Entry of tarnquill-drop, the Drop module program. Its settings come from the filter's settings
// file in the program's own folder; the command line only asks for the help or the version, and
// anything else on it is refused before the program starts.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "drop/tarnquill_drop.h"
#include "kel/clock.h"
#include "kel/log.h"

namespace {

constexpr const char* kUsage =
    "tarnquill-drop: the Drop module of Tarnquill, a second External Filter of Communigate Pro.\n"
    "It answers every message OK, unchanged, and moves the training messages users drop into\n"
    "the Drop mailboxes over IMAP. It reads the filter's settings file, data/tarnquill.settings\n"
    "in its own folder, and takes no options; the mail server starts it without arguments.\n"
    "\n"
    "Usage: tarnquill-drop [--help | --version]\n"
    "  -h [ --help ]   Shows this screen.\n"
    "  --version       Shows the program's name and version.\n";

// What the command line asks: -1 to run; otherwise the exit code, its text already written. The
// help ends with 1, as the filter's does.
int ReadCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tarnquill-drop";
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] != nullptr ? argv[i] : "";
    if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else {
      std::cerr << "\n"
                << (argument.starts_with("-") ? "unrecognised option '" : "unrecognised argument '")
                << argument << "'\n\n"
                << program << " --help for usage information\n";
      return TarnquillDrop::kExitCommandLine;
    }
  }
  if (help) {
    std::cout << kUsage << std::flush;
    return TarnquillDrop::kExitCommandLine;
  }
  if (version) {
    std::cout << "tarnquill-drop " << kDropProgramVersion << std::endl;
    return TarnquillDrop::kExitNormal;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int ended = ReadCommandLine(argc, argv); ended >= 0) return ended;
  std::srand(static_cast<unsigned>(kel::SystemTime()));
  // Writes to a closed pipe (the mail server gone) fail with an error instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  int code = TarnquillDrop::kExitNormal;
  try {
    TarnquillDrop drop;
    code = drop.Execute();
  } catch (const std::exception& e) {
    // A request that made the loop throw: say so, wind the workers down and end.
    kel::logline("Filter") << "Unexpected error: " << e.what();
    code = EXIT_FAILURE;
  }
  return code;
}
