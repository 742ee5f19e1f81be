/*
 * Supports controller tests over the control link. ControllerScript records, for each step, the
 * link secret in force when the step was added. FakeController uses that secret to start
 * preshared-key TLS on a connection that begins at that step. ControlLineClient is a bare line
 * client for driving a command server by hand. PrepareLinkKey gets each key ready ahead of time,
 * before any timed exchange.
 */
#include "support/fake_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cluster/control_protocol.h"
#include "core/command_line.h"

namespace testsupport {

void PrepareLinkKey(const std::string& secret) {
  // An empty secret means a plain connection, so no key is needed.
  if (secret.empty()) return;
  if (secret != kDefaultLinkSecret) {
    // Any other secret is derived through control::LinkKey now, ahead of its use.
    control::LinkKey(secret);
    return;
  }
  // PBKDF2-HMAC-SHA256 of "cluster-secret", as Python's hashlib.pbkdf2_hmac computes it.
  static constexpr char kHex[] = "af0986e6dc578c309da5b82f7e1029f80302b699b20159fd4dd6ac2dfc9730df";
  std::string key;
  // Each pair of hex digits becomes one byte; the bound skips the closing null, so the 64 digits
  // give 32 bytes.
  for (std::size_t i = 0; i + 1 < sizeof kHex; i += 2)
    key += static_cast<char>(std::stoi(std::string(kHex + i, 2), nullptr, 16));
  // The key is stored for this secret instead of being derived.
  control::KeepLinkKey(secret, key);
}

void ControllerScript::Add(ScriptStep step) {
  // The key is prepared while the script is built, not while it is served.
  PrepareLinkKey(linkSecret_);
  steps_.push_back(std::move(step));
  // stepSecrets_ runs parallel to steps_: the same index gives a step's secret.
  stepSecrets_.push_back(linkSecret_);
}

ControllerScript& ControllerScript::Link(const std::string& secret) {
  // Applies to the steps added after it, until the next Link call.
  linkSecret_ = secret;
  return *this;
}

ControllerScript& ControllerScript::Session(const std::string& secret,
                                            const std::string& challenge) {
  Link(secret);
  Greeting(control::GreetingLine(challenge));
  // The expected login line is computed from the challenge and the secret, and it is answered as
  // accepted.
  return Answer(control::LoginLine(challenge, secret), control::kLoginAccepted);
}

ControllerScript& ControllerScript::Greeting(const std::string& line) {
  // The client gave up the connection before (after a reply it could not use): the script ends
  // it too, since a greeting starts the next one.
  if (!steps_.empty()) steps_.back().close = true;
  // An empty greeting sends nothing, yet it still starts a connection.
  Add({"", line.empty() ? "" : line + "\r\n", false});
  return *this;
}

ControllerScript& ControllerScript::Answer(const std::string& line, const std::string& reply) {
  Add({line, reply + "\r\n", false});
  return *this;
}

ControllerScript& ControllerScript::Silent(const std::string& line) {
  // The line is expected, but nothing is answered and the connection stays open.
  Add({line, "", false});
  return *this;
}

ControllerScript& ControllerScript::Reset(const std::string& line) {
  Add({line, "", true});
  return *this;
}

ControllerScript& ControllerScript::Hangup() {
  Add({"", "", true});
  return *this;
}

FakeController::FakeController(const ControllerScript& script, int readTimeoutMs)
    : ScriptServer(script.Steps(), readTimeoutMs,
                   [secrets = script.StepSecrets(), readTimeoutMs](kel::sock::Socket& connection,
                                                                   std::size_t step) {
                     // The secret of the step where the connection begins; with an empty secret
                     // the connection goes on in plain text, otherwise the handshake result
                     // decides.
                     const std::string& secret = secrets.at(step);
                     return secret.empty() || connection.StartPresharedKeyTLS(
                                                  control::LinkKey(secret), true, readTimeoutMs);
                   }) {}

void FakeController::Configure(const std::string& secret) const {
  CommandLineValues& values = CommandLine();
  values.controller_address = "127.0.0.1";
  values.controller_port = static_cast<std::uint16_t>(Port());
  values.secret = secret;
}

ControlLineClient::ControlLineClient(int port, const std::string& secret,
                                     const std::string& source) {
  socket_.SetTimeouts(kReadTimeoutMs, kReadTimeoutMs, kReadTimeoutMs);
  // Ready before connecting, so the derivation never counts against the login deadline.
  PrepareLinkKey(secret);
  // If any setup step fails, the socket is left unconnected: later reads fail and Login returns
  // "".
  if (!socket_.Create(false)) return;
  if (!source.empty()) {
    // Binding to port 0 at the source address makes the connection come from that address on a
    // free port.
    const sockaddr_in from = kel::sock::MakeAddress(source, 0);
    if (::bind(socket_.Handle(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      socket_.Close();
      return;
    }
  }
  if (!socket_.Connect(kel::sock::MakeAddress("127.0.0.1", port), false)) return;
  if (!secret.empty())
    socket_.StartPresharedKeyTLS(control::LinkKey(secret), false, kReadTimeoutMs);
}

ControlLineClient::~ControlLineClient() { socket_.Close(); }

void ControlLineClient::Send(const std::string& line) { socket_.Send(line, true, false); }

bool ControlLineClient::ReadLine(std::string& line) { return socket_.ReadLine(line, false); }

std::string ControlLineClient::Login(const std::string& secret) {
  std::string greeting;
  std::string reply;
  // Without a greeting, the empty reply is returned.
  if (!ReadLine(greeting)) return reply;
  // The login line answers the challenge found in the greeting.
  Send(control::LoginLine(control::FindChallenge(greeting), secret));
  ReadLine(reply);
  return reply;
}

}  // namespace testsupport
