// The application core's calls into services of other subsystems: statistics, the token sets,
// the Web runner, the command server and the learn modes. Each is one named entry point that the
// run function, the QUIT handler, the gate and the shutdown path call in their documented order.
// Every entry point calls its subsystem's real service; the ones that save or stop do nothing
// when there is nothing loaded or started (no token sets, not the database owner, no command
// server), and none of them ever reports to the mail server or the log that work was done when
// it was not. Exceptions of the services pass through to the caller, whose steps are guarded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cgp/extfilter.h"

struct ControllerContext;
class Tarnquill;
class Trainer;

// The files a save could not write, for the line that says so.
using UnsavedFiles = std::vector<std::string>;

// Statistics: load the statistics file at filter start; save it (when loaded, and not in client
// mode). A file that could not be written is added to unsaved; last: the process is ending, so
// the failure is not said to be tried again.
void LoadStatistics(Tarnquill& application);
void SaveStatistics(UnsavedFiles* unsaved = nullptr, bool last = false);

// Token sets: save them now (under their lock), adding the files that could not be written to
// unsaved; save them when their next-save time has passed. Only the database owner writes them:
// a process without the data folder's lock never does.
void SaveTokenDatabase(Tarnquill& application, UnsavedFiles* unsaved = nullptr);
void SaveTokenDatabaseIfDue(Tarnquill& application);

// Says plainly (module "Filter") which files a shutdown could not save; nothing when none.
void LogUnsaved(const UnsavedFiles& unsaved);

// The Web runner (web_runner.cpp): start it on the application's Web thread (returns once the
// server object exists); stop it (harmless when none runs).
void StartHttpd(Tarnquill& application);
void StopHttpd(Tarnquill& application);

// The command server of a controller: stop it (harmless when none was started).
void StopCommandServer();

// What the controller's commands read of the application object and its parts (built).
ControllerContext ControllerContextOf(Tarnquill& application);

// The command server of a controller: start it on the port (the alternate port when that one
// cannot be opened), with its own connection to the SQLite database file, serving the
// application; each session first runs the application's one-time initialisation.
void StartCommandServer(Tarnquill& application, const std::string& database_file,
                        std::uint16_t port, std::uint16_t alternate_port);

// Client mode: connect to the cluster controller of the command line and log in with the shared
// secret; throws ControllerException (its message begins "Unable to connect to Tarnquill
// controller: ") when that fails.
void ConnectController();

// Learn and unlearn modes: train the token sets from the command line's paths; the exit code.
int RunTrainingMode(Trainer& trainer, bool learn);
