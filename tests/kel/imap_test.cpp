// The IMAP client against a scripted server, for what a real server will not do on demand.
#include "kel/imap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "kel/exception.h"
#include "kel/log.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/script_server.h"

namespace {

using testsupport::ScriptServer;
using testsupport::ScriptStep;

const ScriptStep kGreeting{"", "* ok ready\r\n"};
const ScriptStep kLogin{"TAG LOGIN \"u\" \"p\"", "TAG OK logged in\r\n"};
const ScriptStep kSelect{"TAG SELECT \"INBOX\"", "* 2 EXISTS\r\nTAG OK [READ-WRITE] done\r\n"};

// Connects, logs in and selects INBOX on a script that begins with those three steps.
void Open(ImapSession& session, const ScriptServer& server) {
  session.Connect("127.0.0.1", server.Port());
  session.Login("u", "p");
  session.Select("INBOX");
}

// Runs action on another thread once the session waits in IDLE (or gives up after a while, so
// that a failing Idle cannot hang the test).
std::thread OnceIdling(ImapSession& session, const std::function<void()>& action) {
  return std::thread([&session, action] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session.GetState() != ImapSession::kIdling &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    action();
  });
}

std::vector<ScriptStep> Script(std::vector<ScriptStep> rest) {
  std::vector<ScriptStep> steps = {kGreeting, kLogin, kSelect};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

TEST(ImapSession, GreetingMustSayOk) {
  ScriptServer server(std::vector<ScriptStep>{{"", "* BYE go away\r\n"}});
  ImapSession session;
  EXPECT_THROW(session.Connect("127.0.0.1", server.Port()), kel::InvalidServerPromptException);
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
}

TEST(ImapSession, WrongStateThrowsBeforeSending) {
  ImapSession session;
  EXPECT_THROW(session.Select("INBOX"), kel::ProtocolException);
  EXPECT_THROW(session.SearchUndeleted(), kel::ProtocolException);
}

TEST(ImapSession, SearchSkipsNewsAndReadsNumbers) {
  ScriptServer server(Script({
      {"TAG SEARCH UNDELETED", "* 4 EXISTS\r\n* SEARCH 3  7   12\r\nTAG ok done\r\n"},
      {"TAG SEARCH UNDELETED", "* SEARCH\r\ntag OK not ours\r\nTAG OK done\r\n"},
  }));
  {
    ImapSession session;
    Open(session, server);
    EXPECT_EQ(session.SearchUndeleted(), (std::list<int>{3, 7, 12}));
    // A lower-case tag ends nothing; the search line without numbers gives none.
    EXPECT_TRUE(session.SearchUndeleted().empty());
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST(ImapSession, FetchCutsTheLiteralAtItsSize) {
  ScriptServer server(Script({
      // News before the answer, then literal, closing paren and tagged line in one read.
      {"TAG FETCH 1 RFC822",
       "* 5 EXISTS\r\n* 1 FETCH (RFC822 {12}\r\nHello\r\nWorld)\r\nTAG OK done\r\n"},
      {"TAG FETCH 2 RFC822", "* 2 FETCH (FLAGS (\\Seen) RFC822 {0}\r\n)\r\nTAG OK done\r\n"},
      {"TAG FETCH 3 RFC822", "TAG NO no such message\r\n"},
      {"TAG FETCH 4 RFC822", "* 4 FETCH (RFC822 {5}\r\nabcde)\r\nTAG NO failed\r\n"},
      // The literal, then silence instead of the closing lines.
      {"TAG FETCH 5 RFC822", "* 5 FETCH (RFC822 {3}\r\nabc"},
  }));
  {
    ImapSession session;
    Open(session, server);
    std::ostringstream one, two, four;
    EXPECT_TRUE(session.Fetch(1, one));
    EXPECT_EQ(one.str(), "Hello\r\nWorld");
    EXPECT_TRUE(session.Fetch(2, two));
    EXPECT_EQ(two.str(), "");
    std::ostringstream three;
    EXPECT_THROW(session.Fetch(3, three), kel::InvalidMessageException);
    EXPECT_FALSE(session.Fetch(4, four));
    EXPECT_EQ(session.LastResponse(), "failed");
    std::ostringstream five;
    EXPECT_THROW(session.Fetch(5, five), kel::InvalidServerResponseException);
    EXPECT_EQ(five.str(), "abc");
  }
  EXPECT_EQ(server.Finish(), "");
}

// A hostile or broken server: an empty result with a trailing blank names no message 0, a
// literal past the limit is read and dropped with the session kept, and its long error line
// reaches the log cut and escaped.
TEST(ImapSession, HostileAnswersStayBounded) {
  const std::string longLine = "TAG NO \x1b[31m" + std::string((1 << 20) - 100, 'z') + "\r\n";
  ScriptServer server(Script({
      {"TAG SEARCH UNDELETED", "* SEARCH \r\nTAG OK done\r\n"},
      {"TAG SEARCH UNDELETED", "* SEARCH 0 x 4 \r\nTAG OK done\r\n"},
      {"TAG FETCH 4 RFC822", "* 4 FETCH (RFC822 {12}\r\nHello\r\nWorld)\r\nTAG OK done\r\n"},
      {"TAG FETCH 4 RFC822", "* 4 FETCH (RFC822 {5}\r\nabcde)\r\nTAG OK done\r\n"},
      {"TAG EXPUNGE", longLine},
  }));
  {
    ImapSession session;
    Open(session, server);
    EXPECT_TRUE(session.SearchUndeleted().empty());
    EXPECT_EQ(session.SearchUndeleted(), (std::list<int>{4}));
    std::ostringstream big, small;
    EXPECT_FALSE(session.Fetch(4, big, 11));
    EXPECT_TRUE(session.LastFetchTooLarge());
    EXPECT_EQ(big.str(), "");
    EXPECT_TRUE(session.Fetch(4, small, 11));
    EXPECT_FALSE(session.LastFetchTooLarge());
    EXPECT_EQ(small.str(), "abcde");
    EXPECT_THROW(session.Expunge(), kel::UnableToDeleteException);
    const std::string shown = session.LastResponse();
    EXPECT_EQ(shown.substr(0, 8), "\\x1B[31m");
    EXPECT_EQ(shown.size(), kel::kMaxLoggedPeerText + 3 + std::string("\u2026").size());
    EXPECT_TRUE(shown.ends_with("zz\u2026"));
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST(ImapSession, FetchWithAnUnexpectedAnswerLogsOut) {
  ScriptServer server(
      Script({{"TAG FETCH 1 RFC822", "* 1 FETCH (BODY {3}\r\nabc)\r\nTAG OK\r\n"}}));
  ImapSession session;
  Open(session, server);
  std::ostringstream out;
  testsupport::LogCapture log;
  EXPECT_THROW(session.Fetch(1, out), kel::ConnectionResetException);
  EXPECT_EQ(log.Text(), "* Received unexpected response: (19) * 1 FETCH (BODY {3}\n");
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
}

TEST(ImapSession, CopyDeleteExpungeSendTheirLines) {
  ScriptServer server(Script({
      {"TAG COPY 3,5,9 \"Sp\\\"am\"", "TAG OK copied\r\n"},
      {"TAG STORE 3,5,9 +FLAGS (\\Deleted)", "TAG OK stored\r\n"},
      {"TAG EXPUNGE", "TAG NO [CANNOT] refused\r\n"},
      {"TAG COPY 1 \"Junk\"", "TAG BAD nope\r\n"},
  }));
  {
    ImapSession session;
    Open(session, server);
    session.Copy({3, 5, 9}, "Sp\"am");
    session.Delete({3, 5, 9});
    EXPECT_THROW(session.Expunge(), kel::UnableToDeleteException);
    EXPECT_EQ(session.LastResponse(), "[CANNOT] refused");
    EXPECT_THROW(session.Copy({1}, "Junk"), kel::UnableToCopyException);
    EXPECT_EQ(session.LastResponse(), "BAD nope");
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST(ImapSession, LineBreaksInNamesAreRefusedBeforeSending) {
  ScriptServer server({kGreeting, {"TAG LOGOUT", ""}});
  {
    ImapSession session;
    session.Connect("127.0.0.1", server.Port());
    EXPECT_THROW(session.Login("u\r\nTAG DELETE INBOX", "p"), kel::InvalidLoginException);
    EXPECT_EQ(session.GetState(), ImapSession::kConnected);
  }
  EXPECT_EQ(server.Finish(), "");
}

TEST(ImapSession, IdleEndsOnNewsAndOnReset) {
  ScriptServer server(Script({
      {"TAG IDLE", "+ idling\r\n* 3 EXISTS\r\n"},
      {"DONE", "TAG OK idle done\r\n"},
      // Pending news before the "+" is no refusal and ends the wait at once.
      {"TAG IDLE", "* 4 EXISTS\r\n+ idling\r\n"},
      {"DONE", "TAG OK idle done\r\n"},
      {"TAG IDLE", "+ idling\r\n"},
  }));
  ImapSession session;
  Open(session, server);
  session.Idle();
  EXPECT_EQ(session.GetState(), ImapSession::kSelected);
  session.Idle();
  EXPECT_EQ(session.GetState(), ImapSession::kSelected);
  std::thread resetter = OnceIdling(session, [&] { session.RequestReset(); });
  EXPECT_THROW(session.Idle(), kel::ExternalResetException);
  resetter.join();
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
  EXPECT_EQ(server.Finish(), "");
}

TEST(ImapSession, LogoutFromAnotherThreadEndsIdle) {
  ScriptServer server(Script({{"TAG IDLE", "+ idling\r\n"}, {"DONE", ""}, {"TAG LOGOUT", ""}}));
  ImapSession session;
  Open(session, server);
  std::thread stopper = OnceIdling(session, [&] { session.Logout(); });
  EXPECT_THROW(session.Idle(), kel::ConnectionResetException);
  stopper.join();
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
  EXPECT_EQ(server.Finish(), "");
}

// A greeting that never ends costs no more than the line bound and fails as a protocol error.
TEST(ImapSession, EndlessGreetingFailsWithBoundedMemory) {
  ScriptServer server(std::vector<ScriptStep>{
      {"", "* OK " + std::string(4 * kel::sock::kMaxLineLength, 'x'), true}});
  ImapSession session;
  const std::size_t before = testsupport::PeakResidentBytes();
  EXPECT_THROW(session.Connect("127.0.0.1", server.Port()), kel::ProtocolException);
  EXPECT_LT(testsupport::PeakResidentBytes() - before, 16 * testsupport::kMiB);
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
  EXPECT_EQ(server.Finish(), "");
}

// A server that falls silent outside IDLE: the command fails once the read time-out passed, and
// a Logout from another thread (the shutdown's) waits no longer than that for the session.
TEST(ImapSession, SilentServerTimesOutAndLetsLogoutThrough) {
  ScriptServer server(Script({{"TAG SEARCH UNDELETED", ""}}));
  ImapSession session;
  session.SetTimeouts(0, 300);
  Open(session, server);
  auto search = std::async(std::launch::async, [&session] { session.SearchUndeleted(); });
  ASSERT_TRUE(server.WaitFor("TAG SEARCH UNDELETED"));
  const auto start = std::chrono::steady_clock::now();
  session.Logout();  // waits for the session's lock, which the search holds
  // Well before the script server itself gives up on the silent connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(ScriptServer::kReadTimeoutMs / 2));
  ASSERT_EQ(search.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(search.get(), kel::ConnectionResetException);
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
  EXPECT_EQ(server.Finish(), "");
}

TEST(ImapApop, DigestsTheFirstStampWithThePassword) {
  // The example exchange of RFC 1939.
  EXPECT_EQ(kel::MakeApopCommand("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us> <x@y>",
                                 "mrose", "tanstaaf"),
            "APOP mrose c4c9334bac560ecc979e58001b3e22fb");
  EXPECT_THROW(kel::MakeApopCommand("200 no stamp", "u", "p"), kel::InvalidServerPromptException);
  EXPECT_THROW(kel::MakeApopCommand("200 <open only", "u", "p"), kel::InvalidServerPromptException);
}

TEST(ImapSession, LastResponseCutsTheTag) {
  ScriptServer server(std::vector<ScriptStep>{{"", "* OK ready\r\n"}});
  ImapSession session;
  session.Connect("127.0.0.1", server.Port());
  // The greeting is not tagged and keeps its text.
  EXPECT_EQ(session.LastResponse(), "* OK ready");
}

}  // namespace
