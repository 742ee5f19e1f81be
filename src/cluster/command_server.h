// The controller's side of the control protocol: a listener for client filters and one session
// thread per connection that runs the login dialogue and then the client's commands, one line
// at a time, through a registry of command handlers (the commands themselves are in
// controller_commands.h). The per-line decisions are those of control_protocol.h.
//
// Each connection first completes a TLS 1.3 handshake keyed by the shared secret
// (control::LinkKey): a peer without the secret gets no greeting, and everything after travels
// encrypted. The login line inside it stays as the protocol has it.
//
// Every peer is bounded: a line before the login may hold kMaxLoginLine bytes, one after it
// kMaxCommandLine; a command's parameter value at most its registered number of values; the
// whole login phase must end within control::kLoginDeadlineMs of the accept; at most
// kMaxSessions connections are served at once, of which the last kReservedSessions only for
// addresses that logged in before, and at most kMaxLoginsPerAddress connections of one address
// may be in the login phase (more are closed at once); a session whose client sends nothing for
// kSessionIdleTimeoutMs is closed. A handler that throws is answered "500 " + its message and
// the session goes on. Without a shared secret the server does not start at all.
//
// Lifetime: Start starts the listener thread; Stop sets the stop flag, after which the listener
// and every session end within kPollMs (a handler that runs finishes first). The destructor
// stops and waits for them. The process's one server is reached through the seams of the
// application (StartCommandServer, StopCommandServer).
//
// Locks: the registry is filled before Start and only read afterwards; the session counter and
// the connection counter are atomics; the per-address counts and the known addresses are under
// peersMutex_, a leaf lock; handlers take the locks of what they touch.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "kel/clock.h"
#include "kel/sock/socket.h"
#include "kel/thread.h"

// Longest line read before the login succeeded, and after it (a domain table or the token
// counts of one message).
inline constexpr std::size_t kMaxLoginLine = 4096;
inline constexpr std::size_t kMaxCommandLine = std::size_t{1} << 20;
// Connections served at the same time; further ones are closed as soon as they are accepted.
inline constexpr int kMaxSessions = 64;
// Of these, the last ones go only to addresses that logged in before, so that a flood of
// connections that never log in cannot lock the cluster's own filters out.
inline constexpr int kReservedSessions = 16;
// Connections of one address in the login phase at the same time.
inline constexpr int kMaxLoginsPerAddress = 4;
// How long a refused connection is kept for its client to read the refusal, and how many are
// kept at once (past it the oldest is closed at once).
inline constexpr int kRefusedLingerMs = 2000;
inline constexpr std::size_t kMaxRefusedLingering = 64;
// Addresses remembered as having logged in (the oldest is forgotten first).
inline constexpr std::size_t kMaxKnownPeers = 1024;
// Sends to a client, and the rest of a TLS record once its first bytes came, take at most this.
inline constexpr int kSessionIoTimeoutMs = 30000;
// Refused connections and failed handshakes are logged at most once in this interval, with the
// number left unlogged.
inline constexpr int kRefusalLogIntervalMs = 10000;
// Values a command's parameter may hold unless it registers more.
inline constexpr std::size_t kMaxParameterNodes = 64;
// A logged-in client that sends nothing for this long is disconnected; its link connects again
// by itself with its next request.
inline constexpr int kSessionIdleTimeoutMs = 30 * 60 * 1000;
// Neither port could be bound: the next attempt comes this much later.
inline constexpr int kListenRetryMs = 10000;
// Waits for a line, or for a connection, look at the stop flag this often.
inline constexpr int kPollMs = 500;

class CommandServer {
 public:
  // Takes the command's parameters (the elements of the parameter array) and returns the reply
  // value. May throw; the session answers "500 " + the message.
  using Handler = std::function<cgp::DataSet(std::vector<cgp::DataSet> parameters)>;

  struct Options {
    std::uint16_t port = 0;            // 0: any free port (tests)
    std::uint16_t alternate_port = 0;  // tried when port cannot be bound; 0 or port: none
    std::string bind_address;          // dotted IPv4; empty: every address
    std::string secret;                // the cluster's shared secret; empty: no start
    // The bounds; tests shorten them.
    int login_timeout_ms = 0;  // the login phase's deadline; 0: control::kLoginDeadlineMs
    int idle_timeout_ms = kSessionIdleTimeoutMs;
    int retry_ms = kListenRetryMs;
    int refusal_pause_ms = -1;  // -1: control::kRefusalPauseMs
    // Run on the listener thread before each admitted connection's session starts: the
    // program's one-time initialisation. What it throws is logged; the session goes on.
    std::function<void()> before_session;
  };

  CommandServer() = default;
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // The name is kept in lower case. A name already present keeps its first handler and only
  // gets the count added to its allowed counts (and the larger value bound). max_nodes bounds
  // the parameter value, parsed before the count is checked. Call before Start.
  void RegisterCommand(const std::string& name, Handler handler, std::uint8_t count,
                       std::size_t max_nodes = kMaxParameterNodes);

  // Starts the listener thread; false (with a log line) when there is no secret or the server
  // was started or stopped before. The port is bound on the listener thread.
  bool Start(const Options& options);
  // Sets the stop flag and returns at once; the listener and the sessions end by themselves.
  void Stop();
  bool IsStopped() const { return stop_; }
  // Stop, then wait until the listener and every session ended.
  void StopAndWait();

  // The port listened on; 0 until the listener is bound.
  std::uint16_t Port() const { return boundPort_; }
  // Sessions running now, and connections greeted since Start.
  int Sessions() const { return sessions_; }
  std::uint32_t Connections() const { return connections_; }
  // Rounds in which no port could be bound.
  int ListenRetries() const { return retries_; }

  // The reply to one line of the command phase (without its line end); close is set for QUIT.
  // What a session sends; tests of the commands call it in process.
  std::string HandleCommandLine(const std::string& line, bool& close) const;

 private:
  struct Entry {
    Handler handler;
    std::set<std::uint8_t> counts;
    std::size_t max_nodes = kMaxParameterNodes;
  };
  struct SessionStart;

  static int ListenerMain(void* argument);
  static int SessionMain(void* argument);
  void RunListener();
  bool Bind(std::uint16_t port);
  void RunSession(kel::sock::Socket socket, const std::string& peer);
  // True when the client logged in; false ends the session.
  bool Login(kel::sock::Socket& socket, const std::string& peer);
  // Whether a new connection of the address may be served now (and then counts it as logging
  // in), and the end of its login phase.
  bool Admit(const std::string& peer);
  void LoginEnded(const std::string& peer, bool logged_in);
  // A connection refused for want of a place: told so in the clear, then closed once the
  // client has read it (or after kRefusedLingerMs) by the listener, which waits for nobody.
  void Refuse(kel::sock::Socket client);
  void CloseRefused(bool all);
  // A log line about peers that stays one line per kRefusalLogIntervalMs in a flood.
  void LogRefusal(const std::string& text);
  // Reads one line within the time-out, at most max bytes: 1 a line, 0 the peer closed, broke
  // the bound or stayed silent, -1 the stop flag.
  int ReadLine(kel::sock::Socket& socket, std::string& line, std::size_t max, int timeout_ms);
  void EndSession();
  // Logs a handler's failure; the "500" reply.
  static std::string Failed(const std::string& command, const std::string& message);

  Options options_;
  // The link's key of options_.secret; set by the listener before it binds, then only read.
  kel::sock::PresharedKey linkKey_;
  std::map<std::string, Entry> registry_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<std::uint32_t> connections_{0};
  std::atomic<int> sessions_{0};
  std::atomic<int> retries_{0};
  kel::sock::Socket listener_;
  kel::Thread listenerThread_;
  // Sessions wait on this at their end, so StopAndWait can wait for the last one.
  std::mutex sessionsMutex_;
  std::condition_variable sessionsEnded_;
  // Connections in the login phase by address, the addresses that logged in (oldest first), and
  // the refusals not logged yet.
  std::mutex peersMutex_;
  std::map<std::string, int> loggingIn_;
  std::deque<std::string> known_;
  kel::SteadyClock::time_point lastRefusalLog_{};
  int unloggedRefusals_ = 0;
  // Refused connections that the listener closes later (only the listener touches them).
  struct Refused {
    kel::sock::Socket socket;
    kel::SteadyClock::time_point until;
  };
  std::deque<Refused> refused_;
};
