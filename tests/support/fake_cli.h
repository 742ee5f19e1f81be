// A scripted stand-in for the mail server's CLI on loopback, built on ScriptServer: a script of
// connections, each a banner with a "<...>" stamp, a login, and then a table of the command
// lines the client must send with the answers to give. Records every line received.
//
//   FakeCLI server(CLIScript()
//                      .Session("filter", "secret", cgp::CLI::kAPOP)
//                      .Data("GetServerRules", "()")
//                      .Quit());
//   server.Configure("filter", "secret", cgp::CLI::kAPOP);  // for sessions made with CLI()
#pragma once
#include <string>
#include <vector>

#include "support/script_server.h"

namespace testsupport {

inline constexpr char kCLIBanner[] =
    "200 mail.example.test CLI ready <1896.697170952@mail.example.test>\r\n";

class CLIScript {
 public:
  // A new connection: the banner, the login of the method (0 user/pass, 1 APOP, 2 WebUser)
  // answered as a success, and "inline" answered 200.
  CLIScript& Session(const std::string& user, const std::string& password, int method,
                     const std::string& banner = kCLIBanner);
  // Only the banner of a new connection; the login lines follow as commands.
  CLIScript& Banner(const std::string& banner = kCLIBanner);
  // The client must send line; the server answers with the raw bytes (line ends included).
  CLIScript& Answer(const std::string& line, const std::string& bytes);
  // "200 OK".
  CLIScript& Ok(const std::string& line);
  // "201 " + data text: an inline data answer.
  CLIScript& Data(const std::string& line, const std::string& data);
  // A failure answer: code, a blank and the text.
  CLIScript& Fail(const std::string& line, int code, const std::string& text);
  // The line arrives and the server drops the connection without answering.
  CLIScript& Reset(const std::string& line);
  // The server closes the connection now, as an idle session that timed out.
  CLIScript& Hangup();
  // The client ends the session: "Quit" answered, the connection closed.
  CLIScript& Quit();

  const std::vector<ScriptStep>& Steps() const { return steps_; }

 private:
  std::vector<ScriptStep> steps_;
};

// The login lines a client sends for the method, as the server expects them.
std::vector<std::string> CLILoginLines(const std::string& user, const std::string& password,
                                       int method, const std::string& banner = kCLIBanner);

class FakeCLI : public ScriptServer {
 public:
  explicit FakeCLI(const CLIScript& script, int readTimeoutMs = kReadTimeoutMs)
      : ScriptServer(script.Steps(), readTimeoutMs) {}
  // Points the configured CLI connection values at this server. They are process-wide: a test
  // that calls this restores them (SetCLIConnection(CLIConnection{})) when it ends.
  void Configure(const std::string& user, const std::string& password, int method) const;
};

}  // namespace testsupport
