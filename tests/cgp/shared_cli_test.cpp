/*
 * Checks SharedCLI, one CLI session shared by many callers, against fake servers. FakeCLI expects
 * an exact script of commands, and CLITable answers from a table. Each test sets the process-wide
 * connection values, opens the session with Reconnect, Connect or Open, and makes calls. Most then
 * check that Finish on the fake server reports nothing. The tests cover calls made without a
 * session, replacing and reopening the session, and how Open sorts failed logins. They also cover
 * rerunning a call after a connection reset up to kMaxRepeats times, keeping combined calls whole
 * across threads, and the order in which waiting callers are served.
 */
#include "cgp/shared_cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cgp/core_values.h"
#include "kel/exception.h"
#include "kel/strings.h"
#include "support/cli_table.h"
#include "support/fake_cli.h"
#include "support/handed_port.h"
#include "support/web_client.h"

namespace {

using cgp::CLI;
using cgp::DataSet;
using testsupport::CLIScript;
using testsupport::FakeCLI;

// This is the login that Configure writes into the connection values and that each scripted
// Session expects.
constexpr char kUser[] = "filter";
constexpr char kPassword[] = "s3cret";

// This is the first of the login lines for an APOP login. Scripts pass it to Fail so that the
// server refuses that login.
std::string Apop() { return testsupport::CLILoginLines(kUser, kPassword, CLI::kAPOP)[0]; }

// The configured connection values are process-wide: every test leaves them as it found them.
class SharedCLITest : public ::testing::Test {
 protected:
  // Going back to a default CLIConnection keeps one test's server port out of the next test.
  void TearDown() override { SetCLIConnection(CLIConnection{}); }

  // Points the configured values at the server and opens the shared session.
  static void Connect(SharedCLI& shared, const FakeCLI& server) {
    server.Configure(kUser, kPassword, CLI::kAPOP);
    // An empty pointer makes Reconnect open a new session from the configured values instead of
    // taking over a given one.
    ASSERT_TRUE(shared.Reconnect(kel::ptr<CLI>()));
  }
};

// Passes only when the call throws a SocketException with message "SocketException" and code 0,
// which is what these tests take to mean no session. A call that returns fails, and so does a
// ConnectionResetException escaping to the caller.
void ExpectNoSession(const std::function<void()>& call, const std::string& name) {
  try {
    call();
    ADD_FAILURE() << name;
  } catch (const kel::ConnectionResetException&) {
    ADD_FAILURE() << name << ": a reset left the call";
  } catch (const kel::SocketException& e) {
    EXPECT_EQ(e.Message(), "SocketException") << name;
    EXPECT_EQ(e.Code(), 0) << name;
  }
}

TEST_F(SharedCLITest, WithoutSessionEveryCallThrowsAndNeverConnects) {
  FakeCLI server(CLIScript{});
  server.Configure(kUser, kPassword, CLI::kAPOP);
  SharedCLI shared;
  const DataSet rules = DataSet::FromString("((1,Spam))");
  const DataSet dict = DataSet::FromString("{a = b;}");
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"Route", [&] { shared.Route("joe@example.com", false); }},
      {"GetAccountEffectiveSettings", [&] { shared.GetAccountEffectiveSettings("joe"); }},
      {"GetAccountRights", [&] { shared.GetAccountRights("joe"); }},
      {"VerifyAccountPassword", [&] { shared.VerifyAccountPassword("joe", "pw"); }},
      {"CreateWebUserSession", [&] { shared.CreateWebUserSession("joe", "10.0.0.1", ""); }},
      {"GetWebUserSession", [&] { shared.GetWebUserSession("s"); }},
      {"KillWebUserSession", [&] { shared.KillWebUserSession("s"); }},
      {"ListAccounts", [&] { shared.ListAccounts(""); }},
      {"ListMailboxes", [&] { shared.ListMailboxes("joe", "", ""); }},
      {"CreateMailbox", [&] { shared.CreateMailbox("joe", "Spam", ""); }},
      {"UpdateMailboxInfo", [&] { shared.UpdateMailboxInfo("joe", "Spam", dict); }},
      {"GetMailboxAliases", [&] { shared.GetMailboxAliases("joe"); }},
      {"SetMailboxAliases", [&] { shared.SetMailboxAliases("joe", dict); }},
      {"ReplaceMailboxACL", [&] { shared.ReplaceMailboxACL("joe", "Spam", dict, ""); }},
      {"MergeAccountSubscription",
       [&] { shared.MergeAccountSubscription("joe", DataSet("Spam")); }},
      {"GetAccountRules", [&] { shared.GetAccountRules("joe"); }},
      {"SetAccountRules", [&] { shared.SetAccountRules("joe", rules); }},
      {"GetDomainRules", [&] { shared.GetDomainRules("example.com"); }},
      {"SetDomainRules", [&] { shared.SetDomainRules("example.com", rules); }},
      {"GetServerRules", [&] { shared.GetServerRules(); }},
      {"SetServerRules", [&] { shared.SetServerRules(rules); }},
      {"GetRouterSettings", [&] { shared.GetRouterSettings(); }},
      {"SetRouterSettings", [&] { shared.SetRouterSettings(dict); }},
      {"GetAccountTemplate", [&] { shared.GetAccountTemplate(""); }},
      {"UpdateAccountTemplate", [&] { shared.UpdateAccountTemplate("", dict); }},
  };
  // Every call fails in this way without dialling out, so the server receives no line at all.
  for (const auto& [name, call] : calls) ExpectNoSession(call, name);
  EXPECT_FALSE(shared.IsConnected());
  EXPECT_EQ(server.Finish(), "");
  EXPECT_TRUE(server.Received().empty());
}

TEST_F(SharedCLITest, ReconnectReplacesTheSessionAndNeverThrows) {
  // The first session is quit when it is replaced. The second Reconnect gets a banner and then a
  // refused APOP login.
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Quit()
                     .Banner()
                     .Fail(Apop(), 500, "bad password")
                     .Quit());
  // The Web login opens its own session before it hands it over.
  FakeCLI web(
      CLIScript().Session("web", "pw", CLI::kWebUser).Data("GetServerRules", "((x))").Quit());
  SharedCLI shared;
  Connect(shared, server);
  EXPECT_TRUE(shared.IsConnected());
  // The handed-over session is held; the old one is quit.
  kel::ptr<CLI> own(new CLI("127.0.0.1", web.Port(), "web", "pw", CLI::kWebUser));
  // Reconnect takes the handed session and quits the one it held, and the later GetServerRules
  // goes to the web server.
  EXPECT_TRUE(shared.Reconnect(own));
  own.Release();
  EXPECT_EQ(CLI::PrintData(shared.GetServerRules()), "((x))");
  // A refused login and a server that cannot be reached leave no session and throw nothing.
  EXPECT_FALSE(shared.Reconnect(kel::ptr<CLI>()));
  EXPECT_FALSE(shared.IsConnected());
  // Port 106 on localhost is used here as a server that cannot be reached.
  SetCLIConnection({"localhost", 106, kUser, kPassword, CLI::kAPOP});
  EXPECT_FALSE(shared.Reconnect(kel::ptr<CLI>()));
  EXPECT_FALSE(shared.IsConnected());
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(web.Finish(), "");
}

// Callers that all found no session (a page's bound dropped it, or none was ever held) open one
// between them: a session opened by another caller meanwhile is kept, not replaced, within a page's
// bound as without one.
TEST_F(SharedCLITest, ConnectOpensASessionOnlyWhenNoneIsHeld) {
  // The script has exactly two sessions: one that the four threads share, and one opened after
  // Close. A third login would not match the script.
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data("GetServerRules", "((x))")
                     .Quit()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Quit());
  server.Configure(kUser, kPassword, CLI::kAPOP);
  SharedCLI shared;
  std::vector<std::thread> callers;
  std::vector<int> connected(4, 0);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&shared, &connected, i] {
      // Each caller holds a PageBound while it connects, which covers the case described above.
      const SharedCLI::PageBound bound;
      connected[i] = shared.Connect() ? 1 : 0;
    });
  }
  for (std::thread& caller : callers) caller.join();
  // All four report success, although the script allows only one login for them.
  EXPECT_EQ(connected, std::vector<int>(4, 1));
  // With a session already held, Connect returns true and opens nothing.
  EXPECT_TRUE(shared.Connect());
  EXPECT_EQ(CLI::PrintData(shared.GetServerRules()), "((x))");
  // Once it is gone, the next Connect opens another; a server that cannot be reached leaves none.
  shared.Close();
  EXPECT_TRUE(shared.Connect());
  shared.Close();
  SetCLIConnection({"localhost", 106, kUser, kPassword, CLI::kAPOP});
  EXPECT_FALSE(shared.Connect());
  EXPECT_FALSE(shared.IsConnected());
  EXPECT_EQ(server.Finish(), "");
}

// Only a server that answers as a CLI and refuses the configured login says anything about the
// account: a port where nothing listens, a connection closed before the greeting, a greeting no
// CLI gives, or an answer that refuses nothing (a busy server's) count as a server out of reach.
TEST_F(SharedCLITest, OpenSaysWhetherTheServerRefusedTheAccountOrCouldNotBeHad) {
  // refusing expects another login, so it refuses the configured one. busy answers with 451
  // instead of a refusal, and foreign greets like an SMTP server.
  testsupport::CLITable refusing("someone", "else", CLI::kUserPassword);
  testsupport::CLITable busy("someone", "else", CLI::kUserPassword);
  busy.Refusal("451 Server busy, try later\r\n");
  testsupport::CLITable foreign("someone", "else", CLI::kUserPassword);
  foreign.Banner("220 mx.example.test ESMTP <1.2@mx.example.test>\r\n");  // a stamp: APOP is sent
  foreign.Refusal("500 unknown command\r\n");
  // closing drops its first connection, taking accepts the configured login, RefusingPort has
  // nothing listening, and noStamp greets without the stamp that APOP needs.
  testsupport::CLITable closing;
  closing.CloseConnections(1);
  testsupport::CLITable taking;
  const testsupport::RefusingPort nothing;
  FakeCLI noStamp(CLIScript().Banner("200 CLI ready\r\n"));
  const struct {
    const char* name;
    int port;
    SharedCLI::Opening want;
  } cases[] = {
      {"login refused", refusing.Port(), SharedCLI::Opening::kRefused},
      {"busy", busy.Port(), SharedCLI::Opening::kUnreachable},
      {"another service", foreign.Port(), SharedCLI::Opening::kUnreachable},
      {"closed at once", closing.Port(), SharedCLI::Opening::kUnreachable},
      {"nothing listens", nothing.Port(), SharedCLI::Opening::kUnreachable},
      {"no APOP stamp", noStamp.Port(), SharedCLI::Opening::kUnreachable},
      {"login taken", taking.Port(), SharedCLI::Opening::kHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCLIConnection(
        {"127.0.0.1", static_cast<std::uint16_t>(c.port), kUser, kPassword, CLI::kAPOP});
    SharedCLI shared;
    const SharedCLI::PageBound bound;
    EXPECT_EQ(shared.Open(), c.want);
    // A session is held only when Open reports kHeld.
    EXPECT_EQ(shared.IsConnected(), c.want == SharedCLI::Opening::kHeld);
  }
}

TEST_F(SharedCLITest, CloseQuitsAndLeavesNoSession) {
  FakeCLI server(CLIScript().Session(kUser, kPassword, CLI::kAPOP).Quit());
  SharedCLI shared;
  Connect(shared, server);
  shared.Close();
  EXPECT_FALSE(shared.IsConnected());
  ExpectNoSession([&] { shared.GetServerRules(); }, "after Close");
  EXPECT_EQ(server.Finish(), "");
  // Close ends the session by sending Quit as the last command.
  EXPECT_EQ(server.Received().back(), "Quit");
}

TEST_F(SharedCLITest, SessionClosedWhileIdleIsReplacedAndTheCallRunsAgain) {
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Hangup()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data("Route joe@example.com mail", "(LOCAL,joe,example.com)")
                     .Quit());
  SharedCLI shared;
  Connect(shared, server);
  EXPECT_EQ(CLI::PrintData(shared.Route("joe@example.com", true)), "(LOCAL,joe,example.com)");
  shared.Close();
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(SharedCLITest, RefusedLoginAfterResetLeavesNoSession) {
  // The reset makes the call log in again, and the refused login leaves the call failing as if no
  // session were held.
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Reset("GetAccountRights joe")
                     .Banner()
                     .Fail(Apop(), 500, "bad password")
                     .Quit());
  SharedCLI shared;
  Connect(shared, server);
  ExpectNoSession([&] { shared.GetAccountRights("joe"); }, "refused login");
  EXPECT_FALSE(shared.IsConnected());
  // The next call fails in the same way without another login, because the script holds no further
  // session.
  ExpectNoSession([&] { shared.GetAccountRights("joe"); }, "next call");
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(SharedCLITest, FailureAnswersAndBadArgumentsKeepTheSession) {
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Fail("GetAccountRights ghost", 512, "unknown account")
                     .Data("GetAccountRights joe", "(Mail)")
                     .Quit());
  SharedCLI shared;
  Connect(shared, server);
  // A 512 failure answer becomes a CLIException. An empty account name throws ProtocolException
  // before any line is sent, since the script has no line for it.
  EXPECT_THROW(shared.GetAccountRights("ghost"), cgp::CLIException);
  EXPECT_THROW(shared.GetAccountRights(""), kel::ProtocolException);
  // Neither error dropped the session, so this call uses the same login.
  EXPECT_EQ(CLI::PrintData(shared.GetAccountRights("joe")), "(Mail)");
  shared.Close();
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(SharedCLITest, VerifyAccountPasswordRetriesAfterResetAndGivesFalseFor513) {
  const std::string line = "VerifyAccountPassword joe PASSWORD pw";
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Reset(line)
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Fail(line, 513, "incorrect password")
                     .Quit());
  SharedCLI shared;
  Connect(shared, server);
  // After the reset, the command is sent again on a new session. A 513 answer gives false instead
  // of throwing.
  EXPECT_FALSE(shared.VerifyAccountPassword("joe", "pw"));
  shared.Close();
  EXPECT_EQ(server.Finish(), "");
}

// A reset in either exchange of a combined call runs the whole call again.
TEST_F(SharedCLITest, CombinedCallsAreRetriedAsAWhole) {
  const std::string getAcl = "GetMailboxACL joe MAILBOX \"Spam\"";
  const std::string setAcl = "SetMailboxACL joe MAILBOX \"Spam\" {anyone = l;}";
  const std::string getSub = "GetAccountSubscription joe";
  const std::string setSub = "SetAccountSubscription joe (INBOX,Spam)";
  // The ACL call is reset on its set step, so the next session repeats both the get and the set.
  // The subscription call is reset on its get step and rerun whole on a third session.
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data(getAcl, "{anyone = lr;}")
                     .Reset(setAcl)
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data(getAcl, "{anyone = lr;}")
                     .Ok(setAcl)
                     .Reset(getSub)
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data(getSub, "(INBOX)")
                     .Ok(setSub)
                     .Quit());
  SharedCLI shared;
  Connect(shared, server);
  shared.ReplaceMailboxACL("joe", "Spam", DataSet::FromString("{anyone = l;}"), "");
  // Merging "Spam" into the read "(INBOX)" makes the "(INBOX,Spam)" that the script expects next.
  shared.MergeAccountSubscription("joe", DataSet("Spam"));
  shared.Close();
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(SharedCLITest, ServerResettingEveryTryEndsTheCall) {
  CLIScript script;
  // That is kMaxRepeats + 1 tries, each with its own login and reset. After the last, the call
  // gives up with the no-session exception.
  for (int i = 0; i <= SharedCLI::kMaxRepeats; ++i)
    script.Session(kUser, kPassword, CLI::kAPOP).Reset("GetServerRules");
  FakeCLI server(script);
  SharedCLI shared;
  Connect(shared, server);
  ExpectNoSession([&] { shared.GetServerRules(); }, "endless resets");
  shared.Close();
  // Finish reports nothing only if every scripted try was made, no more and no fewer.
  EXPECT_EQ(server.Finish(), "");
}

// The two exchanges of a combined call are never split by another thread's call.
TEST_F(SharedCLITest, ConcurrentCombinedCallsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  CLIScript script;
  script.Session(kUser, kPassword, CLI::kAPOP);
  // Each get must be followed at once by its set, so any interleaving would break the scripted
  // order and show up in Finish.
  for (int i = 0; i < kThreads * kCalls; ++i)
    script.Data("GetAccountSubscription joe", "(INBOX)")
        .Ok("SetAccountSubscription joe (INBOX,Spam)");
  FakeCLI server(script.Quit());
  SharedCLI shared;
  Connect(shared, server);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) shared.MergeAccountSubscription("joe", DataSet("Spam"));
    });
  for (auto& thread : threads) thread.join();
  shared.Close();
  EXPECT_EQ(server.Finish(), "");
}

// A yielding call (a Web visitor's look-up of an unknown session) lets a call that came after it
// go first: the scan's routing is never held up behind visitors.
TEST_F(SharedCLITest, YieldingCallsGoAfterEveryOtherWaitingCaller) {
  testsupport::CLITable cli(kUser, kPassword, CLI::kAPOP);
  cli.Data("Route first@example.com", "(LOCAL, \"first@example.com\")");
  cli.Data("Route second@example.com", "(LOCAL, \"second@example.com\")");
  cli.Data("GetWebUserSession made-up", "{}");
  // Hold delays the answer to the first Route until Release, so the first scan keeps the session
  // busy.
  cli.Hold("Route first@example.com");
  cli.Configure();
  SharedCLI shared;
  ASSERT_TRUE(shared.Reconnect(kel::ptr<CLI>()));

  // The first scan holds the session while the visitor and then a second scan wait for it.
  std::thread first([&] { shared.Route("first@example.com", false); });
  // WaitUntil polls until the first Route has reached the server, so the session is taken before
  // the visitor starts.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli.Count("Route first@example.com") == 1; }));
  std::thread visitor([&] {
    const SharedCLI::PageBound bound;
    // Yielding marks this call as one that lets later callers go ahead of it.
    const SharedCLI::Yielding yielding;
    EXPECT_TRUE(shared.GetWebUserSession("made-up")->dictionary.empty());
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return shared.YieldingCallersWaiting() == 1; }));
  std::thread second([&] { shared.Route("second@example.com", false); });
  // Each wait fixes the order of arrival: the visitor starts waiting before the second scan does.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return shared.CallersWaiting() == 1; }));
  cli.Release("Route first@example.com");
  first.join();
  second.join();
  visitor.join();

  std::vector<std::string> commands;
  // Login lines are left out, and only the Route and GetWebUserSession lines are compared in
  // order.
  for (const std::string& line : cli.Received())
    if (kel::StartsWith(line, "Route ") || kel::StartsWith(line, "GetWebUserSession "))
      commands.push_back(line);
  // The second scan went before the visitor, even though it arrived later.
  EXPECT_EQ(commands,
            (std::vector<std::string>{"Route first@example.com", "Route second@example.com",
                                      "GetWebUserSession made-up"}));
  // Once the yielding call is served, it is no longer counted as waiting.
  EXPECT_EQ(shared.YieldingCallersWaiting(), 0);
}

}  // namespace
