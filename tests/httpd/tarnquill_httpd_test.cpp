// The administration server in process, over loopback HTTP: the access table of the pages by
// level, the messages carried across a post, the static-file cache and "/flush", what templates
// see, the setters and redirect helpers, and the listening loop with its port fallback.
// Sessions are confirmed by a table-driven stand-in for the mail server's CLI; sessions that a
// login would make are put into the store with AddSession.
#include "httpd/tarnquill_httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "cgp/core_values.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/admin_application.h"
#include "httpd/form_settings.h"
#include "kel/strings.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/handed_port.h"
#include "support/log_capture.h"
#include "support/settings_values.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BaseDirectory;
using Variables = TarnquillHttpd::Variables;

using Answer = testsupport::WebAnswer;
using testsupport::BusyPort;

Answer Request(int port, const std::string& method, const std::string& target,
               const std::string& body = "", const std::string& headers = "") {
  return testsupport::WebRequest(port, method, target, body, headers);
}

// Templates that show what the tests look at; the shipped folder is copied first.
const std::pair<const char*, const char*> kTestTemplates[] = {
    {"general.page",
     "general|%%username%%|%%messagecode%%|%%errorcode%%|%%productname%%|%%pagename%%|"
     "secrets[%%settings.cgpassword%%%%settings.sslprivatekey%%%%defaultsettings."
     "sslprivatekeydef%%%%settings.httpproxypassword%%]|level[%%serveradminlevel%%%%"
     "domainadminlevel%%]|webuser[%%webuserimport%%]|spamlevel[%%settings.spamlevel%%]|"
     "host[%%host%%]|secure[%%requestsecure%%]<!--%%INCLUDE \"extra.incl\"-->"},
    {"statistics.page", "statistics|%%messagecode%%|%%errorcode%%"},
    {"database.page", "database|%%username%%"},
    {"user.page", "user|%%username%%|%%errorcode%%"},
    {"login.page", "login|%%errorcode%%"},
    {"extra.incl", "[extra]"},
    {"orphan.page", "an unregistered page is never loaded"},
    {"logo.png", "PNGDATA"},
};

class AdminServer : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  void SetUp() override {
    Build();
    ASSERT_TRUE(Listen());
  }

  // The application, the CLI stand-in and the server with its sessions; nothing listens yet.
  void Build() {
    base_ = std::make_unique<BaseDirectory>();
    testsupport::AddWebFiles(*base_, TQ_WEB_FILES);
    for (const auto& [name, text] : kTestTemplates) base_->Write(std::string("http/") + name, text);
    // A registered page without its template: the upgrade page's is taken away.
    fs::remove(base_->Path() + "/http/upgrade.page");
    ASSERT_TRUE(OpenApp(app_, base_->Path() + "/"));

    cli_.Data("GetWebUserSession s1", "{fullAccountName=\"someone@example.test\";}");
    cli_.Data("GetWebUserSession s2", "{fullAccountName=\"domadmin@example.test\";}");
    cli_.Data("GetWebUserSession s3", "{fullAccountName=\"admin@example.test\";}");
    cli_.Data("GetWebUserSession m2", "{fullAccountName=\"domadmin@example.test\";}");
    cli_.Data("GetWebUserSession m3", "{fullAccountName=\"admin@example.test\";}");
    cli_.Data("GetWebUserSession gone", "{}");
    cli_.Data("GetWebUserSession w3", "{fullAccountName=\"boss@example.test\";}");
    cli_.Data("GetAccountRights boss@example.test", "(Master)");
    cli_.Data("GetWebUserSession w2", "{accountName=dom;domainName=example.test;}");
    cli_.Data("GetAccountRights dom@example.test", "(domain, basicsettings)");
    cli_.Data("GetWebUserSession w1", "{fullAccountName=\"plain@example.test\";}");
    cli_.Data("GetAccountRights plain@example.test", "(Domain)");
    cli_.Configure();

    TarnquillHttpd::Pages pages = testsupport::TemplatePages();
    testsupport::PageNamed(pages, "general").apply =
        [](PageContext& context, const std::string& path, Variables& variables,
           TarnquillHttpd::TQUserData& data) {
          TarnquillHttpd::Redirect result;
          if (!TarnquillHttpd::HasVar("apply", variables)) {
            context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
            return result;
          }
          SettingsEdit edit = context.Application().EditSettings();
          context.Form().SetSettingFromField(edit, "spamtag", variables);
          context.Application().CommitSettings(edit, CommitMode::kStore);
          context.Answers().RedirectWithMessage(result, data, path, true, "Saved");
          return result;
        };
    testsupport::PageNamed(pages, "user").apply = [](PageContext& context, const std::string& path,
                                                     Variables&, TarnquillHttpd::TQUserData& data) {
      TarnquillHttpd::Redirect result;
      data.redirect = false;  // shown again in place, with its message
      context.Answers().RedirectWithMessage(result, data, path, false, "NotSaved");
      return result;
    };
    MakeServer(app_, pages);
    server_->AddSession({"someone@example.test", "s1", kLevelUser, false, nullptr});
    server_->AddSession({"domadmin@example.test", "s2", kLevelDomain, false, nullptr});
    server_->AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
    server_->AddSession({"domadmin@example.test", "m2", kLevelDomain, false, nullptr});
    server_->AddSession({"admin@example.test", "m3", kLevelServer, false, nullptr});
    server_->AddSession({"admin@example.test", "gone", kLevelServer, false, nullptr});
  }

  void TearDown() override { TearDownServer(); }

  Answer Get(const std::string& target, const std::string& headers = "") {
    return Request(port_, "GET", target, "", headers);
  }
  // Posts as the session's own page would, with its form token.
  Answer Post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return Request(port_, "POST", target, testsupport::WithFormToken(*server_, target, body),
                   headers);
  }

  testsupport::WebTestApp app_;
  std::unique_ptr<BaseDirectory> base_;
};

// A request and what answers it: for a redirect the location, otherwise a text the body holds.
// A refusal shows the text of "AccessDenied" in the administration's frame.
struct AccessCase {
  const char* method;
  const char* target;
  int code;
  const char* expect;
};

constexpr char kRefused[] =
    "<div class=\"tq-message tq-failure\">You are not allowed to do this.</div>";

const AccessCase kAccessTable[] = {
    // Public paths, without a session.
    {"GET", "/version", 200, "Tarnquill Spam Filter v2.14.2e"},
    {"GET", "/VERSION", 200, "Tarnquill Spam Filter v2.14.2e"},
    {"GET", "/tarnquill.css", 200, "#tq-header"},
    {"GET", "/script.js", 200, "tqMarkCurrentPage"},
    {"GET", "/point.gif", 200, "GIF89a"},
    {"GET", "/login", 200, "login|"},
    // Everything else needs a session.
    {"GET", "/", 307, "/login"},
    {"GET", "/general", 307, "/login"},
    {"GET", "/i_defaulthead.incl", 307, "/login"},
    {"GET", "/Session/s3", 307, "/login"},
    {"GET", "/Session/gone/general", 307, "/login"},
    {"GET", "/Session/x%22y/general", 307, "/login"},
    // A server administrator: prefix in any case, paths lower-cased, ".page" dropped.
    {"GET", "/Session/s3/general.page", 200, "general|admin@example.test|"},
    {"GET", "/SESSION/s3/GENERAL", 200, "general|admin@example.test|"},
    {"GET", "/Session/s3/", 200, "Tarnquill administration"},
    {"GET", "/Session/s3/upgrade", 200, "templates can't be found"},
    {"GET", "/Session/s3/logo.png", 200, "PNGDATA"},
    {"GET", "/Session/s3/nosuchpage", 404, ""},
    {"GET", "/Session/s3/orphan", 404, ""},
    // A domain administrator: statistics, database and the lists; not the server's settings.
    {"GET", "/Session/s2/database", 200, "database|domadmin@example.test"},
    {"GET", "/Session/s2/statistics", 200, "statistics|"},
    {"GET", "/Session/s2/general", 403, kRefused},
    {"GET", "/Session/s2/advanced", 403, kRefused},
    {"GET", "/Session/s2/wizard", 403, kRefused},
    {"GET", "/Session/s2/setup5", 403, kRefused},
    {"GET", "/Session/s2/mailboxbrowser", 403, kRefused},
    {"GET", "/Session/s2/", 200, "Spam filtering for the domain example.test"},
    {"GET", "/Session/s2/flush", 404, ""},
    // A user: the own page only.
    {"GET", "/Session/s1/user", 200, "user|someone@example.test|"},
    {"GET", "/Session/s1/database", 403, kRefused},
    {"GET", "/Session/s1/", 301, "/Session/s1/user"},
    {"GET", "/Session/s1/login", 301, "/Session/s1/user"},
    // Sessions of the mail server's own Web interface, adopted by their rights.
    {"GET", "/Session/w3/general", 200, "general|boss@example.test|"},
    {"GET", "/Session/w2/database", 200, "database|dom@example.test"},
    {"GET", "/Session/w2/general", 403, kRefused},
    {"GET", "/Session/w1/user", 307, "/login"},
    // Posts: the login without a session, then the paths each level may post to.
    {"POST", "/login", 200, "login|The request was not understood"},
    {"POST", "/logout", 307, "/login"},
    {"POST", "/general", 307, "/login"},
    {"POST", "/Session/s1/general", 403, kRefused},
    {"POST", "/Session/s1/statistics", 403, kRefused},
    {"POST", "/Session/s1/user", 200, "user|someone@example.test|Your settings have not"},
    {"POST", "/Session/s2/general", 403, kRefused},
    {"POST", "/Session/s2/database", 303, "/Session/s2/database"},
    {"POST", "/Session/s2/statistics", 303, "/Session/s2/statistics"},
    {"POST", "/Session/s3/general.page", 303, "/Session/s3/general"},
    {"POST", "/Session/s3/regex", 303, "/Session/s3/regex"},
};

TEST_F(AdminServer, AccessTableByLevel) {
  for (const AccessCase& c : kAccessTable) {
    const Answer answer = c.method == std::string("GET") ? Get(c.target) : Post(c.target, "a=1");
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(answer.code, c.code) << answer.head;
    if (answer.code >= 300 && answer.code < 400) {
      EXPECT_EQ(answer.Header("Location"), c.expect);
    } else if (*c.expect != '\0') {
      EXPECT_NE(answer.body.find(c.expect), std::string::npos) << answer.body;
    }
  }
  // Every GET ran the application's one-time initialisation, which did its work once.
  EXPECT_EQ(app_.initializations, 1);
  // An adopted session is asked for its rights once, then kept.
  EXPECT_EQ(cli_.Count("GetAccountRights boss@example.test"), 1);
}

// A session id the filter has not stored costs the mail server a question, so such questions are
// paced per client address (the turn set long here, so that only the first one counts): a public
// page asks nothing, a refused id is not asked about again, and stored sessions and a session of
// the mail server's own Web interface work as before.
TEST_F(AdminServer, UnknownSessionIdsAskTheMailServerOncePerTurnAndAddress) {
  server_->Sessions().SetUnknownSessionTurn(std::chrono::hours(1));
  const auto lookups = [this] {
    int count = 0;
    for (const std::string& line : cli_.Received())
      count += kel::StartsWith(line, "GetWebUserSession ") ? 1 : 0;
    return count;
  };
  const auto from = [this](const char* address, const std::string& target) {
    return testsupport::WebRequestFrom(address, port_, "GET", target);
  };
  int asked = lookups();

  // A public page under any id, a stored one among them, asks nothing.
  for (const char* target : {"/Session/made-up/version", "/Session/made-up/login",
                             "/Session/made-up/tarnquill.css", "/Session/s3/version"})
    EXPECT_EQ(Get(target).code, 200) << target;
  EXPECT_EQ(lookups(), asked);

  // One address, many connections at once, a new made-up id in every request: one question.
  constexpr int kThreads = 8;
  constexpr int kRequests = 16;
  std::atomic<int> toLogin{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = "fake" + std::to_string(t) + "-" + std::to_string(i);
        const Answer answer = from("127.0.0.7", "/Session/" + id + "/general");
        if (answer.code == 307 && answer.Header("Location") == "/login") ++toLogin;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(toLogin, kThreads * kRequests);
  EXPECT_EQ(lookups(), asked + 1);
  asked = lookups();
  std::string refusedId;
  for (const std::string& line : cli_.Received())
    if (kel::StartsWith(line, "GetWebUserSession fake")) refusedId = line.substr(18);
  ASSERT_FALSE(refusedId.empty());

  // The mail server refused that id: asked for again, from another address, it is not asked
  // about. Nor is a stored session once the server has said it is gone.
  EXPECT_EQ(from("127.0.0.8", "/Session/" + refusedId + "/general").code, 307);
  EXPECT_EQ(lookups(), asked);
  EXPECT_EQ(Get("/Session/gone/general").code, 307);
  EXPECT_EQ(Get("/Session/gone/general").code, 307);
  EXPECT_EQ(cli_.Count("GetWebUserSession gone"), 1);
  asked = lookups();

  // Another address has a turn of its own, and a session of the mail server's Web interface
  // taken over in it costs none; its next made-up id is asked about, the one after is not.
  EXPECT_EQ(from("127.0.0.8", "/Session/w3/general").code, 200);
  EXPECT_EQ(from("127.0.0.8", "/Session/other1/general").code, 307);
  EXPECT_EQ(from("127.0.0.8", "/Session/other2/general").code, 307);
  EXPECT_EQ(cli_.Count("GetWebUserSession other1"), 1);
  EXPECT_EQ(cli_.Count("GetWebUserSession other2"), 0);
  // Stored sessions are confirmed on every request, from any address.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(from("127.0.0.7", "/Session/s3/general").code, 200);
  EXPECT_EQ(from("127.0.0.8", "/Session/w3/general").code, 200);
  EXPECT_EQ(cli_.Count("GetWebUserSession w3"), 2);
}

// Look-ups of unknown ids are held on the reading loop and bound over all addresses: with the
// rate set to 2 a second on the test's clock, a flood of made-up ids from 24 addresses in three
// networks gets 2 questions at once and one per step of half a second, and a session of the mail
// server's own Web interface asked for from another network gets its place within two steps.
// Held look-ups whose place does not come in time are served as visitors, without a question.
TEST_F(AdminServer, UnknownIdsAreBoundOverAllAddressesAndARealSessionStillGetsItsPlace) {
  const kel::SteadyClock::time_point start = kel::SteadyClock::now();
  std::atomic<int> steps{0};  // half seconds
  WebSessions& sessions = server_->Sessions();
  sessions.SetLookupClock([&] { return start + steps.load() * std::chrono::milliseconds(500); });
  sessions.SetUnknownLookupRate(2);
  const auto lookups = [this] {
    int count = 0;
    for (const std::string& line : cli_.Received())
      count += kel::StartsWith(line, "GetWebUserSession ") ? 1 : 0;
    return count;
  };
  const int asked = lookups();
  std::vector<kel::sock::Socket> flood;
  for (int i = 0; i < 24; ++i) {
    const std::string address = "127.0." + std::to_string(20 + i % 3) + "." + std::to_string(1 + i);
    flood.push_back(testsupport::ConnectFrom(address, port_));
    ASSERT_GE(flood.back().Handle(), 0);
    flood.back().Send(
        "GET /Session/flood" + std::to_string(i) + "/general HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        false, false);
  }
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return lookups() == asked + 2 && sessions.HeldLookups() == 22; }));
  Answer real;
  std::thread user([&] {
    real = testsupport::WebRequestFrom("127.0.0.5", port_, "GET", "/Session/w3/general");
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sessions.HeldLookups() == 23; }));
  // One token a step: the network never served yet goes first, then the mail server's session.
  for (int step = 1; step <= 2; ++step) {
    steps = step;
    server_->WakeHeldRequests();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups() == asked + 2 + step; })) << step;
  }
  user.join();
  EXPECT_EQ(real.code, 200);
  EXPECT_NE(real.body.find("general|boss@example.test|"), std::string::npos);
  EXPECT_EQ(sessions.HeldLookups(), 21u);

  // Past their wait the rest are visitors, answered without a question.
  steps = 2 + 2 * static_cast<int>(WebSessions::kMaxLookupWait.count());
  server_->WakeHeldRequests();
  int toLogin = 0;
  for (kel::sock::Socket& socket : flood) {
    std::string raw, chunk;
    while (socket.Receive(chunk, false)) {
      raw += chunk;
      if (raw.find("\r\n\r\n") != std::string::npos) break;
    }
    socket.Close();
    toLogin +=
        raw.rfind("HTTP/1.1 307 ", 0) == 0 && raw.find("Location: /login") != std::string::npos;
  }
  EXPECT_EQ(toLogin, 24);
  EXPECT_EQ(lookups(), asked + 4);
}

// An id the mail server refused costs its address the turn; one it knows costs none. Made-up ids
// sent from the user's own address are asked about one per turn, in their order, and the user's
// session of the mail server, waiting among them, is taken over in its place rather than served
// as a visitor; the next made-up id after it is asked at once.
TEST_F(AdminServer, AnIdTheMailServerKnowsSpendsNoTurnOfItsAddress) {
  const kel::SteadyClock::time_point start = kel::SteadyClock::now();
  std::atomic<int> seconds{0};
  WebSessions& sessions = server_->Sessions();
  sessions.SetLookupClock([&] { return start + seconds.load() * std::chrono::seconds(1); });
  const auto from = [this](const std::string& target) {
    return testsupport::WebRequestFrom("127.0.0.30", port_, "GET", target);
  };
  EXPECT_EQ(from("/Session/nat1/general").code, 307);
  ASSERT_EQ(cli_.Count("GetWebUserSession nat1"), 1);
  Answer made, real;
  std::thread attacker([&] { made = from("/Session/nat2/general"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sessions.HeldLookups() == 1; }));
  std::thread user([&] { real = from("/Session/w3/general"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sessions.HeldLookups() == 2; }));
  // Each turn, the next in line: the made-up id (its refusal spends the next turn), then the
  // mail server's session.
  seconds = 1;
  server_->WakeHeldRequests();
  attacker.join();
  EXPECT_EQ(made.code, 307);
  EXPECT_EQ(sessions.HeldLookups(), 1u);
  seconds = 2;
  server_->WakeHeldRequests();
  user.join();
  EXPECT_EQ(real.code, 200);
  EXPECT_EQ(cli_.Count("GetWebUserSession w3"), 1);
  // The session taken over spent no turn: a made-up id right after it is asked at once; the one
  // after that waits for the turn it spent.
  EXPECT_EQ(from("/Session/nat3/general").code, 307);
  EXPECT_EQ(cli_.Count("GetWebUserSession nat3"), 1);
  std::thread next([&] { made = from("/Session/nat4/general"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sessions.HeldLookups() == 1; }));
  EXPECT_EQ(cli_.Count("GetWebUserSession nat4"), 0);
  seconds = 3;
  server_->WakeHeldRequests();
  next.join();
  EXPECT_EQ(made.code, 307);
  EXPECT_EQ(cli_.Count("GetWebUserSession nat4"), 1);
}

TEST_F(AdminServer, PostMessagesReachTheNextPageOnce) {
  // A stored form: its message on the page the redirect leads to, and only there.
  Answer answer = Post("/Session/m3/general", "apply=1&spamtag=%5BSPAM%5D");
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(answer.Header("Location"), "/Session/m3/general");
  EXPECT_EQ(app_.GetSettings().GetString("spamtag"), "[SPAM]");
  EXPECT_NE(Get("/Session/m3/general").body.find("|Your settings have been saved.||"),
            std::string::npos);
  EXPECT_NE(Get("/Session/m3/general").body.find("general|admin@example.test|||Tarnquill"),
            std::string::npos);

  // Without "apply" the page's own answer; below the apply's level the guard's.
  Post("/Session/m3/general", "spamtag=x");
  EXPECT_NE(Get("/Session/m3/general").body.find("||The request was not understood"),
            std::string::npos);
  answer = Post("/Session/m2/statistics", "reset=1");
  EXPECT_EQ(answer.Header("Location"), "/Session/m2/statistics");
  EXPECT_EQ(Get("/Session/m2/statistics").body, "statistics||You are not allowed to do this.");
  EXPECT_EQ(Get("/Session/m2/statistics").body, "statistics||");
}

TEST_F(AdminServer, TemplatesSeeThePageVariablesButNoSecrets) {
  testsupport::SetSetting(app_.GetSettings(), "cgpassword", "cli-secret");
  testsupport::SetSetting(app_.GetSettings(), "sslprivatekey", "-----BEGIN PRIVATE KEY-----");
  testsupport::SetSetting(app_.GetSettings(), "httpproxypassword", "proxy-secret");
  app_.GetSettings().LoadHttpsIdentity();  // as Run does before it listens
  ASSERT_FALSE(app_.GetSettings().GetString("sslprivatekeydef").empty());

  const std::string page = Get("/Session/s3/general").body;
  EXPECT_NE(page.find("|Tarnquill Spam Filter|general.page|secrets[]|level[YESYES]|"
                      "webuser[NO]|spamlevel[0.60]|host[127.0.0.1:" +
                      std::to_string(port_) + "]|secure[NO][extra]"),
            std::string::npos)
      << page;
  EXPECT_NE(Get("/Session/w3/general").body.find("webuser[YES]"), std::string::npos);
  EXPECT_NE(Get("/Session/s2/database").body, "");
}

// Where a post claims to come from, and whether it carries the session's form token: only our
// own pages (or a client that names no page at all) with the token may change anything.
struct OriginCase {
  const char* headers;  // "{port}" stands for the server's port
  const char* token;    // "own" for the session's token, else the text posted
  int code;
};
const OriginCase kOriginCases[] = {
    {"Origin: http://evil.example\r\n", "own", 403},
    {"Origin: null\r\n", "own", 403},
    {"Origin: http://127.0.0.1\r\n", "own", 403},
    {"Origin: http://127.0.0.1:1{port}\r\n", "own", 403},
    {"Origin: http://user@127.0.0.1:{port}\r\n", "own", 403},
    {"Origin: file://\r\n", "own", 403},
    {"Referer: http://evil.example/Session/m3/general\r\n", "own", 403},
    {"Origin: http://evil.example\r\nReferer: http://127.0.0.1:{port}/\r\n", "own", 403},
    {"Origin: http://127.0.0.1:{port}\r\n", "", 403},
    {"", "", 403},
    {"", "0123456789abcdef0123456789abcdef", 403},
    {"Origin: http://127.0.0.1:{port}\r\n", "own", 303},
    {"Origin: HTTP://127.0.0.1:{port}\r\n", "own", 303},
    {"Referer: http://127.0.0.1:{port}/Session/m3/general\r\n", "own", 303},
    {"", "own", 303},
};

TEST_F(AdminServer, PostsFromOtherSitesOrWithoutTheFormTokenAreRefused) {
  const std::string token = server_->FindSession("m3")->formToken;
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, server_->FindSession("s3")->formToken);
  int row = 0;
  for (const OriginCase& c : kOriginCases) {
    std::string headers = c.headers;
    for (std::size_t at; (at = headers.find("{port}")) != std::string::npos;)
      headers.replace(at, 6, std::to_string(port_));
    const std::string tag = "[tag" + std::to_string(++row) + "]";
    const std::string posted = c.token == std::string("own") ? token : c.token;
    const Answer answer =
        Request(port_, "POST", "/Session/m3/general",
                "apply=1&spamtag=" + tag + (*c.token ? "&formtoken=" + posted : ""), headers);
    SCOPED_TRACE(headers + " token " + c.token);
    EXPECT_EQ(answer.code, c.code) << answer.head;
    // A refused post stores nothing.
    EXPECT_EQ(app_.GetSettings().GetString("spamtag") == tag, c.code == 303);
  }
  // The page carries the token in its forms.
  EXPECT_NE(Get("/Session/m3/").body.find("value=\"" + token + "\""), std::string::npos);
}

TEST_F(AdminServer, EveryPageKeepsItsSessionOutOfReferrers) {
  const std::string meta = "<meta name=\"referrer\" content=\"same-origin\">";
  EXPECT_NE(Get("/Session/s3/").body.find(meta), std::string::npos);
  EXPECT_NE(Get("/Session/s3/upgrade").body.find(meta), std::string::npos);
  EXPECT_NE(Get("/Session/s3/flush").body.find(meta), std::string::npos);
}

TEST_F(AdminServer, StaticFilesAreCachedWithTheirEtagUntilFlush) {
  const Answer first = Get("/tarnquill.css");
  ASSERT_EQ(first.code, 200);
  const std::string etag = first.Header("Etag");
  EXPECT_EQ(etag.size(), 32u);
  EXPECT_EQ(first.Header("Content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(Get("/tarnquill.css", "If-None-Match: " + etag + "\r\n").code, 304);

  // A changed file is served from the cache until the caches are emptied.
  base_->Write("http/tarnquill.css", "body { color: red; }");
  const Answer cached = Get("/tarnquill.css");
  EXPECT_EQ(cached.Header("Etag"), etag);
  EXPECT_EQ(cached.body, first.body);

  // A GET of "/flush" only shows the form of its post; the post (with the form token) empties
  // the caches.
  const Answer form = Get("/Session/s3/FLUSH");
  EXPECT_EQ(form.code, 200);
  EXPECT_NE(form.body.find("<form method=\"post\" action=\"/Session/s3/flush\">"),
            std::string::npos)
      << form.body;
  EXPECT_EQ(Get("/tarnquill.css").Header("Etag"), etag);
  const Answer flushed = Post("/Session/s3/FLUSH", "");
  EXPECT_EQ(flushed.code, 200);
  EXPECT_NE(flushed.body.find("Templates uncached."), std::string::npos);
  const Answer fresh = Get("/tarnquill.css");
  EXPECT_EQ(fresh.body, "body { color: red; }");
  EXPECT_NE(fresh.Header("Etag"), etag);
  EXPECT_EQ(Get("/tarnquill.css", "If-None-Match: " + etag + "\r\n").code, 200);
}

TEST_F(AdminServer, FlushLoadsNewTemplatesAndRegistersNewFiles) {
  EXPECT_EQ(Get("/Session/s3/notes.txt").code, 404);
  base_->Write("http/notes.txt", "new file");
  base_->Write("http/extra.incl", "[changed]");
  EXPECT_NE(Get("/Session/s3/general").body.find("[extra]"), std::string::npos);
  Post("/Session/s3/flush", "");
  EXPECT_NE(Get("/Session/s3/general").body.find("[changed]"), std::string::npos);
  const Answer file = Get("/Session/s3/notes.txt");
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.body, "new file");
}

// A GET changes nothing: "/flush" reloads the caches only on the server administrator's own
// post, with the form token, from a page of this server.
TEST_F(AdminServer, FlushIsAPostOfTheServerAdministratorsOwnPage) {
  base_->Write("http/notes.txt", "new file");
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    bool token;
    int code;
  };
  const Case kCases[] = {
      {"GET", "/Session/s3/flush", "Referer: http://evil.example/\r\n", false, 200},
      {"GET", "/Session/s3/flush?apply=1", "", false, 200},
      {"POST", "/Session/s3/flush", "Origin: http://evil.example\r\n", true, 403},
      {"POST", "/Session/s3/flush", "", false, 403},
      {"POST", "/Session/s2/flush", "", true, 403},
      {"POST", "/flush", "", false, 307},
  };
  for (const Case& c : kCases) {
    const std::string body = c.token ? testsupport::WithFormToken(*server_, c.target, "") : "";
    EXPECT_EQ(Request(port_, c.method, c.target, body, c.headers).code, c.code)
        << c.method << " " << c.target << " " << c.headers;
    EXPECT_EQ(Get("/Session/s3/notes.txt").code, 404) << c.method << " " << c.target;
  }
  const Answer flushed = Post("/Session/s3/flush", "",
                              "Referer: http://127.0.0.1:" + std::to_string(port_) + "/flush\r\n");
  EXPECT_EQ(flushed.code, 200);
  EXPECT_NE(flushed.body.find("Templates uncached."), std::string::npos);
  EXPECT_EQ(Get("/Session/s3/notes.txt").code, 200);
}

// Every answer, the early ones of the reading loop among them, forbids other sites to frame it
// and keeps its address (which holds the session) out of other sites' referrers.
TEST_F(AdminServer, EveryAnswerRefusesFramingAndForeignReferrers) {
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    int code;
  };
  const Case kCases[] = {
      {"GET", "/login", "", 200},
      {"GET", "/Session/s3/general", "", 200},
      {"GET", "/tarnquill.css", "", 200},
      {"GET", "/general", "", 307},
      {"GET", "/Session/s3/nosuchpage", "", 404},
      {"GET", "/Session/s2/general", "", 403},
      {"POST", "/general", "", 307},                               // refused by its head
      {"POST", "/login", "Origin: http://evil.example\r\n", 403},  // refused by its head
      {"HEAD", "/login", "", 405},                                 // refused by its method
  };
  for (const Case& c : kCases) {
    const Answer answer = Request(port_, c.method, c.target, "", c.headers);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(answer.Header("Referrer-Policy"), "same-origin");
  }
}

// A client that asks for an answer and reads nothing of it, as a slow or hostile reader on a real
// link does: a small receive buffer and a small segment size (so that the server's own send
// buffer stays small too), bound to its own loopback address.
int SilentReader(const char* from, int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int smallBuffer = 2048, smallSegment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &smallSegment, sizeof smallSegment);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &address.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << from;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << from;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

// Everything the server sent to a reader until it closed.
std::string ReadToClose(int fd) {
  timeval wait{static_cast<time_t>(testsupport::kWebReadTimeoutMs / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string all;
  char buffer[16384];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, got);
  return all;
}

// Answers are written by the server's loop: more readers that take nothing of a large public file
// than there are workers, from several addresses, leave every worker free, and another address is
// served at once. Each reader costs a descriptor and its answer's bytes until its deadline.
TEST_F(AdminServer, ReadersThatNeverReadHoldNoWorker) {
  // Stands for jquery.min.js: a public script too large for the socket buffers.
  const std::string script(256 * 1024, 'j');
  base_->Write("http/big.js", script);
  ASSERT_EQ(Post("/Session/s3/flush", "").code, 200);  // registers the new file

  const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::size_t perAddress = kel::kMaxConnectionsPerAddress - 1;
  std::vector<int> readers;
  for (const char* address : kAddresses)
    for (std::size_t i = 0; i < perAddress; ++i)
      readers.push_back(SilentReader(address, port_, "/big.js"));
  ASSERT_GT(readers.size(), static_cast<std::size_t>(kel::kHttpWorkers));
  // Every request has been answered by a worker, and every answer is still being written.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return server_->RequestsInProgress() == 0 && server_->OpenConnections() == readers.size();
  })) << server_->RequestsInProgress()
      << " in progress, " << server_->OpenConnections() << " open";
  const Answer version = Get("/version");
  EXPECT_EQ(version.code, 200);
  EXPECT_NE(version.body.find("Tarnquill Spam Filter"), std::string::npos);

  // A reader that reads at last gets the whole answer.
  const std::string whole = ReadToClose(readers.front());
  EXPECT_NE(whole.find("Content-Length:" + std::to_string(script.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(whole.ends_with(script + "\r\n"));
  for (const int fd : readers) ::close(fd);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server_->OpenConnections() == 0; }));

  // Past the answer's deadline, or below its rate once the grace is over, a reader is dropped
  // with what it has not taken.
  struct Bounds {
    int deadlineMs, graceMs;
    std::size_t rate;
  };
  for (const Bounds& bounds : {Bounds{200, kel::kAnswerGraceMs, kel::kMinAnswerBytesPerSecond},
                               Bounds{kel::kAnswerDeadlineMs, 0, 100u << 20}}) {
    server_->SetAnswerBounds(bounds.deadlineMs, bounds.graceMs, bounds.rate);
    testsupport::LogCapture log;
    const int reader = SilentReader("127.0.0.2", port_, "/big.js");
    const char kDropped[] = "Httpd: An answer to 127.0.0.2 was taken too slowly";
    const bool dropped =
        testsupport::WaitUntil([&] { return log.SoFar().find(kDropped) != std::string::npos; });
    EXPECT_TRUE(dropped) << log.Text();  // the capture ends before a failure is written
    EXPECT_LT(ReadToClose(reader).size(), script.size());
    ::close(reader);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server_->OpenConnections() == 0; }));
  }
}

TEST_F(AdminServer, BuiltInPagesAndPointGif) {
  const Answer gif = Get("/point.gif");
  EXPECT_EQ(gif.body.size(), 85u);
  EXPECT_EQ(gif.body, TarnquillHttpd::PointGif());
  EXPECT_EQ(gif.Header("Content-type"), "image/gif");
  const Answer noop = Get("/Session/s2/noop");
  EXPECT_EQ(noop.body, "OK");
  EXPECT_EQ(noop.Header("Content-type"), "text/plain; charset=utf-8");
  // A static file that went missing after its page was registered.
  fs::remove(base_->Path() + "/http/logo.png");
  EXPECT_NE(Get("/Session/s3/logo.png").body.find("Internal Error: File Not Found."),
            std::string::npos);
}

// One setter call and the setting's value afterwards (one-line data syntax).
struct SetterCase {
  const char* kind;  // field, checkbox, choice, list
  const char* key;
  const char* list;  // choice list
  std::vector<std::string> posted;
  const char* stored;
};

const SetterCase kSetters[] = {
    {"field", "spamtag", "", {"[SPAM]", "[other]"}, "\"[SPAM]\""},
    {"field", "spamtag", "", {}, "\"\""},
    {"checkbox", "statistics", "", {"1"}, "YES"},
    {"checkbox", "statistics", "", {"7"}, "YES"},
    {"checkbox", "statistics", "", {"0"}, "NO"},
    {"checkbox", "statistics", "", {""}, "NO"},
    {"checkbox", "statistics", "", {"on"}, "NO"},
    {"checkbox", "statistics", "", {}, "NO"},
    {"choice", "spamlevel", "scores", {"12"}, "0.60"},
    {"choice", "spamlevel", "scores", {"x"}, "0.00"},
    {"choice", "spamlevel", "scores", {"20"}, "1.00"},
    {"choice", "spamlevel", "scores", {"21"}, "0.60"},  // past the end: unchanged
    {"choice", "spamlevel", "scores", {"-1"}, "0.60"},
    {"choice", "spamlevel", "nosuchlist", {"0"}, "0.60"},
    {"choice", "learn_gl", "learnrights", {"1"}, "selected"},
    {"list", "m_veryshortemailspamext", "", {"JPG", "gif", "", "jpg"}, "(gif,jpg)"},
    {"list", "m_veryshortemailspamext", "", {"B", "a", "b", ""}, "(a,b)"},
    {"list", "m_veryshortemailspamext", "", {}, "()"},
};

TEST_F(AdminServer, SettersStoreWhatThePostedFieldsSay) {
  Settings& settings = app_.GetSettings();
  for (const SetterCase& c : kSetters) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.key);
    // A choice that is refused leaves the value before it: the default, as for every row.
    testsupport::SetSetting(settings, c.key, "-1");
    Variables variables;
    for (const std::string& value : c.posted) TarnquillHttpd::AddVar(variables, c.key, value);
    const std::string kind = c.kind;
    const FormSettings& form = server_->Context().Form();
    SettingsEdit edit = settings.Edit();
    if (kind == "field") form.SetSettingFromField(edit, c.key, variables);
    if (kind == "checkbox") form.SetSettingFromCheckbox(edit, c.key, variables);
    if (kind == "choice") form.SetSettingFromChoice(edit, c.key, c.list, variables);
    if (kind == "list") form.SetListSettingFromField(edit, c.key, variables);
    // The edit reads what it was given, and the settings hold it once committed.
    EXPECT_EQ(cgp::DataSet::ToString(edit.GetValue(c.key), false), c.stored);
    settings.Commit(edit, CommitMode::kStore);
    EXPECT_EQ(cgp::DataSet::ToString(settings.GetValue(c.key), false), c.stored);
  }
}

TEST_F(AdminServer, RedirectTargetsAndStrings) {
  TarnquillHttpd::TQUserData visitor(&server_->Sessions(), nullptr);
  TarnquillHttpd::TQUserData admin(&server_->Sessions(), server_->FindSession("s3"));
  const struct {
    const TarnquillHttpd::TQUserData* data;
    const char* target;
    TarnquillHttpd::Redirect result;
  } cases[] = {
      {&admin, "user", {"/Session/s3/", "user"}},
      {&visitor, "user", {"/", "user"}},
      {&admin, "/login", {"/login", ""}},
      {&admin, "https://mail.example.test/x", {"https://mail.example.test/x", ""}},
  };
  for (const auto& c : cases) {
    TarnquillHttpd::Redirect result;
    PageAnswers::RedirectTo(result, *c.data, c.target);
    EXPECT_EQ(result, c.result) << c.target;
  }
  EXPECT_EQ(server_->GetString("NoSuchKey", "errors"), "NoSuchKey");
  EXPECT_EQ(server_->GetString("Saved", "nosection"), "Saved");
  EXPECT_EQ(server_->GetString("Saved", "messages"), "Your settings have been saved.");
  TarnquillHttpd::Redirect result;
  server_->Answers().RedirectWithMessage(result, admin, "general", false, "ConfirmSure");
  EXPECT_EQ(admin.message, "Please tick the confirmation box to do this.");
  EXPECT_FALSE(admin.success);
}

// ---- The listening loop -------------------------------------------------------------------

class RunLoop : public AdminServer {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override {
    if (server_) server_->Stop(true);
    if (listener_.joinable()) listener_.join();
    AdminServer::TearDown();
  }

  // Runs the server on a thread; the result lands in runResult_.
  void StartRun(unsigned short port) {
    listener_ = std::thread([this, port] { runResult_ = server_->Run(port) ? 1 : 0; });
  }
  void WaitUntilServing(unsigned short port) {
    ASSERT_TRUE(testsupport::WaitUntil([this, port] { return server_->BoundPort() == port; }));
  }
  std::thread listener_;
  std::atomic<int> runResult_{-1};
};

TEST_F(RunLoop, ATakenPortFallsBackOnceToTheCommandLinePort) {
  BusyPort busy;
  testsupport::HandedPort handed;
  handed.HandHere();
  const unsigned short alternate = handed.Port();
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", std::to_string(busy.Port()));
  testing::internal::CaptureStdout();
  StartRun(alternate);
  WaitUntilServing(alternate);
  EXPECT_EQ(Request(alternate, "GET", "/version").code, 200);
  server_->Stop(true);
  listener_.join();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(runResult_, 1);
  const std::string taken = std::to_string(busy.Port());
  EXPECT_NE(log.find("* Httpd: Starting on port " + taken + "\n* Httpd: Unable to listen on port " +
                     taken + ", trying alternate port\n* Httpd: Starting on port " +
                     std::to_string(alternate) + "\n"),
            std::string::npos)
      << log;
}

TEST_F(RunLoop, GivesUpWhenTheCommandLinePortIsTakenAndIsDisabledWithoutPort) {
  BusyPort busy, other;
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", std::to_string(busy.Port()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(server_->Run(other.Port()));
  EXPECT_FALSE(server_->Run(busy.Port()));
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", "0");
  EXPECT_TRUE(server_->Run(0));
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string a = std::to_string(busy.Port()), b = std::to_string(other.Port());
  EXPECT_EQ(log, "* Httpd: Starting on port " + a + "\n* Httpd: Unable to listen on port " + a +
                     ", trying alternate port\n* Httpd: Starting on port " + b +
                     "\n* Httpd: Unable to listen on port " + b + ", giving up\n" +
                     "* Httpd: Starting on port " + a + "\n* Httpd: Unable to listen on port " + a +
                     ", giving up\n" +
                     "* Httpd: No port set, Tarnquill's Web-based administration is disabled\n");
}

TEST_F(RunLoop, ARestartListensAgainWithTheNewSettings) {
  testsupport::HandedPort handedFirst, handedSecond;
  handedFirst.HandHere();
  handedSecond.HandHere();
  const unsigned short first = handedFirst.Port();
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", std::to_string(first));
  StartRun(0);
  WaitUntilServing(first);
  const unsigned short second = handedSecond.Port();
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", std::to_string(second));
  testsupport::SetSetting(app_.GetSettings(), "httpallowedmethods", "2");  // HTTPS only now on
  server_->SetRestart(true);
  server_->Stop(false);
  WaitUntilServing(second);
  EXPECT_EQ(runResult_, -1);  // Run has not returned
  EXPECT_EQ(Request(second, "GET", "/version").body, "Secure connection required");
  server_->Stop(true);
  listener_.join();
  EXPECT_EQ(runResult_, 1);
}

}  // namespace
