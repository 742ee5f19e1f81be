// The administration's login over loopback HTTP and HTTPS against a table-driven stand-in for the
// mail server's CLI: the level of each kind of account and the gates of the settings, the rules
// of the login key and its challenges (with the server's clock in the test's hands), the set-up
// of the filter's own CLI connection from the login form (also in the running program), the
// sessions adopted from the mail server's Web interface, the pacing of failed logins and the
// logout. The browser side of the
// same login runs in tests/browser/test_login.py.
//
// The mail server's domains are those of the fixture tests/fixtures/cgp (local domains
// example.org, shop.test, shared.example and the main domain), made the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/strings.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/handed_port.h"
#include "support/log_capture.h"
#include "support/login_cipher.h"
#include "support/settings_values.h"
#include "support/temp_folder.h"
#include "support/tls_certs.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::CLITable;
using testsupport::WebAnswer;
using Variables = TarnquillHttpd::Variables;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kStart = 1700000000;  // the test clock's first reading
constexpr char kPassword[] = "secret";

// Fields of a URL-encoded body.
std::string Encode(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + '=';
    for (const unsigned char c : value) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        body += static_cast<char>(c);
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        body += '%';
        body += kHex[c >> 4];
        body += kHex[c & 15];
      }
    }
  }
  return body;
}

// The value attribute of the named input in a page; "" when the page has none.
std::string InputValue(const std::string& page, const std::string& name) {
  const std::string key = "name=\"" + name + "\" value=\"";
  const std::size_t at = page.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + key.size();
  return page.substr(start, page.find('"', start) - start);
}

// The login key fields of a rendered form.
struct LoginForm {
  std::string key, modulus, challenge, time;
};

// What rsa.js posts: "challenge password" enciphered with the form's public key, in hex blocks.
std::string Auth(const LoginForm& form, const std::string& text) {
  return testsupport::EncipherLogin(form.key, form.modulus, text);
}

class Login : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  void SetUp() override {
    base_ = std::make_unique<BaseDirectory>(TQ_SOURCE_DIR "/tests/fixtures/cgp");
    testsupport::AddWebFiles(*base_, TQ_WEB_FILES);
    oldDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(base_->Path());
    cgp::ForgetMainDomainName();  // read again from this base
    cgp::LoadRouter();
    cgp::LoadDomains();
    ASSERT_TRUE(OpenApp(app_, base_->Path() + "/"));
    app_.GetSettings().RebuildFilteredLists();

    // The filter's own account, and the accounts that log in.
    cli_.Data("GetAccountRights filter@example.test", "(Master)");
    Account("admin@example.org", "(Master)", "sadmin");
    Account("dom@example.org", "(Domain, BasicSettings)", "sdom");
    Account("dave@example.org", "()", "sdave");
    Account("stranger@elsewhere.test", "()", "sstranger");
    Account("noweb@example.org", "(Master)", "");
    cli_.Fail("CreateWebUserSession noweb@example.org ADDRESS 127.0.0.1", 512, "no access");
    Account("norights@example.org", "", "snorights");
    cli_.Fail("GetAccountRights norights@example.org", 512, "unknown");
    cli_.Data("Route Admin", "(LOCAL, \"admin@example.org\")");
    cli_.Fail("VerifyAccountPassword admin@example.org PASSWORD guess", 513, "wrong");
    cli_.Answer("VerifyAccountPassword admin@example.org PASSWORD \"pa ss  word \"", "200 OK\r\n");
    // Sessions of the mail server's own Web interface.
    WebUser("wuser", "dave@example.org");
    WebUser("wuser2", "dave@example.org");
    WebUser("wstranger", "stranger@elsewhere.test");
    WebUser("wdom", "dom@example.org");
    WebUser("wadmin", "admin@example.org");
    cli_.Configure();

    MakeServer(app_);
    server_->SetLoginClock([this] { return now_.load(); });
    server_->SetLoginPause([this](std::chrono::milliseconds delay) {
      std::lock_guard<std::mutex> lock(pausesMutex_);
      pauses_.push_back(static_cast<int>(delay.count()));
    });
    const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
    trust_ = std::make_unique<testsupport::ScopedTrustedCA>(certs.caFile);
    port_ = serving_.Start(*server_, [this, certs] {
      server_->Listen(0, true, true, certs.serverCertPem, certs.serverKeyPem, "");
    });
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    TearDownServer();
    std::filesystem::current_path(oldDirectory_);
  }

  // An account that routes to itself, with its rights, its password kPassword and the WebUser
  // session the server makes for it (none when session is empty).
  void Account(const std::string& account, const std::string& rights, const std::string& session) {
    cli_.Data("Route " + account, "(LOCAL, \"" + account + "\")");
    if (!rights.empty()) cli_.Data("GetAccountRights " + account, rights);
    cli_.Answer(
        "VerifyAccountPassword " + account + " PASSWORD " + cgp::CLI::QuoteString(kPassword),
        "200 OK\r\n");
    if (!session.empty()) {
      cli_.Data("CreateWebUserSession " + account + " ADDRESS 127.0.0.1", session);
      WebUser(session, account);
    }
  }
  void WebUser(const std::string& session, const std::string& account) {
    cli_.Data("GetWebUserSession " + session, "{fullAccountName=\"" + account + "\";}");
  }

  // Settings changed as the pages change them; the scanned lists follow.
  void Set(const Fields& values) {
    for (const auto& [key, value] : values) testsupport::SetSetting(app_.GetSettings(), key, value);
    app_.GetSettings().RebuildFilteredLists();
  }

  WebAnswer Get(const std::string& target) { return testsupport::WebRequest(port_, "GET", target); }
  WebAnswer Post(const std::string& target, const Fields& fields) {
    return testsupport::WebRequest(port_, "POST", target,
                                   testsupport::WithFormToken(*server_, target, Encode(fields)));
  }

  LoginForm Form() {
    const WebAnswer page = Get("/login");
    EXPECT_EQ(page.code, 200);
    return {InputValue(page.body, "pk_key"), InputValue(page.body, "pk_mod"),
            InputValue(page.body, "pk_data"), InputValue(page.body, "pk_time")};
  }
  // The login over plain HTTP as the browser posts it.
  WebAnswer PostLogin(const LoginForm& form, const std::string& username,
                      const std::string& password, const Fields& extra = {},
                      const std::string& target = "/login") {
    Fields fields = {{"pk_key", form.key},
                     {"pk_mod", form.modulus},
                     {"pk_data", form.challenge},
                     {"pk_time", form.time},
                     {"auth", Auth(form, form.challenge + " " + password)},
                     {"username", username},
                     {"password", ""},
                     {"login", "Log in"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return Post(target, fields);
  }
  // The message text of a key of the strings file.
  std::string Text(const std::string& key) { return server_->GetString(key, "errors"); }
  std::vector<int> Pauses() {
    std::lock_guard<std::mutex> lock(pausesMutex_);
    return pauses_;
  }

  testsupport::WebTestApp app_;
  std::unique_ptr<BaseDirectory> base_;
  std::filesystem::path oldDirectory_;
  std::unique_ptr<testsupport::ScopedTrustedCA> trust_;
  std::atomic<std::int64_t> now_{kStart};
  std::mutex pausesMutex_;
  std::vector<int> pauses_;
};

// ---- Levels and gates -----------------------------------------------------------------------

struct LevelCase {
  const char* account;
  const char* password;
  Fields settings;   // changed before the login, back to their defaults afterwards
  int code;          // 303 for a login, 200 for the form shown again
  const char* want;  // the redirect's location, or the message key on the form
  int level;         // the stored session's level
};

const LevelCase kLevels[] = {
    {"admin@example.org", kPassword, {}, 303, "/Session/sadmin/", kLevelServer},
    {"Admin", kPassword, {}, 303, "/Session/sadmin/", kLevelServer},  // routed by the server
    {"dom@example.org", kPassword, {}, 303, "/Session/sdom/", kLevelDomain},
    {"dom@example.org",
     kPassword,
     {{"allowdomainsettings", "NO"}},
     303,
     "/Session/sdom/user",
     kLevelUser},
    {"dom@example.org",
     kPassword,
     {{"allowdomainsettings", "NO"}, {"allowusersettings", "NO"}},
     200,
     "PerUserDisable",
     0},
    {"dave@example.org", kPassword, {}, 303, "/Session/sdave/user", kLevelUser},
    {"dave@example.org", kPassword, {{"allowusersettings", "NO"}}, 200, "PerUserDisable", 0},
    {"dave@example.org", kPassword, {{"filter_scanalllocaldomains", "NO"}}, 200, "UNotScanned", 0},
    {"stranger@elsewhere.test", kPassword, {}, 200, "UNotScanned", 0},
    {"noweb@example.org", kPassword, {}, 200, "NoWebAccess", 0},
    {"admin@example.org", "guess", {}, 200, "InvalidUP", 0},
    {"nobody@example.org", kPassword, {}, 200, "InvalidUP", 0},  // the server cannot route it
    {"admin@example.org PASSWORD x", kPassword, {}, 200, "InvalidUP", 0},
    {"norights@example.org", kPassword, {}, 303, "/login", 0},  // UnknownError, not carried
};

TEST_F(Login, EachKindOfAccountLandsOnItsPageOrIsRefused) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(std::string(c.account) + " " + c.want);
    Set(c.settings);
    const WebAnswer answer = PostLogin(Form(), c.account, c.password);
    EXPECT_EQ(answer.code, c.code) << answer.head << answer.body;
    if (c.code == 303) {
      EXPECT_EQ(answer.Header("Location"), c.want);
    } else {
      EXPECT_NE(answer.body.find(Text(c.want)), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("name=\"pk_data\""), std::string::npos);  // a fresh form
    }
    if (c.level != 0) {
      const std::string id = kel::Split(c.want, "/")[1];
      ASSERT_NE(server_->FindSession(id), nullptr);
      EXPECT_EQ(server_->FindSession(id)->level, c.level);
      EXPECT_FALSE(server_->FindSession(id)->fromWebUser);
      // The session's page opens (a user's and a demoted administrator's only their own).
      EXPECT_EQ(Get(std::string(c.want) + (c.level == kLevelUser ? "" : "general")).code,
                c.level == kLevelServer ? 200
                : c.level == kLevelUser ? 200
                                        : 403);
    }
    for (const auto& [key, value] : c.settings)
      testsupport::SetSetting(app_.GetSettings(), key, "-1");
    app_.GetSettings().RebuildFilteredLists();
  }
  // No password ever went to the mail server for a name it cannot route, nor a line with a
  // blank in the account.
  for (const std::string& line : cli_.Received())
    EXPECT_EQ(line.find("PASSWORD x"), std::string::npos) << line;
}

// The mail server holds its answer to the login's question: the page says the CLI is not
// available once the page's bound is over, tries no set-up of a new connection, and holds the
// settings lock meanwhile for nobody (the scans wait for it).
TEST_F(Login, ACLIThatHoldsItsAnswerIsReportedAndHoldsNoSettingsLock) {
  cli_.Answer("Route admin@example.org", "");
  const std::string account = app_.GetSettings().GetString("cgaccount");
  const LoginForm form = Form();
  std::atomic<bool> done{false};
  WebAnswer answer;
  std::thread login([&] {
    answer = PostLogin(form, "admin@example.org", kPassword);
    done = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count("Route admin@example.org") == 1; }));
  ASSERT_TRUE(app_.GetSettings().WaitForWriter(std::chrono::milliseconds(2000)));
  EXPECT_FALSE(done);  // still waiting for the mail server
  login.join();
  EXPECT_EQ(answer.code, 503) << answer.head;
  EXPECT_NE(answer.body.find(TarnquillHttpd::kCLIUnavailableText), std::string::npos);
  EXPECT_EQ(cli_.Count("Route admin@example.org"), 1);
  EXPECT_EQ(app_.GetSettings().GetString("cgaccount"), account);  // no set-up tried
}

// The trusted networks' text: entries by blanks, commas or semicolons, each an address or
// address/bits; an entry that is neither is left out and named.
TEST(TrustedNetworks, ReadsAddressesAndNetworksAndNamesWhatIsNeither) {
  std::vector<std::string> skipped;
  const auto networks = AdminLoginState::ParseNetworks(
      " 192.0.2.0/24,198.51.100.7;10.0.0.0/8  0.0.0.0/0 mail.example.org 10.1.2.3/33 1.2.3.4/x",
      skipped);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {0xC0000200u, 0xFFFFFF00u}, {0xC6336407u, 0xFFFFFFFFu}, {0x0A000000u, 0xFF000000u}, {0, 0}};
  EXPECT_EQ(networks, want);
  EXPECT_EQ(skipped, (std::vector<std::string>{"mail.example.org", "10.1.2.3/33", "1.2.3.4/x"}));
  skipped.clear();
  EXPECT_TRUE(AdminLoginState::ParseNetworks("", skipped).empty());
  EXPECT_TRUE(skipped.empty());
}

TEST(LoginLevels, FromTheAccountRights) {
  const struct {
    const char* rights;
    int level;
  } cases[] = {
      {"(Master)", 3},           {"(Domain, Master)", 3},
      {"(master)", 3},           {"(domain, basicsettings)", 2},
      {"(Domain)", 1},           {"(BasicSettings)", 1},
      {"(Masters, Domains)", 1}, {"()", 1},
      {"{Master=YES;}", 0},      {"Master", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TarnquillHttpd::LevelFromRights(cgp::DataSet::FromString(c.rights)), c.level)
        << c.rights;
}

// ---- The login key and its challenges -------------------------------------------------------

// One form, what happens to it, and the answer to its post.
struct ChallengeCase {
  const char* name;
  std::int64_t age;    // seconds between the form and its post
  const char* tamper;  // how the post differs from the browser's
  const char* want;    // "" for a login, else the message key
};

const ChallengeCase kChallenges[] = {
    {"fresh", 0, "", ""},
    {"at the end of its time", TarnquillHttpd::kChallengeSeconds, "", ""},
    {"too old", TarnquillHttpd::kChallengeSeconds + 1, "", "DataExpired"},
    {"used twice", 0, "again", "DataExpired"},
    {"unknown challenge", 0, "challenge", "DataExpired"},
    {"form of another key", 0, "time", "DataExpired"},
    {"no blank after the challenge", 0, "noblank", "InvalidRequest"},
    {"auth too long", 0, "long", "InvalidRequest"},
    {"block not hexadecimal", 0, "nothex", "InvalidRequest"},
    {"block longer than any the key makes", 0, "bigblock", "InvalidRequest"},
    {"no auth", 0, "empty", "InvalidRequest"},
    {"no login field", 0, "nologin", "InvalidRequest"},
};

TEST_F(Login, ChallengesAreGoodForOneLoginWithinTheirTime) {
  for (const ChallengeCase& c : kChallenges) {
    SCOPED_TRACE(c.name);
    const LoginForm form = Form();
    now_ += c.age;
    const std::string tamper = c.tamper;
    std::string auth = Auth(form, form.challenge + " " + kPassword);
    std::string time = form.time;
    if (tamper == "challenge") auth = Auth(form, "12345 " + std::string(kPassword));
    if (tamper == "time") time = std::to_string(kStart - 1);
    if (tamper == "noblank") auth = Auth(form, form.challenge);
    if (tamper == "long") auth = auth + std::string(TarnquillHttpd::kMaxAuthLength, ' ') + "00";
    if (tamper == "nothex") auth += " 12xz";
    if (tamper == "bigblock")
      auth += " " + std::string(TarnquillHttpd::kMaxAuthBlockLength + 1, '1');
    if (tamper == "empty") auth.clear();
    Fields fields = {{"pk_time", time}, {"auth", auth}, {"username", "admin@example.org"}};
    if (tamper != "nologin") fields.push_back({"login", "1"});
    WebAnswer answer = Post("/login", fields);
    if (tamper == "again") {
      EXPECT_EQ(answer.code, 303);
      answer = Post("/login", fields);
    }
    if (*c.want == '\0') {
      EXPECT_EQ(answer.code, 303) << answer.body;
      EXPECT_EQ(answer.Header("Location"), "/Session/sadmin/");
    } else {
      EXPECT_EQ(answer.code, 200);
      EXPECT_NE(answer.body.find(Text(c.want)), std::string::npos) << answer.body;
    }
  }
}

TEST_F(Login, TheKeyIsRenewedAfterADayAndOlderFormsExpire) {
  const LoginForm first = Form();
  EXPECT_EQ(first.time, std::to_string(kStart));
  EXPECT_EQ(first.key, "010001");
  // 2048 bits: all 512 digits, the first with the top bit set.
  ASSERT_EQ(first.modulus.size(), 512u);
  EXPECT_GE(first.modulus[0], '8');

  now_ += TarnquillHttpd::kLoginKeySeconds;
  const LoginForm sameKey = Form();
  EXPECT_EQ(sameKey.time, first.time);
  EXPECT_EQ(sameKey.modulus, first.modulus);
  EXPECT_NE(sameKey.challenge, first.challenge);

  now_ += 1;
  const LoginForm newKey = Form();
  EXPECT_EQ(newKey.time, std::to_string(kStart + TarnquillHttpd::kLoginKeySeconds + 1));
  EXPECT_NE(newKey.modulus, first.modulus);
  // The form of the old key, one second old, no longer works; the new one does.
  WebAnswer answer = PostLogin(sameKey, "admin@example.org", kPassword);
  EXPECT_NE(answer.body.find(Text("DataExpired")), std::string::npos);
  answer = PostLogin(newKey, "admin@example.org", kPassword);
  EXPECT_EQ(answer.Header("Location"), "/Session/sadmin/");
}

TEST_F(Login, PasswordsKeepTheirInnerAndTrailingBlanks) {
  const WebAnswer answer = PostLogin(Form(), "admin@example.org", "pa ss  word ");
  EXPECT_EQ(answer.Header("Location"), "/Session/sadmin/");
  EXPECT_EQ(cli_.Count("VerifyAccountPassword admin@example.org PASSWORD \"pa ss  word \""), 1);
}

// ---- HTTPS, the form, the redirect to HTTPS ---------------------------------------------------

TEST_F(Login, OverHttpsThePasswordIsPostedAsTyped) {
  const WebAnswer page = testsupport::WebRequestTLS(port_, "GET", "/login");
  ASSERT_EQ(page.code, 200) << page.head;
  EXPECT_EQ(page.body.find("pk_key"), std::string::npos);
  EXPECT_EQ(page.body.find("tq-https-note"), std::string::npos);
  EXPECT_NE(page.body.find("rsaSealLoginForm(this"), std::string::npos);

  WebAnswer answer = testsupport::WebRequestTLS(
      port_, "POST", "/login",
      Encode({{"username", "dom@example.org"}, {"password", kPassword}, {"login", "1"}}));
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(answer.Header("Location"), "/Session/sdom/");
  // "auth" is not read over HTTPS, nor "password" over plain HTTP.
  answer = testsupport::WebRequestTLS(
      port_, "POST", "/login",
      Encode({{"username", "dom@example.org"}, {"auth", "00"}, {"login", "1"}}));
  EXPECT_NE(answer.body.find(Text("InvalidUP")), std::string::npos);
  answer = Post("/login", {{"username", "dom@example.org"},
                           {"password", kPassword},
                           {"pk_time", Form().time},
                           {"login", "1"}});
  EXPECT_NE(answer.body.find(Text("InvalidRequest")), std::string::npos);
}

TEST_F(Login, ThePlainFormSaysHttpsIsTheWayInAndMayRedirectThere) {
  WebAnswer page = Get("/login");
  EXPECT_NE(page.body.find("tq-https-note"), std::string::npos);
  EXPECT_NE(page.body.find("https://127.0.0.1:" + std::to_string(port_) + "/login"),
            std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/rsa.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.body.find("tq-cli-options"), std::string::npos);  // the CLI works
  EXPECT_NE(Get("/login?config=1").body.find("tq-cli-options"), std::string::npos);

  testsupport::SetSetting(app_.GetSettings(), "httpautoredirect", "YES");
  page = Get("/login");
  EXPECT_EQ(page.code, 307);
  EXPECT_EQ(page.Header("Location"), "https://127.0.0.1:" + std::to_string(port_) + "/login");
  EXPECT_EQ(testsupport::WebRequestTLS(port_, "GET", "/login").code, 200);
}

// Each level logs in over HTTPS with the password as typed; no answer sets a cookie that a
// plain-HTTP request could carry (the session lives in the path).
TEST_F(Login, OverHttpsEveryLevelLogsIn) {
  const struct {
    const char* account;
    const char* location;
    int level;
  } cases[] = {{"admin@example.org", "/Session/sadmin/", kLevelServer},
               {"dom@example.org", "/Session/sdom/", kLevelDomain},
               {"dave@example.org", "/Session/sdave/user", kLevelUser}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const WebAnswer answer = testsupport::WebRequestTLS(
        port_, "POST", "/login",
        Encode({{"username", c.account}, {"password", kPassword}, {"login", "1"}}));
    EXPECT_EQ(answer.code, 303) << answer.body;
    EXPECT_EQ(answer.Header("Location"), c.location);
    for (std::size_t at = answer.head.find("Set-Cookie:"); at != std::string::npos;
         at = answer.head.find("Set-Cookie:", at + 1))
      EXPECT_NE(answer.head.substr(at, answer.head.find("\r\n", at) - at).find("; Secure"),
                std::string::npos);
    const std::string id = kel::Split(c.location, "/")[1];
    ASSERT_NE(server_->FindSession(id), nullptr);
    EXPECT_EQ(server_->FindSession(id)->level, c.level);
    EXPECT_EQ(testsupport::WebRequestTLS(port_, "GET", c.location).code, 200);
  }
}

// A browser on another host (this machine's own address other than loopback as the client's):
// the page and the post of the login go to the same host and port over HTTPS, nothing posted
// over plain HTTP is read, and the login works there.
TEST_F(Login, PlainLoginsFromAnotherHostGoToHttps) {
  const std::string address = testsupport::NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address other than loopback";
  const std::string https = "https://" + address + ":" + std::to_string(port_) + "/login";
  cli_.Data("CreateWebUserSession admin@example.org ADDRESS " + address, "sadmin");

  const WebAnswer page = testsupport::WebRequestFrom(address, port_, "GET", "/login");
  EXPECT_EQ(page.code, 307);
  EXPECT_EQ(page.Header("Location"), https);
  EXPECT_EQ(page.body.find("pk_key"), std::string::npos);
  EXPECT_EQ(
      testsupport::WebRequestFrom(address, port_, "GET", "/login?config=1").Header("Location"),
      https + "?config=1");

  // A post of the plain form (as a page served earlier would send it), and one with the
  // password itself: each goes to the form over HTTPS, its challenge unused, nothing checked.
  const LoginForm form = Form();
  const std::string enciphered = Encode({{"pk_time", form.time},
                                         {"auth", Auth(form, form.challenge + " " + kPassword)},
                                         {"username", "admin@example.org"},
                                         {"login", "1"}});
  const std::string plain =
      Encode({{"username", "admin@example.org"}, {"password", kPassword}, {"login", "1"}});
  for (const std::string& body : {enciphered, plain}) {
    const WebAnswer answer = testsupport::WebRequestFrom(address, port_, "POST", "/login", body);
    EXPECT_EQ(answer.code, 303) << answer.body;
    EXPECT_EQ(answer.Header("Location"), https);
  }
  EXPECT_EQ(cli_.Count("Route admin@example.org"), 0);
  EXPECT_EQ(Pauses(), std::vector<int>{});  // no failed login counted

  const WebAnswer secure = testsupport::WebRequestFrom(address, port_, "GET", "/login", "", true);
  EXPECT_EQ(secure.code, 200);
  EXPECT_EQ(secure.body.find("pk_key"), std::string::npos);
  const WebAnswer login =
      testsupport::WebRequestFrom(address, port_, "POST", "/login", plain, true);
  EXPECT_EQ(login.code, 303) << login.body;
  EXPECT_EQ(login.Header("Location"), "/Session/sadmin/");
  // The form from loopback still holds its challenge: a browser on this host may stay on HTTP.
  EXPECT_EQ(Post("/login", {{"pk_time", form.time},
                            {"auth", Auth(form, form.challenge + " " + kPassword)},
                            {"username", "admin@example.org"},
                            {"login", "1"}})
                .Header("Location"),
            "/Session/sadmin/");
}

// Whose plain-HTTP logins stay, by "httpautoredirect": NO (the default) a browser on this host
// only, YES nobody, NEVER everybody.
TEST_F(Login, TheSettingSaysWhosePlainLoginsStay) {
  const std::string address = testsupport::NonLoopbackAddress();
  const struct {
    const char* setting;
    bool loopbackStays, otherHostStays;
  } cases[] = {{"-1", true, false},   {"NO", true, false},   {"YES", false, false},
               {"NEVER", true, true}, {"never", true, true}, {"1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    testsupport::SetSetting(app_.GetSettings(), "httpautoredirect", c.setting);
    for (const bool loopback : {true, false}) {
      if (!loopback && address.empty()) continue;  // no other address: only loopback is seen
      const WebAnswer page =
          loopback ? Get("/login") : testsupport::WebRequestFrom(address, port_, "GET", "/login");
      const bool stays = loopback ? c.loopbackStays : c.otherHostStays;
      EXPECT_EQ(page.code, stays ? 200 : 307) << (loopback ? "loopback" : address);
      EXPECT_EQ(InputValue(page.body, "pk_key").empty(), !stays);
    }
  }
}

// A plain-HTTP login may stay wherever the server offers no HTTPS to send it to: HTTPS switched
// off, or a certificate that does not load.
TEST_F(Login, WithoutHttpsThePlainFormStays) {
  testsupport::SetSetting(app_.GetSettings(), "httpautoredirect", "YES");
  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "a certificate that does not load" : "HTTPS off");
    serving_.Stop();
    server_->Reset();
    port_ = serving_.Start(*server_, [this, offered] {
      server_->Listen(0, true, offered, "no certificate", "no key", "");
    });
    ASSERT_NE(port_, 0);
    EXPECT_FALSE(server_->ServesHTTPS());
    const LoginForm form = Form();
    EXPECT_EQ(form.key, "010001");
    EXPECT_EQ(PostLogin(form, "admin@example.org", kPassword).Header("Location"),
              "/Session/sadmin/");
  }
}

// The redirect names the host and port the browser asked for, and only one that may stand in a
// URL; without one the page offers no plain form and the post is refused unread.
TEST_F(Login, TheRedirectTakesOnlyAHostThatMayStandInAUrl) {
  const struct {
    std::string host, location;
  } cases[] = {
      {"filter.example.org:8001", "https://filter.example.org:8001/login"},
      {"filter.example.org", "https://filter.example.org:80/login"},
      {"192.0.2.9:08001", "https://192.0.2.9:8001/login"},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443/login"},
      {"[2001:db8::1]", "https://[2001:db8::1]:80/login"},
      {"", ""},
      {"evil.example/x", ""},
      {"user@evil.example", ""},
      {"evil.example\r\nSet-Cookie: a=b", ""},
      {"a b", ""},
      {"filter.example.org:", ""},
      {"filter.example.org:0", ""},
      {"filter.example.org:65536", ""},
      {"filter.example.org:80:80", ""},
      {":8001", ""},
      {"[]:8001", ""},
      {"[2001:db8::1", ""},
      {"[2001:db8::1]x", ""},
      {std::string(300, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Variables variables;
    TarnquillHttpd::AddVar(variables, "REMOTE_ADDR", "192.0.2.9");
    TarnquillHttpd::AddVar(variables, "HTTP_HOST", c.host);
    const TarnquillHttpd::PlainLogin judged = server_->JudgePlainLogin(variables);
    EXPECT_FALSE(judged.allowed);
    EXPECT_EQ(judged.location, c.location);
  }

  Variables variables;
  TarnquillHttpd::AddVar(variables, "REMOTE_ADDR", "192.0.2.9");
  TarnquillHttpd::AddVar(variables, "HTTP_HOST", "evil.example/x");
  kel::HTTP::Response page;
  server_->HandleGet("/login", variables, page);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.Body().find("pk_key"), std::string::npos);
  EXPECT_NE(page.Body().find("cannot be offered over plain HTTP"), std::string::npos);
  TarnquillHttpd::AddVar(variables, "login", "1");
  TarnquillHttpd::AddVar(variables, "username", "admin@example.org");
  TarnquillHttpd::AddVar(variables, "password", kPassword);
  kel::HTTP::Response answer;
  server_->HandlePost("/login", variables, answer);
  EXPECT_NE(answer.Body().find(Text("InvalidRequest")), std::string::npos);
  EXPECT_EQ(cli_.Count("Route admin@example.org"), 0);
}

// Two forms of one key, the same password: the posted texts differ, and each logs in.
TEST_F(Login, TheSamePasswordNeverGivesTheSameAuthAndEachLogsIn) {
  const LoginForm first = Form();
  const LoginForm second = Form();
  ASSERT_EQ(first.modulus, second.modulus);
  const std::string text = first.challenge + " " + kPassword;
  const std::string auth = Auth(first, text);
  EXPECT_NE(auth, Auth(first, text));
  EXPECT_EQ(Post("/login", {{"pk_time", first.time},
                            {"auth", auth},
                            {"username", "admin@example.org"},
                            {"login", "1"}})
                .Header("Location"),
            "/Session/sadmin/");
  EXPECT_EQ(PostLogin(second, "admin@example.org", kPassword).Header("Location"),
            "/Session/sadmin/");
}

// A login form stays good for its whole time whatever other addresses fetch meanwhile: its
// challenge needs no table until it is posted. It logs in once, and only from the address it was
// given to. (The browsers are all on loopback, whose forms stay on plain HTTP.)
TEST_F(Login, FormsStayGoodWhateverOthersFetchAndLogInOnceFromTheirOwnAddress) {
  const auto formFrom = [this](const std::string& address) {
    const WebAnswer page = testsupport::WebRequestFrom(address, port_, "GET", "/login");
    EXPECT_EQ(page.code, 200) << address;
    return LoginForm{InputValue(page.body, "pk_key"), InputValue(page.body, "pk_mod"),
                     InputValue(page.body, "pk_data"), InputValue(page.body, "pk_time")};
  };
  const auto postFrom = [this](const std::string& address, const LoginForm& form) {
    const std::string body = Encode({{"pk_time", form.time},
                                     {"auth", Auth(form, form.challenge + " " + kPassword)},
                                     {"username", "admin@example.org"},
                                     {"login", "1"}});
    return testsupport::WebRequestFrom(address, port_, "POST", "/login", body);
  };
  cli_.Data("CreateWebUserSession admin@example.org ADDRESS 127.0.0.9", "sadmin");
  const LoginForm mine = Form();
  const LoginForm theirs = formFrom("127.0.0.9");
  for (int i = 0; i < 300; ++i) formFrom("127.0.1." + std::to_string(i % 250 + 1));
  now_ += TarnquillHttpd::kChallengeSeconds;
  EXPECT_EQ(PostLogin(mine, "admin@example.org", kPassword).Header("Location"), "/Session/sadmin/");
  // Posted from another address than it was given to, a form is refused; from its own it works.
  const WebAnswer elsewhere = PostLogin(theirs, "admin@example.org", kPassword);
  EXPECT_NE(elsewhere.body.find(Text("DataExpired")), std::string::npos) << elsewhere.body;
  EXPECT_EQ(postFrom("127.0.0.9", theirs).Header("Location"), "/Session/sadmin/");
  const WebAnswer again = postFrom("127.0.0.9", theirs);
  EXPECT_NE(again.body.find(Text("DataExpired")), std::string::npos) << again.body;
}

// A form keeps its whole time whatever others post: a posted challenge is remembered by one bit
// of the second it was issued in, and nothing pushes it out. A post that names no possible
// account is refused before its challenge is read, so its form still logs in afterwards. Past
// the forms that one second may carry, the page offers only HTTPS until the second is over.
TEST_F(Login, FormsKeepTheirTimeWhateverOthersPost) {
  const LoginForm oldest = Form();
  const LoginForm sibling = Form();  // of the same second
  for (const char* name : {"", " ", "a b", "x\"y", "(admin)"}) {
    const WebAnswer answer = PostLogin(oldest, name, kPassword);
    EXPECT_NE(answer.body.find(Text("InvalidUP")), std::string::npos) << name;
  }
  // Forms of several seconds, each posted once, one of them twice.
  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 0) ++now_;
    const LoginForm form = Form();
    EXPECT_EQ(PostLogin(form, "dave@example.org", kPassword).code, 303) << i;
    if (i == 5) {
      const WebAnswer again = PostLogin(form, "dave@example.org", kPassword);
      EXPECT_NE(again.body.find(Text("DataExpired")), std::string::npos) << again.body;
    }
  }
  now_ = kStart + TarnquillHttpd::kChallengeSeconds;
  for (const LoginForm& form : {oldest, sibling}) {
    EXPECT_EQ(PostLogin(form, "admin@example.org", kPassword).Header("Location"),
              "/Session/sadmin/");
    const WebAnswer again = PostLogin(form, "admin@example.org", kPassword);
    EXPECT_NE(again.body.find(Text("DataExpired")), std::string::npos) << again.body;
  }

  server_->SetFormsPerSecondLimit(2);
  ++now_;
  {
    testsupport::LogCapture log;
    EXPECT_NE(Form().key, "");
    EXPECT_NE(Form().key, "");
    for (int i = 0; i < 2; ++i) {
      const WebAnswer page = Get("/login");
      EXPECT_EQ(page.code, 200);
      EXPECT_EQ(InputValue(page.body, "pk_key"), "");
      EXPECT_EQ(InputValue(page.body, "pk_data"), "");
    }
    const std::string text = log.Text();
    const std::string line = "More than 2 login forms asked for in one second";
    const std::size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;  // once a second
  }
  ++now_;
  const LoginForm next = Form();
  EXPECT_EQ(PostLogin(next, "admin@example.org", kPassword).Header("Location"), "/Session/sadmin/");
}

// ---- Sessions adopted from the mail server's Web interface, logout ----------------------------

TEST_F(Login, AdoptedSessionsPassTheSameGatesAsALogin) {
  const struct {
    const char* target;
    Fields settings;
    int code;
  } cases[] = {
      {"/Session/wuser/user", {{"allowusersettings", "NO"}}, 307},
      {"/Session/wuser/user", {}, 200},
      {"/Session/wstranger/user", {}, 307},                              // not scanned
      {"/Session/wdom/database", {{"allowdomainsettings", "NO"}}, 403},  // a user now
      {"/Session/wdom/user", {}, 200},
      {"/Session/wadmin/general", {}, 200},
  };
  // A session not let in costs its address the turn for unknown ids: here the next comes at once.
  server_->Sessions().SetUnknownSessionTurn(std::chrono::milliseconds(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Set(c.settings);
    EXPECT_EQ(Get(c.target).code, c.code);
    for (const auto& [key, value] : c.settings)
      testsupport::SetSetting(app_.GetSettings(), key, "-1");
  }
  EXPECT_EQ(server_->FindSession("wuser")->account, "dave@example.org");
  EXPECT_TRUE(server_->FindSession("wuser")->fromWebUser);
}

TEST_F(Login, LogoutEndsTheSessionAndTheMailServersUnlessAUserCameFromThere) {
  ASSERT_EQ(PostLogin(Form(), "dave@example.org", kPassword).code, 303);
  ASSERT_EQ(Get("/Session/wuser2/user").code, 200);
  ASSERT_EQ(Get("/Session/wadmin/general").code, 200);
  for (const char* id : {"sdave", "wuser2", "wadmin"}) {
    SCOPED_TRACE(id);
    const std::string target = std::string("/Session/") + id + "/logout";
    // A GET only shows the page whose button posts the logout.
    const WebAnswer page = Get(target);
    EXPECT_EQ(page.code, 200);
    EXPECT_NE(testsupport::FormTokenOnPage(page.body), "");
    EXPECT_NE(server_->FindSession(id), nullptr);
    const WebAnswer answer = Post(target, {});
    EXPECT_EQ(answer.code, 303);
    EXPECT_EQ(answer.Header("Location"), "/login");
    EXPECT_EQ(server_->FindSession(id), nullptr);
  }
  EXPECT_EQ(cli_.Count("KillWebUserSession sdave"), 1);
  EXPECT_EQ(cli_.Count("KillWebUserSession wadmin"), 1);
  EXPECT_EQ(cli_.Count("KillWebUserSession wuser2"), 0);
  // Without a session, the logout is only the way back to the form.
  EXPECT_EQ(Get("/logout").Header("Location"), "/login");
  EXPECT_EQ(Post("/logout", {}).Header("Location"), "/login");
}

// ---- Failed logins ----------------------------------------------------------------------------

TEST_F(Login, FailuresAreLoggedAndEachMakesTheNextTryFromThatAddressWaitLonger) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 7; ++i) PostLogin(Form(), "admin@example.org", "guess");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Httpd: Login failed for \"admin@example.org\" from 127.0.0.1: InvalidUP"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);  // never the password
  EXPECT_EQ(Pauses(), (std::vector<int>{100, 200, 400, 800, 1600, 2000}));

  // A success does not reset the count; a quiet spell does.
  PostLogin(Form(), "admin@example.org", kPassword);
  EXPECT_EQ(Pauses().back(), 2000);
  now_ += TarnquillHttpd::kLoginFailureMemorySeconds + 1;
  const std::size_t before = Pauses().size();
  PostLogin(Form(), "admin@example.org", kPassword);
  EXPECT_EQ(Pauses().size(), before);
}

// Refused logins write at most kMaxLoginLinesPerAddress lines for an address in a minute, and
// kMaxLoginLinesPerMinute in all; the next minute's first line says how many were left out.
// Posts without a possible account name from ever-new addresses, each one a refusal, are the
// flood.
TEST_F(Login, RefusedLoginsWriteAFewLinesForEachAddressAndMinute) {
  const auto count = [](const std::string& text, const std::string& line) {
    int found = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++found;
    return found;
  };
  const int perAddress = AdminLoginState::kMaxLoginLinesPerAddress;
  const int lines = AdminLoginState::kMaxLoginLinesPerMinute;
  const std::string mine = "Httpd: Login failed for \"admin@example.org\" from 127.0.0.1";
  testsupport::LogCapture log;
  // One address's wrong passwords among the flood's (a line that repeats the one before it would
  // only be counted).
  for (int i = 0; i < lines; ++i) {
    const std::string address =
        "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200);
    EXPECT_EQ(testsupport::WebRequestFrom(address, port_, "POST", "/login",
                                          "username=&login=1&auth=00&pk_time=1")
                  .code,
              200);
    if (i < perAddress + 2) PostLogin(Form(), "admin@example.org", "guess");
  }
  std::string text = log.SoFar();
  EXPECT_EQ(count(text, mine), perAddress);
  EXPECT_EQ(count(text, "Httpd: Login failed for "), lines) << text;
  EXPECT_EQ(count(text, "not logged"), 0);

  now_ += 60;
  PostLogin(Form(), "admin@example.org", "guess");
  text = log.Text();
  EXPECT_EQ(count(text, "Httpd: " + std::to_string(2 + perAddress) +
                            " further refused logins were not logged"),
            1)
      << text;
  EXPECT_EQ(count(text, mine), perAddress + 1);
}

// Spellings of a path that a post might reach the login form's check by. Those that name the
// login page are logins, paced per address as "/login" itself is; file names check no password.
struct Spelling {
  const char* path;
  bool login;
  int code;  // the form again with its message, or the refusal of a visitor's post
};
const Spelling kLoginSpellings[] = {
    {"/LOGIN", true, 200},
    {"/Login.page", true, 200},
    {"/Session/x/login", true, 200},
    {"/SESSION/x/LOGIN.PAGE", true, 200},
    {"/login.css", false, 403},
    {"/login.js", false, 403},
    {"/login.gif", false, 403},
    {"/LOGIN.CSS", false, 403},
    {"/Session/x/login.gif", false, 403},
    {"/login.page.js", false, 403},
    {"/login/", false, 307},
    {"/logout.css", false, 403},
};

TEST_F(Login, EveryPostThatChecksAPasswordIsPacedAndFileNamesCheckNone) {
  const std::string wrong = "VerifyAccountPassword admin@example.org PASSWORD guess";
  PostLogin(Form(), "admin@example.org", "guess");  // from now on each login of 127.0.0.1 waits
  ASSERT_EQ(cli_.Count(wrong), 1);
  for (const Spelling& c : kLoginSpellings) {
    SCOPED_TRACE(c.path);
    const int checks = cli_.Count(wrong);
    const std::size_t pauses = Pauses().size();
    const WebAnswer answer = PostLogin(Form(), "admin@example.org", "guess", {}, c.path);
    EXPECT_EQ(cli_.Count(wrong), checks + (c.login ? 1 : 0));
    EXPECT_EQ(Pauses().size(), pauses + (c.login ? 1 : 0));
    EXPECT_EQ(answer.code, c.code);
  }
  // The right password posted to a file name logs nobody in.
  for (const char* path : {"/login.css", "/login.js", "/login.gif", "/Session/x/login.gif"}) {
    const WebAnswer answer = PostLogin(Form(), "admin@example.org", kPassword, {}, path);
    EXPECT_EQ(answer.code, 403) << path;
    EXPECT_EQ(answer.Header("Location"), "") << path;
  }
  EXPECT_EQ(cli_.Count("VerifyAccountPassword admin@example.org PASSWORD " +
                       cgp::CLI::QuoteString(kPassword)),
            0);
  EXPECT_EQ(server_->FindSession("sadmin"), nullptr);
}

constexpr auto kGo = kel::HTTPd::Admission::kGo;
constexpr auto kHold = kel::HTTPd::Admission::kHold;
constexpr auto kRefuse = kel::HTTPd::Admission::kRefuse;

// A request as the reading loop has it once whole: a post of the login form from an address.
std::unique_ptr<kel::HTTPd::Request> LoginPost(const std::string& address,
                                               const std::string& path = "/login") {
  auto request = std::make_unique<kel::HTTPd::Request>();
  request->path = path;
  request->address = address;
  request->authorized = true;
  return request;
}

TEST_F(Login, LoginPostsArePacedPerAddressAcrossConnectionsAndFewRunAtOnce) {
  kel::SteadyClock::time_point retry;
  // The first try of a clean address goes at once; tries of that address waiting beside it each
  // get a longer pause, whatever connection they came on.
  std::vector<std::unique_ptr<kel::HTTPd::Request>> same;
  for (int i = 0; i < 3; ++i) {
    same.push_back(LoginPost("192.0.2.1"));
    EXPECT_EQ(server_->AdmitRequest(*same.back(), retry), kGo) << i;
  }
  EXPECT_EQ(Pauses(), (std::vector<int>{100, 200}));
  // Only so many login checks run at once over all addresses, those of never-seen addresses one
  // fewer: the next is held, without a worker, until one of them ends.
  ASSERT_EQ(TarnquillHttpd::kMaxLoginChecksAtOnce - 1, 3);
  auto held = LoginPost("192.0.2.99");
  const auto before = kel::SteadyClock::now();
  EXPECT_EQ(server_->AdmitRequest(*held, retry), kHold);
  EXPECT_GT(retry, before);
  // Other requests are never held: a GET of the form, a post elsewhere.
  auto get = LoginPost("192.0.2.99");
  get->get = true;
  EXPECT_EQ(server_->AdmitRequest(*get, retry), kGo);
  auto elsewhere = LoginPost("192.0.2.99", "/Session/abc/general");
  EXPECT_EQ(server_->AdmitRequest(*elsewhere, retry), kGo);
  same.front().reset();  // a check ends
  EXPECT_EQ(server_->AdmitRequest(*held, retry), kGo);
  EXPECT_EQ(Pauses().size(), 2u);  // the held try's address was clean
}

// An address holds only a few login tries at once; the places for checks go to the waiting
// addresses in turn, one that was never served first, whichever of their tries asks first. The
// addresses were never seen: their line leaves one place for a known address.
TEST_F(Login, AnAddressHoldsAFewTriesAndTheCheckPlacesGoToAddressesInTurn) {
  constexpr int kPlaces = TarnquillHttpd::kMaxLoginChecksAtOnce;
  constexpr int kTries = AdminLoginGate::kMaxLoginTriesPerAddress;
  kel::SteadyClock::time_point retry;
  auto attacker = [](int i) { return "192.0.2." + std::to_string(1 + i); };
  std::vector<std::vector<std::unique_ptr<kel::HTTPd::Request>>> tries(4);
  // Under the test's pause every turn comes at once: only the places hold a try back. The first
  // address takes every free place of its line; a try past its share is refused at once, not held.
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < kTries; ++i) {
      tries[a].push_back(LoginPost(attacker(a)));
      EXPECT_EQ(server_->AdmitRequest(*tries[a].back(), retry),
                a == 0 && i + 1 < kPlaces ? kGo : kHold);
    }
  }
  ASSERT_EQ(kTries, kPlaces);
  auto extra = LoginPost(attacker(0));
  EXPECT_EQ(server_->AdmitRequest(*extra, retry), kRefuse);
  EXPECT_EQ(server_->LoginTries(attacker(0)), kTries);

  // Each check that ends frees a place; every held try asks (the last address's first), and the
  // place goes to the address that waited longest without one.
  std::set<kel::HTTPd::Request*> running;
  auto next = [&](std::unique_ptr<kel::HTTPd::Request>& ending) {
    ending.reset();
    std::vector<std::string> went;
    for (int a = 3; a >= 1; --a) {
      for (auto& request : tries[a]) {
        if (request != nullptr && running.count(request.get()) == 0 &&
            server_->AdmitRequest(*request, retry) == kGo) {
          running.insert(request.get());
          went.push_back(request->address);
        }
      }
    }
    return went;
  };
  // The first address's last try never ran: its end frees no place.
  std::vector<std::string> order;
  for (int i = 0; i < kTries; ++i)
    for (const std::string& went : next(tries[0][i])) order.push_back(went);
  EXPECT_EQ(order, (std::vector<std::string>{attacker(1), attacker(2), attacker(3)}));
  // A fresh address gets the next free place, though the attackers' held tries ask before it.
  auto fresh = LoginPost("198.51.100.7");
  EXPECT_EQ(server_->AdmitRequest(*fresh, retry), kHold);
  EXPECT_EQ(next(tries[1][0]), std::vector<std::string>{});
  EXPECT_EQ(server_->AdmitRequest(*fresh, retry), kGo);
}

// The turns of an address are one rate, whatever protocol, connections, pipelining or dropped
// connections its posts come by: after its failures, one check per kMaxLoginDelay of the turns'
// clock, which the test steps.
TEST_F(Login, AnAddressGetsOneTurnPerDelayOverAnyMixOfConnections) {
  const std::string wrong = "VerifyAccountPassword admin@example.org PASSWORD guess";
  for (int i = 0; i < 6; ++i) PostLogin(Form(), "admin@example.org", "guess");
  ASSERT_EQ(cli_.Count(wrong), 6);
  // From here on turns are waited for, on the test's clock.
  const kel::SteadyClock::time_point start = kel::SteadyClock::now();
  std::atomic<int> steps{0};
  server_->SetLoginTurnClock([&] { return start + steps.load() * AdminLoginGate::kMaxLoginDelay; });
  server_->SetLoginPause(nullptr);

  // A wrong login's bytes, over HTTPS (the password posted) or plain HTTP (enciphered), sent on
  // a new connection; pipelined, the same post twice.
  auto post = [&](bool tls, bool pipelined) {
    std::string body = "username=admin%40example.org&login=1&password=guess";
    if (!tls) {
      const LoginForm form = Form();
      body = Encode({{"pk_time", form.time},
                     {"auth", Auth(form, form.challenge + " guess")},
                     {"username", "admin@example.org"},
                     {"login", "1"}});
    }
    const std::string request =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    auto socket = std::make_unique<kel::sock::Socket>(testsupport::ConnectFrom("", port_));
    if (tls) {
      EXPECT_TRUE(socket->StartTLS("localhost"));
    }
    socket->Send(pipelined ? request + request : request, false, false);
    return socket;
  };
  // The loop has asked every held try again once two requests came and went after the wake.
  auto settle = [&] {
    server_->WakeHeldRequests();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Get("/version").code, 200);
  };
  std::vector<std::unique_ptr<kel::sock::Socket>> open;
  for (int i = 0; i < AdminLoginGate::kMaxLoginTriesPerAddress; ++i)
    open.push_back(post(i % 2 == 0, i == 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return server_->LoginTries("127.0.0.1") == AdminLoginGate::kMaxLoginTriesPerAddress;
  }));
  // More at once are refused without a check.
  auto refused = post(true, false);
  std::string raw, chunk;
  while (refused->Receive(chunk, false)) raw += chunk;
  refused->Close();
  EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
  settle();
  EXPECT_EQ(cli_.Count(wrong), 6);  // the first turn is one delay away

  // Each step of the clock lets one try through; each answered try comes back at once on a new
  // connection, of either protocol, once pipelined.
  auto step = [&](int to, int checks) {
    steps = to;
    settle();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(wrong) == checks; })) << to;
    settle();
    EXPECT_EQ(cli_.Count(wrong), checks) << to;
  };
  const int kTries = AdminLoginGate::kMaxLoginTriesPerAddress;
  for (int to = 1; to <= kTries; ++to) {
    step(to, 6 + to);
    open.front()->Close();  // the answered one
    open.erase(open.begin());
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return server_->LoginTries("127.0.0.1") == kTries - 1; }));
    open.push_back(post(to % 2 == 0, to == 3));
  }
  // Dropped tries give their turns back to no one: sent again, they wait behind them.
  for (auto& socket : open) socket->Close();
  open.clear();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->LoginTries("127.0.0.1") == 0; }));
  for (int i = 0; i < kTries; ++i) open.push_back(post(i % 2 == 1, i == 2));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->LoginTries("127.0.0.1") == kTries; }));
  for (int to = kTries + 1; to <= 2 * kTries; ++to) step(to, 6 + kTries);
  for (int to = 2 * kTries + 1; to <= 3 * kTries; ++to) step(to, 6 + to - kTries);
  for (auto& socket : open) socket->Close();
}

// Two lines of login tries, one check at a time, while the mail server holds the first wrong
// password's check, over HTTPS from many loopback addresses. In front, addresses that logged in
// lately, an administrator's before a user's; behind, all others, network by network, the one
// served longest ago (or never) first. The places alternate between the lines, so the front
// line never holds a new address for more than one check of its own for each check behind.
// Behind, a network holds a few places and all networks a few more, past which a try is
// answered 503 at once; but a network that holds none always gets a place: a new
// administrator's address there waits for one check of each network ahead of it, however many
// tries those networks hold.
TEST_F(Login, KnownAddressesGoFirstByLevelAndEveryNetworkTakesItsTurn) {
  const std::string check = "VerifyAccountPassword ";
  cli_.Data("CreateWebUserSession dave@example.org ADDRESS 127.0.0.2", "sdave2");
  cli_.Data("CreateWebUserSession admin@example.org ADDRESS 127.0.12.1", "snew");
  cli_.Fail(check + "dave@example.org PASSWORD guessd", 513, "wrong");
  for (int i = 0; i < 4; ++i)
    cli_.Fail(check + "admin@example.org PASSWORD guess" + std::to_string(i), 513, "wrong");
  const std::string admin = "admin%40example.org";
  const std::string dave = "dave%40example.org";
  const auto post = [this](const std::string& address, const std::string& account,
                           const std::string& password) {
    return testsupport::WebRequestFrom(address, port_, "POST", "/login",
                                       "username=" + account + "&login=1&password=" + password,
                                       true);
  };
  ASSERT_EQ(post("127.0.0.1", admin, kPassword).code, 303);
  ASSERT_EQ(post("127.0.0.2", dave, kPassword).code, 303);
  server_->SetLoginChecksAtOnce(1);
  server_->SetNewAddressLoginLimits(4, 2);
  const std::string held = check + "admin@example.org PASSWORD guess0";
  cli_.Hold(held);

  std::vector<std::thread> clients;
  std::vector<std::pair<std::string, int>> codes(8);
  const auto start = [&](int slot, const std::string& address, const std::string& account,
                         const std::string& password) {
    const int before = server_->LoginTries(address);
    clients.emplace_back([&, slot, address, account, password] {
      codes[slot] = {address, post(address, account, password).code};
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->LoginTries(address) == before + 1; }));
  };
  start(0, "127.0.10.1", admin, "guess0");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(held) == 1; }));
  start(1, "127.0.10.2", admin, "guess1");
  start(2, "127.0.11.1", admin, "guess2");
  start(3, "127.0.11.2", admin, "guess3");
  // A third address of a full network is refused at once, without a check.
  EXPECT_EQ(post("127.0.11.3", admin, "guess9").code, 503);
  // The places behind are all taken: a network that holds none still gets one, and the next of
  // that network is refused.
  start(4, "127.0.12.1", admin, kPassword);
  EXPECT_EQ(post("127.0.12.2", admin, "guess9").code, 503);
  EXPECT_EQ(server_->LoginTries("127.0.12.2"), 0);
  // Known addresses: a user with two wrong passwords, then the administrator.
  start(5, "127.0.0.2", dave, "guessd");
  start(6, "127.0.0.2", dave, "guessd");
  start(7, "127.0.0.1", admin, kPassword);

  cli_.Release(held);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(codes, (std::vector<std::pair<std::string, int>>{{"127.0.10.1", 200},
                                                             {"127.0.10.2", 200},
                                                             {"127.0.11.1", 200},
                                                             {"127.0.11.2", 200},
                                                             {"127.0.12.1", 303},
                                                             {"127.0.0.2", 200},
                                                             {"127.0.0.2", 200},
                                                             {"127.0.0.1", 303}}));
  std::vector<std::string> checks;
  for (const std::string& line : cli_.Received())
    if (kel::StartsWith(line, check)) checks.push_back(line.substr(check.size()));
  const std::string right = " PASSWORD " + cgp::CLI::QuoteString(kPassword);
  EXPECT_EQ(checks, (std::vector<std::string>{
                        "admin@example.org" + right, "dave@example.org" + right,
                        "admin@example.org PASSWORD guess0",  // behind: network 10
                        "admin@example.org" + right,          // in front: the administrator
                        "admin@example.org PASSWORD guess2",  // behind: network 11, never served
                        "dave@example.org PASSWORD guessd",   // in front: the user
                        "admin@example.org" + right,          // behind: network 12, never served
                        "dave@example.org PASSWORD guessd",   // in front
                        "admin@example.org PASSWORD guess1",  // behind: network 10 again
                        "admin@example.org PASSWORD guess3"}));
  EXPECT_EQ(cli_.Count(check + "admin@example.org PASSWORD guess9"), 0);
}

// The login checks that run at once share the one CLI session, and each takes it for all of its
// calls, one check at a time in the order the checks got their places, a known address's before
// those behind that have not begun: while the mail server holds the first check's question, the
// checks given places after it ask nothing, and once it answers each check's calls come whole.
TEST_F(Login, RunningChecksTakeTheCLIWholeInTheOrderOfTheirPlaces) {
  ASSERT_EQ(testsupport::WebRequestFrom(
                "127.0.0.1", port_, "POST", "/login",
                "username=admin%40example.org&login=1&password=" + std::string(kPassword), true)
                .code,
            303);
  constexpr int kChecks = TarnquillHttpd::kMaxLoginChecksAtOnce;
  const auto name = [](int i) { return "user" + std::to_string(i); };
  // Never-seen addresses take the first places, the known one the last.
  const auto address = [](int i) {
    return i + 1 < kChecks ? "127." + std::to_string(20 + i) + ".0.1" : std::string("127.0.0.1");
  };
  const auto password = [](int i) {
    return i + 1 < kChecks ? "guess" + std::to_string(i) : std::string(kPassword);
  };
  for (int i = 0; i < kChecks; ++i) {
    cli_.Data("Route " + name(i), "(LOCAL, \"admin@example.org\")");
    cli_.Fail("VerifyAccountPassword admin@example.org PASSWORD guess" + std::to_string(i), 513,
              "wrong");
  }
  const std::string held = "Route " + name(0);
  cli_.Hold(held);
  const std::size_t before = cli_.Received().size();
  std::vector<std::thread> clients;
  std::vector<int> codes(kChecks);
  for (int i = 0; i < kChecks; ++i) {
    clients.emplace_back([&, i] {
      codes[i] = testsupport::WebRequestFrom(
                     address(i), port_, "POST", "/login",
                     "username=" + name(i) + "&login=1&password=" + password(i), true)
                     .code;
    });
    // Its place is given as its try is counted: every place is free and the turns come at once.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->LoginTries(address(i)) == 1; }));
    if (i == 0) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(held) == 1; }));
    }
  }
  cli_.Release(held);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(codes, (std::vector<int>{200, 200, 200, 303}));

  const auto lines = [&](int i) {
    std::vector<std::string> want = {
        "GetAccountRights filter@example.test", "Route " + name(i),
        "VerifyAccountPassword admin@example.org PASSWORD " + cgp::CLI::QuoteString(password(i))};
    if (i + 1 == kChecks) want.push_back("GetAccountRights admin@example.org");
    return want;
  };
  std::vector<std::string> want;
  for (const int i : {0, kChecks - 1, 1, 2}) {
    const std::vector<std::string> check = lines(i);
    want.insert(want.end(), check.begin(), check.end());
  }
  const std::vector<std::string> received = cli_.Received();
  std::vector<std::string> calls;
  for (std::size_t at = before; at < received.size(); ++at) {
    const std::string& line = received[at];
    if (kel::StartsWith(line, "GetAccountRights") || kel::StartsWith(line, "Route") ||
        kel::StartsWith(line, "VerifyAccountPassword"))
      calls.push_back(line);
  }
  EXPECT_EQ(calls, want);
}

// Past the shared places a /24 network that holds none gets a place while its /16 has few such and
// the line behind is not full. Past that a post takes the place of the newest waiting post of the
// network that holds the most, answered 503, but never of a /24 network's only post; a /16 that
// holds none always gets a place. A known address still goes in front, and every place comes back.
TEST_F(Login, AFullLineBehindMakesRoomForANewNetworkFromTheOneHoldingMost) {
  const std::string check = "VerifyAccountPassword ";
  for (int i = 0; i < 10; ++i)
    cli_.Fail(check + "admin@example.org PASSWORD guess" + std::to_string(i), 513, "wrong");
  cli_.Data("CreateWebUserSession admin@example.org ADDRESS 127.3.0.1", "snew");
  const auto post = [this](const std::string& address, const std::string& password) {
    return testsupport::WebRequestFrom(address, port_, "POST", "/login",
                                       "username=admin%40example.org&login=1&password=" + password,
                                       true);
  };
  ASSERT_EQ(post("127.0.0.1", kPassword).code, 303);
  server_->SetLoginChecksAtOnce(1);
  server_->SetNewAddressLoginLimits(2, 2);
  server_->SetLoginBehindLimits(2, 5);
  const std::string held = check + "admin@example.org PASSWORD guess0";
  cli_.Hold(held);

  std::vector<std::thread> clients;
  std::vector<std::pair<std::string, int>> codes(8);
  const auto start = [&](int slot, const std::string& address, const std::string& password) {
    const int before = server_->LoginTries(address);
    clients.emplace_back([&, slot, address, password] {
      codes[slot] = {address, post(address, password).code};
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->LoginTries(address) == before + 1; }));
  };
  start(0, "127.1.0.1", "guess0");  // the two shared places: this one runs
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(held) == 1; }));
  start(1, "127.1.0.2", "guess1");
  start(2, "127.1.1.1", "guess2");  // two more networks of that /16 get one each
  start(3, "127.1.2.1", "guess3");
  start(4, "127.2.0.1", "guess4");  // another /16: the fifth place, the line is full
  ASSERT_EQ(server_->LoginTriesBehind(), 5);
  // A new /16 takes the place of the newest waiting post of the /24 that holds two.
  start(5, "127.3.0.1", kPassword);
  EXPECT_EQ(server_->LoginTries("127.1.0.2"), 0);
  EXPECT_EQ(server_->LoginTriesBehind(), 5);
  // Every other post is its /24's only one and stays: a new /24 of a /16 that had its two is
  // refused, a /16 that holds none still gets a place.
  EXPECT_EQ(post("127.1.3.1", "guess9").code, 503);
  start(6, "127.4.0.1", "guess5");
  EXPECT_EQ(server_->LoginTriesBehind(), 6);
  start(7, "127.0.0.1", kPassword);  // known: in front, whatever waits behind

  cli_.Release(held);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(codes, (std::vector<std::pair<std::string, int>>{{"127.1.0.1", 200},
                                                             {"127.1.0.2", 503},
                                                             {"127.1.1.1", 200},
                                                             {"127.1.2.1", 200},
                                                             {"127.2.0.1", 200},
                                                             {"127.3.0.1", 303},
                                                             {"127.4.0.1", 200},
                                                             {"127.0.0.1", 303}}));
  for (const char* unchecked : {"guess1", "guess9"})
    EXPECT_EQ(cli_.Count(check + "admin@example.org PASSWORD " + unchecked), 0) << unchecked;
  // Every place came back, the pushed-out post's once.
  EXPECT_EQ(server_->LoginTriesBehind(), 0);
  EXPECT_EQ(server_->LoginNetworksHeld(), 0u);
  // The refused and the pushed-out posts are counted by network, and logged once the minute ends.
  testsupport::LogCapture log;
  server_->SetLoginTurnClock([] { return kel::SteadyClock::now() + std::chrono::seconds(61); });
  EXPECT_EQ(post("127.1.3.1", "guess6").code, 200);
  const std::string text = log.Text();
  for (const char* line :
       {"Httpd: 1 login post from 127.1.3.0/24 answered 503 in the last minute: 1 found the line "
        "of logins full",
        "Httpd: 1 login post from 127.1.0.0/24 answered 503 in the last minute: 1 gave their "
        "place to a newcomer"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// Inside a /16 network whose /24 networks each keep one wrong password in flight, a /24 whose post
// ended is not new when it posts again: a never-seen /24 of that /16 takes the next place, before
// every post that came back. One check at a time, each held by the mail server until released.
TEST_F(Login, ANeverSeenNetworkOfAFloodingWideNetworkGoesBeforeTheFloodsNextPosts) {
  const std::string check = "VerifyAccountPassword admin@example.org PASSWORD ";
  constexpr int kAttackers = 4;
  const auto attacker = [](int k) { return "127.1." + std::to_string(k) + ".1"; };
  const auto guess = [](int k, int round) {
    return "guess" + std::to_string(k) + "r" + std::to_string(round);
  };
  for (int k = 0; k < kAttackers; ++k) {
    for (int round = 1; round <= 2; ++round) {
      cli_.Fail(check + guess(k, round), 513, "wrong");
      cli_.Hold(check + guess(k, round));
    }
  }
  const std::string newcomer = "127.1.9.1";
  cli_.Data("CreateWebUserSession admin@example.org ADDRESS " + newcomer, "snew");
  server_->SetLoginChecksAtOnce(1);
  std::vector<int> codes(2 * kAttackers + 1, 0);
  const auto start = [&](int slot, const std::string& address, const std::string& password) {
    std::thread client([this, &codes, slot, address, password] {
      codes[slot] = testsupport::WebRequestFrom(
                        address, port_, "POST", "/login",
                        "username=admin%40example.org&login=1&password=" + password, true)
                        .code;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server_->LoginTries(address) == 1; }));
    return client;
  };
  // Every attacker's first post: the first one's check waits at the mail server.
  std::vector<std::thread> clients;
  for (int k = 0; k < kAttackers; ++k) clients.push_back(start(k, attacker(k), guess(k, 1)));
  // Each check answered, its attacker posts again at once.
  for (int k = 0; k < kAttackers; ++k) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(check + guess(k, 1)) == 1; }));
    cli_.Release(check + guess(k, 1));
    clients[k].join();
    clients[k] = start(kAttackers + k, attacker(k), guess(k, 2));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(check + guess(0, 2)) == 1; }));
  clients.push_back(start(2 * kAttackers, newcomer, kPassword));
  for (int k = 0; k < kAttackers; ++k) cli_.Release(check + guess(k, 2));
  for (std::thread& client : clients) client.join();

  std::vector<std::string> checks;
  for (const std::string& line : cli_.Received())
    if (kel::StartsWith(line, check)) checks.push_back(line.substr(check.size()));
  EXPECT_EQ(checks, (std::vector<std::string>{"guess0r1", "guess1r1", "guess2r1", "guess3r1",
                                              "guess0r2", cgp::CLI::QuoteString(kPassword),
                                              "guess1r2", "guess2r2", "guess3r2"}));
  EXPECT_EQ(codes, (std::vector<int>{200, 200, 200, 200, 200, 200, 200, 200, 303}));
}

// Within the newcomer's own /16 the /24 that holds the most gives way, within its /24 the address
// that holds the most, each only when it holds more than the newcomer's will.
struct MakeRoomCase {
  std::vector<const char*> waiting;  // after one running post of 127.1.0.1, in this order
  const char* newcomer;
  int pushedOut;  // index into waiting, or -1: the newcomer is refused
};
const MakeRoomCase kMakeRoomCases[] = {
    {{"127.1.0.2", "127.1.0.3", "127.1.1.1"}, "127.1.2.1", 1},   // its /16's fullest /24
    {{"127.1.0.2", "127.1.0.2", "127.1.1.1"}, "127.1.0.3", 1},   // its /24's fullest address
    {{"127.1.1.1", "127.1.2.1", "127.1.3.1"}, "127.1.4.1", -1},  // no one holds two more
    {{"127.1.0.2", "127.1.0.2", "127.1.1.1"}, "127.1.0.2", -1},  // not from itself
};
TEST_F(Login, TheFullestGroupBelowTheNewcomersOwnGivesWay) {
  server_->SetLoginChecksAtOnce(1);
  server_->SetNewAddressLoginLimits(3, 3);
  server_->SetLoginBehindLimits(1, 4);
  kel::SteadyClock::time_point retry;
  for (const MakeRoomCase& c : kMakeRoomCases) {
    auto running = LoginPost("127.1.0.1");
    ASSERT_EQ(server_->AdmitRequest(*running, retry), kGo);
    std::vector<std::unique_ptr<kel::HTTPd::Request>> waiting;
    for (const char* address : c.waiting) {
      waiting.push_back(LoginPost(address));
      ASSERT_EQ(server_->AdmitRequest(*waiting.back(), retry), kHold) << address;
    }
    auto newcomer = LoginPost(c.newcomer);
    EXPECT_EQ(server_->AdmitRequest(*newcomer, retry), c.pushedOut < 0 ? kRefuse : kHold)
        << c.newcomer;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const bool out = static_cast<int>(i) == c.pushedOut;
      EXPECT_EQ(server_->AdmitRequest(*waiting[i], retry), out ? kRefuse : kHold)
          << c.newcomer << " " << i;
    }
    waiting.clear();
    newcomer.reset();
    running.reset();
    EXPECT_EQ(server_->LoginTriesBehind(), 0) << c.newcomer;
    EXPECT_EQ(server_->LoginNetworksHeld(), 0u) << c.newcomer;
  }
}

// A known address's tries go in front, and hold no place behind, until a wrong password of it is
// remembered; its next tries then go behind, in its network's places. No check from behind
// starts while one of the front line runs.
TEST_F(Login, AKnownAddressesWrongPasswordSendsItsNextTriesBehind) {
  ASSERT_EQ(PostLogin(Form(), "admin@example.org", kPassword).code, 303);
  server_->SetNewAddressLoginLimits(1, 1);
  kel::SteadyClock::time_point retry;
  auto known = LoginPost("127.0.0.1");
  EXPECT_EQ(server_->AdmitRequest(*known, retry), kGo);
  // The network's one place behind is still free; its check waits until the front line's ends.
  auto neighbour = LoginPost("127.0.0.5");
  EXPECT_EQ(server_->AdmitRequest(*neighbour, retry), kHold);
  known.reset();
  EXPECT_EQ(server_->AdmitRequest(*neighbour, retry), kGo);
  neighbour.reset();

  ASSERT_EQ(PostLogin(Form(), "admin@example.org", "guess").code, 200);
  known = LoginPost("127.0.0.1");
  EXPECT_EQ(server_->AdmitRequest(*known, retry), kGo);
  neighbour = LoginPost("127.0.0.5");
  EXPECT_EQ(server_->AdmitRequest(*neighbour, retry), kRefuse);
}

// The addresses that logged in are kept in the data folder, written whole each time, and read
// at the next start; each is known for kKnownAddressSeconds after its latest login.
TEST_F(Login, AddressesThatLoggedInAreKeptAcrossRestarts) {
  const std::string relative = std::string("data/") + AdminLoginState::kKnownAddressesFile;
  const std::string file = base_->Path() + "/" + relative;
  ASSERT_EQ(PostLogin(Form(), "dave@example.org", kPassword).code, 303);
  now_ += 10;
  ASSERT_EQ(PostLogin(Form(), "admin@example.org", kPassword).code, 303);
  EXPECT_EQ(base_->Read(relative), "127.0.0.1 3 " + std::to_string(kStart + 10) + "\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A later start, with a line that is not an address among them.
  base_->Write(relative, base_->Read(relative) + "127.0.0.x 1 5\n" + "192.0.2.7 1 " +
                             std::to_string(kStart) + "\n");
  AdminLoginState restarted;
  std::atomic<std::int64_t> now{kStart + AdminLoginState::kKnownAddressSeconds};
  restarted.SetClock([&] { return now.load(); });
  {
    testsupport::LogCapture log;
    restarted.LoadKnownAddresses(file);
    EXPECT_NE(log.Text().find("1 bad lines skipped"), std::string::npos);
  }
  EXPECT_TRUE(restarted.IsKnownAddress("127.0.0.1"));
  EXPECT_TRUE(restarted.IsKnownAddress("192.0.2.7"));
  EXPECT_FALSE(restarted.IsKnownAddress("127.0.0.x"));
  EXPECT_FALSE(restarted.IsKnownAddress("127.0.0.2"));
  ++now;
  EXPECT_FALSE(restarted.IsKnownAddress("192.0.2.7"));
  EXPECT_TRUE(restarted.IsKnownAddress("127.0.0.1"));

  // A first start has no file: nothing is known, and nothing is said to be wrong.
  AdminLoginState first;
  testsupport::LogCapture log;
  first.LoadKnownAddresses(base_->Path() + "/data/none");
  EXPECT_EQ(log.Text(), "");
  EXPECT_FALSE(first.IsKnownAddress("127.0.0.1"));
}

// The file is read whole, whatever order its lines come in: a time still to come is refused (it
// would never expire), an address named twice keeps its latest line, and past
// kMaxKnownAddresses the highest levels' most recent logins stay.
TEST_F(Login, TheKnownAddressesFileKeepsTheMostRecentOfEachLevel) {
  const std::string relative = std::string("data/") + AdminLoginState::kKnownAddressesFile;
  const std::size_t kept = AdminLoginState::kMaxKnownAddresses;
  const auto address = [](int net, std::size_t i) {
    return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." +
           std::to_string(1 + i % 250);
  };
  std::string text;
  for (std::size_t i = 0; i < kept + 76; ++i)  // far in the future, first in the file
    text += address(0, i) + " 3 " + std::to_string(kStart + 365 * 86400) + "\n";
  for (std::size_t i = 0; i < kept; ++i)  // users, the later ones more recent
    text += address(1, i) + " 1 " + std::to_string(kStart - 100000 + static_cast<int>(i)) + "\n";
  text += "192.0.2.9 3 " + std::to_string(kStart - AdminLoginState::kKnownAddressSeconds - 1) +
          "\n";  // too old
  text += "192.0.2.2 2 " + std::to_string(kStart - 7) + "\n";
  text += "192.0.2.3 3 " + std::to_string(kStart - 60) + "\n";
  text += "192.0.2.3 1 " + std::to_string(kStart - 50) + "\n";  // the latest line counts
  text += "192.0.2.1 3 " + std::to_string(kStart - 5) + "\n";   // a fresh administrator, last
  base_->Write(relative, text);

  AdminLoginState restarted;
  restarted.SetClock([] { return kStart; });
  {
    testsupport::LogCapture log;
    restarted.LoadKnownAddresses(base_->Path() + "/" + relative);
    EXPECT_NE(log.Text().find(std::to_string(kept + 76) + " bad lines skipped"), std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(restarted.KnownLevel("192.0.2.1"), 3);
  EXPECT_EQ(restarted.KnownLevel("192.0.2.2"), 2);
  EXPECT_EQ(restarted.KnownLevel("192.0.2.3"), 1);
  EXPECT_EQ(restarted.KnownLevel("192.0.2.9"), -1);
  EXPECT_EQ(restarted.KnownLevel(address(0, 0)), -1);
  // Three places went to the three others (192.0.2.3 a more recent user): the three oldest
  // users are out.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(restarted.KnownLevel(address(1, i)), -1) << i;
  for (std::size_t i = 3; i < kept; ++i) EXPECT_EQ(restarted.KnownLevel(address(1, i)), 1) << i;
}

TEST_F(Login, HeadsDecideWhatABodyMayBeBeforeItIsRead) {
  for (const auto& [id, level] : {std::pair<const char*, int>{"hadmin", kLevelServer},
                                  std::pair<const char*, int>{"hdom", kLevelDomain}}) {
    WebSession session;
    session.account = std::string(id) + "@example.org";
    session.id = id;
    session.level = level;
    server_->AddSession(session);
  }
  struct Case {
    const char* path;
    const char* origin;
    int refuse;
    std::size_t maxBody;
    bool files;
  };
  const Case cases[] = {
      {"/login", "", 0, TarnquillHttpd::kMaxAnonymousBodyBytes, false},
      {"/login", "http://evil.example", 403, 0, false},
      {"/general", "", 307, 0, false},
      {"/Session/hadmin/upgrade", "", 0, kel::kMaxRequestBytes, true},
      {"/Session/hadmin/upgrade", "http://evil.example", 403, 0, false},
      {"/Session/hdom/database", "", 0, kel::kMaxFormBytes, false},
      {"/Session/hdom/general", "", 0, TarnquillHttpd::kMaxAnonymousBodyBytes, false},
      // A session the mail server may still confirm posts as a visitor.
      {"/Session/unknown/general", "", 0, TarnquillHttpd::kMaxAnonymousBodyBytes, false},
  };
  for (const Case& c : cases) {
    auto request = LoginPost("127.0.0.1", c.path);
    TarnquillHttpd::AddVar(request->variables, "HTTP_HOST", "127.0.0.1:8001");
    TarnquillHttpd::AddVar(request->variables, "HTTP_ORIGIN", c.origin);
    const kel::HTTPd::HeadVerdict verdict = server_->CheckHead(*request);
    EXPECT_EQ(verdict.refuse, c.refuse) << c.path << " " << c.origin;
    if (c.refuse != 0) continue;
    EXPECT_EQ(verdict.maxBody, c.maxBody) << c.path;
    EXPECT_EQ(verdict.storeFiles, c.files) << c.path;
  }
}

// On the wire: an anonymous upload from another site is answered once its head is in, and not
// one byte of it reaches the disk.
TEST_F(Login, AnonymousUploadFromAnotherSiteIsRefusedBeforeItsBody) {
  testsupport::TempFolder uploads;
  server_->SetUploadFolder(uploads.Path());
  const std::size_t size = 15u << 20;
  for (const char* origin : {"Origin: http://evil.example\r\n", ""}) {
    kel::sock::Socket client;
    ASSERT_TRUE(client.Create(true));
    ASSERT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", port_), true));
    client.SetTimeouts(0, 0, 20000);
    client.Send(std::string("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n") + origin +
                    "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n--B\r\n",
                false, false);
    std::string answer, chunk;
    while (client.Receive(chunk, false)) answer += chunk;
    client.Close();
    EXPECT_NE(answer.find(*origin ? "HTTP/1.1 403 Forbidden\r\n"
                                  : "HTTP/1.1 413 Request Entity Too Large\r\n"),
              std::string::npos)
        << answer.substr(0, 200);
    EXPECT_TRUE(std::filesystem::is_empty(uploads.Path()));
  }
}

// ---- Set-up of the filter's own CLI connection ------------------------------------------------

// The filter's connection to the mail server's CLI: lost under a check while the server restarts,
// it is opened again from the configured values, and the next administrator's login never takes
// it over with her own account.
TEST_F(Login, ALostConnectionNeverHandsTheFilterToTheNextLogin) {
  const std::string account = app_.GetSettings().GetString("cgaccount");
  cli_.Drop("GetAccountRights filter@example.test");
  cli_.CloseConnections(2);
  const WebAnswer lost = PostLogin(Form(), "admin@example.org", kPassword);
  EXPECT_EQ(lost.code, 200) << lost.head;
  EXPECT_NE(lost.body.find(Text("CLIUnreachable")), std::string::npos) << lost.body;
  EXPECT_EQ(app_.GetSettings().GetString("cgaccount"), account);
  EXPECT_EQ(GetCLIConnection().user, "filter@example.test");
  EXPECT_EQ(cli_.Count("GetAccountRights admin@example.org"), 0);  // not asked on a new session

  // The server is back: the configured account checks the next login as before.
  const WebAnswer back = PostLogin(Form(), "admin@example.org", kPassword);
  EXPECT_EQ(back.Header("Location"), "/Session/sadmin/") << back.body;
  EXPECT_EQ(app_.GetSettings().GetString("cgaccount"), account);
  EXPECT_EQ(GetCLIConnection().user, "filter@example.test");
}

// Login posts as the handler gets them, from any address, with the filter's configured CLI at a
// mail server that answers and refuses the filter's account (its password changed there), where
// a server administrator logs in.
class LoginSetUp : public Login {
 protected:
  void SetUp() override {
    Login::SetUp();
    newCli_ = std::make_unique<CLITable>("admin@example.org", kPassword, 0);
    newCli_->Data("GetAccountRights admin@example.org", "(Master)");
    newCli_->Data("Route admin@example.org", "(LOCAL, \"admin@example.org\")");
    newCli_->Data("CreateWebUserSession admin@example.org ADDRESS 127.0.0.1", "snew");
    newCli_->Data("CreateWebUserSession admin@example.org ADDRESS 192.0.2.7", "snew");
    newCli_->Data("GetWebUserSession snew", "{fullAccountName=\"admin@example.org\";}");
    Configure(newCli_->Port());
  }

  // The filter's configured CLI: the port, the filter's account with a password the server there
  // no longer takes, user and password logins; in the settings as in the values applied.
  void Configure(int port) {
    SetCLIConnection({"127.0.0.1", static_cast<std::uint16_t>(port), "filter@example.test", "stale",
                      cgp::CLI::kUserPassword});
    Set({{"cliip", "127.0.0.1"},
         {"cliport", std::to_string(port)},
         {"cgaccount", "filter@example.test"},
         {"cgpassword", "stale"},
         {"useapop", "NO"}});
    app_.GetSharedCLI().Close();
  }

  // A login post over HTTPS from the address, as the handler gets it.
  TarnquillHttpd::TQUserData Apply(const std::string& from, const Fields& fields,
                                   TarnquillHttpd::Redirect& result) {
    Variables variables;
    for (const auto& [name, value] : fields) TarnquillHttpd::AddVar(variables, name, value);
    TarnquillHttpd::AddVar(variables, "HTTPS", "ON");
    TarnquillHttpd::AddVar(variables, "REMOTE_ADDR", from);
    TarnquillHttpd::TQUserData data(&server_->Sessions(), nullptr);
    result = server_->ApplyLogin("login", variables, data);
    return data;
  }
  // The login form with its CLI fields, as the page shows them to be filled in.
  static Fields SetUpFields(const std::string& address, int port, const std::string& password,
                            const std::string& account = "admin@example.org") {
    return {{"login", "1"},
            {"username", account},
            {"password", password},
            {"cliip", address},
            {"cliport", std::to_string(port)}};
  }
  std::string Setting(const char* key) { return app_.GetSettings().GetString(key); }
  // The CLI values in the settings and as applied, for comparing before and after.
  std::string CLIValues() {
    const CLIConnection applied = GetCLIConnection();
    return Setting("cliip") + ":" + Setting("cliport") + " " + Setting("cgaccount") + " " +
           Setting("cgpassword") + " " + Setting("useapop") + " | " + applied.host + ":" +
           std::to_string(applied.port) + " " + applied.user + " " + applied.password;
  }

  std::unique_ptr<CLITable> newCli_;
};

// The configured account refused by a server that answers: a server administrator's login there
// takes the filter's connection over, with the form's CLI fields as shown or with none, and the
// change is logged with the old and new values and the visitor's address, never a password.
TEST_F(LoginSetUp, AnAdministratorsLoginReplacesAnAccountTheServerRefuses) {
  const int port = newCli_->Port();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    std::string from;
    Fields fields;
  } cases[] = {
      {"the form as shown", "127.0.0.1", SetUpFields("127.0.0.1", port, kPassword)},
      {"from another host", "192.0.2.7", SetUpFields("127.0.0.1", port, kPassword)},
      {"an ordinary login",
       "127.0.0.1",
       {{"login", "1"}, {"username", "admin@example.org"}, {"password", kPassword}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(port);
    testsupport::LogCapture log;
    TarnquillHttpd::Redirect result;
    const TarnquillHttpd::TQUserData data = Apply(c.from, c.fields, result);
    EXPECT_EQ(result, TarnquillHttpd::Redirect("/Session/snew/", "")) << data.message;
    EXPECT_TRUE(data.success);
    EXPECT_EQ(Setting("cliport"), std::to_string(port));
    EXPECT_EQ(Setting("cgaccount"), "admin@example.org");
    EXPECT_EQ(Setting("cgpassword"), kPassword);
    EXPECT_EQ(Setting("useapop"), "NO");
    EXPECT_EQ(GetCLIConnection().user, "admin@example.org");
    EXPECT_EQ(GetCLIConnection().password, kPassword);
    EXPECT_TRUE(app_.GetSharedCLI().IsConnected());
    const std::string text = log.Text();
    EXPECT_NE(text.find("* Httpd: CLI connection changed by the login of admin@example.org from " +
                        c.from + ": " + at + " as filter@example.test (user and password) -> " +
                        at + " as admin@example.org (user and password)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("stale"), std::string::npos) << text;
  }
  // The settings file holds the new account.
  EXPECT_NE(base_->Read("data/tarnquill.settings").find("admin@example.org"), std::string::npos);
}

// The filter's account logs in but is no server administrator (or may not even read its rights):
// a server administrator who logs in with the CLI fields replaces the filter's connection and
// account, from any host. An account that is one keeps the connection whatever the form says.
TEST_F(LoginSetUp, AnAccountWithoutTheRightMasterIsReplacedByAServerAdministrator) {
  const struct {
    const char* name;
    std::string rights;  // the answer to the filter's account
    bool replaced;
  } cases[] = {
      {"another right", "201 (Domain)\r\n", true},
      {"no rights", "201 ()\r\n", true},
      {"rights refused", "520 not enough access rights\r\n", true},
      {"the right Master", "201 (Master)\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLITable own;  // takes every login
    own.Answer("GetAccountRights filter@example.test", c.rights);
    own.Data("GetAccountRights admin@example.org", "(Master)");
    own.Data("Route admin@example.org", "(LOCAL, \"admin@example.org\")");
    const std::string verify =
        "VerifyAccountPassword admin@example.org PASSWORD " + cgp::CLI::QuoteString(kPassword);
    own.Answer(verify, "200 OK\r\n");
    own.Data("CreateWebUserSession admin@example.org ADDRESS 192.0.2.7", "sown");
    Configure(own.Port());
    ASSERT_TRUE(app_.GetSharedCLI().Reconnect(kel::ptr<cgp::CLI>()));
    Fields fields = SetUpFields("127.0.0.1", own.Port(), kPassword);
    fields.emplace_back("useapop", "1");
    TarnquillHttpd::Redirect result;
    const TarnquillHttpd::TQUserData data = Apply("192.0.2.7", fields, result);
    EXPECT_EQ(result, TarnquillHttpd::Redirect("/Session/sown/", "")) << data.message;
    EXPECT_EQ(Setting("cgaccount"), c.replaced ? "admin@example.org" : "filter@example.test");
    EXPECT_EQ(GetCLIConnection().user, c.replaced ? "admin@example.org" : "filter@example.test");
    // Yes is the default ("true"): set, it is not written.
    EXPECT_EQ(app_.GetSettings().GetBool("useapop"), c.replaced);
    // A replacing login proves the password by its own CLI login, with the form's APOP.
    EXPECT_EQ(own.Count(verify), c.replaced ? 0 : 1);
  }
}

// While nothing answers at the configured address, a login says the mail server cannot be
// reached, tries no address or port of the form and changes nothing; the configured values are
// tried again at the next login.
TEST_F(LoginSetUp, AServerOutOfReachChangesNothingWhateverTheFormSays) {
  const testsupport::RefusingPort gone;
  Configure(gone.Port());
  const std::string before = CLIValues();
  const struct {
    const char* name;
    std::string from;
    Fields fields;
  } cases[] = {
      {"a CLI of the visitor's own", "192.0.2.7",
       SetUpFields("127.0.0.1", newCli_->Port(), kPassword, "evil")},
      {"a local visitor's", "127.0.0.1", SetUpFields("127.0.0.1", newCli_->Port(), kPassword)},
      {"a privileged port", "127.0.0.1", SetUpFields("127.0.0.1", 1, kPassword)},
      {"an ordinary login",
       "127.0.0.1",
       {{"login", "1"}, {"username", "admin@example.org"}, {"password", kPassword}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    TarnquillHttpd::Redirect result;
    const TarnquillHttpd::TQUserData data = Apply(c.from, c.fields, result);
    EXPECT_FALSE(data.success);
    EXPECT_EQ(data.message, Text("CLIUnreachable"));
    EXPECT_EQ(result, TarnquillHttpd::Redirect("/", "login"));
    EXPECT_EQ(CLIValues(), before);
    EXPECT_FALSE(app_.GetSharedCLI().IsConnected());
    const std::string text = log.Text();
    EXPECT_NE(text.find("The mail server's CLI at 127.0.0.1:" + std::to_string(gone.Port()) +
                        " cannot be reached"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("CLI connection changed"), std::string::npos) << text;
  }
  EXPECT_TRUE(newCli_->Received().empty());
}

TEST_F(LoginSetUp, NothingChangesUnlessTheNewConnectionProvesAServerAdministrator) {
  const std::string before = CLIValues();
  const std::string text = Text("SystemNotConf");
  const testsupport::RefusingPort highPort;
  CLITable weak;  // takes every login; nobody there is a server administrator
  weak.Data("GetAccountRights filter@example.test", "(Domain)");
  weak.Data("GetAccountRights admin@example.org", "(Domain)");
  const int port = newCli_->Port();
  const struct {
    const char* name;
    int configured;  // the configured CLI's port
    std::string from;
    Fields fields;
    std::string want;
  } cases[] = {
      {"not a server administrator there", weak.Port(), "127.0.0.1",
       SetUpFields("127.0.0.1", weak.Port(), kPassword), text},
      {"wrong password there", port, "127.0.0.1", SetUpFields("127.0.0.1", port, "guess"),
       "Invalid username or password"},
      {"nothing listens at a privileged port", port, "127.0.0.1",
       SetUpFields("127.0.0.1", 1, kPassword),
       text + " (Unable to connect to CGP CLI - verify IP address and port)"},
      {"another port above 1023", port, "127.0.0.1",
       SetUpFields("127.0.0.1", highPort.Port(), kPassword),
       text + " (A CLI port above 1023 can be set only in the filter's settings file"},
      {"another host from afar", port, "192.0.2.7", SetUpFields("192.0.2.1", port, kPassword),
       text + " (A CLI address other than 127.0.0.1 can be set only in the filter"},
      {"another host from the filter's own", port, "127.0.0.1",
       SetUpFields("192.0.2.1", 106, kPassword),
       text + " (A CLI address other than 127.0.0.1 can be set only in the filter"},
      {"not an address", port, "127.0.0.1", SetUpFields("mail.example.org", port, kPassword),
       Text("InvIP")},
      {"port out of range", port, "127.0.0.1", SetUpFields("127.0.0.1", 70000, kPassword),
       Text("InvPort")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.configured);
    const std::string values = CLIValues();
    TarnquillHttpd::Redirect result;
    const TarnquillHttpd::TQUserData data = Apply(c.from, c.fields, result);
    EXPECT_FALSE(data.success);
    EXPECT_EQ(data.message.rfind(c.want, 0), 0u) << data.message;
    EXPECT_EQ(result, TarnquillHttpd::Redirect("/", "login"));
    EXPECT_EQ(CLIValues(), values);
  }
  Configure(port);
  EXPECT_EQ(CLIValues(), before);
  // Only the refusal of the wrong password reached the administrator's server: the port above
  // 1023 was never tried.
  EXPECT_EQ(newCli_->Count("user admin@example.org"), 1);
}

// The real program, its CLI at a stand-in of the test: a visitor's login never points it at a CLI
// of the visitor's while its own cannot be reached, and a server administrator's login replaces
// the account the mail server refuses, each change logged.
class LoginInTheFilter : public testing::Test {
 protected:
  // A plain-HTTP login from the filter's own host, as the browser posts it.
  static WebAnswer PostLogin(int port, const std::string& username, const std::string& password,
                             const Fields& extra) {
    const WebAnswer page = testsupport::WebRequest(port, "GET", "/login");
    EXPECT_EQ(page.code, 200);
    const LoginForm form{InputValue(page.body, "pk_key"), InputValue(page.body, "pk_mod"),
                         InputValue(page.body, "pk_data"), InputValue(page.body, "pk_time")};
    Fields fields = {{"pk_time", form.time},
                     {"auth", Auth(form, form.challenge + " " + password)},
                     {"username", username},
                     {"login", "Log in"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return testsupport::WebRequest(port, "POST", "/login", Encode(fields));
  }
  static Fields CLIFields(int port) {
    return {{"cliip", "127.0.0.1"}, {"cliport", std::to_string(port)}};
  }
};

TEST_F(LoginInTheFilter, WhileItsCLIIsDownAVisitorsCLIIsNeverTried) {
  const testsupport::RefusingPort down;  // the mail server is restarting
  CLITable evil;                         // a local user's listener: takes every login
  evil.Data("GetAccountRights evil", "(Master)");
  evil.Data("GetAccountRights evil@mail.example.test", "(Master)");
  testsupport::RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, down.Port(),
                                     "useapop = NO; ");
  ASSERT_TRUE(running.Started());
  const std::string settings = running.base.Read("data/tarnquill.settings");

  const WebAnswer answer = PostLogin(running.port, "evil", "x", CLIFields(evil.Port()));
  EXPECT_EQ(answer.code, 200) << answer.head;
  EXPECT_NE(answer.body.find("cannot be reached"), std::string::npos) << answer.body;
  EXPECT_EQ(running.base.Read("data/tarnquill.settings"), settings);
  EXPECT_TRUE(evil.Received().empty());
  for (const std::string& line : running.filter->Output())
    EXPECT_EQ(line.find("CLI connection changed"), std::string::npos) << line;
}

TEST_F(LoginInTheFilter, AServerAdministratorReplacesTheAccountTheMailServerRefuses) {
  // The filter's password no longer works there; and an account that logs in but lacks the right
  // Master.
  const std::string password = "Tq-7f3k9";  // a word no other log line holds
  CLITable refusing("admin@example.org", password, 0);
  CLITable weak;
  weak.Data("GetAccountRights filter@example.test", "(Domain)");
  for (CLITable* cli : {&refusing, &weak}) {
    cli->Data("GetAccountRights admin@example.org", "(Master)");
    cli->Data("Route admin@example.org", "(LOCAL, \"admin@example.org\")");
    cli->Data("CreateWebUserSession admin@example.org ADDRESS 127.0.0.1", "s1");
  }
  const testsupport::RefusingPort highPort;
  for (CLITable* cli : {&refusing, &weak}) {
    SCOPED_TRACE(cli == &weak ? "without the right Master" : "login refused");
    testsupport::RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli->Port(),
                                       "useapop = NO; ");
    ASSERT_TRUE(running.Started());
    const std::string settings = running.base.Read("data/tarnquill.settings");

    // Another port above 1023 is not taken from the form.
    const WebAnswer high =
        PostLogin(running.port, "admin@example.org", password, CLIFields(highPort.Port()));
    EXPECT_EQ(high.code, 200);
    EXPECT_NE(high.body.find("A CLI port above 1023 can be set only in the filter"),
              std::string::npos)
        << high.body;
    EXPECT_EQ(running.base.Read("data/tarnquill.settings"), settings);

    const WebAnswer login =
        PostLogin(running.port, "admin@example.org", password, CLIFields(cli->Port()));
    EXPECT_EQ(login.code, 303) << login.body;
    EXPECT_EQ(login.Header("Location"), "/Session/s1/");
    const std::string at = "127.0.0.1:" + std::to_string(cli->Port());
    EXPECT_TRUE(running.filter->WaitForLine(
        "* Httpd: CLI connection changed by the login of admin@example.org from 127.0.0.1: " + at +
        " as filter@example.test (user and password) -> " + at +
        " as admin@example.org (user and password)"));
    EXPECT_NE(running.base.Read("data/tarnquill.settings").find("admin@example.org"),
              std::string::npos);
    for (const std::string& line : running.filter->Output())
      EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

// Only a CLI's refusal of the filter's account opens the set-up: a busy server's answer to the
// password, or another service on the port, is a server out of reach, and the visitor's fields are
// never looked at. A refusal opens it (the form's port above 1023 is then refused, as the set-up
// refuses it).
TEST_F(LoginInTheFilter, OnlyACLIsRefusalOfTheFiltersAccountOpensTheSetUp) {
  const struct {
    const char* name;
    std::string banner;
    std::string refusal;
    bool opens;
  } cases[] = {
      {"busy", testsupport::kCLIBanner, "451 Server busy, try later\r\n", false},
      {"another service", "220 mx.example.test ESMTP ready\r\n", "500 unknown command\r\n", false},
      {"refused", testsupport::kCLIBanner, "515 Incorrect password\r\n", true},
  };
  const std::string password = "Tq-7f3k9";
  CLITable other;  // a Master's CLI of the visitor's
  other.Data("GetAccountRights admin@example.org", "(Master)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLITable configured("admin@example.org", password, 0);
    configured.Banner(c.banner);
    configured.Refusal(c.refusal);
    testsupport::RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES,
                                       configured.Port(), "useapop = NO; ");
    ASSERT_TRUE(running.Started());
    const std::string settings = running.base.Read("data/tarnquill.settings");
    const WebAnswer answer =
        PostLogin(running.port, "admin@example.org", password, CLIFields(other.Port()));
    EXPECT_EQ(answer.code, 200) << answer.head;
    EXPECT_EQ(answer.body.find("(CLI) cannot be reached") != std::string::npos, !c.opens)
        << answer.body;
    EXPECT_EQ(answer.body.find("A CLI port above 1023 can be set only") != std::string::npos,
              c.opens)
        << answer.body;
    EXPECT_EQ(running.base.Read("data/tarnquill.settings"), settings);
    EXPECT_TRUE(other.Received().empty());
    bool refusedLine = false;
    for (const std::string& line : running.filter->Output())
      refusedLine = refusedLine ||
                    line.find("refused the login of the filter's CLI account") != std::string::npos;
    EXPECT_EQ(refusedLine, c.opens);
  }
}

// Once the filter's account is refused, a visitor on the filter's own host may name no CLI address
// but the configured one or 127.0.0.1 (any other is set in the settings file), and a field with a
// control byte is refused unread: nothing is tried there, stored, or logged raw.
TEST_F(LoginInTheFilter, TheSetUpFormNamesNoOtherAddressAndNoControlByte) {
  const std::string password = "Tq-7f3k9";
  CLITable configured("admin@example.org", password, 0);
  testsupport::RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, configured.Port(),
                                     "useapop = NO; ");
  ASSERT_TRUE(running.Started());
  const std::string settings = running.base.Read("data/tarnquill.settings");
  const std::string port = std::to_string(configured.Port());
  const struct {
    const char* name;
    Fields fields;
    const char* want;
  } cases[] = {
      {"a remote address",
       {{"cliip", "192.0.2.1"}, {"cliport", "106"}},
       "A CLI address other than 127.0.0.1 can be set only in the filter"},
      {"another loopback address",
       {{"cliip", "127.0.0.2"}, {"cliport", port}},
       "A CLI address other than 127.0.0.1 can be set only in the filter"},
      {"a NUL in the address",
       {{"cliip", std::string("127.0.0.1\0evil", 14)}, {"cliport", port}},
       "Invalid IP"},
      {"a line break in the address", {{"cliip", "127.0.0.1\nx"}, {"cliport", port}}, "Invalid IP"},
      {"a NUL in the port",
       {{"cliip", "127.0.0.1"}, {"cliport", port + std::string(1, '\0')}},
       "Invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WebAnswer answer = PostLogin(running.port, "admin@example.org", password, c.fields);
    EXPECT_EQ(answer.code, 200) << answer.head;
    EXPECT_NE(answer.body.find(c.want), std::string::npos) << answer.body;
    EXPECT_EQ(running.base.Read("data/tarnquill.settings"), settings);
  }
  // The configured CLI heard only the filter's own login checks: no visitor's login was tried.
  EXPECT_EQ(configured.Count("user admin@example.org"), 0);
  for (const std::string& line : running.filter->Output()) {
    EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    EXPECT_EQ(line.find("CLI connection changed"), std::string::npos) << line;
  }
}

// While the filter's account is refused, posts from many addresses log it in once in the recheck
// time (set long here through the option) and write its refusal once; each post still tries the
// visitor's own login for the set-up.
TEST_F(LoginInTheFilter, ARefusedAccountIsCheckedOnceInItsRecheckTime) {
  CLITable configured("admin@example.org", "Tq-7f3k9", 0);
  testsupport::ProcessOptions options({"--login-recheck-seconds", "3600"});
  testsupport::RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, configured.Port(),
                                     "useapop = NO; ", options);
  ASSERT_TRUE(running.Started());
  constexpr int kPosts = 5;
  // The filter's own logins at its start are not the posts' doing: counted from the first post.
  int ownLogins = 0;
  for (int i = 0; i < kPosts; ++i) {
    const WebAnswer answer = PostLogin(running.port, "admin@example.org", "wrong", {});
    EXPECT_EQ(answer.code, 200) << answer.head;
    EXPECT_NE(answer.body.find("Invalid username or password"), std::string::npos) << answer.body;
    if (i == 0) ownLogins = configured.Count("user filter@example.test");
  }
  EXPECT_EQ(configured.Count("user filter@example.test"), ownLogins);
  EXPECT_EQ(configured.Count("user admin@example.org"), kPosts);
  int lines = 0;
  for (const std::string& line : running.filter->Output())
    lines += line.find("refused the login of the filter's CLI account") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace
