// Process-wide values that the application core sets from its command line and settings and
// that the mail-server integration reads: cluster-client mode, the shared base path, the
// debug-logging switch and the configured CLI connection values.
// All are safe to read and write from any thread; nothing here throws (other than
// std::bad_alloc when a text is copied).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// True when the filter runs as a client of a cluster controller (command-line mode "c").
// Set once while the command line is parsed, before any request is served.
extern std::atomic<bool> ClientMode;

// Debug-logging switch: a copy of the setting "log_debug" made each time the settings are
// applied; false until then. Step-by-step debug lines are written only while it is on.
extern std::atomic<bool> DebugLog;

// The "base" option made absolute, lower-cased, with "/" separators and no trailing "/";
// empty when the option is not given. Read and written under its own lock.
std::string SharedBasePath();
void SetSharedBasePath(const std::string& path);

// The configured connection values from which a default CLI session is opened.
struct CLIConnection {
  std::string host = "127.0.0.1";  // dotted IPv4 address ("cliip")
  std::uint16_t port = 106;        // "cliport"
  std::string user;                // "cgaccount"
  std::string password;            // "cgpassword"
  int method = 1;                  // login method: 0 user/pass, 1 APOP, 2 WebUser ("useapop")
};

// A consistent copy of the five values, taken under their lock. Before SetCLIConnection is
// first called they are "127.0.0.1", 106, empty, empty and 1.
CLIConnection GetCLIConnection();
// Replaces all five values at once under their lock.
void SetCLIConnection(const CLIConnection& values);
