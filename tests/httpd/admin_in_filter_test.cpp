// The administration of the running tarnquill under a careless or hostile peer, over real
// sockets: slow clients of one address, a mail server whose CLI stops answering, and an upload
// past the size cap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/sock/socket.h"
#include "support/cli_table.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

using testsupport::RunningFilter;

// Slow clients opened at once: four times the workers.
constexpr int kSlowClients = 200;

TEST(AdministrationInTheFilter, SlowClientsDoNotLockOutOtherRequests) {
  testsupport::CLITable cli;
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());

  // Each sends the first bytes of a request head and then only a byte now and then.
  std::vector<kel::sock::Socket> slow(kSlowClients);
  for (kel::sock::Socket& client : slow) {
    ASSERT_TRUE(client.Create(false));
    ASSERT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", running.port), false));
    client.Send("GET /ver", false, false);
  }
  for (kel::sock::Socket& client : slow) client.Send("s", false, false);

  // A normal request is still answered, well before any head deadline or read time-out could
  // free a worker (the client gives up after testsupport::kWebReadTimeoutMs).
  const testsupport::WebAnswer version = testsupport::WebRequest(running.port, "GET", "/version");
  EXPECT_EQ(version.code, 200) << version.head;
  EXPECT_NE(version.body.find("Tarnquill Spam Filter"), std::string::npos);
  for (kel::sock::Socket& client : slow) client.Close();
}

TEST(AdministrationInTheFilter, AHangingCLIIsReportedAndHoldsNoPage) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("w3", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  ASSERT_EQ(testsupport::WebRequest(running.port, "GET", "/Session/w3/general").code, 200);

  // From now on the mail server takes the session's question and never answers.
  cli.Answer("GetWebUserSession w3", "");
  testsupport::WebAnswer hung;
  std::thread page(
      [&] { hung = testsupport::WebRequest(running.port, "GET", "/Session/w3/general"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli.Count("GetWebUserSession w3") == 2; }));

  // Meanwhile the login page, which needs no answer of the CLI, is served.
  EXPECT_EQ(testsupport::WebRequest(running.port, "GET", "/login").code, 200);
  // Messages are scanned as ever.
  running.filter->Send("1 FILE Queue/1.msg");
  EXPECT_EQ(running.filter->NextAnswer().rfind("1 ADDHEADER ", 0), 0u);

  // The page waiting for the CLI gives up after its bound and says why.
  page.join();
  EXPECT_EQ(hung.code, 503) << hung.head;
  EXPECT_NE(hung.body.find(TarnquillHttpd::kCLIUnavailableText), std::string::npos) << hung.body;

  // The silent session was dropped: once the mail server answers again, the next page works on
  // a new one.
  cli.Data("GetWebUserSession w3", "{fullAccountName=\"postmaster@example.test\";}");
  EXPECT_EQ(testsupport::WebRequest(running.port, "GET", "/Session/w3/general").code, 200);
}

// The logout asks the mail server to end its session: while the CLI holds that answer, messages
// are scanned as ever.
TEST(AdministrationInTheFilter, ALogoutWaitingForTheCLIHoldsNoScan) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("w3", "postmaster@example.test");
  cli.Answer("KillWebUserSession w3", "");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const testsupport::WebAnswer page =
      testsupport::WebRequest(running.port, "GET", "/Session/w3/logout");
  ASSERT_EQ(page.code, 200);
  const std::string token = testsupport::FormTokenOnPage(page.body);
  ASSERT_FALSE(token.empty());

  std::atomic<bool> done{false};
  std::thread logout([&] {
    testsupport::WebRequest(running.port, "POST", "/Session/w3/logout", "formtoken=" + token);
    done = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli.Count("KillWebUserSession w3") == 1; }));
  running.filter->Send("1 FILE Queue/1.msg");
  EXPECT_EQ(running.filter->NextAnswer().rfind("1 ADDHEADER ", 0), 0u);
  EXPECT_FALSE(done);  // the logout still waits for the mail server
  logout.join();
}

TEST(AdministrationInTheFilter, AnUploadPastTheCapIsAnswered413) {
  testsupport::CLITable cli;
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  kel::sock::Socket client;
  ASSERT_TRUE(client.Create(false));
  ASSERT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", running.port), false));
  client.SetTimeouts(0, testsupport::kWebReadTimeoutMs, testsupport::kWebReadTimeoutMs);
  // The head announces more than the cap; the body would follow only after the answer.
  client.Send(
      "POST /Session/w3/database HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "multipart/form-data; boundary=b\r\nContent-Length: " +
          std::to_string(kel::kMaxRequestBytes) + "\r\n\r\n--b\r\n",
      false, false);
  std::string answer, chunk;
  while (client.Receive(chunk, false)) answer += chunk;
  client.Close();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("<title>413 Request Entity Too Large</title>"), std::string::npos);
}

// A length that no number of the server holds, or that is not written in digits, is no length
// of an empty or a cut body: the first gets 413 like any body past the cap, the second 400.
TEST(AdministrationInTheFilter, ALengthPastEveryNumberOrNotInDigitsIsRefused) {
  testsupport::CLITable cli;
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const struct {
    const char* length;
    const char* status;
  } kCases[] = {
      {"4294967296", "413 Request Entity Too Large"},
      {"18446744073709551617", "413 Request Entity Too Large"},
      {"0000000000000000000016", nullptr},  // read as the 16 bytes that follow
      {"1e9", "400 Bad Request"},
      {"-1", "400 Bad Request"},
      {"17, 17", "400 Bad Request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    kel::sock::Socket client;
    ASSERT_TRUE(client.Create(false));
    ASSERT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", running.port), false));
    client.SetTimeouts(0, testsupport::kWebReadTimeoutMs, testsupport::kWebReadTimeoutMs);
    client.Send(std::string("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\nContent-Length: ") +
                    c.length + "\r\n\r\nusername=a&pwd=b",
                false, false);
    std::string answer, chunk;
    while (client.Receive(chunk, false)) answer += chunk;
    client.Close();
    if (c.status == nullptr) {  // served: the login page's answer
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer.substr(0, 200);
      EXPECT_EQ(answer.find(" 400 "), std::string::npos) << answer.substr(0, 200);
      EXPECT_EQ(answer.find(" 413 "), std::string::npos) << answer.substr(0, 200);
    } else {
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u)
          << answer.substr(0, 200);
    }
  }
}

}  // namespace
