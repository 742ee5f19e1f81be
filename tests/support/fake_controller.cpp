#include "support/fake_controller.h"

#include "cluster/control_protocol.h"
#include "core/command_line.h"

namespace testsupport {

ControllerScript& ControllerScript::Session(const std::string& secret,
                                            const std::string& challenge) {
  Greeting(control::GreetingLine(challenge));
  return Answer(control::LoginLine(challenge, secret), control::kLoginAccepted);
}

ControllerScript& ControllerScript::Greeting(const std::string& line) {
  // The client gave up the connection before (after a reply it could not use): the script ends
  // it too, since a greeting starts the next one.
  if (!steps_.empty()) steps_.back().close = true;
  steps_.push_back({"", line.empty() ? "" : line + "\r\n", false});
  return *this;
}

ControllerScript& ControllerScript::Answer(const std::string& line, const std::string& reply) {
  steps_.push_back({line, reply + "\r\n", false});
  return *this;
}

ControllerScript& ControllerScript::Silent(const std::string& line) {
  steps_.push_back({line, "", false});
  return *this;
}

ControllerScript& ControllerScript::Reset(const std::string& line) {
  steps_.push_back({line, "", true});
  return *this;
}

ControllerScript& ControllerScript::Hangup() {
  steps_.push_back({"", "", true});
  return *this;
}

void FakeController::Configure(const std::string& secret) const {
  CommandLineValues& values = CommandLine();
  values.controller_address = "127.0.0.1";
  values.controller_port = static_cast<std::uint16_t>(Port());
  values.secret = secret;
}

ControlLineClient::ControlLineClient(int port) {
  socket_.SetTimeouts(ScriptServer::kReadTimeoutMs, ScriptServer::kReadTimeoutMs,
                      ScriptServer::kReadTimeoutMs);
  if (socket_.Create(false)) socket_.Connect(kel::sock::MakeAddress("127.0.0.1", port), false);
}

ControlLineClient::~ControlLineClient() { socket_.Close(); }

void ControlLineClient::Send(const std::string& line) { socket_.Send(line, true, false); }

bool ControlLineClient::ReadLine(std::string& line) { return socket_.ReadLine(line, false); }

std::string ControlLineClient::Login(const std::string& secret) {
  std::string greeting;
  std::string reply;
  if (!ReadLine(greeting)) return reply;
  Send(control::LoginLine(control::FindChallenge(greeting), secret));
  ReadLine(reply);
  return reply;
}

}  // namespace testsupport
