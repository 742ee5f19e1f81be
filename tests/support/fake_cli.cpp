/*
 * Builds CLI scripts as ScriptStep lists for ScriptServer. Each builder appends one step (the
 * expected line, the bytes to send, whether to close) and returns the script for chaining. An
 * empty line is a step the server takes unprompted, such as a banner or a hangup. CLILoginLines
 * gives the login lines that both CLIScript and CLITable expect.
 */
#include "support/fake_cli.h"

#include "cgp/core_values.h"
#include "kel/imap.h"

namespace testsupport {

std::vector<std::string> CLILoginLines(const std::string& user, const std::string& password,
                                       int method, const std::string& banner) {
  switch (method) {
    case 0:
      return {"user " + user, "pass " + password};
    case 1:
      // The APOP line depends on the banner's stamp, so Session passes it the same banner it
      // sends.
      return {kel::MakeApopCommand(banner, user, password)};
    default:
      return {"AUTH WEBUSER " + user + " " + password};
  }
}

CLIScript& CLIScript::Session(const std::string& user, const std::string& password, int method,
                              const std::string& banner) {
  Banner(banner);
  const std::vector<std::string> lines = CLILoginLines(user, password, method, banner);
  // In a two-line login the "user" line is answered 300 before the final line gets 200.
  if (lines.size() == 2) Answer(lines[0], "300 password required\r\n");
  Ok(lines.back());
  return Ok("inline");
}

CLIScript& CLIScript::Banner(const std::string& banner) {
  steps_.push_back({"", banner, false});
  return *this;
}

CLIScript& CLIScript::Answer(const std::string& line, const std::string& bytes) {
  steps_.push_back({line, bytes, false});
  return *this;
}

CLIScript& CLIScript::Ok(const std::string& line) { return Answer(line, "200 OK\r\n"); }

CLIScript& CLIScript::Data(const std::string& line, const std::string& data) {
  return Answer(line, "201 " + data + "\r\n");
}

CLIScript& CLIScript::Fail(const std::string& line, int code, const std::string& text) {
  return Answer(line, std::to_string(code) + " " + text + "\r\n");
}

CLIScript& CLIScript::Reset(const std::string& line) {
  // No bytes and close set: the line arrives and the connection ends without an answer.
  steps_.push_back({line, "", true});
  return *this;
}

CLIScript& CLIScript::Hangup() {
  steps_.push_back({"", "", true});
  return *this;
}

CLIScript& CLIScript::Quit() {
  steps_.push_back({"Quit", "200 bye\r\n", true});
  return *this;
}

void FakeCLI::Configure(const std::string& user, const std::string& password, int method) const {
  // Fields in CLIConnection's order: host, port, user, password, method.
  SetCLIConnection({"127.0.0.1", static_cast<std::uint16_t>(Port()), user, password, method});
}

}  // namespace testsupport
