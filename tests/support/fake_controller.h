// Both ends of the cluster control protocol for tests, on loopback. FakeController stands in for
// a controller (built on ScriptServer): a script of connections, each a greeting, a login and the
// request lines the client must send with the replies to give. ControlLineClient is the other
// way round, a raw line client for tests of a real controller. Neither hangs a test: every read
// gives up after ScriptServer::kReadTimeoutMs (the controller) or kReadTimeoutMs (the client).
// The link keys of the secrets are ready before any time-out runs (PrepareLinkKey): the
// script's when it is written, the client's before it connects.
//
//   FakeController controller(ControllerScript()
//                                 .Session("secret")
//                                 .Answer("ServerName", "main.example")
//                                 .Hangup());
//   controller.Configure("secret");  // the client's address, port and secret
//
// The link is TLS keyed by the shared secret, as the real one: each connection's handshake uses
// the secret of the Session (or Link) before it, "cluster-secret" when none was named, and none
// at all (plain TCP, as a filter of an older version) after Link("").
#pragma once
#include <string>
#include <vector>

#include "kel/sock/socket.h"
#include "support/script_server.h"

namespace testsupport {

inline constexpr char kControllerChallenge[] = "<1.1700000000@controller.example>";
inline constexpr char kDefaultLinkSecret[] = "cluster-secret";

// Makes the link key of the secret known to this process before any peer's time-out runs: the
// key of kDefaultLinkSecret is held here (derived once; ControlProtocol's model test checks the
// derivation), any other is derived now. A sanitizer build takes seconds for each derivation.
void PrepareLinkKey(const std::string& secret);

class ControllerScript {
 public:
  // A new connection keyed by the secret, greeted with the challenge, whose login with the secret
  // is accepted (the connection before it, if any, is closed after its last reply).
  ControllerScript& Session(const std::string& secret,
                            const std::string& challenge = kControllerChallenge);
  // The secret of the TLS handshake of the connections that start after this; empty: plain TCP.
  ControllerScript& Link(const std::string& secret);
  // A new connection greeted with this line (CR LF added); nothing when the line is empty. The
  // connection before it, if any, is closed after its last reply.
  ControllerScript& Greeting(const std::string& line);
  // The client must send line; the controller answers with reply (CR LF added).
  ControllerScript& Answer(const std::string& line, const std::string& reply);
  // The client must send line; the controller answers nothing and keeps the connection open.
  ControllerScript& Silent(const std::string& line);
  // The line arrives and the controller drops the connection without answering.
  ControllerScript& Reset(const std::string& line);
  // The controller closes the connection now.
  ControllerScript& Hangup();

  const std::vector<ScriptStep>& Steps() const { return steps_; }
  // The link secret in force at each step.
  const std::vector<std::string>& StepSecrets() const { return stepSecrets_; }

 private:
  void Add(ScriptStep step);

  std::vector<ScriptStep> steps_;
  std::vector<std::string> stepSecrets_;
  std::string linkSecret_ = kDefaultLinkSecret;
};

class FakeController : public ScriptServer {
 public:
  // readTimeoutMs: how long the controller waits for each line (a real program under load may
  // think longer than a test's client between two requests).
  explicit FakeController(const ControllerScript& script,
                          int readTimeoutMs = ScriptServer::kReadTimeoutMs);
  // Points the command-line values of client mode (controller address, port, secret) at this
  // controller. They are process-wide: a test that calls this restores them when it ends.
  void Configure(const std::string& secret) const;
};

// A client connection to a controller on 127.0.0.1 that sends and reads raw lines inside the
// link's TLS keyed by the secret (none for an empty secret), from the source address given.
class ControlLineClient {
 public:
  // Each read gives up after this long: a real controller under load, in a sanitizer build, may
  // first initialise its application.
  static constexpr int kReadTimeoutMs = 30000;

  explicit ControlLineClient(int port, const std::string& secret = kDefaultLinkSecret,
                             const std::string& source = "");
  ~ControlLineClient();
  ControlLineClient(const ControlLineClient&) = delete;
  ControlLineClient& operator=(const ControlLineClient&) = delete;

  // Connected, and the TLS handshake (when asked) done.
  bool Connected() const { return socket_.Handle() >= 0; }
  // Sends the line with CR LF.
  void Send(const std::string& line);
  // The next line without its line end; false when the peer closed or stayed silent.
  bool ReadLine(std::string& line);
  // Reads the greeting, sends the login line for the secret and returns the controller's
  // reply (empty when none came).
  std::string Login(const std::string& secret);

 private:
  kel::sock::Socket socket_;
};

}  // namespace testsupport
