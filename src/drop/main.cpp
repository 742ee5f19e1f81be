// Entry of tarnquill-drop, the Drop module program. No command-line options: everything comes
// from the filter's settings file in the program's own folder.
#include <csignal>
#include <cstdlib>
#include <exception>

#include "drop/tarnquill_drop.h"
#include "kel/clock.h"
#include "kel/log.h"

int main() {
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
