// The upgrade page against a fake update service on 127.0.0.1 over HTTPS (certificate made at
// test time, trusted through SSL_CERT_FILE): the form's settings, the definition update, the
// version check, the automatic update with its download, digest check and unpacking, the manual
// update from a file on the server or an upload, and every message. The application object
// records the installer's start instead of installing (tests/app has the installer itself, and
// upgrade_page_itest.cpp the whole way in the real program).
#include "webadmin/upgrade_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bigint/md5.h"
#include "cgp/domain_helpers.h"
#include "core/package_install.h"
#include "core/settings.h"
#include "core/update_service.h"
#include "kel/exception.h"
#include "kel/strings.h"
#include "support/handed_port.h"
#include "support/http_server.h"
#include "support/settings_values.h"
#include "support/tls_certs.h"
#include "support/upgrade_package.h"
#include "update/definition_updater.h"
#include "webadmin/page_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// The download path of the automatic update. Its digest is fetched from the same path with ".md5"
// appended, and that is the second target Targets() expects after a good update.
constexpr char kPackagePath[] = "/downloads/tarnquill-linux64.tgz";
// The success text of an update that is ready. It is shown in place with a 200 answer rather than
// after a redirect, for both automatic and manual updates.
constexpr char kUpdateReady[] =
    "The new version is ready and will be installed now. The filter restarts in a few seconds.";

// Hex MD5 of the given bytes. The refusal test uses it to give a truncated package a matching
// digest, so the digest check passes and only the unpack step fails.
std::string Md5Hex(const std::string& bytes) {
  MD5 md5;
  md5.UpdateString(bytes);
  return MD5ToHex(md5.Finalize());
}

// Runs a fake HTTPS update service whose answers come from answers_, keyed by request target;
// targets with no entry get a 404. The update host setting points at this service, and an upgrade
// package is built in base_ before each test.
class UpgradePage : public pagetest::PageServer {
 protected:
  void SetUp() override {
    // The base set-up runs first, because the lines below use app_'s settings and base_.
    PageServer::SetUp();
    // The handler reads answers_ under mutex_, because Serve can change the map from the test
    // thread while the service is answering.
    service_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request, kel::sock::Socket& client) {
          std::string answer = HttpServer::Answer(404, "");
          {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = answers_.find(request.target);
            if (found != answers_.end()) answer = found->second;
          }
          // Each stored answer is sent as raw bytes, so a test can serve malformed, cut-off or
          // non-HTTP answers as well as well-formed ones.
          client.Send(answer, false, false);
        },
        &certs_);
    // The host setting is "localhost:<port>". The TLS certificate works because certs_' CA is
    // trusted through trust_.
    UseService(service_->Port());
    package_ = testsupport::MakeUpgradePackage(base_, "build", "new.page");
  }
  void TearDown() override {
    // The service is stopped before the page server tears down, so no handler runs against a half
    // torn-down fixture.
    service_.reset();
    PageServer::TearDown();
  }

  void UseService(int port) {
    // Writes kUpdateHostKey, which both the version check and the package download connect to.
    testsupport::SetSetting(app_.GetSettings(), kUpdateHostKey,
                            "localhost:" + std::to_string(port));
  }
  // Replaces the answer for one target. The answer stays until it is replaced again, so looping
  // cases overwrite each other's entries.
  void Serve(const std::string& target, const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[target] = answer;
  }
  void ServeGoodPackage() {
    // Serves the package and a digest in md5sum form: the hex digest, two spaces, then the file
    // name. The digest is upper-cased here, while the integration test serves it as made; both are
    // accepted.
    Serve(kPackagePath, HttpServer::Answer(200, package_.bytes));
    Serve(std::string(kPackagePath) + ".md5",
          HttpServer::Answer(200, kel::ToUpperCopy(package_.digest) + "  tarnquill-linux64.tgz\n"));
  }
  // Lists the targets in the order the service received them, across everything the test has done
  // so far.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const HttpRequest& request : service_->Requests()) targets.push_back(request.target);
    return targets;
  }

  // The message the next view of the page shows after a post that redirected.
  std::string ShownError() {
    // A failed post answers with a 303, so its message appears on the next view of the page. This
    // helper reads that view and returns the text inside the failure div, or "" when there is
    // none.
    const std::string page = Get("serveradmin", "upgrade").body;
    const std::string start = "<div class=\"tq-message tq-failure\">";
    const std::size_t at = page.find(start);
    if (at == std::string::npos) return "";
    const std::size_t from = at + start.size();
    // If no closing tag follows, find gives npos and substr takes the rest of the page.
    return page.substr(from, page.find("</div>", from) - from);
  }

  // certs_ is declared before trust_, because trust_ is initialised from certs_.caFile and members
  // initialise in declaration order.
  const testsupport::TlsCerts& certs_ = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust_{certs_.caFile};
  // Held by pointer so the service starts in SetUp and stops in TearDown.
  std::unique_ptr<HttpServer> service_;
  std::mutex mutex_;
  // Maps request targets to complete HTTP answer texts.
  std::map<std::string, std::string> answers_;
  testsupport::UpgradePackage package_;
};

TEST(UpgradeTexts, StatusAndNetworkFailureTexts) {
  // Several status codes share the "moved" text. 302 is not among them, so it falls through to the
  // numbered "Unmanaged error" form, as 500 does.
  const std::pair<int, const char*> statuses[] = {
      {200, "No error"},
      {204, "File was empty"},
      {301, "File has been moved on another server"},
      {303, "File has been moved on another server"},
      {305, "File has been moved on another server"},
      {307, "File has been moved on another server"},
      {410, "File has been moved on another server"},
      {302, "Unmanaged error - HTTP error #302"},
      {400, "Internal error - bad request"},
      {401, "Authentication failed"},
      {403, "Not enough rights to get the file"},
      {404, "File has not been found on the server"},
      {405, "Internal error - bad method"},
      {406, "Internal error - request not acceptable"},
      {407, "Proxy requires authentication, or invalid proxy username/password"},
      {500, "Unmanaged error - HTTP error #500"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(HttpStatusText(status), text) << status;

  // Throws the given exception and calls HttpExceptionText inside the catch, because that function
  // describes the exception currently being handled. Each type here must derive from
  // kel::SocketException, or it would escape and fail the test.
  auto textOf = [](auto thrown) {
    try {
      throw thrown;
    } catch (const kel::SocketException&) {
      return HttpExceptionText();
    }
  };
  EXPECT_EQ(textOf(kel::InvalidUrlException()), "URL is invalid.");
  EXPECT_EQ(textOf(kel::UnableToResolveAddressException()),
            "Unable to get the IP of the server. Veryfy your DNS or your internet connection.");
  EXPECT_EQ(textOf(kel::UnableToConnectException()),
            "Unable to connect to server. Verify your internet connection.");
  EXPECT_EQ(textOf(kel::UnableToCompleteSSLHandshakeException()), "SSL Handshake incomplete");
  EXPECT_EQ(textOf(kel::AnswerIsNotHTTPException()), "Got a non-HTTP answer");
  EXPECT_EQ(textOf(kel::ConnectionResetException()),
            "Connection has been interrupted during the transaction");
  // An infinite redirect gets the same generic text as no exception at all, as the last check
  // shows.
  EXPECT_EQ(textOf(kel::InfiniteRedirectException()), "Unknown HTTP Error");
  // Any other failure with a text of its own says what it was.
  EXPECT_EQ(textOf(kel::ProtocolException("The answer is larger than 10 bytes")),
            "The answer is larger than 10 bytes");
  // Outside any handler there is nothing to describe, so the generic text comes back.
  EXPECT_EQ(HttpExceptionText(), "Unknown HTTP Error");  // outside any handler
}

TEST_F(UpgradePage, EveryPostStoresTheFormAndMaskedPasswordsStay) {
  Settings& settings = app_.GetSettings();
  testsupport::WebAnswer answer = Post(
      "serveradmin", "upgrade",
      "apply=1&usehttpproxy=1&httpproxyauth=1&httpproxyhost=proxy.example.com&httpproxyport=3128"
      "&httpproxyusername=filter&httpproxypassword=s3cret&reportserverregexusage=1");
  // Post-redirect-get: the apply post is stored, then the browser is sent back to the page.
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/upgrade");
  // Checkboxes missing from the post are stored as "NO". Here that covers updateserverregex and
  // reportuserregexusage.
  const struct {
    const char* key;
    const char* value;
  } stored[] = {{"usehttpproxy", "YES"},
                {"httpproxyauth", "YES"},
                {"httpproxyhost", "proxy.example.com"},
                {"httpproxyport", "3128"},
                {"httpproxyusername", "filter"},
                {"httpproxypassword", "s3cret"},
                {"updateserverregex", "NO"},
                {"reportserverregexusage", "YES"},
                {"reportuserregexusage", "NO"}};
  for (const auto& [key, value] : stored) EXPECT_EQ(settings.GetString(key), value) << key;
  // The settings file on disk holds the host in the clear but not the password.
  const std::string file = base_.Read("data/tarnquill.settings");
  EXPECT_NE(file.find("proxy.example.com"), std::string::npos);
  EXPECT_EQ(file.find("s3cret"), std::string::npos);  // stored enciphered
  const std::string page = Get("serveradmin", "upgrade").body;
  EXPECT_NE(page.find("tq-success\">Your settings have been saved.</div>"), std::string::npos);
  // The template never shows the password, only the mask.
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
  EXPECT_NE(page.find("value=\"********\""), std::string::npos);

  // The mask posted back keeps the password; anything else, the empty text too, replaces it.
  const std::pair<const char*, const char*> passwords[] = {
      {"httpproxypassword=********", "s3cret"},
      {"httpproxypassword=other", "other"},
      {"httpproxypassword=", ""},
  };
  // The cases run in order against the same settings. The first keeps "s3cret" from the earlier
  // post, and each later one replaces the password left by the one before it.
  for (const auto& [field, expected] : passwords) {
    Post("serveradmin", "upgrade", std::string("apply=1&usehttpproxy=1&") + field);
    EXPECT_EQ(settings.GetString("httpproxypassword"), expected) << field;
  }
  // A post without an action still stores the form, and answers that it was not understood.
  Post("serveradmin", "upgrade", "httpproxyhost=other.example.com");
  EXPECT_EQ(settings.GetString("httpproxyhost"), "other.example.com");
  EXPECT_EQ(settings.GetString("usehttpproxy"), "NO");
  EXPECT_EQ(ShownError(), "The request was not understood. Please use the form on the page.");
}

TEST_F(UpgradePage, ApplyAndFetchMakesTheUpdaterAskAtItsNextLook) {
  // Sets a far-off next check, so that the reset to 0 below can only come from the post.
  app_.GetDefinitionUpdater().SetNextDefinitionCheck(1'900'000'000);
  const testsupport::WebAnswer answer = Post("serveradmin", "upgrade", "applyandfetch=1");
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(app_.GetDefinitionUpdater().GetNextDefinitionCheck(), 0);
  // The answer is the same with the definitions switched off (the updater then does nothing).
  EXPECT_EQ(app_.GetSettings().GetString("updateserverregex"), "NO");
  EXPECT_NE(Get("serveradmin", "upgrade")
                .body.find("tq-success\">Your settings have been saved. The definition update "
                           "process will start within 15 seconds.</div>"),
            std::string::npos);
  // The page only schedules the definition fetch; it contacts the service itself for nothing.
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(UpgradePage, VersionCheckShowsThePublishedVersionInPlace) {
  struct Case {
    const char* what;
    std::string version;  // answer to VERSION
    std::string message;  // answer to MESSAGE
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // Case 1: leading blanks are dropped and only the first word of the version answer is kept, so "
  // \t v2.15.0 beta build" shows as v2.15.0; the message is HTML-escaped, with its newline kept
  // for pre-wrap. Case 2: "V2.14.2E" matches the program's own version despite the capitals, and
  // an empty message shows no message block. Case 3: the message body is shown even with a 404
  // status.
  const Case cases[] = {
      {"a newer version with a message",
       HttpServer::Answer(200, " \t v2.15.0 beta build\r\n"),
       HttpServer::Answer(200, "Fixes <b>many</b> things.\nSecond line"),
       {"Version <span id=\"tq-published\">v2.15.0</span> is available.",
        "pre-wrap\">Fixes &lt;b&gt;many&lt;/b&gt; things.\nSecond line</div>"},
       {"<b>many</b>"}},
      {"the own version in capitals, no message",
       HttpServer::Answer(200, "V2.14.2E\n"),
       HttpServer::Answer(200, ""),
       {"This is the current version (<span id=\"tq-published\">V2.14.2E</span>)."},
       {"tq-versionmessage", "is available"}},
      {"a message whose status is not looked at",
       HttpServer::Answer(200, "v2.14.3"),
       HttpServer::Answer(404, "gone"),
       {"<span id=\"tq-published\">v2.14.3</span> is available.", "pre-wrap\">gone</div>"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve("/products/tarnquill/VERSION", c.version);
    Serve("/products/tarnquill/MESSAGE", c.message);
    // httpproxyport is posted with the check to show that a check also stores the form.
    const testsupport::WebAnswer answer =
        Post("serveradmin", "upgrade", "docheck=1&httpproxyport=8080");
    // The check answers in place with 200 and shows variables for this one answer only, so the
    // following GET no longer has them.
    EXPECT_EQ(answer.code, 200);  // shown again in place, with the variables of the check
    for (const std::string& text : c.shown)
      EXPECT_NE(answer.body.find(text), std::string::npos) << text << "\n" << answer.body;
    for (const std::string& text : c.absent)
      EXPECT_EQ(answer.body.find(text), std::string::npos) << text;
    EXPECT_EQ(app_.GetSettings().GetString("httpproxyport"), "8080");
    // The next view no longer has them.
    EXPECT_EQ(Get("serveradmin", "upgrade").body.find("tq-published"), std::string::npos);
  }
  // Each check asks for VERSION and then MESSAGE, one pair per case.
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "/products/tarnquill/VERSION", "/products/tarnquill/MESSAGE",
                           "/products/tarnquill/VERSION", "/products/tarnquill/MESSAGE",
                           "/products/tarnquill/VERSION", "/products/tarnquill/MESSAGE"}));
}

TEST_F(UpgradePage, VersionCheckFailures) {
  // A service that answers on the same port in the clear and over TLS with a certificate the
  // filter does not trust: nothing is asked in the clear.
  const testsupport::TlsCerts untrusted = testsupport::MakeTlsCerts();
  // Answers both in the clear and over TLS, with a CA nobody trusts. The handshake fails, so no
  // request is ever recorded on it.
  HttpServer impostor(std::vector<std::string>{HttpServer::Answer(200, "v9.9.9")}, &untrusted);
  // Gives a port with nobody listening, for the connection failure case.
  const testsupport::RefusingPort refusing;
  const int closed = refusing.Port();
  struct Case {
    const char* what;
    std::string host;
    std::string version;
    const char* shown;
  };
  const std::string service = "localhost:" + std::to_string(service_->Port());
  // The 301 case shows a connection error rather than the 301 status text, because the redirect to
  // port 1 is followed and that connection fails. "localhost/path" cannot form a URL, so it gives
  // the invalid URL text.
  const Case cases[] = {
      {"no such version file", service, HttpServer::Answer(404, ""),
       "Unable to check for a new version. File has not been found on the server"},
      {"a server error", service, HttpServer::Answer(500, "oops"),
       "Unable to check for a new version. Unmanaged error - HTTP error #500"},
      {"a redirect elsewhere", service,
       HttpServer::Answer(301, "", "Location: https://localhost:1/elsewhere\r\n"),
       "Unable to check for a new version. HTTP error: Unable to connect to server. Verify "
       "your internet connection."},
      {"a non-HTTP answer", service, "SSH-2.0-OpenSSH_9.2\r\n",
       "Unable to check for a new version. HTTP error: Got a non-HTTP answer"},
      {"nobody listening", "localhost:" + std::to_string(closed), "",
       "Unable to check for a new version. HTTP error: Unable to connect to server. Verify your "
       "internet connection."},
      {"an untrusted certificate", "localhost:" + std::to_string(impostor.Port()), "",
       "Unable to check for a new version. HTTP error: SSL Handshake incomplete"},
      {"a host setting that is no host", "localhost/path", "",
       "Unable to check for a new version. HTTP error: URL is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::SetSetting(app_.GetSettings(), kUpdateHostKey, c.host);
    Serve("/products/tarnquill/VERSION", c.version);
    const testsupport::WebAnswer answer = Post("serveradmin", "upgrade", "docheck=1");
    EXPECT_EQ(answer.code, 303);
    EXPECT_EQ(ShownError(), c.shown);
  }
  // The message was never asked for after a failed version request.
  for (const std::string& target : Targets()) EXPECT_NE(target, "/products/tarnquill/MESSAGE");
  EXPECT_TRUE(impostor.Requests().empty());
}

TEST_F(UpgradePage, AutomaticUpdateDownloadsChecksUnpacksAndStartsTheInstaller) {
  ServeGoodPackage();
  // Files an earlier, failed unpack left are not installed with the new package.
  base_.Write("updater_temp/tarnquill/stale.txt", "left over");
  const testsupport::WebAnswer answer =
      Post("serveradmin", "upgrade", "autoupdate=1&autosure=1&manualupdate=1");
  EXPECT_EQ(answer.code, 200);
  EXPECT_NE(answer.body.find("tq-success\">" + std::string(kUpdateReady) + "</div>"),
            std::string::npos)
      << answer.body;
  // The answer shows the upgrading block and no longer offers the update form.
  EXPECT_NE(answer.body.find("id=\"tq-upgrading\""), std::string::npos);
  EXPECT_EQ(answer.body.find("name=\"autoupdate\""), std::string::npos);
  // The application records the folder the installer would install from, instead of installing.
  ASSERT_EQ(app_.installs, std::vector<std::string>{base_ / "updater_temp"});
  EXPECT_EQ(base_.Read("updater_temp/tarnquill/tarnquill"), "new program");
  EXPECT_EQ(base_.Read("updater_temp/tarnquill/http/new.page"), "new page");
  EXPECT_FALSE(base_.Exists("updater_temp/tarnquill/stale.txt"));
  EXPECT_FALSE(base_.Exists("updater_temp/tarnquill.tgz"));  // the download is deleted
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{kPackagePath, std::string(kPackagePath) + ".md5"}));
  // Both the package and its digest were fetched over TLS.
  for (const HttpRequest& request : service_->Requests()) EXPECT_TRUE(request.tls);
}

TEST_F(UpgradePage, AutomaticUpdateRefusesWhatItCannotTrust) {
  const std::string good = HttpServer::Answer(200, package_.bytes);
  const std::string goodDigest = HttpServer::Answer(200, package_.digest);
  std::string corrupt = package_.bytes;
  // XOR with 0x55 changes four bits of the middle byte, so the MD5 no longer matches.
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Half the package with its own matching digest passes the checksum but cannot be unpacked.
  const std::string truncated = package_.bytes.substr(0, package_.bytes.size() / 2);
  struct Case {
    const char* what;
    std::string package;
    std::string digest;
    const char* shown;
    std::size_t requests;
  };
  // The package is fetched before its digest, so a failed package download makes 1 request and
  // every later failure makes 2. A cut-off answer claims a larger Content-Length than it sends. An
  // empty digest is treated as a mismatch.
  const Case cases[] = {
      {"no package", HttpServer::Answer(404, ""), goodDigest,
       "Unable to download the package. File has not been found on the server", 1},
      {"a proxy asking for credentials", HttpServer::Answer(407, ""), goodDigest,
       "Unable to download the package. Proxy requires authentication, or invalid proxy "
       "username/password",
       1},
      {"a package cut off by the service", "HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\nab",
       goodDigest,
       "Unable to download the package. HTTP error: Connection has been interrupted during the "
       "transaction",
       1},
      {"no digest", good, HttpServer::Answer(404, ""),
       "Unable to download the package. File has not been found on the server", 2},
      {"a digest cut off", good, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
       "Unable to download the package's checksum. HTTP error: Connection has been interrupted "
       "during the transaction",
       2},
      {"a corrupt download", HttpServer::Answer(200, corrupt), goodDigest,
       "The downloaded package is damaged (checksum mismatch).", 2},
      {"an empty digest", good, HttpServer::Answer(200, ""),
       "The downloaded package is damaged (checksum mismatch).", 2},
      {"a truncated package with its own digest", HttpServer::Answer(200, truncated),
       HttpServer::Answer(200, Md5Hex(truncated)), "Unable to unpack the package.", 2},
  };
  // The service keeps every request across cases, so the expected count is a running total.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(kPackagePath, c.package);
    Serve(std::string(kPackagePath) + ".md5", c.digest);
    const testsupport::WebAnswer answer = Post("serveradmin", "upgrade", "autoupdate=1&autosure=1");
    EXPECT_EQ(answer.code, 303);
    EXPECT_EQ(ShownError(), c.shown);
    requests += c.requests;
    EXPECT_EQ(service_->Requests().size(), requests);
    EXPECT_TRUE(app_.installs.empty());
    // Nothing of the failed attempt is left behind.
    EXPECT_FALSE(base_.Exists("updater_temp/tarnquill.tgz"));
    // Both the download and the unpack folder are removed after every failure.
    EXPECT_FALSE(base_.Exists("updater_temp/tarnquill"));
  }
  // Without the confirmation only the folder is made: nothing is fetched, nothing shown.
  fs::remove_all(base_ / "updater_temp");
  // Without autosure the folder is created, but nothing is fetched, no error is shown and nothing
  // is installed.
  const testsupport::WebAnswer unsure = Post("serveradmin", "upgrade", "autoupdate=1");
  EXPECT_EQ(unsure.code, 303);
  EXPECT_EQ(ShownError(), "");
  EXPECT_TRUE(fs::is_directory(base_ / "updater_temp"));
  EXPECT_EQ(service_->Requests().size(), requests);
  EXPECT_TRUE(app_.installs.empty());
}

TEST_F(UpgradePage, ManualUpdateFromAFileOnTheServer) {
  base_.Write("packages/tarnquill-linux64.tgz", package_.bytes);
  base_.Write("packages/notes.txt", "not an archive");
  const std::string given = base_ / "packages/tarnquill-linux64.tgz";
  struct Case {
    const char* what;
    std::string body;
    const char* shown;  // "" for the in-place success answer or a silent redirect
    bool installed;
  };
  // "%3Cb%3E" is form-decoded to "<b>", and the not-found message shows it HTML-escaped. A file
  // that is not an archive fails at the unpack step.
  const Case cases[] = {
      {"without the confirmation", "manualupdate=1&whichfile=1&manualhdfile=" + given, "", false},
      {"a file that does not exist",
       "manualupdate=1&manualsure=1&whichfile=1&manualhdfile=/nonexistent/%3Cb%3E.tgz",
       "File not found: /nonexistent/&lt;b&gt;.tgz", false},
      {"a file that is no package",
       "manualupdate=1&manualsure=1&whichfile=1&manualhdfile=" + (base_ / "packages/notes.txt"),
       "Unable to unpack the package.", false},
      {"a package", "manualupdate=1&manualsure=1&whichfile=1&manualhdfile=" + given, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.installs.clear();
    const testsupport::WebAnswer answer = Post("serveradmin", "upgrade", c.body);
    // Only an accepted package answers in place with 200; refusals and the unconfirmed post
    // redirect with 303.
    EXPECT_EQ(answer.code, c.installed ? 200 : 303);
    if (c.installed) {
      EXPECT_NE(answer.body.find(kUpdateReady), std::string::npos);
    }
    EXPECT_EQ(ShownError(), c.shown);
    EXPECT_EQ(app_.installs.size(), c.installed ? 1u : 0u);
  }
  // The administrator's package stays where it was; the unpacked files wait for the installer.
  EXPECT_EQ(base_.Read("packages/tarnquill-linux64.tgz"), package_.bytes);
  EXPECT_EQ(base_.Read("updater_temp/tarnquill/tarnquill"), "new program");
  EXPECT_TRUE(service_->Requests().empty());

  // Named by its own path, the download place is still the download place: deleted once unpacked.
  base_.Write("updater_temp/tarnquill.tgz", package_.bytes);
  app_.installs.clear();
  Post("serveradmin", "upgrade",
       "manualupdate=1&manualsure=1&whichfile=1&manualhdfile=" +
           (base_ / "updater_temp/tarnquill.tgz"));
  EXPECT_EQ(app_.installs.size(), 1u);
  EXPECT_FALSE(base_.Exists("updater_temp/tarnquill.tgz"));

  // chmod to mode 0 makes the file unreadable to anyone but the superuser, so the read failure can
  // only be shown when the test does not run as root.
  if (::geteuid() != 0) {  // the superuser reads any file
    ::chmod(given.c_str(), 0);
    Post("serveradmin", "upgrade", "manualupdate=1&manualsure=1&whichfile=1&manualhdfile=" + given);
    EXPECT_EQ(ShownError(), "Unable to read the file (" + given + ")");
  }
}

TEST_F(UpgradePage, ManualUpdateFromAnUpload) {
  const std::string boundary = "----tqboundary7";
  // Builds one multipart/form-data part: boundary line, Content-Disposition with the field name,
  // blank line, value, CRLF.
  auto part = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  // whichfile=0 selects the upload. The file part carries the raw package bytes between its
  // headers and the next boundary, and the closing boundary ends with "--".
  const std::string body = part("httpproxypassword", "********") + part("whichfile", "0") + "--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"manualdlfile\"; "
                           "filename=\"tarnquill-linux64.tgz\""
                           "\r\nContent-Type: application/gzip\r\n\r\n" +
                           package_.bytes + "\r\n" + part("manualsure", "1") +
                           part("manualupdate", "Install") + "--" + boundary + "--\r\n";
  const testsupport::WebAnswer answer =
      Post("serveradmin", "upgrade", body,
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  EXPECT_EQ(answer.code, 200);
  EXPECT_NE(answer.body.find(kUpdateReady), std::string::npos) << answer.body;
  EXPECT_EQ(app_.installs.size(), 1u);
  EXPECT_EQ(base_.Read("updater_temp/tarnquill/http/new.page"), "new page");

  // An upload field that names no file.
  const std::string empty = part("whichfile", "0") + part("manualdlfile", "") +
                            part("manualsure", "1") + part("manualupdate", "Install") + "--" +
                            boundary + "--\r\n";
  Post("serveradmin", "upgrade", empty,
       "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  EXPECT_EQ(ShownError(), "File not found: ");
  EXPECT_EQ(app_.installs.size(), 1u);
}

// An installation from the Debian package: the page sends the administrator to the package
// manager instead of offering the installation, and a program update posted all the same fetches,
// unpacks and starts nothing. Without the marker the same page offers it again.
TEST_F(UpgradePage, APackageInstallationIsLeftToThePackageManager) {
  ServeGoodPackage();
  base_.Write("packages/tarnquill-linux64.tgz", package_.bytes);
  // The mere presence of kPackageMarkerFile in the base folder switches the page to
  // package-manager mode.
  base_.Write(kPackageMarkerFile, "installed by the Debian package");
  std::string page = Get("serveradmin", "upgrade").body;
  EXPECT_NE(page.find("id=\"tq-packagemanaged\""), std::string::npos) << page;
  // None of the installation fields are offered: no automatic update, no manual update, no file
  // upload.
  for (const char* field : {"name=\"autoupdate\"", "name=\"manualupdate\"", "type=\"file\""})
    EXPECT_EQ(page.find(field), std::string::npos) << field;
  EXPECT_NE(page.find("name=\"docheck\""), std::string::npos);  // the version check stays

  const std::string refused =
      "This installation comes from the Debian package \"tarnquill\": upgrade it with the "
      "package manager (apt, or dpkg -i with the new package), then restart the External Filters "
      "on the mail server's Helpers page.";
  const std::string posts[] = {
      "autoupdate=1&autosure=1&usehttpproxy=1",
      "manualupdate=1&manualsure=1&whichfile=1&usehttpproxy=1&manualhdfile=" +
          (base_ / "packages/tarnquill-linux64.tgz"),
  };
  // Both kinds of update post are refused with the same message, while the form settings in the
  // post are still stored.
  for (const std::string& post : posts) {
    SCOPED_TRACE(post);
    const testsupport::WebAnswer answer = Post("serveradmin", "upgrade", post);
    EXPECT_EQ(answer.code, 303);
    EXPECT_EQ(ShownError(), refused);
    EXPECT_EQ(app_.GetSettings().GetString("usehttpproxy"), "YES");  // the form is still stored
  }
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_TRUE(app_.installs.empty());
  // Unlike an unconfirmed automatic update, a refused post does not even create the unpack folder.
  EXPECT_FALSE(base_.Exists("updater_temp"));

  // Removing the marker brings the installation form back on the next view.
  fs::remove(base_ / kPackageMarkerFile);
  page = Get("serveradmin", "upgrade").body;
  EXPECT_EQ(page.find("tq-packagemanaged"), std::string::npos);
  EXPECT_NE(page.find("name=\"autoupdate\""), std::string::npos);
}

// The status of the rule definitions on the home and upgrade pages follows the updater's real
// attempts against the service: a failure with what was logged and when the next attempt comes,
// then a success; switched off, the pages say so. The home page also names where the spam level
// is set.
TEST_F(UpgradePage, HomeAndUpgradePagesShowTheLastDefinitionUpdate) {
  std::int64_t now = 1'900'000'000;  // 2030-03-17 17:46:40 UTC
  // The updater reads time from this lambda. It captures now by reference, so the clock must be
  // reset before the test ends, as the last line does.
  SetDefinitionUpdaterClock([&now] { return now; });
  Settings& settings = app_.GetSettings();
  testsupport::SetSetting(settings, "updateserverregex", "YES");
  // This stored value is shown as the revision in the status.
  testsupport::SetSetting(settings, "serverregexversion", "5");
  // Returns the text of the span with the given id, or "(none)" when the page has no such span.
  const auto span = [](const std::string& page, const std::string& id) {
    const std::string start = "<span id=\"" + id + "\">";
    const std::size_t at = page.find(start);
    if (at == std::string::npos) return std::string("(none)");
    const std::size_t from = at + start.size();
    return page.substr(from, page.find("</span>", from) - from);
  };

  // The service knows no revision request yet: it answers 404.
  app_.GetDefinitionUpdater().UpdateDefinitions();
  // "" is the home page and "upgrade" the upgrade page; both show the same definition status.
  for (const char* target : {"", "upgrade"}) {
    SCOPED_TRACE(target);
    const std::string page = Get("serveradmin", target).body;
    EXPECT_NE(page.find("class=\"tq-off\">fetching fails</span>"), std::string::npos) << page;
    EXPECT_EQ(span(page, "tq-definitions-failure"),
              "ERROR: Unable to fetch the current regex definition version number. Will try "
              "again in one hour.");
    EXPECT_EQ(span(page, "tq-definitions-failed"), "2030-03-17 17:46:40 UTC");
    // The next attempt is set one hour, 3600 s, after the failure time.
    EXPECT_EQ(span(page, "tq-definitions-next"), "2030-03-17 18:46:40 UTC");
    EXPECT_EQ(span(page, "tq-definitions-revision"), "5");
    EXPECT_EQ(page.find("updated automatically"), std::string::npos);
  }

  // Sixty seconds later the revision request is answered, so the last-fetched time shown is the
  // failure time plus 60 s.
  now += 60;
  Serve(RevisionRequestPath(GetMainDomainName()), HttpServer::Answer(200, "REGEXID5"));
  app_.GetDefinitionUpdater().UpdateDefinitions();
  std::string page = Get("serveradmin", "").body;
  EXPECT_EQ(page.find("fetching fails"), std::string::npos);
  EXPECT_NE(page.find("fetched; last fetched\n  2030-03-17 17:47:40 UTC."), std::string::npos)
      << page;
  // The time of the last failure stays shown after the success, while the next-attempt span
  // disappears.
  EXPECT_EQ(span(page, "tq-definitions-failed"), "2030-03-17 17:46:40 UTC");  // still shown
  EXPECT_EQ(span(page, "tq-definitions-next"), "(none)");
  // The home page shows the spam level, 0.60 here, with a link to the General page where it is
  // set.
  EXPECT_NE(
      page.find("<td>0.60 (set on the\n    <a href=\"/Session/serveradmin/general\">General</a> "
                "page)</td>"),
      std::string::npos);

  // With definition updates switched off, the upgrade page says so instead of showing a fetch
  // status.
  testsupport::SetSetting(settings, "updateserverregex", "NO");
  page = Get("serveradmin", "upgrade").body;
  EXPECT_NE(page.find("not\n  fetched: switched off on the"), std::string::npos) << page;
  // Restores the updater's default clock, so later tests do not call a lambda that refers to this
  // test's now.
  SetDefinitionUpdaterClock({});
}

}  // namespace
