// The thirteen commands a controller answers for its client filters: each runs on the session
// thread of the client that sent it, reads its parameters by position (a text is the value's
// string, a number what the stream reader makes of it, 0 when nothing), performs on the
// controller the same local operation a filter outside a cluster performs for itself, on what it
// reads of the application (ControllerContext: each handler is given the one part it reads, the
// settings command the few it needs), and returns the reply value (control_protocol.h has the
// wire forms).
//
// Failures: a called operation that throws (no token sets, a database error) reaches the
// session, which answers "500 " + the message; the global token lists of GetSettings answer
// what was read before a database error.
//
// Lock order: the domains lock (domainsMutex_, the domains time's own) before the accounts lock
// of the mail-server tables (ExchangeDomains); it is taken under no other lock of the commands
// (GetSettings takes it after its database reads). The change check of GetSettings runs first,
// with no lock of the commands held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cgp/dataset.h"

struct ApplicationActions;
class CommandServer;
class DataStores;
class ForwardLearner;
class ProcessState;
class SStatistics;
class Scanner;
class Settings;
class TokenScorer;

// Owners of one AddToWhiteBlackList command whose lists change; a message has fewer recipients.
inline constexpr std::size_t kMaxListOwners = 1000;
// Values the parameters of ExchangeDomains (the client's domain alias table) and of
// StatisticsRegexFound (the names of the rules a message met) may hold; the other commands take
// a few values each.
inline constexpr std::size_t kDomainTableParameterNodes = std::size_t{1} << 17;
inline constexpr std::size_t kRegexFoundParameterNodes = std::size_t{1} << 14;
namespace sqlite3x {
class sqlite3_connection;
}

// What the commands read of the application, built by the program (and the tests) from the
// application object and its parts; every reference outlives the server. The stores' pointers are
// read at each command: the run function may open them after the server starts.
struct ControllerContext {
  Settings& settings;
  const ProcessState& state;
  const DataStores& stores;
  const ApplicationActions& actions;
  SStatistics& statistics;
  Scanner& scanner;
  TokenScorer& scorer;
  ForwardLearner& forwardLearner;
};

// The state of the commands: their own connection to the SQLite database and the domains time.
class ControllerCommands {
 public:
  // Opens the database file with a busy time-out of 1000 ms; throws sqlite3x::database_error.
  explicit ControllerCommands(const std::string& database_file);
  ~ControllerCommands();

  // Registers the commands with the server, in the registry's order, each answering from what it
  // reads of context; the server's handlers keep this object alive.
  static void RegisterAll(CommandServer& server, std::shared_ptr<ControllerCommands> commands,
                          const ControllerContext& context);

  // The controller's domains time (seconds since 1970), as sent in "dt".
  std::int64_t DomainsTime() const;

  using Parameters = std::vector<cgp::DataSet>;
  cgp::DataSet GetSettings(const ControllerContext& context, const Parameters& p);
  cgp::DataSet ExchangeDomains(const Settings& settings, const Parameters& p);

 private:
  std::shared_ptr<sqlite3x::sqlite3_connection> database_;
  // The domains time, and the merge of a client's domains it follows: under domainsMutex_.
  mutable std::mutex domainsMutex_;
  std::int64_t domainsTime_ = 0;
};
