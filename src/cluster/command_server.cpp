// The command server: listener, login dialogue, command sessions and the registry.
#include "cluster/command_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "cgp/domain_helpers.h"
#include "cluster/control_protocol.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/sock/handed_listeners.h"
#include "kel/strings.h"

namespace {

// Prefix of every log line this file writes.
constexpr char kModule[] = "Command Server";

// Rounded up, so that a wait never ends before its deadline.
int MillisecondsLeft(kel::SteadyClock::time_point deadline) {
  // Rounded up so that a wait never ends early: 0.3 ms left gives 1; a deadline already past gives
  // 0.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - kel::SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sleeps up to ms in slices of kPollMs; false as soon as the flag is set.
bool SleepUnlessStopped(const std::atomic<bool>& stop, int ms) {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(ms);
  // Returns true when the full time has passed and false as soon as stop is set; ms of 0 or less
  // returns at once, true unless stop is already set.
  while (!stop) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < kPollMs ? left : kPollMs));
  }
  return false;
}

}  // namespace

// Allocated by the listener for each session thread, which takes ownership and deletes it.
struct CommandServer::SessionStart {
  CommandServer* server;
  kel::sock::Socket socket;
  std::string peer;
};

// Returns only when the listener and every session thread have ended.
CommandServer::~CommandServer() { StopAndWait(); }

void CommandServer::RegisterCommand(const std::string& name, Handler handler, std::uint8_t count,
                                    std::size_t max_nodes) {
  // Names are stored in lower case; a later registration of the same name keeps the first handler,
  // only adds its parameter count and raises max_nodes. "Foo" with count 2 and then "foo" with
  // count 3 give one entry with counts {2, 3}.
  auto [entry, added] = registry_.try_emplace(kel::ToLowerCopy(name));
  if (added) {
    entry->second.handler = std::move(handler);
    entry->second.max_nodes = max_nodes;
  }
  entry->second.counts.insert(count);
  entry->second.max_nodes = std::max(entry->second.max_nodes, max_nodes);
}

bool CommandServer::Start(const Options& options) {
  // Checked before started_ is set, so a rejected Start can be called again with other options.
  if (options.secret.empty()) {
    kel::logline(kModule) << "Not started: the cluster secret is empty (command-line option "
                             "\"secret\"); client filters cannot log in without it";
    return false;
  }
  in_addr parsed{};
  if (!options.bind_address.empty() &&
      ::inet_pton(AF_INET, options.bind_address.c_str(), &parsed) != 1) {
    kel::logline(kModule) << "Not started: the listen address \"" << options.bind_address
                          << "\" is no IPv4 address";
    return false;
  }
  // Only the first successful call starts, and none once Stop has been called.
  if (started_.exchange(true) || stop_) return false;
  options_ = options;
  // An alternate port equal to the main port counts as none.
  if (options_.alternate_port == options_.port) options_.alternate_port = 0;
  if (options_.login_timeout_ms <= 0) options_.login_timeout_ms = control::kLoginDeadlineMs;
  if (options_.refusal_pause_ms < 0) options_.refusal_pause_ms = control::kRefusalPauseMs;
  // Counted before the thread exists, so StopAndWait never misses it.
  ++sessions_;
  listenerThread_ = kel::Thread(&CommandServer::ListenerMain, this);
  if (listenerThread_.IsNull() || !listenerThread_->started) {
    kel::logline(kModule) << "Unable to start the listener thread";
    EndSession();
    return false;
  }
  return true;
}

void CommandServer::Stop() {
  // The flag is set before the wake connection, so the accept it interrupts sees the flag.
  stop_ = true;
  // Wakes an accept that is already under way: the listener then sees the flag.
  const std::uint16_t port = boundPort_;
  // Zero until a port is bound; with no listener there is nothing to wake.
  if (port == 0) return;
  kel::sock::Socket wake;
  if (!wake.Create(false)) return;
  wake.SetTimeouts(kPollMs, kPollMs, kPollMs);
  // The wake connection is made to the loopback address only.
  wake.Connect(kel::sock::MakeAddress("127.0.0.1", port), false);
  wake.Close();
}

void CommandServer::StopAndWait() {
  Stop();
  // The listener is joined first, so no new session can start while the count is being waited on.
  listenerThread_.Join();
  std::unique_lock<std::mutex> lock(sessionsMutex_);
  sessionsEnded_.wait(lock, [this] { return sessions_ == 0; });
}

void CommandServer::EndSession() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // Notified under the lock so that StopAndWait cannot miss the last decrement.
  --sessions_;
  sessionsEnded_.notify_all();
}

int CommandServer::ListenerMain(void* argument) {
  auto* server = static_cast<CommandServer*>(argument);
  try {
    server->RunListener();
  } catch (const std::exception& error) {
    kel::logline(kModule) << "Listener failed: " << error.what();
  } catch (...) {
    kel::logline(kModule) << "Listener failed";
  }
  // Lingering refused connections are closed, then the listener socket; only then is the
  // listener's count dropped.
  server->CloseRefused(true);
  server->listener_.Close();
  server->EndSession();
  return 0;
}

bool CommandServer::Bind(std::uint16_t port) {
  kel::logline(kModule) << "Starting on port " << port;
  // With no bind address the server listens on every interface.
  const std::string address = options_.bind_address.empty() ? "0.0.0.0" : options_.bind_address;
  if (!kel::sock::OpenListener(listener_, kel::sock::MakeAddress(address, port), kModule))
    return false;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Reads the port actually bound, so that with port 0 Stop still knows where to connect.
  if (::getsockname(listener_.Handle(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return false;
  boundPort_ = ntohs(bound.sin_port);
  return true;
}

void CommandServer::RunListener() {
  kel::sock::Startup();
  // Derived before the port opens: the slow derivation must not eat into any client's login
  // deadline.
  linkKey_ = control::LinkKey(options_.secret);
  // Tries the main port, then the alternate, then sleeps retry_ms and starts over, until one binds
  // or a stop comes.
  for (;;) {
    if (Bind(options_.port)) break;
    if (stop_) return;
    kel::logline(kModule) << "Unable to start on port " << options_.port;
    if (options_.alternate_port != 0) {
      kel::logline(kModule) << "Trying alternate port";
      if (Bind(options_.alternate_port)) break;
      if (stop_) return;
      kel::logline(kModule) << "Unable to start on port " << options_.alternate_port;
    }
    // Integer division: a retry_ms of 1500 is logged as 1 second.
    kel::logline(kModule) << "Will retry in " << options_.retry_ms / 1000 << " seconds";
    ++retries_;
    if (!SleepUnlessStopped(stop_, options_.retry_ms)) return;
  }

  while (!stop_ && listener_.Handle() >= 0) {
    // Lingering refused connections are checked on every pass, even idle ones.
    CloseRefused(false);
    // Waits in slices, so that a stop ends the listener even when its wake-up cannot connect.
    if (listener_.IsIdle()) continue;
    kel::sock::Socket client;
    sockaddr_in address{};
    if (!listener_.Accept(client, address)) continue;
    // After a stop the accepted connection is most often Stop's own wake connection, and it is
    // closed unanswered.
    if (stop_) {
      client.Close();
      break;
    }
    const std::string peer = kel::sock::AddressToString(address.sin_addr);
    if (!Admit(peer)) {
      LogRefusal("Too many connections, refused " + peer);
      Refuse(client);
      continue;
    }
    try {
      // Runs on the listener thread; a failure is logged and the session still starts.
      if (options_.before_session) options_.before_session();
    } catch (const std::exception& error) {
      kel::logline(kModule) << "Initialization failed: " << error.what();
    }
    // Counted before the thread exists, so StopAndWait cannot return while it starts.
    ++sessions_;
    auto* start = new SessionStart{this, client, peer};
    kel::Thread thread(&CommandServer::SessionMain, start);
    // If the thread did not start, its login slot and session count are given back here.
    if (thread.IsNull() || !thread->started) {
      delete start;
      client.Close();
      LoginEnded(peer, false);
      EndSession();
    }
  }
}

void CommandServer::Refuse(kel::sock::Socket client) {
  const int fd = client.Handle();
  const std::string line = std::string(control::kNoPlace) + "\r\n";
  // The refusal is sent without blocking; if it cannot be sent, the connection is closed at once.
  if (fd < 0 || ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    client.Close();
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // At most kMaxRefusedLingering refused connections wait for the client to close; the oldest is
  // closed first.
  if (refused_.size() >= kMaxRefusedLingering) {
    refused_.front().socket.Close();
    refused_.pop_front();
  }
  refused_.push_back(
      {client, kel::SteadyClock::now() + std::chrono::milliseconds(kRefusedLingerMs)});
}

void CommandServer::CloseRefused(bool all) {
  const kel::SteadyClock::time_point now = kel::SteadyClock::now();
  // An entry is kept only while the peer has sent nothing more, has not closed and has time left;
  // when all is true, every entry is closed.
  std::erase_if(refused_, [&](Refused& entry) {
    // What the client sent is dropped: closing with it unread would reset the connection and
    // could lose the refusal before the client read it.
    char scratch[4096];
    ssize_t count;
    const int fd = entry.socket.Handle();
    do {
      count = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    } while (count > 0);
    if (!all && count < 0 && kel::sock::IsWouldBlock(count) && now < entry.until) return false;
    entry.socket.Close();
    return true;
  });
}

bool CommandServer::Admit(const std::string& peer) {
  // sessions_ counts the listener as well, so with 5 sessions running it holds 6.
  const int running = sessions_ - 1;  // the listener itself counts as one
  std::lock_guard<std::mutex> lock(peersMutex_);
  // Peers that have logged in before can use the last kReservedSessions slots; any other peer is
  // refused once those slots are all that is left.
  if (running >= kMaxSessions) return false;
  const bool known = std::find(known_.begin(), known_.end(), peer) != known_.end();
  if (!known && running >= kMaxSessions - kReservedSessions) return false;
  // operator[] starts a new peer at 0; LoginEnded removes the counter when it falls back to 0.
  int& logging_in = loggingIn_[peer];
  if (logging_in >= kMaxLoginsPerAddress) return false;
  ++logging_in;
  return true;
}

void CommandServer::LoginEnded(const std::string& peer, bool logged_in) {
  std::lock_guard<std::mutex> lock(peersMutex_);
  const auto found = loggingIn_.find(peer);
  if (found != loggingIn_.end() && --found->second <= 0) loggingIn_.erase(found);
  if (!logged_in || std::find(known_.begin(), known_.end(), peer) != known_.end()) return;
  // known_ is a bounded queue: once full, the oldest peer is forgotten for each new one.
  if (known_.size() >= kMaxKnownPeers) known_.pop_front();
  known_.push_back(peer);
}

void CommandServer::LogRefusal(const std::string& text) {
  int unlogged;
  {
    std::lock_guard<std::mutex> lock(peersMutex_);
    const kel::SteadyClock::time_point now = kel::SteadyClock::now();
    // The first refusal is always logged; later ones within kRefusalLogIntervalMs are only
    // counted, and the count is reported with the next logged line.
    if (lastRefusalLog_ != kel::SteadyClock::time_point{} &&
        now - lastRefusalLog_ < std::chrono::milliseconds(kRefusalLogIntervalMs)) {
      ++unloggedRefusals_;
      return;
    }
    lastRefusalLog_ = now;
    unlogged = unloggedRefusals_;
    unloggedRefusals_ = 0;
  }
  // Written after the lock is released.
  kel::logline line(kModule);
  line << text;
  if (unlogged > 0) line << " (" << unlogged << " more refused before, not logged)";
}

int CommandServer::SessionMain(void* argument) {
  // Ownership passes here, so the start record is deleted however the session ends.
  std::unique_ptr<SessionStart> start(static_cast<SessionStart*>(argument));
  CommandServer* server = start->server;
  try {
    server->RunSession(start->socket, start->peer);
  } catch (const std::exception& error) {
    kel::logline(kModule) << "Session failed: " << error.what();
  } catch (...) {
    kel::logline(kModule) << "Session failed";
  }
  // The socket is closed before EndSession, so StopAndWait cannot return while a session socket is
  // still open.
  start->socket.Close();
  start.reset();
  server->EndSession();
  return 0;
}

// Returns 1 with a line, 0 for a line that is too long, a timeout or a receive failure, and -1 on
// stop; bytes after the newline stay in the socket's buffer for the next call.
int CommandServer::ReadLine(kel::sock::Socket& socket, std::string& line, std::size_t max,
                            int timeout_ms) {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  std::string& buffer = socket.Buffer();
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      line.assign(buffer, 0, end);
      buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A complete line longer than max is consumed but reported as a failure.
      return line.size() <= max ? 1 : 0;
    }
    // The CR of the line end may still come.
    if (buffer.size() > max + 1) return 0;
    if (stop_) return -1;
    if (MillisecondsLeft(deadline) == 0) return 0;
    if (socket.IsIdle()) continue;
    std::string chunk;
    if (!socket.Receive(chunk, false)) return 0;
    buffer += chunk;
  }
}

bool CommandServer::Login(kel::sock::Socket& socket, const std::string& peer) {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(options_.login_timeout_ms);
  // Each login attempt gets a new number, which goes into its challenge.
  const std::uint32_t number = ++connections_;
  // The peer proves the secret, and learns that this server holds it, before any line.
  if (!socket.StartPresharedKeyTLS(linkKey_, true, options_.login_timeout_ms)) {
    LogRefusal("Login failed from " + peer + ": no TLS handshake with the shared secret");
    // As a refused login line costs: one address can only try a few secrets a second.
    SleepUnlessStopped(stop_, options_.refusal_pause_ms);
    return false;
  }
  const std::string challenge =
      control::MakeChallenge(number, kel::SystemTime(), GetMainDomainName());
  const std::string expected = control::LoginLine(challenge, options_.secret);
  if (!socket.Send(control::GreetingLine(challenge), true, false)) return false;
  for (;;) {
    std::string line;
    if (ReadLine(socket, line, kMaxLoginLine, MillisecondsLeft(deadline)) != 1) return false;
    const control::LoginAnswer answer = control::AnswerLoginLine(line, expected);
    // A refused line gets its reply only after the pause; the dialogue then goes on until a
    // proceed or close outcome, or until the login deadline.
    if (answer.outcome == control::LoginAnswer::kRefused) {
      kel::logline(kModule) << "Login failed from " << peer;
      if (!SleepUnlessStopped(stop_, options_.refusal_pause_ms)) return false;
    }
    if (!socket.Send(answer.reply, true, false)) return false;
    if (answer.outcome == control::LoginAnswer::kProceed) return true;
    if (answer.outcome == control::LoginAnswer::kClose) return false;
  }
}

void CommandServer::RunSession(kel::sock::Socket socket, const std::string& peer) {
  // Every session socket gets the same send and receive timeouts.
  socket.SetTimeouts(0, kSessionIoTimeoutMs, kSessionIoTimeoutMs);
  const bool logged_in = Login(socket, peer);
  LoginEnded(peer, logged_in);
  if (!logged_in) return;
  for (;;) {
    std::string line;
    // The session ends on any failed or over-long line, or when no line comes within
    // idle_timeout_ms.
    if (ReadLine(socket, line, kMaxCommandLine, options_.idle_timeout_ms) != 1) return;
    bool close = false;
    const std::string reply = HandleCommandLine(line, close);
    if (!socket.Send(reply, true, false) || close) return;
  }
}

// The reply to a handler's failure is one line: its message must not split it into two.
std::string CommandServer::Failed(const std::string& command, const std::string& message) {
  // The message is made fit for the log before it is logged.
  kel::logline(kModule) << "Command " << command << " failed: " << control::LogSafeText(message);
  std::string reply = "500 " + message;
  for (char& c : reply) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return reply;
}

std::string CommandServer::HandleCommandLine(const std::string& line, bool& close) const {
  close = false;
  const control::CommandRequest request = control::SplitCommandLine(line);
  // Session words are matched before the registry, so a registered command with the same word is
  // never dispatched.
  switch (control::FindSessionCommand(request.word)) {
    case control::SessionCommand::kQuit:
      close = true;
      return control::kConnectionClosed;
    case control::SessionCommand::kHelp: {
      std::set<std::string> names;
      for (const auto& entry : registry_) names.insert(entry.first);
      return control::CommandHelpReply(names);
    }
    case control::SessionCommand::kNoop:
      return control::kNoopDone;
    case control::SessionCommand::kZlib:
      return control::kNoCompression;
    case control::SessionCommand::kNone:
      break;
  }
  // Looked up in lower case, as RegisterCommand stores the names.
  const auto found = registry_.find(kel::ToLowerCopy(request.word));
  if (found == registry_.end()) return control::kUnknownCommand;
  std::vector<cgp::DataSet> parameters;
  const std::string error =
      control::CheckParameters(request, found->second.counts, parameters, found->second.max_nodes);
  if (!error.empty()) return error;
  try {
    cgp::DataSet result = found->second.handler(std::move(parameters));
    // Every reply is a value; nothing at all reads as the empty dictionary.
    if (result.IsNull() || result->type == cgp::DataSet::EMPTY)
      result = cgp::DataSet(cgp::DataSet::DICTIONARY);
    // The result goes out as the text of a value.
    return cgp::DataSet::ToString(result, false);
  } catch (const kel::Exception& failure) {
    return Failed(found->first, failure.Message());
  } catch (const std::exception& failure) {
    return Failed(found->first, failure.what());
  }
}
