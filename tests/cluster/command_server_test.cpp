// The command server on loopback with real sockets: the login dialogue's lines, the command
// phase's errors, a handler that throws, the bounds on lines, connections and silence, the
// port fallback, stopping, and the registry.
#include "cluster/command_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/control_protocol.h"
#include "kel/exception.h"
#include "store/lists_fixture.h"
#include "support/command_server_harness.h"
#include "support/fake_controller.h"
#include "support/handed_port.h"
#include "support/log_capture.h"
#include "support/web_client.h"

namespace {

using testsupport::ControlLineClient;
using testsupport::kClusterSecret;
using Clock = std::chrono::steady_clock;

std::string Reply(ControlLineClient& client, const std::string& line) {
  client.Send(line);
  std::string reply;
  if (!client.ReadLine(reply)) return "(closed)";
  return reply;
}

// True when the server closed the connection without sending anything more.
bool ClosedSilently(ControlLineClient& client) {
  std::string line;
  return !client.ReadLine(line) && line.empty();
}

class CommandServerTest : public liststest::ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    testsupport::PrepareLinkKey(kClusterSecret);
  }

  std::unique_ptr<testsupport::RunningCommandServer> StartServer(CommandServer::Options options) {
    return std::make_unique<testsupport::RunningCommandServer>(
        app_, base_ / "data/tarnquill.sqlite", options);
  }
  std::unique_ptr<testsupport::RunningCommandServer> StartServer() {
    CommandServer::Options options;
    options.refusal_pause_ms = 10;
    return StartServer(options);
  }
};

TEST_F(CommandServerTest, LoginPhaseAnswersEachLineAndNumbersConnections) {
  CommandServer::Options options;  // the real 2 s refusal pause
  auto server = StartServer(options);
  ControlLineClient client(server->Port());
  std::string greeting;
  ASSERT_TRUE(client.ReadLine(greeting));
  const std::string challenge = control::FindChallenge(greeting);
  EXPECT_EQ(greeting, control::kGreetingPrefix + challenge);
  EXPECT_TRUE(challenge.starts_with("<1.")) << challenge;
  EXPECT_TRUE(challenge.ends_with("@mail.example.com>")) << challenge;

  const std::vector<std::pair<std::string, std::string>> table = {
      {"helpme", "200 Valid commands: USER, APOP, QUIT, HELP"},
      {"zlib", "500 compression is no longer available"},
      {"ZLIBX", "500 Invalid command"},
      {"USER joe", "500 Invalid command"},
      {"", "500 Invalid command"},
      {"GetSettings (0,0)", "500 Invalid command"},  // no command before the login
  };
  for (const auto& [line, expected] : table) EXPECT_EQ(Reply(client, line), expected) << line;

  const auto before = Clock::now();
  EXPECT_EQ(Reply(client, "TCLIENT wrongproof"), "515 shared secret error");
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(control::kRefusalPauseMs));
  // The client may try again; the proof is compared without regard to letter case.
  std::string upper = control::LoginLine(challenge, kClusterSecret);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Reply(client, upper), "200 login OK, proceed");
  EXPECT_EQ(Reply(client, "NOOP"), "200 OK");

  // Counted over all connections, the refused ones and those that quit included.
  ControlLineClient second(server->Port());
  std::string line;
  ASSERT_TRUE(second.ReadLine(line));
  EXPECT_TRUE(control::FindChallenge(line).starts_with("<2.")) << line;
  EXPECT_EQ(Reply(second, "QUITTING"), "200 Tarnquill Control connection closed");
  EXPECT_TRUE(ClosedSilently(second));
  ControlLineClient third(server->Port());
  ASSERT_TRUE(third.ReadLine(line));
  EXPECT_TRUE(control::FindChallenge(line).starts_with("<3.")) << line;
}

TEST_F(CommandServerTest, FailedLoginIsLoggedWithThePeerAddress) {
  auto server = StartServer();
  testsupport::LogCapture log;
  ControlLineClient client(server->Port());
  std::string greeting;
  ASSERT_TRUE(client.ReadLine(greeting));
  EXPECT_EQ(Reply(client, "TCLIENT AAAA"), "515 shared secret error");
  const std::string text = log.Text();
  EXPECT_NE(text.find("* Command Server: Login failed from 127.0.0.1\n"), std::string::npos);
  EXPECT_EQ(text.find("Initialization failed"), std::string::npos) << text;
  EXPECT_EQ(app_.initializations.load(), 1);
}

TEST_F(CommandServerTest, CommandPhaseAnswersSessionCommandsAndParameterErrors) {
  auto server = StartServer();
  ControlLineClient client(server->Port());
  ASSERT_EQ(client.Login(kClusterSecret), "200 login OK, proceed");
  const std::vector<std::pair<std::string, std::string>> table = {
      {"help",
       "200 Valid commands: QUIT, NOOP, HELP, ADDTOWHITEBLACKLIST, CORPUSUPDATEVALUES, "
       "EXCHANGEDOMAINS, GETMESSAGEINFO, GETSCORE, GETSETTINGS, ROUTEACCOUNT, SERVERNAME, "
       "STATISTICSMESSAGECOMPLETE, STATISTICSOCRCOMPLETE, STATISTICSREGEXFOUND, "
       "STATISTICSREPORTMAIL, STATISTICSREPORTOUTBOUND"},
      {"Noop", "200 OK"},
      {"ZLIB", "500 compression not available anymore"},
      {"QUITTING", "500 Unknown Command"},
      {"", "500 Unknown Command"},
      {"   ", "500 Unknown Command"},
      {"TCLIENT abc", "500 Unknown Command"},
      {"GetSettings", "500 Syntax Error: Parameter Required"},
      {"GetSettings ()", "500 Syntax Error: Wrong number of parameters (2 required)"},
      {"GetSettings (1,", "500 Syntax Error In Parameter"},
      {"RouteAccount \"joe@example.org\"",
       "500 Syntax Error: Wrong number of parameters (1 required)"},
      {"StatisticsMessageComplete (1,a,3)",
       "500 Syntax Error: Wrong number of parameters (4 or 5 required)"},
      {"ServerName", "mail.example.com"},
      {"SERVERNAME  ()", "mail.example.com"},
      {"routeaccount (\"Postmaster@Mail.Example.COM\")", "\"postmaster@mail.example.com\""},
  };
  for (const auto& [line, expected] : table) EXPECT_EQ(Reply(client, line), expected) << line;
  EXPECT_EQ(Reply(client, "quit"), "200 Tarnquill Control connection closed");
  EXPECT_TRUE(ClosedSilently(client));
}

TEST_F(CommandServerTest, HandlerFailureIsAnsweredAndTheSessionGoesOn) {
  CommandServer server;
  server.RegisterCommand(
      "Fail",
      [](std::vector<cgp::DataSet>) -> cgp::DataSet {
        throw kel::Exception("disk\r\nfull\n200 login OK, proceed");
      },
      0);
  server.RegisterCommand(
      "Fail", [](std::vector<cgp::DataSet>) { return cgp::DataSet("second handler"); }, 1);
  server.RegisterCommand(
      "Std", [](std::vector<cgp::DataSet>) -> cgp::DataSet { throw std::runtime_error("odd"); }, 0);
  CommandServer::Options options;
  options.secret = kClusterSecret;
  options.login_timeout_ms = testsupport::kPatientLoginMs;
  ASSERT_TRUE(server.Start(options));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Port() != 0; }));
  ControlLineClient client(server.Port());
  ASSERT_EQ(client.Login(kClusterSecret), "200 login OK, proceed");
  testsupport::LogCapture log;
  // One reply line whatever the message holds; the first handler stays, the count widens.
  EXPECT_EQ(Reply(client, "FAIL"), "500 disk  full 200 login OK, proceed");
  EXPECT_EQ(Reply(client, "Fail (x)"), "500 disk  full 200 login OK, proceed");
  EXPECT_EQ(Reply(client, "Fail (x, y)"),
            "500 Syntax Error: Wrong number of parameters (0 or 1 required)");
  EXPECT_EQ(Reply(client, "Std"), "500 odd");
  EXPECT_EQ(Reply(client, "NOOP"), "200 OK");
  // The log has the failure, every line of it prefixed.
  EXPECT_NE(log.Text().find("* Command Server: Command fail failed: disk\n* Command Server: \n"
                            "* Command Server: full\n* Command Server: 200 login OK, proceed\n"),
            std::string::npos);
}

TEST_F(CommandServerTest, LinesSilenceAndConnectionsAreBounded) {
  CommandServer::Options options;
  options.refusal_pause_ms = 10;
  // Long enough for a handshake and a line on a loaded machine, short enough to wait out.
  options.login_timeout_ms = 2000;
  options.idle_timeout_ms = 300;
  auto server = StartServer(options);

  {  // An overlong line before the login.
    ControlLineClient client(server->Port());
    std::string greeting;
    ASSERT_TRUE(client.ReadLine(greeting));
    client.Send("HELP" + std::string(kMaxLoginLine, 'x'));
    EXPECT_TRUE(ClosedSilently(client));
  }
  {  // A line of exactly the bound is still read.
    ControlLineClient client(server->Port());
    std::string greeting;
    ASSERT_TRUE(client.ReadLine(greeting));
    EXPECT_EQ(Reply(client, "HELP" + std::string(kMaxLoginLine - 4, 'x')), control::kLoginHelp);
  }
  {  // Silence before the login, and after it, closes without a word.
    ControlLineClient quiet(server->Port());
    std::string greeting;
    ASSERT_TRUE(quiet.ReadLine(greeting));
    EXPECT_TRUE(ClosedSilently(quiet));
    ControlLineClient idle(server->Port());
    ASSERT_EQ(idle.Login(kClusterSecret), "200 login OK, proceed");
    EXPECT_TRUE(ClosedSilently(idle));
  }
  {  // An overlong command line.
    ControlLineClient client(server->Port());
    ASSERT_EQ(client.Login(kClusterSecret), "200 login OK, proceed");
    client.Send("GetSettings (\"" + std::string(kMaxCommandLine, '1') + "\",0)");
    EXPECT_TRUE(ClosedSilently(client));
  }
}

// Connections that never log in are held only for the login deadline, a few per address, and
// never in the places kept for addresses that logged in before.
TEST_F(CommandServerTest, ConnectionsAreBoundedPerAddressAndKeepPlacesForKnownClients) {
  auto server = StartServer();
  using Client = std::unique_ptr<ControlLineClient>;
  const auto greeted = [&](const std::string& source) {
    auto client = std::make_unique<ControlLineClient>(server->Port(), kClusterSecret, source);
    std::string greeting;
    return client->Connected() && client->ReadLine(greeting) ? std::move(client) : Client();
  };
  // The real client has logged in once from 127.0.0.1.
  {
    ControlLineClient first(server->Port());
    ASSERT_EQ(first.Login(kClusterSecret), "200 login OK, proceed");
  }
  std::vector<Client> flood;
  for (int i = 0; i < kMaxLoginsPerAddress; ++i) {
    flood.push_back(greeted("127.0.0.2"));
    ASSERT_NE(flood.back(), nullptr) << i;
  }
  EXPECT_EQ(greeted("127.0.0.2"), nullptr);  // one address: a few at a time
  // Other addresses fill the places open to everybody.
  for (int i = kMaxLoginsPerAddress; i < kMaxSessions - kReservedSessions; ++i) {
    flood.push_back(greeted("127.0.1." + std::to_string(1 + i / kMaxLoginsPerAddress)));
    ASSERT_NE(flood.back(), nullptr) << i;
  }
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return server->Server().Sessions() == kMaxSessions - kReservedSessions + 1; }));
  EXPECT_EQ(greeted("127.0.2.1"), nullptr);
  // The known address still logs in, into a kept place.
  ControlLineClient known(server->Port());
  EXPECT_EQ(known.Login(kClusterSecret), "200 login OK, proceed");
  EXPECT_EQ(Reply(known, "NOOP"), "200 OK");
  // Freed places serve again.
  flood.clear();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server->Server().Sessions() <= 2; }));
  EXPECT_NE(greeted("127.0.2.1"), nullptr);
}

// A peer without the secret gets no greeting: its handshake fails, it waits out the refusal
// pause, and the failure is logged once however often it tries.
TEST_F(CommandServerTest, PeerWithoutTheSecretGetsNoGreeting) {
  auto server = StartServer();
  testsupport::LogCapture log;
  ControlLineClient wrong(server->Port(), "not-the-secret");
  EXPECT_FALSE(wrong.Connected());
  ControlLineClient plain(server->Port(), "");  // a filter of an older version
  ASSERT_TRUE(plain.Connected());
  plain.Send("TCLIENT abc");
  EXPECT_TRUE(ClosedSilently(plain));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server->Server().Sessions() == 1; }));
  const std::string text = log.Text();
  EXPECT_NE(text.find("* Command Server: Login failed from 127.0.0.1: no TLS handshake with the "
                      "shared secret\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("200 "), std::string::npos) << text;
}

// The whole login phase has one deadline, however the peer spaces its lines.
TEST_F(CommandServerTest, LoginPhaseHasOneDeadline) {
  // Long enough for the handshake and greeting on a loaded machine; the close must come within
  // twice the deadline, though the peer keeps sending lines for four times as long.
  constexpr int kDeadlineMs = 2000;
  CommandServer::Options options;
  options.refusal_pause_ms = 10;
  options.login_timeout_ms = kDeadlineMs;
  auto server = StartServer(options);
  ControlLineClient slow(server->Port());
  std::string greeting;
  ASSERT_TRUE(slow.ReadLine(greeting));
  const auto start = Clock::now();
  for (int i = 0; i < 4 * kDeadlineMs / 100 && Reply(slow, "HELP") == control::kLoginHelp; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the peer's pace
  EXPECT_TRUE(ClosedSilently(slow));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * kDeadlineMs));
}

TEST_F(CommandServerTest, StopEndsTheListenerAndTheSessions) {
  auto server = StartServer();
  ControlLineClient waiting(server->Port());
  std::string greeting;
  ASSERT_TRUE(waiting.ReadLine(greeting));
  ControlLineClient working(server->Port());
  ASSERT_EQ(working.Login(kClusterSecret), "200 login OK, proceed");
  const int port = server->Port();

  server->Server().StopAndWait();
  EXPECT_TRUE(ClosedSilently(waiting));
  EXPECT_TRUE(ClosedSilently(working));
  EXPECT_EQ(server->Server().Sessions(), 0);
  ControlLineClient late(port);
  EXPECT_FALSE(late.Connected());
  // A stopped server is not started again.
  CommandServer::Options options;
  options.secret = kClusterSecret;
  EXPECT_FALSE(server->Server().Start(options));
}

TEST_F(CommandServerTest, StartNeedsASecretAndAnAddress) {
  {
    CommandServer server;
    testsupport::LogCapture log;
    EXPECT_FALSE(server.Start(CommandServer::Options{}));
    EXPECT_NE(log.Text().find("* Command Server: Not started: the cluster secret is empty"),
              std::string::npos);
    EXPECT_EQ(server.Port(), 0);
  }
  {
    CommandServer server;
    CommandServer::Options options;
    options.secret = kClusterSecret;
    options.bind_address = "localhost";
    testsupport::LogCapture log;
    EXPECT_FALSE(server.Start(options));
    EXPECT_NE(log.Text().find("* Command Server: Not started: the listen address \"localhost\" "
                              "is no IPv4 address"),
              std::string::npos);
  }
  CommandServer::Options options;
  options.bind_address = "127.0.0.1";
  auto server = StartServer(options);
  ControlLineClient client(server->Port());
  EXPECT_EQ(client.Login(kClusterSecret), "200 login OK, proceed");
}

TEST_F(CommandServerTest, TakenPortFallsBackOrRetries) {
  testsupport::BusyPort busy;
  {
    testsupport::HandedPort alternate;
    alternate.HandHere();
    CommandServer::Options options;
    options.port = busy.Port();
    options.alternate_port = alternate.Port();
    auto server = StartServer(options);
    EXPECT_EQ(server->Port(), options.alternate_port);
    ControlLineClient client(server->Port());
    EXPECT_EQ(client.Login(kClusterSecret), "200 login OK, proceed");
  }
  testsupport::LogCapture log;
  CommandServer server;
  CommandServer::Options options;
  options.secret = kClusterSecret;
  options.port = busy.Port();
  options.alternate_port = busy.Port();  // the same port is no alternate
  options.retry_ms = 100;
  ASSERT_TRUE(server.Start(options));
  const std::string retried = "* Command Server: Will retry in 0 seconds\n";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.ListenRetries() >= 2; }));
  server.StopAndWait();
  const std::string text = log.Text();
  const std::string port = std::to_string(busy.Port());
  EXPECT_NE(text.find("* Command Server: Starting on port " + port +
                      "\n* Command Server: Unable "
                      "to start on port " +
                      port + "\n" + retried),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Trying alternate port"), std::string::npos);
}

}  // namespace
