// The command server of the real program: a filter started with a cluster secret serves client
// filters on "pwdlistenport" from its own settings and stops when the mail server goes away; a
// filter without a secret opens no port and says why.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/control_protocol.h"
#include "kel/sock/socket.h"
#include "support/fake_controller.h"
#include "support/filter_process.h"
#include "support/handed_port.h"
#include "support/web_client.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::ControlLineClient;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kSecret[] = "s3cret-of-the-cluster";
// The program derives the link key before it listens: seconds in a sanitizer build, far more on
// a loaded machine.
constexpr int kSlowStartMs = 90000;

ProcessOptions Options(const BaseDirectory& base, std::vector<std::string> arguments) {
  base.Write("tmp/.keep", "");
  base.AddHttpsIdentity();
  return ProcessOptions{std::move(arguments), {{"TMPDIR", base / "tmp/"}}};
}

// A controller with the test's secret, serving on the handed port; moreSettings ("key = value; "
// pairs) follow "pwdlistenport".
ProcessOptions ControllerOptions(const BaseDirectory& base, const testsupport::HandedPort& handed,
                                 const std::string& moreSettings = "") {
  const std::string port = std::to_string(handed.Port());
  base.Write("data/tarnquill.settings", "{ pwdlistenport = " + port + "; " + moreSettings + "}\n");
  base.Write("cluster.secret", std::string(kSecret) + "\n");
  ProcessOptions options =
      Options(base, {"--httpd", "0", "--port", port, "--secret-file", base / "cluster.secret"});
  options.listeners.push_back(handed.Descriptor());
  return options;
}

TEST(CommandServerRun, ControllerServesItsClientsUntilInputCloses) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  testsupport::HandedPort handed;
  const std::string port = std::to_string(handed.Port());
  FilterProcess filter(TQ_TARNQUILL, base, ControllerOptions(base, handed));
  handed.Close();
  ASSERT_TRUE(filter.WaitForLine("* Command Server: Starting on port " + port, kSlowStartMs));

  // The line comes just before the port is bound.
  std::unique_ptr<ControlLineClient> connection;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    connection = std::make_unique<ControlLineClient>(std::stoi(port), kSecret);
    return connection->Connected();
  })) << testing::PrintToString(filter.Output());
  ControlLineClient& client = *connection;
  EXPECT_EQ(client.Login(kSecret), control::kLoginAccepted);
  client.Send("GetSettings (0,0)");
  std::string reply;
  ASSERT_TRUE(client.ReadLine(reply));
  EXPECT_NE(reply.find("s = {pwdlistenport = " + port + ";}"), std::string::npos) << reply;
  client.Send("QUIT");
  ASSERT_TRUE(client.ReadLine(reply));
  EXPECT_EQ(reply, control::kConnectionClosed);

  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  for (const std::string& line : filter.Output()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

// A socket handed for the port serves only when it is bound to the address the server binds
// ("pwdlistenaddress"): one bound to every address is closed, so that the server does not answer
// where it was not set to, and the server binds its own.
TEST(CommandServerRun, AHandedSocketServesOnlyTheAddressTheServerBinds) {
  const struct {
    bool loopback;  // the handed socket is bound to 127.0.0.1, not every address
    const char* line;
  } cases[] = {
      {true, "* Command Server: Serving the socket handed for 127.0.0.1:{port}"},
      {false,
       "* Command Server: Closed the socket handed for 0.0.0.0:{port}: this server binds "
       "127.0.0.1:{port}"},
  };
  // Where the handed socket is at every address, the program closes it and binds the port anew;
  // in that moment another program (the tests running beside this one) may take the port as the
  // source of a connection of its own and the bind fails as it should: that case runs again on a
  // new port.
  constexpr int kAttempts = 5;
  const std::string outside = testsupport::NonLoopbackAddress();
  for (const auto& c : cases) {
    for (int attempt = 1;; ++attempt) {
      BaseDirectory base(TQ_BASE_FIXTURE);
      testsupport::HandedPort handed(c.loopback);
      const std::string port = std::to_string(handed.Port());
      std::string line = c.line;
      for (std::size_t at; (at = line.find("{port}")) != std::string::npos;)
        line.replace(at, 6, port);
      FilterProcess filter(TQ_TARNQUILL, base,
                           ControllerOptions(base, handed, "pwdlistenaddress = \"127.0.0.1\"; "));
      handed.Close();
      ASSERT_TRUE(filter.WaitForLine(line, kSlowStartMs))
          << testing::PrintToString(filter.Output());
      const std::string taken = "* Command Server: Unable to start on port " + port;
      bool lost = false;
      std::unique_ptr<ControlLineClient> connection;
      const bool served = testsupport::WaitUntil([&] {
        lost = filter.HasLine(taken);
        connection = std::make_unique<ControlLineClient>(std::stoi(port), kSecret);
        return lost || connection->Connected();
      });
      if (lost && !c.loopback && attempt < kAttempts) continue;
      ASSERT_TRUE(served && !lost)
          << line << ", attempt " << attempt << ": " << testing::PrintToString(filter.Output());
      EXPECT_EQ(connection->Login(kSecret), control::kLoginAccepted) << line;
      if (!outside.empty()) {
        // Not on this host's other addresses.
        kel::sock::Socket probe;
        ASSERT_TRUE(probe.Create(false));
        EXPECT_FALSE(probe.Connect(kel::sock::MakeAddress(outside, handed.Port()), false)) << line;
        probe.Close();
      }
      connection.reset();
      filter.CloseInput();
      EXPECT_EQ(filter.WaitForExit(), 0);
      break;
    }
  }
}

TEST(CommandServerRun, WithoutASecretNoPortIsOpened) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  const testsupport::RefusingPort nothing;  // where a server would listen if one started
  const std::string port = std::to_string(nothing.Port());
  base.Write("data/tarnquill.settings", "{ pwdlistenport = " + port + "; }\n");
  FilterProcess filter(TQ_TARNQUILL, base, Options(base, {"--httpd", "0", "--port", port}));
  ASSERT_TRUE(filter.WaitForLine(
      "* Command Server: Not started: the cluster secret is empty (command-line option "
      "\"secret\"); client filters cannot log in without it"));
  ControlLineClient client(std::stoi(port));
  EXPECT_FALSE(client.Connected());
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  // The port is the test's, so the program's own word shows that it never tried to listen.
  EXPECT_FALSE(filter.HasLine("* Command Server: Starting on port " + port));
}

}  // namespace
