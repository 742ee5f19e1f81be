// Downloads and form posts with the proxy settings, against real servers on 127.0.0.1: HTTPS with
// a certificate made at test time, and a CONNECT proxy that relays to it.
#include "core/fetch_url.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "support/filter_process.h"
#include "support/http_server.h"
#include "support/settings_values.h"
#include "support/tls_certs.h"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpServer;

class FetchUrlTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.AddHttpsIdentity();
    ASSERT_TRUE(settings_.Open(base_.Path()));
  }
  void TearDown() override { kel::Downloader::SetTimeout(kel::Downloader::kTimeoutMs); }

  void Set(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) testsupport::SetSetting(settings_, key, value);
  }

  // The log lines the call wrote (after a line that makes sure a repeat of an earlier test's
  // line still shows).
  template <class Call>
  std::string Log(Call call) {
    testing::internal::CaptureStdout();
    static int serial = 0;
    kel::logline("HTTPS") << "test " << ++serial;
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
  }

  testsupport::BaseDirectory base_;
  Settings settings_;
};

TEST_F(FetchUrlTest, ProxySettingsDecideTheRoute) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  HttpServer service(std::vector<std::string>{HttpServer::Answer(200, "definitions")}, &certs);
  HttpServer proxy([&](const HttpRequest& request, kel::sock::Socket& client) {
    if (request.method != "CONNECT") return;
    client.Send("HTTP/1.1 200 Connection established\r\n\r\n", false, false);
    HttpServer::Tunnel(client, service.Port());
  });
  Set({{"httpproxyhost", "127.0.0.1"},
       {"httpproxyport", std::to_string(proxy.Port())},
       {"httpproxyusername", "proxyuser"},
       {"httpproxypassword", "proxy secret"}});
  const std::string url = service.Url("/products/tarnquill/VERSION", true);

  struct Case {
    const char* use_proxy;
    const char* proxy_auth;
    bool post;
    bool via_proxy;
    const char* authorization;  // the CONNECT request's Proxy-Authorization
  };
  const Case cases[] = {
      // Proxy off: the stored proxy values are not used at all.
      {"NO", "YES", false, false, ""},
      // Proxy on without credentials: the stored user name and password are left out.
      {"YES", "NO", false, true, ""},
      {"YES", "YES", false, true, "Basic cHJveHl1c2VyOnByb3h5IHNlY3JldA=="},
      {"YES", "YES", true, true, "Basic cHJveHl1c2VyOnByb3h5IHNlY3JldA=="},
      {"NO", "NO", true, false, ""},
  };
  std::size_t tunnels = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    Set({{"usehttpproxy", c.use_proxy}, {"httpproxyauth", c.proxy_auth}});
    std::ostringstream body;
    const int status = c.post ? PostUrl(settings_, url, {{"report", {"1"}}}, body)
                              : FetchUrl(settings_, url, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.str(), "definitions");
    const std::vector<HttpRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_TRUE(requests[i].tls);
    EXPECT_EQ(requests[i].method, c.post ? "POST" : "GET");
    if (c.post) {
      EXPECT_NE(requests[i].body.find("name=\"report\""), std::string::npos);
    }
    const std::vector<HttpRequest> connects = proxy.Requests();
    if (c.via_proxy) ++tunnels;
    ASSERT_EQ(connects.size(), tunnels);
    if (c.via_proxy) {
      EXPECT_EQ(connects.back().Header("Proxy-Authorization"), c.authorization);
    }
  }

  // A port that does not fit 16 bits is never stored, rather than wrapped into another port.
  Set({{"usehttpproxy", "YES"}, {"httpproxyport", "65616"}});
  EXPECT_EQ(settings_.GetString("httpproxyport"), "80");
}

TEST_F(FetchUrlTest, AFailedSecureFetchIsNeverRetriedInTheClear) {
  testsupport::ScopedTrustedCA trust(testsupport::SharedTlsCerts().caFile);
  // Serves TLS with a certificate nobody trusts, and plain HTTP on the same port: a fallback
  // to "http://" would reach it.
  const testsupport::TlsCerts stranger = testsupport::MakeTlsCerts();
  HttpServer untrusted(std::vector<std::string>{HttpServer::Answer(200, "forged")}, &stranger);
  const std::string url = untrusted.Url("/products/tarnquill/REGEXID", true);

  std::ostringstream body;
  std::string message;
  const std::string log = Log([&] {
    try {
      FetchUrl(settings_, url, body);
    } catch (const kel::UnableToCompleteSSLHandshakeException& e) {
      message = e.Message();
    }
  });
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(log, "* HTTPS: Unable to open " + url + ", fetch failed: " + message + "\n");
  std::string post_message;
  const std::string post_log = Log([&] {
    try {
      PostUrl(settings_, url, {{"userregex", {"patterns"}}}, body);
    } catch (const kel::SocketException& e) {
      post_message = e.Message();
    }
  });
  EXPECT_EQ(post_log,
            "* HTTPS: Unable to post to " + url + ", post failed: " + post_message + "\n");
  EXPECT_TRUE(untrusted.Requests().empty());
  EXPECT_EQ(body.str(), "");

  // Only the exact "https://" is a secure URL; others fail without the line.
  for (const std::string other : {"HTTPS://127.0.0.1:1/x", "http://127.0.0.1:1/x"}) {
    EXPECT_EQ(Log([&] { EXPECT_THROW(FetchUrl(settings_, other, body), kel::SocketException); }),
              "")
        << other;
  }
}

TEST_F(FetchUrlTest, StatusesAreReturnedAndAFailureLeavesNoBytesBehind) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  HttpServer service(
      std::vector<std::string>{
          HttpServer::Answer(404, "not here"),
          // Announces 100 bytes and ends after 7 of them.
          "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
          HttpServer::Answer(200, "whole"),
      },
      &certs);
  const std::string url = service.Url("/products/tarnquill/MESSAGE", true);
  std::ostringstream body;
  EXPECT_EQ(Log([&] { EXPECT_EQ(FetchUrl(settings_, url, body), 404); }), "");
  EXPECT_EQ(body.str(), "not here");
  EXPECT_EQ(service.Requests().size(), 1u);

  body.str("kept:");
  body.seekp(0, std::ios::end);
  Log([&] { EXPECT_THROW(FetchUrl(settings_, url, body), kel::ConnectionResetException); });
  EXPECT_TRUE(body.good());
  EXPECT_EQ(body.str(), "kept:");
  EXPECT_EQ(FetchUrl(settings_, url, body), 200);
  EXPECT_EQ(body.str(), "kept:whole");
}

}  // namespace
