// The exit codes of the tarnquill program. Every subsystem that ends the program (by returning
// from the run function or by throwing kel::ExitProgramException) uses these numbers; the
// administrator's scripts and the mail server's log see them.
#pragma once

enum ExitCode : int {
  // Normal end of every mode.
  kExitNormal = 0,
  // The command line was rejected or the help was shown; a learn run could not hand its work
  // to the running filter; the explain mode could not explain a message file.
  kExitCommandLine = 1,
  // Purge declined at its prompt; a settings file that does not parse cannot be moved aside.
  kExitDeclined = 2,
  // A termination or crash signal ended the process after the clean-up.
  kExitSignal = 3,
  // The token sets cannot be created or are corrupted.
  kExitDataFiles = 10,
  // The settings cannot be opened.
  kExitSettings = 12,
  // The SQLite database cannot be opened or, in filter mode, its schema cannot be created.
  kExitDatabase = 13,
  // A filter was started on a data folder that another process holds.
  kExitSecondInstance = 54,
  // The pid lock file cannot be taken.
  kExitPidFile = 69,
  // An exception nobody handled ended the process after the clean-up.
  kExitUnexpectedException = 70,
  // The application object could not be created; nothing else ran.
  kExitNoInstance = 71,
};
