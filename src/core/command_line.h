// The values of the command line that the rest of the program reads: the run mode and the
// ports, addresses and paths given with it. The command-line parser fills them once, on the main
// thread, before any other thread starts; afterwards they are only read, so they need no lock.
// Two values live one layer down because the mail-server integration reads them: the cluster
// client flag (ClientMode) and the shared base path (SharedBasePath), both in cgp/core_values.h.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The mode number of the "mode" option (letters e and c give the filter mode; c also sets
// ClientMode).
enum RunMode : int {
  kFilterMode = 0,      // External Filter run by the mail server
  kLearnMode = 1,       // learn the messages of the spam and good paths
  kUnlearnMode = 2,     // remove them again
  kPurgeMode = 3,       // purge the database
  kRouterTestMode = 4,  // resolve addresses read from standard input
  kExplainMode = 5,     // explain the scores of message files
};

struct CommandLineValues {
  int mode = kFilterMode;
  // Client mode: let messages pass unscanned while the controller cannot be reached.
  bool nowait = false;
  // Client mode: the controller's port; filter mode: the command server's alternate port.
  std::uint16_t controller_port = 8011;
  std::string controller_address;
  // Secret of the cluster login (client to controller, and the command server's check).
  std::string secret;
  // Alternate port of the Web administration; 0 starts no Web server.
  std::uint16_t httpd_port = 8001;
  // Back up the SQLite database at start-up.
  bool sqlite_backup = false;
  // The Web server's share of the descriptor limit, in percent, and the descriptors it leaves to
  // the rest of the program; -1 keeps the server's own. Hidden options, for tests.
  int web_descriptor_share = -1;
  long long descriptor_reserve = -1;
  // Least seconds between two progress lines of a long learning run; 0 writes one for every
  // message, -1 keeps the program's pace (learn/progress.h). A hidden option, for tests.
  int progress_seconds = -1;
  // Seconds a refusal of the filter's own CLI account found by a login is taken before the next
  // login checks it again; -1 keeps the program's own (httpd/login_state.h). A hidden option,
  // for tests.
  int login_recheck_seconds = -1;
  // Learn and unlearn mode: absolute, normalised paths without a trailing "/".
  std::set<std::string> spam_paths;
  std::set<std::string> good_paths;
  std::set<std::string> ignore_paths;
  // Explain mode: the message files, the answers as JSON lines, the envelope's sender and
  // recipient for a message without one (empty: taken from the message, the postmaster).
  std::vector<std::string> explain_files;
  bool explain_json = false;
  std::string explain_sender;
  std::string explain_recipient;
};

// The process's one record, holding the defaults above until the command line is parsed.
CommandLineValues& CommandLine();
