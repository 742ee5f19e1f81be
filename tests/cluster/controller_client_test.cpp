// The controller client link against a scripted controller on loopback: login outcomes, the
// retry policy, reconnects, bounds, the first two requests and the escaped log form.
#include "cluster/controller_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "cgp/address.h"
#include "cgp/controller_link.h"
#include "cluster/control_protocol.h"
#include "core/command_line.h"
#include "core/controller_requests.h"
#include "stats/statistics_link.h"
#include "support/fake_controller.h"
#include "support/peak_memory.h"
#include "support/test_app.h"

namespace {

using testsupport::ControllerScript;
using testsupport::FakeController;
using testsupport::kControllerChallenge;

// Both sides of every session share this secret, and Login() builds from it the exact login line
// the scripted controller expects to receive.
constexpr char kSecret[] = "cluster-secret";
// The client prints this prefix, then "<request>: <reply>" and a line end, once before its single
// retry of an unrecognized answer. The tests compare captured stdout against it.
constexpr char kRetryLog[] = "* Unrecognized controller answer, will retry once: ";

// The client's limits and the command line values are process-wide, so the fixture saves them
// before each test and restores them after it. Without that, one test's SetLimit or port would
// carry into the next.
class ControllerClientTest : public testing::Test {
 protected:
  // Five-second connect and reply bounds keep slow machines from failing the login steps. The 10
  // ms reconnect pause keeps the tests that reconnect several times quick.
  void SetUp() override {
    savedValues_ = CommandLine();
    savedLimits_ = ControllerClient::GetLimits();
    ControllerLimits limits;
    limits.connect_timeout_ms = 5000;
    limits.reply_timeout_ms = 5000;
    limits.reconnect_pause_ms = 10;
    ControllerClient::SetLimits(limits);
  }
  void TearDown() override {
    CommandLine() = savedValues_;
    ControllerClient::SetLimits(savedLimits_);
  }

  // Reads the current limits, changes one field through the member pointer and writes them back,
  // so earlier changes to other fields survive. For example, after max_resends is set to 2,
  // setting reply_timeout_ms to 200 leaves max_resends at 2.
  template <typename T>
  static void SetLimit(T ControllerLimits::*field, T value) {
    ControllerLimits limits = ControllerClient::GetLimits();
    limits.*field = value;
    ControllerClient::SetLimits(limits);
  }

  // The message of a failed Connect, or "connected".
  static std::string ConnectOutcome() {
    // Turns a failed Connect into its message, so a table case can state the outcome as one
    // string.
    try {
      ControllerClient::Connect();
      return "connected";
    } catch (const ControllerException& e) {
      return e.Message();
    }
  }

  // The message of a failed ServerName request, or its answer.
  static std::string ServerNameOutcome() {
    try {
      return ControllerClient::ServerName();
    } catch (const ControllerException& e) {
      return e.Message();
    }
  }

  // Points the client at a loopback port where nothing listens any more.
  static void ConfigureNothingListening() {
    // The fake controller is opened only to obtain a loopback port and is destroyed at the closing
    // brace. The client is then aimed at that port, where no one accepts any more.
    int port;
    {
      FakeController gone(ControllerScript{});
      port = gone.Port();
    }
    CommandLine().controller_address = "127.0.0.1";
    CommandLine().controller_port = static_cast<std::uint16_t>(port);
  }

  // The exact greeting the scripted controller sends for the fixed challenge, and the exact login
  // line a correct client answers with.
  static std::string Greeting() { return control::GreetingLine(kControllerChallenge); }
  static std::string Login() { return control::LoginLine(kControllerChallenge, kSecret); }

 private:
  CommandLineValues savedValues_;
  ControllerLimits savedLimits_;
};

// Cases append the reason to this prefix: an exception name for transport failures, or the reply
// text after the code for a refused login. "515" alone leaves the prefix bare.
constexpr char kConnectFailure[] = "Unable to connect to Tarnquill controller: ";

// Only a login reply whose code is 200 connects. "201 login OK" is refused with its text, and a
// greeting whose '>' comes before its '<' carries no challenge, so no login line is sent.
TEST_F(ControllerClientTest, ConnectsOnlyOnALoginReplyOf200) {
  struct Case {
    const char* name;
    ControllerScript script;
    std::string outcome;
  };
  const Case cases[] = {
      {"immediate close", ControllerScript().Hangup(),
       std::string(kConnectFailure) + "InvalidServerPromptException"},
      {"'>' before '<'", ControllerScript().Greeting("200 ready >1.2@x<").Hangup(),
       std::string(kConnectFailure) + "InvalidServerPromptException"},
      {"text around the challenge",
       ControllerScript()
           .Greeting("junk > 200 ready " + std::string(kControllerChallenge) + " tail >")
           .Answer(Login(), "200 login OK, proceed")
           .Hangup(),
       "connected"},
      {"200 alone", ControllerScript().Greeting(Greeting()).Answer(Login(), "200").Hangup(),
       "connected"},
      {"201", ControllerScript().Greeting(Greeting()).Answer(Login(), "201 login OK").Hangup(),
       std::string(kConnectFailure) + "login OK"},
      {"515 alone", ControllerScript().Greeting(Greeting()).Answer(Login(), "515").Hangup(),
       kConnectFailure},
      {"515 with text",
       ControllerScript().Greeting(Greeting()).Answer(Login(), "515 shared secret error").Hangup(),
       std::string(kConnectFailure) + "shared secret error"},
      {"closed after the login line", ControllerScript().Greeting(Greeting()).Reset(Login()),
       std::string(kConnectFailure) + "ConnectionResetException"},
  };
  // A new controller serves each case, so one case's hangup cannot affect the next.
  for (const auto& c : cases) {
    FakeController controller(c.script);
    controller.Configure(kSecret);
    EXPECT_EQ(ConnectOutcome(), c.outcome) << c.name;
    EXPECT_EQ(controller.Finish(), "") << c.name;
  }

  // Runs after the last case's controller is gone, so the connect attempt itself fails.
  ConfigureNothingListening();
  EXPECT_EQ(ConnectOutcome(), std::string(kConnectFailure) + "UnableToConnectException");
}

// Checks two separate bounds: a controller that accepts but never greets, and one that logs in and
// then never answers a request.
TEST_F(ControllerClientTest, SilentControllerFailsWithinTheBound) {
  {
    SetLimit(&ControllerLimits::reply_timeout_ms, 200);
    FakeController controller(ControllerScript{});  // accepts, never greets
    controller.Configure(kSecret);
    EXPECT_EQ(ConnectOutcome(), std::string(kConnectFailure) + "no answer within 200 ms");
  }
  // Logged in, then silent on a request: the caller hears of it at once, with no second try.
  FakeController controller(ControllerScript().Session(kSecret).Silent("ServerName"));
  controller.Configure(kSecret);
  // Connect runs under the long bound so the login is not cut short. Only the request is held to
  // 200 ms, and stdout staying empty shows there was no retry.
  SetLimit(&ControllerLimits::reply_timeout_ms, 5000);
  ControllerClient::Connect();
  SetLimit(&ControllerLimits::reply_timeout_ms, 200);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerNameOutcome(), "ServerName: no answer within 200 ms");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(controller.Finish(), "");
}

// First call: the first 500 is logged, the client reconnects into the second session, gets 500
// again and fails. Second call: the padded 500 is logged, the fourth session answers, and the call
// succeeds.
TEST_F(ControllerClientTest, RetriesAnUnrecognizedReplyOnceAfterAReconnect) {
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Answer("ServerName", "500 Unknown Command")
                                .Session(kSecret)
                                .Answer("ServerName", "500 Unknown Command")
                                .Session(kSecret)
                                .Answer("ServerName", " 500 Unknown Command\t")
                                .Session(kSecret)
                                .Answer("ServerName", "main.example")
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerNameOutcome(), "ServerName: 500 Unknown Command");
  // The retry flag belongs to the call: the next one retries again, and succeeds.
  EXPECT_EQ(ServerNameOutcome(), "main.example");
  // Both logged lines are identical because the space and tab around the third reply are trimmed
  // before logging.
  const std::string line = std::string(kRetryLog) + "ServerName: 500 Unknown Command\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);
  EXPECT_EQ(controller.Finish(), "");
}

// The first attempt's "{}" is logged and retried. The second attempt's empty name fails with the
// raw reply line, without another retry.
TEST_F(ControllerClientTest, ReplyHandlerDecidesWhatIsUnexpected) {
  // A dictionary where a name must come, then an empty name: each costs one logged retry.
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Answer("ServerName", "{}")
                                .Session(kSecret)
                                .Answer("ServerName", "\"\"")
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerNameOutcome(), "ServerName: \"\"");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kRetryLog) + "ServerName: {}\n");
  EXPECT_EQ(controller.Finish(), "");
}

// The first session resets the connection on the request. The client logs in again, resends the
// same line, lower-cases the routed address and logs nothing.
TEST_F(ControllerClientTest, LostConnectionReconnectsAndResends) {
  const std::string line = "RouteAccount (\"x@y\")";
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Reset(line)
                                .Session(kSecret)
                                .Answer(line, "\"Dave@Example.ORG\"")
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  testing::internal::CaptureStdout();
  cgp::Address address{"x", "y"};
  ControllerClient::RouteAccount(address);
  EXPECT_EQ(address, (cgp::Address{"dave", "example.org"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // healed silently
  EXPECT_EQ(controller.Finish(), "");
}

// After a failed Connect, a request tries to connect by itself and reports the connect error
// unchanged. Once a controller listens, the same request logs in and is answered.
TEST_F(ControllerClientTest, ClosedLinkConnectsByItselfOrPassesTheConnectError) {
  ConfigureNothingListening();
  EXPECT_NE(ConnectOutcome(), "connected");  // the link is closed now
  EXPECT_EQ(ServerNameOutcome(), std::string(kConnectFailure) + "UnableToConnectException");

  FakeController controller(
      ControllerScript().Session(kSecret).Answer("ServerName", "main.example").Hangup());
  controller.Configure(kSecret);
  EXPECT_EQ(ServerNameOutcome(), "main.example");
  EXPECT_EQ(controller.Finish(), "");
}

// max_resends 2 allows three sends in all: the first and two resends. Each one is reset, hence "3
// times". The two reconnects each wait one 150 ms pause, so at least 300 ms pass.
TEST_F(ControllerClientTest, ResendsAreBoundedAndReconnectsPaced) {
  constexpr int kPauseMs = 150;
  SetLimit(&ControllerLimits::reconnect_pause_ms, kPauseMs);
  SetLimit(&ControllerLimits::max_resends, 2);
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Reset("ServerName")
                                .Session(kSecret)
                                .Reset("ServerName")
                                .Session(kSecret)
                                .Reset("ServerName"));
  controller.Configure(kSecret);
  const auto start = std::chrono::steady_clock::now();
  ControllerClient::Connect();
  EXPECT_EQ(ServerNameOutcome(), "ServerName: connection lost 3 times");
  // Two reconnects, each at least one pause after the connect before it, the first included.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * kPauseMs));
  EXPECT_EQ(controller.Finish(), "");
}

// max_line 100 makes a 101-byte reply one byte too long. That counts as unrecognized: it costs one
// logged retry, and the 202-byte reply on the retry is the final error.
TEST_F(ControllerClientTest, OverlongReplyCountsAsUnrecognized) {
  SetLimit(&ControllerLimits::max_line, std::size_t{100});
  const std::string overlong(101, 'a');  // the greeting and login reply still fit
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Answer("ServerName", overlong)
                                .Session(kSecret)
                                .Answer("ServerName", overlong + overlong)
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerNameOutcome(), "ServerName: answer line longer than 100 bytes");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(kRetryLog) + "ServerName: answer line longer than 100 bytes\n");
  EXPECT_EQ(controller.Finish(), "");
}

// The first quoted answer is lower-cased. In the second request the quote in the local part is
// sent escaped as \", and the bare answer "Bare" gets the qualifying domain q.example. ServerName
// returns the bare word with its case kept.
TEST_F(ControllerClientTest, RouteAccountAndServerNameLinesAndReplies) {
  cgp::SetQualifyingDomain("q.example");
  FakeController controller(
      ControllerScript()
          .Session(kSecret)
          .Answer("RouteAccount (\"webmaster@mail.example.com\")", "\"Dave@Example.ORG\"")
          .Answer("RouteAccount (\"we\\\"ird@x.example\")", "Bare")
          .Answer("ServerName", "Box.Example")
          .Answer("RouteAccount (\"a@b\")", "\"c@d\"")
          .Answer("ServerName", "main.example")
          .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();

  cgp::Address address{"webmaster", "mail.example.com"};
  ControllerClient::RouteAccount(address);
  EXPECT_EQ(address, (cgp::Address{"dave", "example.org"}));  // lower-cased
  address = {"we\"ird", "x.example"};
  ControllerClient::RouteAccount(address);
  EXPECT_EQ(address, (cgp::Address{"bare", "q.example"}));   // a bare name gets the domain
  EXPECT_EQ(ControllerClient::ServerName(), "Box.Example");  // the bare word, kept as sent

  // Installed, the mail-server integration's questions travel over the link.
  testsupport::TestApp application;
  ControllerClient::Install([&application] { return application.GetListDatabase(); });
  address = {"a", "b"};
  cgp::ControllerRouteAccount(address);
  EXPECT_EQ(address, (cgp::Address{"c", "d"}));
  EXPECT_EQ(cgp::ControllerServerName(), "main.example");
  // Clears the links, the request hooks and the qualifying domain set in this test, so no later
  // test reaches this controller through them.
  cgp::SetControllerLink({});
  SetControllerRequests({});
  SetStatisticsLink({});
  cgp::SetQualifyingDomain("");
  EXPECT_EQ(controller.Finish(), "");
}

// The script answers the builder's ServerName first, then "Outer (x)", then the handler's
// ServerName. If Exchange held the client lock while running either callback, the async request
// would block and wait_for would time out after 10 s.
TEST_F(ControllerClientTest, BuilderAndHandlerRunOutsideTheLock) {
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Answer("ServerName", "\"from builder\"")
                                .Answer("Outer (x)", "{}")
                                .Answer("ServerName", "\"from handler\"")
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  // Another thread's request completes while each runs; under the client lock it would wait.
  auto other_thread_request = [] {
    auto answer = std::async(std::launch::async, [] { return ControllerClient::ServerName(); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  };
  std::string built_with, handled_with;
  ControllerClient::Exchange(
      "Outer",
      [&] {
        built_with = other_thread_request();
        cgp::DataSet parameters(cgp::DataSet::ARRAY);
        parameters->array.push_back(cgp::DataSet("x"));
        return parameters;
      },
      [&](const cgp::DataSet&) { handled_with = other_thread_request(); });
  EXPECT_EQ(built_with, "from builder");
  EXPECT_EQ(handled_with, "from handler");
  EXPECT_EQ(controller.Finish(), "");
}

// A handler or builder exception keeps its own type and closes the link. The builder fails before
// "Never" is sent, which is why the script has no step for it. The next request starts the second
// session and gets "second".
TEST_F(ControllerClientTest, OtherErrorsPassUnchangedAndCloseTheLink) {
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Answer("ServerName", "first")
                                .Session(kSecret)
                                .Answer("ServerName", "second")
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  EXPECT_THROW(ControllerClient::Exchange(
                   "ServerName", nullptr,
                   [](const cgp::DataSet&) { throw std::runtime_error("handler failed"); }),
               std::runtime_error);
  EXPECT_THROW(
      ControllerClient::Exchange(
          "Never", []() -> cgp::DataSet { throw kel::Exception("builder failed"); }, nullptr),
      kel::Exception);
  // The link was closed: the next request logs in again.
  EXPECT_EQ(ServerNameOutcome(), "second");
  EXPECT_EQ(controller.Finish(), "");
}

// The set comparison accepts either order but requires two distinct replies, so no reply can go to
// both callers or be lost.
TEST_F(ControllerClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  FakeController controller(ControllerScript()
                                .Session(kSecret)
                                .Answer("ServerName", "one")
                                .Answer("ServerName", "two")
                                .Hangup());
  controller.Configure(kSecret);
  ControllerClient::Connect();
  std::string first, second;
  std::thread other([&] { second = ControllerClient::ServerName(); });
  first = ControllerClient::ServerName();
  other.join();
  EXPECT_EQ((std::set<std::string>{first, second}), (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(controller.Finish(), "");
}

// The raw line client that tests of a real controller use speaks the same login.
TEST_F(ControllerClientTest, LineClientLogsInAsTheLinkDoes) {
  // Uses the controller's port directly, with no fixture configuration, and logs in with the same
  // secret.
  FakeController controller(ControllerScript().Session(kSecret).Answer("NOOP", "200 OK").Hangup());
  testsupport::ControlLineClient client(controller.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Login(kSecret), "200 login OK, proceed");
  client.Send("NOOP");
  std::string line;
  ASSERT_TRUE(client.ReadLine(line));
  EXPECT_EQ(line, "200 OK");
  // Returns false once the script hangs up.
  EXPECT_FALSE(client.ReadLine(line));  // hung up
  EXPECT_EQ(controller.Finish(), "");
}

// After whitespace is trimmed, a line that starts with a reply code or is left empty becomes an
// error carrying the request name. Any other line, including "{}" and an empty quoted string,
// parses as a value.
TEST(ControllerReply, EmptyValueIsAnError) {
  struct Case {
    const char* line;
    const char* error;  // empty: the line is a value
  };
  const Case cases[] = {
      {"{}", ""},
      {"\"\"", ""},
      {"(a,b)", ""},
      {"500 Unknown Command", "GetScore: 500 Unknown Command"},
      {" \t500 Unknown Command\r", "GetScore: 500 Unknown Command"},
      {"", "GetScore: (empty string)"},
      {" \t ", "GetScore: (empty string)"},
  };
  for (const auto& c : cases) {
    try {
      ParseControllerReply("GetScore", c.line);
      EXPECT_STREQ(c.error, "") << c.line;
    } catch (const ControllerException& e) {
      EXPECT_EQ(e.Message(), c.error) << c.line;
    }
  }
}

// A reply of more values than the request takes is refused while it is parsed: a 16 MiB line
// of empty arrays costs about its own length, not the gigabytes its values would.
TEST(ControllerReply, ValuesBeyondTheRequestsBoundAreRefusedEarly) {
  // 16 MiB of "()," is about 5.6 million empty arrays against a bound of 256. The error must come
  // before those values are built, which the 64 MiB limit on peak resident growth checks.
  std::string line;
  while (line.size() < (std::size_t{16} << 20)) line += "(),";
  const std::size_t before = testsupport::PeakResidentBytes();
  try {
    ParseControllerReply("GetScore", line);
    ADD_FAILURE() << "no error";
  } catch (const ControllerException& e) {
    EXPECT_EQ(e.Message(), "GetScore: answer larger than 256 values");
  }
  EXPECT_LT(testsupport::PeakResidentBytes() - before, 64 * testsupport::kMiB);
}

// Backslash and quote get a backslash, tab becomes \t and NUL becomes \0. Carriage returns are
// dropped, and each run of line ends collapses to one \e. For example, "a\r\n\r\nb" loses its CRs
// to give "a\n\nb", which becomes "a\eb".
TEST(ControllerReply, EscapedLogForm) {
  struct Case {
    std::string message;
    const char* logged;
  };
  const Case cases[] = {
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\tb", "a\\tb"},
      {"a\rb", "ab"},
      {"a\nb", "a\\eb"},
      {"a\r\n\r\nb", "a\\eb"},
      {"a\n\n\n\nb\n", "a\\eb\\e"},
      {"\\ \" \t\n\n", "\\\\ \\\" \\t\\e"},
      {std::string("a\0b", 3), "a\\0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControllerMessage(c.message), c.logged);
}

}  // namespace
