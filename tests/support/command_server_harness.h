// A real command server of a controller on a loopback port, for tests: the controller's
// thirteen commands answered from the test's application object (its settings, lists, token
// sets) and its own connection to the database file, logged in with the secret given; each
// session first runs the application's one-time initialisation, as the program's does. The
// end-to-end test of the client link points the client at it with Configure.
//
//   testsupport::RunningCommandServer server(app, base + "data/tarnquill.sqlite");
//   server.Configure();  // the client's address, port and secret; restore CommandLine() after
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services.h"
#include "cluster/command_server.h"
#include "cluster/controller_commands.h"
#include "core/command_line.h"
#include "core/tarnquill.h"
#include "support/fake_controller.h"
#include "support/web_client.h"

namespace testsupport {

inline constexpr char kClusterSecret[] = "cluster-secret";
// A login deadline that no loaded machine reaches, for the tests that do not prove the deadline.
inline constexpr int kPatientLoginMs = 120000;

class RunningCommandServer {
 public:
  // Options with port 0 take any free port; without a secret kClusterSecret is used, without a
  // login deadline kPatientLoginMs.
  RunningCommandServer(Tarnquill& application, const std::string& database_file,
                       CommandServer::Options options = {}) {
    if (options.secret.empty()) options.secret = kClusterSecret;
    options.before_session = [&application] { application.InitializeOnce(); };
    if (options.login_timeout_ms == 0) options.login_timeout_ms = kPatientLoginMs;
    PrepareLinkKey(options.secret);  // the listener then finds it at once
    secret_ = options.secret;
    ControllerCommands::RegisterAll(server_, std::make_shared<ControllerCommands>(database_file),
                                    ControllerContextOf(application));
    EXPECT_TRUE(server_.Start(options));
    EXPECT_TRUE(WaitUntil([this] { return server_.Port() != 0; }));
  }

  CommandServer& Server() { return server_; }
  int Port() const { return server_.Port(); }
  const std::string& Secret() const { return secret_; }

  // Points the command-line values of client mode (controller address, port, secret) here.
  void Configure() const {
    CommandLineValues& values = CommandLine();
    values.controller_address = "127.0.0.1";
    values.controller_port = static_cast<std::uint16_t>(Port());
    values.secret = secret_;
  }

 private:
  CommandServer server_;
  std::string secret_;
};

}  // namespace testsupport
