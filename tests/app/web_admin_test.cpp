// The real tarnquill serves its Web administration while it filters: public pages without a
// session, the index page to a server administrator who comes from the mail server's own Web
// interface, HTTPS with the installation's own certificate, and logins from other hosts sent
// there; the server stops with the filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/cli_table.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

using testsupport::RunningFilter;

// Runs curl and gives its output (the body), or "" when it fails.
std::string Curl(const std::string& arguments) {
  std::string output;
  if (FILE* pipe = ::popen(("curl -s --max-time 20 " + arguments).c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      output.append(chunk, n);
    if (::pclose(pipe) != 0) output.clear();
  }
  return output;
}

TEST(WebAdministration, TheRunningFilterServesItsPages) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("w3", "postmaster@example.test");

  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const int port = running.port;

  EXPECT_EQ(testsupport::WebRequest(port, "GET", "/version").body,
            "Tarnquill Spam Filter v2.14.2e");
  const testsupport::WebAnswer visitor = testsupport::WebRequest(port, "GET", "/");
  EXPECT_EQ(visitor.code, 307);
  EXPECT_EQ(visitor.Header("Location"), "/login");

  const testsupport::WebAnswer index = testsupport::WebRequest(port, "GET", "/Session/w3/");
  EXPECT_EQ(index.code, 200);
  for (const char* text :
       {"<meta name=\"referrer\" content=\"same-origin\">", "Tarnquill administration",
        "postmaster@example.test", "href=\"/Session/w3/general\"", "server administrator"})
    EXPECT_NE(index.body.find(text), std::string::npos) << text;
  EXPECT_EQ(testsupport::WebRequest(port, "GET", "/jquery.min.js").code, 200);

  // HTTPS on the same port, verified against the certificate this installation made.
  EXPECT_EQ(Curl("--cacert " + (running.base / "data/https-certificate.pem") +
                 " https://127.0.0.1:" + std::to_string(port) + "/version"),
            "Tarnquill Spam Filter v2.14.2e");

  // A browser on another host (this machine's own address other than loopback) is sent to the
  // login over HTTPS, on the same host and port, for the page and for a post alike.
  const std::string address = testsupport::NonLoopbackAddress();
  if (!address.empty()) {
    const std::string https = "https://" + address + ":" + std::to_string(port) + "/login";
    const testsupport::WebAnswer page = testsupport::WebRequestFrom(address, port, "GET", "/login");
    EXPECT_EQ(page.code, 307);
    EXPECT_EQ(page.Header("Location"), https);
    const testsupport::WebAnswer post = testsupport::WebRequestFrom(
        address, port, "POST", "/login", "username=postmaster&password=secret&login=1");
    EXPECT_EQ(post.code, 303);
    EXPECT_EQ(post.Header("Location"), https);
    EXPECT_EQ(cli.Count("VerifyAccountPassword postmaster@example.test PASSWORD secret"), 0);
  }
  // The filter's own host may log in over plain HTTP, with the key of the enciphered form.
  const testsupport::WebAnswer form = testsupport::WebRequest(port, "GET", "/login");
  EXPECT_EQ(form.code, 200);
  EXPECT_NE(form.body.find("name=\"pk_key\" value=\"010001\""), std::string::npos);

  running.filter->CloseInput();
  EXPECT_EQ(running.filter->WaitForExit(), 0);
  EXPECT_TRUE(running.filter->HasLine("* Httpd: finished"));
  EXPECT_EQ(testsupport::WebRequest(port, "GET", "/version").code, 0);
}

}  // namespace
