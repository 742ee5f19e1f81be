// The controller client link: connect and log in, the one request exchange with its retry
// policy, and the bounded line reader under them.
//
// Lock order: the client lock is taken last. While it is held only leaf locks are taken: the
// socket's own, the DataSet and parser locks of the reply parse, the login-cipher cache and the
// log. Request lines are built, and replies handled, outside it, so the settings and accounts
// locks that requests need are never taken under it.
#include "cluster/controller_client.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "cgp/escape.h"
#include "cluster/control_protocol.h"
#include "core/command_line.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/safe_text.h"
#include "kel/sock/socket.h"
#include "kel/strings.h"

namespace {

constexpr char kConnectFailure[] = "Unable to connect to Tarnquill controller: ";

// The controller accepted the connection but sent no whole line in time.
KEL_EXCEPTION_CLASS(ControllerSilentException, kel::SocketException);
// The controller sent more than the longest line it may send.
KEL_EXCEPTION_CLASS(ControllerLineTooLongException, kel::ProtocolException);
// The controller refused the connection before the handshake (no free place).
KEL_EXCEPTION_CLASS(ControllerRefusedException, kel::SocketException);
// The peer did not complete the TLS handshake keyed by the shared secret.
KEL_EXCEPTION_CLASS(ControllerUnprovenException, kel::SocketException);
constexpr char kUnproven[] =
    "the controller did not prove the shared secret (TLS handshake failed: another secret, a "
    "filter of another version, or not a controller)";

// The process's one link; never destroyed, since a request may still run while the process
// exits.
struct Link {
  kel::MutexInterface mutex;  // the client lock
  kel::sock::Socket socket;
  ControllerLimits limits;
  std::optional<kel::SteadyClock::time_point> last_connect;
};

Link& TheLink() {
  static Link* link = new Link();
  return *link;
}

// command + ": " + the reply without surrounding blanks, tabs, CR and LF, or "(empty string)".
// The reply is the controller's text and the message is logged: its control bytes are escaped
// and it is cut at a length that fits a log line.
ControllerException ReplyError(const std::string& command, std::string reply) {
  kel::Trim(reply, kel::kBlanks);
  return ControllerException(command + ": " +
                             (reply.empty() ? "(empty string)" : control::OneLineSafeText(reply)));
}

// What one call of Exchange has used up of its second chances.
struct Attempt {
  bool retried = false;
  int resends = 0;
};

// Waits out the pause since the previous connect. Called with the client lock held: no other
// request could use the link meanwhile anyway.
void PaceConnect(Link& link) {
  if (link.last_connect) {
    const kel::SteadyClock::time_point next =
        *link.last_connect + std::chrono::milliseconds(link.limits.reconnect_pause_ms);
    std::this_thread::sleep_until(next);
  }
  link.last_connect = kel::SteadyClock::now();
}

// One line from the controller without its LF and one CR before it, within the reply time-out
// and the line bound; bytes after the line stay buffered for the next read. A closed connection
// gives what arrived when partialOnClose is set (the greeting), else throws
// kel::ConnectionResetException.
std::string ReadControllerLine(Link& link, bool partialOnClose) {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(link.limits.reply_timeout_ms);
  // Held here, not in the socket's buffer, which a failing receive empties.
  std::string gathered = std::move(link.socket.Buffer());
  link.socket.Buffer().clear();
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = gathered.find('\n', searched);
    if (end != std::string::npos && end <= link.limits.max_line) {
      link.socket.Buffer() = gathered.substr(end + 1);
      gathered.resize(end);
      if (!gathered.empty() && gathered.back() == '\r') gathered.pop_back();
      return gathered;
    }
    if (end != std::string::npos || gathered.size() > link.limits.max_line) {
      link.socket.Close();
      throw ControllerLineTooLongException("answer line longer than " +
                                           std::to_string(link.limits.max_line) + " bytes");
    }
    searched = gathered.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kel::SteadyClock::now())
            .count();
    // Wait closes the socket when nothing came in time.
    if (left <= 0 || !link.socket.Wait(static_cast<int>(left), false)) {
      link.socket.Close();
      throw ControllerSilentException("no answer within " +
                                      std::to_string(link.limits.reply_timeout_ms) + " ms");
    }
    std::string chunk;
    if (!link.socket.Receive(chunk, !partialOnClose)) return gathered;
    gathered += chunk;
  }
}

// Steps of one request under the client lock: send the line, read and parse the reply.
cgp::DataSet Transact(Link& link, const std::string& command, const std::string& line,
                      std::size_t max_nodes) {
  link.socket.Send(line, true, true);
  return ParseControllerReply(command, ReadControllerLine(link, false), max_nodes);
}

std::string BuildLine(const std::string& command, const ControllerClient::Parameters& parameters) {
  if (!parameters) return command;
  return command + " " + cgp::DataSet::ToString(parameters(), false);
}

// A reply the client could not use: one logged retry after a reconnect, then the caller.
void RetryOnce(const ControllerException& error, Attempt& attempt) {
  if (attempt.retried) throw error;
  kel::logline() << "Unrecognized controller answer, will retry once: "
                 << control::OneLineSafeText(EscapeControllerMessage(error.Message()));
  attempt.retried = true;
  ControllerClient::Connect();
}

// The failure handling of one exchange, with the client lock held: closes the link, then
// either reconnects (the caller resends) or throws to the request's caller.
void Recover(Link& link, const std::string& command, const std::exception_ptr& failure,
             Attempt& attempt) {
  link.socket.Close();
  try {
    std::rethrow_exception(failure);
  } catch (const ControllerSilentException& e) {
    // Asking a silent controller again would only double the wait.
    throw ControllerException(command + ": " + e.Message());
  } catch (const ControllerLineTooLongException& e) {
    RetryOnce(ControllerException(command + ": " + e.Message()), attempt);
  } catch (const kel::SocketException&) {
    if (++attempt.resends > link.limits.max_resends) {
      throw ControllerException(command + ": connection lost " + std::to_string(attempt.resends) +
                                " times");
    }
    ControllerClient::Connect();
  } catch (const ControllerException& e) {
    RetryOnce(e, attempt);
  }
  // Any other exception has left rethrow_exception unchanged.
}

}  // namespace

void ControllerClient::Connect() {
  Link& link = TheLink();
  kel::MutexLock lock(link.mutex);
  const CommandLineValues& options = CommandLine();
  try {
    PaceConnect(link);
    kel::sock::Startup();
    link.socket.Close();
    link.socket.SetTimeouts(link.limits.connect_timeout_ms, link.limits.reply_timeout_ms,
                            link.limits.reply_timeout_ms);
    // Derived before connecting, so the slow derivation never counts against the controller's
    // login deadline.
    const kel::sock::PresharedKey key = control::LinkKey(options.secret);
    link.socket.Create(true);
    link.socket.Connect(kel::sock::MakeAddress(options.controller_address, options.controller_port),
                        true);
    // Nothing is read from a controller before it proved the secret.
    bool timed_out = false;
    std::string clear_text;
    if (!link.socket.StartPresharedKeyTLS(key, false, link.limits.reply_timeout_ms, &timed_out,
                                          &clear_text)) {
      // A controller that has no place for this client says so in the clear before any TLS.
      if (kel::StartsWith(clear_text, std::string(control::kErrorCode) + " ")) {
        throw ControllerRefusedException(
            "the controller refused the connection: " +
            control::OneLineSafeText(clear_text.substr(sizeof control::kErrorCode)));
      }
      if (timed_out) {
        throw ControllerSilentException("no answer within " +
                                        std::to_string(link.limits.reply_timeout_ms) + " ms");
      }
      throw ControllerUnprovenException(kUnproven);
    }
    const std::string challenge = control::FindChallenge(ReadControllerLine(link, true));
    if (challenge.empty()) throw kel::InvalidServerPromptException();
    link.socket.Send(control::LoginLine(challenge, options.secret), true, true);
    const std::string reply = ReadControllerLine(link, false);
    if (!kel::StartsWith(reply, control::kSuccessCode)) {
      throw kel::InvalidLoginException(
          control::OneLineSafeText(reply.size() > 4 ? reply.substr(4) : std::string()));
    }
  } catch (const kel::SocketException& e) {
    link.socket.Close();
    throw ControllerException(kConnectFailure + e.Message());
  }
}

void ControllerClient::Exchange(const std::string& command, const Parameters& parameters,
                                const ReplyHandler& handle, std::size_t max_nodes) {
  Link& link = TheLink();
  Attempt attempt;
  for (;;) {
    std::exception_ptr failure;
    std::string line;
    try {
      line = BuildLine(command, parameters);
    } catch (...) {
      failure = std::current_exception();
    }
    cgp::DataSet reply;
    if (!failure) {
      kel::MutexLock lock(link.mutex);
      try {
        reply = Transact(link, command, line, max_nodes);
      } catch (...) {
        // Recover keeps the lock from the failure through the reconnect, as no other request
        // may use or close the link in between.
        Recover(link, command, std::current_exception(), attempt);
        continue;
      }
    }
    if (!failure) {
      try {
        if (handle) handle(reply);
        return;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    kel::MutexLock lock(link.mutex);
    Recover(link, command, failure, attempt);
  }
}

ControllerException ControllerClient::UnexpectedReply(const std::string& command,
                                                      const cgp::DataSet& reply) {
  return ReplyError(command, cgp::DataSet::ToString(reply, false));
}

void ControllerClient::SetLimits(const ControllerLimits& limits) {
  Link& link = TheLink();
  kel::MutexLock lock(link.mutex);
  link.limits = limits;
}

ControllerLimits ControllerClient::GetLimits() {
  Link& link = TheLink();
  kel::MutexLock lock(link.mutex);
  return link.limits;
}

cgp::DataSet ParseControllerReply(const std::string& command, const std::string& line,
                                  std::size_t max_nodes) {
  bool too_large = false;
  cgp::DataSet value = cgp::DataSet::FromStringBounded(line, max_nodes, too_large);
  if (too_large) {
    throw ControllerException(command + ": answer larger than " + std::to_string(max_nodes) +
                              " values");
  }
  if (value.Get() != nullptr && value->type != cgp::DataSet::EMPTY) return value;
  throw ReplyError(command, line);
}

std::string EscapeControllerMessage(const std::string& message) {
  kel::SafeTextForm form;
  form.table = &cgp::kDataEscapes;
  form.oneMarkPerLineEndRun = true;
  form.controls = kel::ControlBytes::kKeep;
  return kel::SafeText(message, form);
}
