// The single way out of the tarnquill program. Once the application object exists, every ending
// (the run function returns, an exit exception, a termination or crash signal, an exception that
// nobody handled, the upgrade installer) passes through Shutdown, which saves what the process
// holds and stops its threads, each step guarded so that one failure does not stop the others.
//
// Signals: SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken by one ordinary
// thread with sigwait, so their shutdown runs outside an asynchronous handler; the crash signals
// (SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS) still try the shutdown from their handler, which
// cannot corrupt files because every save writes a temporary file and renames it. A signal ends the
// process with kExitSignal.
#pragma once

// Shutdown codes. Below kShutdownUpgrade: the number of the signal that was caught.
inline constexpr int kShutdownUpgrade = 800001;    // an upgrade is being installed
inline constexpr int kShutdownException = 800002;  // an exception nobody handled
inline constexpr int kShutdownExitBase = 900000;   // + exit code: an ordinary end
// An exit exception whose code is at least this has been through the shutdown already; the
// process exits with the code modulo this.
inline constexpr int kShutdownDone = 1000000;

// Ignores SIGPIPE, installs Shutdown for the crash signals and starts the thread that takes the
// termination signals (those whose inherited action is "ignore" stay ignored, as under nohup).
// Call first in main, before any other thread exists.
void InstallSignalHandlers();

// The shutdown handler. Codes of kShutdownUpgrade and above end by throwing
// kel::ExitProgramException with an empty message and kShutdownDone + the exit code (0 unless the
// code is kShutdownExitBase + n). A signal code ends the process with kExitSignal; it returns
// only when another thread is already ending the process that way.
void Shutdown(int code);

// The terminate handler: Shutdown(kShutdownException), then the process ends with
// kExitUnexpectedException.
[[noreturn]] void OnUnexpectedException();

// The last, silent clean-up before main deletes the application object: stops the Web server,
// the command server and the module threads again, and the socket library.
void FinalCleanup();

// The pid lock file "tarnquill." + pid + ".lck" in the temporary directory. Take returns false
// when it cannot be taken; Release is harmless when repeated.
bool TakePidLock();
void ReleasePidLock();
