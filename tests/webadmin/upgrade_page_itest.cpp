// The whole way of an automatic update in the real tarnquill, run from a copy of its program
// folder: a server administrator coming from the mail server's Web interface asks the upgrade
// page to update; the program downloads the package from a fake update service over HTTPS
// (certificate made at test time, trusted through SSL_CERT_FILE), checks its digest, unpacks it,
// answers the page, replaces its own files and ends, for the mail server to start the new one.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_table.h"
#include "support/form_token.h"
#include "support/http_server.h"
#include "support/tls_certs.h"
#include "support/upgrade_package.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpServer;

TEST(UpgradeInTheProgram, AnAutomaticUpdateReplacesTheProgramAndEndsIt) {
  // The package, made by the system's tar, and its digest.
  testsupport::BaseDirectory build;
  const testsupport::UpgradePackage package =
      testsupport::MakeUpgradePackage(build, "build", "new.page");
  ASSERT_FALSE(package.bytes.empty());

  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  HttpServer service(
      [&](const HttpRequest& request, kel::sock::Socket& client) {
        std::string answer = HttpServer::Answer(404, "");
        if (request.target == "/downloads/tarnquill-linux64.tgz")
          answer = HttpServer::Answer(200, package.bytes);
        else if (request.target == "/downloads/tarnquill-linux64.tgz.md5")
          answer = HttpServer::Answer(200, package.digest + "  tarnquill-linux64.tgz\n");
        client.Send(answer, false, false);
      },
      &certs);

  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");

  testsupport::ProcessOptions options;
  options.environment.emplace_back("SSL_CERT_FILE", certs.caFile);
  testsupport::RunningFilter running(
      TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(),
      "updatehost = \"localhost:" + std::to_string(service.Port()) + "\"; ", options);
  ASSERT_TRUE(running.Started());
  const int port = running.port;
  const testsupport::BaseDirectory& base = running.base;

  const std::string token = testsupport::FormTokenOnPage(
      testsupport::WebRequest(port, "GET", "/Session/serveradmin/upgrade").body);
  const testsupport::WebAnswer answer = testsupport::WebRequest(
      port, "POST", "/Session/serveradmin/upgrade",
      "autoupdate=1&autosure=1&httpproxypassword=********&formtoken=" + token);
  EXPECT_EQ(answer.code, 200);
  EXPECT_NE(answer.body.find("The new version is ready and will be installed now."),
            std::string::npos)
      << answer.body;

  // The installer gives the page its answer, enters upgrade mode, waits for the filter to come
  // to rest, replaces the files and ends the process.
  EXPECT_EQ(running.filter->WaitForExit(), 0);
  EXPECT_TRUE(running.filter->HasLine("* Filter: Entering upgrade mode, stopping HTTPd module"));
  EXPECT_EQ(base.Read("tarnquill"), "new program");
  EXPECT_EQ(base.Read("http/new.page"), "new page");
  EXPECT_TRUE(base.Exists("backup_v2.14.2e/tarnquill"));
  EXPECT_FALSE(base.Exists("updater_temp"));
  EXPECT_EQ(service.Requests().size(), 2u);
}

}  // namespace
