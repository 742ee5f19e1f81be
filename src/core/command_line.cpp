// The process's command-line values.
#include "core/command_line.h"

CommandLineValues& CommandLine() {
  // Never destroyed: threads still running while the process exits may read it.
  static auto* values = new CommandLineValues();
  return *values;
}
