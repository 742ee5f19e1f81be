// The real tarnquill with a certificate of the administrator's own that cannot serve: a settings
// file that pairs a certificate with another certificate's key is refused at the start with one
// log line, and the installation's own pair is served; on the General page, posted over plain
// HTTP, such a pair (and a chain that does not lead up from the certificate) is refused with the
// reason, the settings file stays as it was and HTTPS goes on with the pair it served.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cgp/dataset.h"
#include "cgp/stored_secret.h"
#include "support/cli_table.h"
#include "support/tls_certs.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/page_server.h"

namespace {

using pagetest::Changed;

constexpr char kNotSaved[] = "failed: Your settings have not been saved.";

// A text as the settings file quotes it.
std::string Quoted(const std::string& text) {
  return cgp::DataSet::ToString(cgp::DataSet(text), false);
}

// True when the program answers over TLS, its certificate verified against the authority.
bool ServesCertificateOf(int port, const std::string& authorityFile) {
  testsupport::ScopedTrustedCA trust(authorityFile);
  return testsupport::WebRequestTLS(port, "GET", "/version").code == 200;
}

TEST(HttpsCertificate, APairThatCannotServeIsRefusedAndHttpsGoesOn) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  const testsupport::TlsCerts other = testsupport::MakeTlsCerts();
  const std::string mismatch = "The private key does not belong to the certificate";

  // Certificate A with the key of certificate B, as the settings file stores a key.
  testsupport::RunningFilter running(
      TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(),
      "sslcertificateusedef = NO; sslcertificate = " + Quoted(certs.serverCertPem) +
          "; sslprivatekey = " +
          cgp::DataSet::ToString(cgp::StoredSecretCodec::PrivateKeys().Encode(other.serverKeyPem),
                                 false) +
          "; ");
  ASSERT_TRUE(running.Started());
  const int port = running.port;
  const std::string own = running.base / "data/https-certificate.pem";
  EXPECT_TRUE(running.filter->WaitForLine(
      "* Settings: WARNING, the HTTPS certificate and key from the settings file refused: "
      "sslprivatekey (" +
      mismatch +
      "); sslcertificateusedef, sslcertificate, sslprivatekey, sslchain keep their last good "
      "values"));
  EXPECT_TRUE(ServesCertificateOf(port, own));
  // One line says why: the Web server is handed the installation's own pair, not the refused one.
  std::size_t lines = 0;
  for (const std::string& line : running.filter->Output())
    lines += line.find(mismatch) != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1u) << testing::PrintToString(running.filter->Output());

  const auto post = [port](const std::vector<std::pair<std::string, const char*>>& changes) {
    const std::string page = "/Session/serveradmin/general";
    pagetest::Form form =
        pagetest::FormOf(testsupport::WebRequest(port, "GET", page).body, "tq-general");
    form.emplace_back("apply", "Save");
    return testsupport::WebRequest(port, "POST", page, pagetest::Encode(Changed(form, changes)));
  };
  // A pair that serves: taken, and served by the server that listens again.
  testsupport::WebAnswer answer = post({{"sslcertificateusedef", nullptr},
                                        {"sslcertificate", certs.serverCertPem.c_str()},
                                        {"sslprivatekey", certs.serverKeyPem.c_str()},
                                        {"sslchain", certs.caPem.c_str()}});
  EXPECT_EQ(answer.code, 303) << answer.body;
  ASSERT_TRUE(testsupport::WaitForPort(port));
  EXPECT_TRUE(ServesCertificateOf(port, certs.caFile));

  const std::string saved = running.base.Read("data/tarnquill.settings");
  const struct {
    const char* what;
    std::string certificate, key, chain, reason;
  } refused[] = {
      {"the key of another certificate", certs.serverCertPem, other.serverKeyPem, "", mismatch},
      {"a chain of another authority", certs.serverCertPem, "", other.caPem,
       "Certificate 1 of the chain did not issue the certificate"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    answer = post({{"sslcertificateusedef", nullptr},
                   {"sslcertificate", c.certificate.c_str()},
                   {"sslprivatekey", c.key.c_str()},
                   {"sslchain", c.chain.c_str()}});
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(pagetest::MessageOf(answer.body),
              std::string(kNotSaved) + "<br><b>" + c.reason + "</b>");
    EXPECT_EQ(running.base.Read("data/tarnquill.settings"), saved);
    EXPECT_TRUE(ServesCertificateOf(port, certs.caFile));
  }
}

}  // namespace
