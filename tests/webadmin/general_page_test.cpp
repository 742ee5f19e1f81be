// The general settings page over loopback HTTP: one table of forms (the page's own form as
// rendered, with changes) and what they store, answer and save; the restart of the Web server
// on a new port with the redirect there; a certificate of the administrator's own served after
// the restart and cleared back to the installation's own; the new CLI session; the answer when
// the request named no host.
#include "webadmin/general_page.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include "core/https_identity.h"
#include "kel/sock/socket.h"
#include "support/handed_port.h"
#include "support/log_capture.h"
#include "support/settings_values.h"
#include "support/tls_certs.h"
#include "webadmin/page_fields.h"
#include "webadmin/page_server.h"
#include "webadmin/setting_sources.h"

namespace {

using pagetest::Changed;
using pagetest::Form;
using pagetest::FormOf;
using pagetest::MessageOf;

constexpr char kSaved[] = "ok: Your settings have been saved.";
constexpr char kNotSaved[] = "failed: Your settings have not been saved.";
constexpr char kOcrError[] =
    "<br><b>Error</b>: No OCR program (tesseract) that can be run was found at the given path. "
    "Please give the full path of the 'tesseract' program.";
constexpr char kFlagsError[] =
    "<br><b>Error</b>: Invalid value for the special flags. (&quot;Special flags&quot;; "
    "allowed: whole numbers from 0 up)";
constexpr char kLinesError[] =
    "<br><b>Error</b>: Invalid maximum number of lines. (&quot;Lines scanned per message at "
    "most&quot;; allowed: whole numbers from 0 up)";
// The values a refused number's row allows.
constexpr char kPortRange[] = "whole numbers from 0 to 65535";
constexpr char kCountRange[] = "whole numbers from 0 to 999999999";
// A refused field, named by the label the page shows, with the values its row allows (none for a
// choice or a text).
std::string Refused(const std::string& label, const std::string& allowed = "") {
  return "<br><b>Error</b>: This value is not accepted for the field &quot;" + label + "&quot;" +
         (allowed.empty() ? "" : " (allowed: " + allowed + ")");
}
constexpr char kBadCertificate[] = "<br><b>Unable to read/decode certificate</b>";
constexpr char kBadKey[] = "<br><b>Unable to read/decode private key</b>";
constexpr char kBadChain[] = "<br><b>Unable to read/decode part(s) of the certificate chain</b>";
constexpr char kRsaPastBound[] =
    "The private key is an RSA key of 3072 bits; at most 2048 bits are taken, as every handshake "
    "with a larger key holds the server";

// The bound of RSA keys lowered for a test's time.
class RsaBound {
 public:
  explicit RsaBound(int bits) { SetMaxHttpsRsaBits(bits); }
  ~RsaBound() { SetMaxHttpsRsaBits(kMaxHttpsRsaBits); }
  RsaBound(const RsaBound&) = delete;
  RsaBound& operator=(const RsaBound&) = delete;
};

class GeneralPage : public pagetest::PageServer {
 protected:
  // The settings as the test began, in memory and in the file.
  void ResetSettings() {
    base_.Write("data/tarnquill.settings", initialFile_);
    TheSettings().Load();
  }
  // The page's own form, with the Save button.
  Form ShownForm() {
    Form form = FormOf(Get("serveradmin", "general").body, "tq-general");
    form.emplace_back("apply", "Save");
    return form;
  }
  // True when TLS to the server verifies against the test authority (its certificate is the one
  // the test posted, not the installation's own).
  bool ServesTestCertificate(int port) {
    return ServesCertificateOf(port, testsupport::SharedTlsCerts().caFile);
  }
  // True when TLS to the server verifies against the installation's own certificate.
  bool ServesOwnCertificate(int port) {
    return ServesCertificateOf(port, base_ / "data/https-certificate.pem");
  }
  // True when a TLS handshake with the server completes and verifies against the authority.
  bool ServesCertificateOf(int port, const std::string& authorityFile) {
    testsupport::ScopedTrustedCA trust(authorityFile);
    kel::sock::Socket socket;
    socket.Create(false);
    if (!socket.Connect(kel::sock::MakeAddress("127.0.0.1", port), false)) return false;
    socket.SetTimeouts(0, testsupport::kWebReadTimeoutMs, testsupport::kWebReadTimeoutMs);
    bool verified = false;
    try {
      verified = socket.StartTLS("localhost");
    } catch (const kel::Exception&) {
    }
    socket.Close();
    return verified;
  }

  void SetUp() override {
    PageServer::SetUp();
    initialFile_ = base_.Read("data/tarnquill.settings");
  }
  std::string initialFile_;
};

// A form posted and what it leaves: the message on the next page, settings as the one-line data
// syntax writes them, and whether the settings file was written (and so is loaded again).
struct GeneralCase {
  const char* name;
  std::vector<std::pair<std::string, const char*>> changes;  // on the page's own form
  std::string message;
  std::vector<std::pair<std::string, std::string>> stored;
  bool saved;
};

TEST_F(GeneralPage, FormsStoreTheirSettingsAndAnswer) {
  const std::string program = base_.Path() + "/ocr/tesseract";
  const std::string textFile = base_.Path() + "/ocr/readme";
  base_.Write("ocr/tesseract", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  base_.Write("ocr/readme", "not a program");
  ASSERT_EQ(::chmod(textFile.c_str(), 0644), 0);
  const std::string port = std::to_string(port_);

  const GeneralCase cases[] = {
      {"the form as shown",
       {},
       kSaved,
       {{"spamlevel", "0.60"},
        {"findattach", "YES"},
        {"httplistenport", port},
        {"dailyreportignoredsourceips", "(127.0.0.1)"},
        {"sslcertificateusedef", "YES"}},
       true},
      {"new values",
       {{"findattach", nullptr},
        {"statistics", "0"},
        {"spamlevel", "14"},
        {"dailyreportignoredsourceips", "10.0.0.9"},
        {"dailyreportignoredsourceips", "127.0.0.1"},
        {"dailyreportignoredsourceips", ""},
        {"dailyreportignoredsourceips", "10.0.0.9"},
        {"subjectprefix", "[junk]"},
        {"specialflags", ""},
        {"maxlines", ""},
        {"log_debug", "1"},
        {"keepdbdays", "9"},
        {"httpautoredirect", "YES"},
        {"ocr_enabled", "1"},
        {"ocr_tesseract", program.c_str()}},
       kSaved,
       {{"findattach", "NO"},
        {"statistics", "NO"},
        {"spamlevel", "0.70"},
        {"dailyreportignoredsourceips", "(10.0.0.9,127.0.0.1)"},
        {"subjectprefix", "\"[junk]\""},
        {"specialflags", "0"},  // none: the default's value, which is not written
        {"maxlines", "\"\""},
        {"log_debug", "YES"},
        {"keepdbdays", "9"},
        {"httpautoredirect", "YES"},
        {"ocr_enabled", "YES"},
        {"ocr_tesseract", "\"" + program + "\""}},
       true},
      {"a yes/no field's own word is no NO, though it reads as false",
       {{"httpautoredirect", "NEVER"}},
       kSaved,
       {{"httpautoredirect", "NEVER"}},
       true},
      {"a spam level outside the list is refused and named",
       {{"spamlevel", "21"}, {"findattach", "0"}},
       std::string(kNotSaved) + Refused("Spam level"),
       {{"spamlevel", "0.60"}, {"findattach", "YES"}},
       false},
      {"every refused field is named, the range checks' and the number texts' alike",
       {{"keepsettingsdays", "abc"},
        {"maxlines", "abc"},
        {"httplistenport", "70000"},
        {"spamlevel", "x"},
        {"findattach", "0"}},
       std::string(kNotSaved) + Refused("Copies of the settings (days)", kCountRange) +
           Refused("Port", kPortRange) + Refused("Spam level") + kLinesError,
       {{"keepsettingsdays", "14"}, {"maxlines", "3000"}, {"findattach", "YES"}},
       false},
      {"numbers that are no numbers are refused before anything is stored",
       {{"specialflags", "12a"},
        {"maxlines", "3,000"},
        {"ocr_enabled", "1"},
        {"ocr_tesseract", "/nonexistent/tesseract"},
        {"findattach", "0"},
        {"httpautoredirect", "YES"},
        {"sslchain", "chain text"},
        {"httplistenport", "1"}},
       std::string(kNotSaved) + kFlagsError + kLinesError,
       {{"findattach", "YES"},
        {"specialflags", "0"},
        {"maxlines", "3000"},
        {"httpautoredirect", "NO"},
        {"sslchain", "\"\""},
        {"httplistenport", port}},
       false},
      {"failed checks keep the Web server's settings and the file",
       {{"ocr_enabled", "1"},
        {"ocr_tesseract", "/nonexistent/tesseract"},
        {"findattach", "0"},
        {"httpautoredirect", "YES"},
        {"sslchain", "chain text"},
        {"httplistenport", "1"}},
       std::string(kNotSaved) + kOcrError,
       {{"findattach", "NO"},
        {"httpautoredirect", "NO"},
        {"sslchain", "\"\""},  // its empty default
        {"httplistenport", port}},
       false},
      {"an OCR program that cannot run",
       {{"ocr_enabled", "1"}, {"ocr_tesseract", textFile.c_str()}},
       std::string(kNotSaved) + kOcrError,
       {{"ocr_enabled", "YES"}},
       false},
      {"no OCR program needed while OCR is off",
       {{"ocr_tesseract", "/nonexistent/tesseract"}},
       kSaved,
       {{"ocr_tesseract", "\"/nonexistent/tesseract\""}},
       true},
      {"certificate material of the administrator's own that does not read",
       {{"sslcertificateusedef", nullptr},
        {"sslcertificate", "not a certificate"},
        {"sslprivatekey", "not a key"},
        {"sslchain", "not a chain"}},
       std::string(kNotSaved) + kBadCertificate + kBadKey + kBadChain,
       // The switch stays on too: memory never holds a custom pair that HTTPS could not serve.
       {{"sslcertificateusedef", "YES"}, {"sslcertificate", "\"\""}},
       false},
      {"no certificate of the administrator's own at all",
       {{"sslcertificateusedef", nullptr}},
       std::string(kNotSaved) + kBadCertificate + kBadKey,
       {{"sslcertificateusedef", "YES"}},
       false},
      {"without apply",
       {{"apply", nullptr}, {"findattach", "0"}},
       "failed: The request was not understood. Please use the form on the page.",
       {{"findattach", "YES"}},
       false},
      {"clearing without confirmation",
       {{"apply", nullptr}, {"clearsslpk", "1"}},
       "failed: Please tick the confirmation box to do this.",
       {},
       false},
      {"a new CLI session without confirmation",
       {{"apply", nullptr}, {"resetcli", "1"}, {"resetclisure", "0"}},
       "failed: Please tick the confirmation box to do this.",
       {},
       false},
  };
  for (const GeneralCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSettings();
    const int checks = app_.appliedSaves;
    const testsupport::WebAnswer answer =
        PostForm("serveradmin", "general", Changed(ShownForm(), c.changes));
    if (c.message.starts_with(kNotSaved)) {
      // A refused form comes back in place, with what was posted and the message.
      EXPECT_EQ(answer.code, 200);
      EXPECT_EQ(MessageOf(answer.body), c.message);
    } else {
      EXPECT_EQ(answer.code, 303);
      EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/general");  // no restart
      EXPECT_EQ(MessageOf(Get("serveradmin", "general").body), c.message);
    }
    EXPECT_EQ(MessageOf(Get("serveradmin", "general").body), "");  // shown once
    for (const auto& [key, value] : c.stored) EXPECT_EQ(Stored(key), value) << key;
    // A stored form is applied by the post's own change check, leaving nothing to load.
    EXPECT_EQ(app_.appliedSaves - checks, c.saved ? 1 : 0);
    EXPECT_FALSE(TheSettings().Load());
  }
}

TEST_F(GeneralPage, ANewPortRestartsTheServerThereAndSendsTheBrowserAfterIt) {
  testsupport::HandedPort handed;  // the port the server moves to, held until it does
  handed.HandHere();
  const int newPort = handed.Port();
  const unsigned listens = server_->ListenCount();
  const testsupport::WebAnswer answer =
      PostForm("serveradmin", "general",
               Changed(ShownForm(), {{"httplistenport", std::to_string(newPort).c_str()}}));
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(answer.Header("Location"),
            "http://127.0.0.1:" + std::to_string(newPort) + "/Session/serveradmin/general");
  // The answer came once the new listener was up: nothing is waited for here.
  EXPECT_EQ(server_->BoundPort(), newPort);
  EXPECT_EQ(server_->ListenCount(), listens + 1);
  EXPECT_EQ(MessageOf(Get("serveradmin", "general", newPort).body), kSaved);
  EXPECT_EQ(MessageOf(Get("serveradmin", "general", newPort).body), "");
  EXPECT_EQ(testsupport::WebRequest(port_, "GET", "/version").code, 0);  // the old port is closed
  EXPECT_EQ(Stored("httplistenport"), std::to_string(newPort));
  EXPECT_NE(base_.Read("data/tarnquill.settings").find(std::to_string(newPort)), std::string::npos);
}

TEST_F(GeneralPage, ACertificateOfOnesOwnIsServedAfterTheRestartAndClearedBack) {
  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  EXPECT_FALSE(ServesTestCertificate(port_));
  const std::string absolute =
      "http://127.0.0.1:" + std::to_string(port_) + "/Session/serveradmin/general";
  testsupport::WebAnswer answer =
      PostForm("serveradmin", "general",
               Changed(ShownForm(), {{"sslcertificateusedef", nullptr},
                                     {"sslcertificate", certs.serverCertPem.c_str()},
                                     {"sslprivatekey", certs.serverKeyPem.c_str()},
                                     {"sslchain", certs.caPem.c_str()}}));
  EXPECT_EQ(answer.Header("Location"), absolute);  // restarted on the same port
  EXPECT_TRUE(ServesTestCertificate(port_));
  const std::string page = Get("serveradmin", "general").body;
  EXPECT_NE(page.find("a certificate of your own is stored"), std::string::npos);
  EXPECT_NE(page.find("a private key is stored"), std::string::npos);
  EXPECT_EQ(page.find("PRIVATE KEY"), std::string::npos);  // the key is never shown

  // The form as shown, posted as a browser does (CR LF in text areas): the key field is empty,
  // the certificate the stored one; nothing changes and nothing restarts.
  Form shown = ShownForm();
  for (auto& [name, value] : shown) {
    for (std::size_t at = 0; (at = value.find('\n', at)) != std::string::npos; at += 2)
      value.insert(at, "\r");
  }
  const unsigned listens = server_->ListenCount();
  answer = PostForm("serveradmin", "general", shown);
  EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/general");
  EXPECT_EQ(server_->ListenCount(), listens);
  EXPECT_EQ(TheSettings().GetString("sslprivatekey"), certs.serverKeyPem);
  EXPECT_EQ(TheSettings().GetString("sslchain"), certs.caPem);

  // A new key alone restarts; an empty chain replaces the stored one (and restarts too).
  EXPECT_EQ(PostForm("serveradmin", "general",
                     Changed(ShownForm(), {{"sslprivatekey", certs.serverKeyPem.c_str()}}))
                .Header("Location"),
            absolute);
  EXPECT_EQ(PostForm("serveradmin", "general", Changed(ShownForm(), {{"sslchain", ""}}))
                .Header("Location"),
            absolute);
  EXPECT_EQ(TheSettings().GetString("sslchain"), "");
  EXPECT_EQ(TheSettings().GetString("sslcertificate"), certs.serverCertPem);

  // Back to the installation's own pair, saved, and served at once.
  answer = PostForm("serveradmin", "general", {{"clearsslpk", "Clear"}, {"clearsslpksure", "1"}});
  EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/general");
  EXPECT_EQ(MessageOf(Get("serveradmin", "general").body), kSaved);
  EXPECT_FALSE(ServesTestCertificate(port_));
  EXPECT_TRUE(testsupport::WaitForPort(port_));
  for (const char* key : {"sslcertificate", "sslprivatekey", "sslchain", "sslcertificateusedef"})
    EXPECT_TRUE(TheSettings().IsDefault(key)) << key;
  EXPECT_TRUE(TheSettings().GetBool("sslcertificateusedef"));
  EXPECT_EQ(base_.Read("data/tarnquill.settings").find("ssl"), std::string::npos);
}

// The certificate with its key is one check whichever way the values come: the page names what
// it refuses and stores nothing of it; the settings file and the controller keep the fields at
// their last good values and log one line naming them.
TEST_F(GeneralPage, TheCertificateWithItsKeyIsCheckedFromEverySource) {
  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  const char* cert = certs.serverCertPem.c_str();
  const char* key = certs.serverKeyPem.c_str();
  const char* chain = certs.caPem.c_str();
  struct Case {
    const char* name;
    bool useDefault;
    const char* certificate;
    const char* privateKey;
    const char* chain;
    std::string refused;  // the page's texts; empty when taken
    std::string logged;   // the log line's account of them
  };
  const std::string badCert = "sslcertificate (Unable to read/decode certificate)";
  const std::string badKey = "sslprivatekey (Unable to read/decode private key)";
  // Another authority's certificate and key, and a pair too weak for a TLS server.
  const testsupport::TlsCerts other = testsupport::MakeTlsCerts();
  const testsupport::CertAndKey weak = testsupport::MakeSelfSignedRsa(512);
  const std::string twoAuthorities = certs.caPem + other.caPem;
  const std::string mismatch = "The private key does not belong to the certificate";
  const std::string foreign = "Certificate 1 of the chain did not issue the certificate";
  const std::string foreignSecond =
      "Certificate 2 of the chain did not issue certificate 1 of the chain";
  const std::string tooWeak = "The certificate and key cannot serve HTTPS (ee key too small)";
  const auto bold = [](const std::string& text) { return "<br><b>" + text + "</b>"; };
  // Pairs that load and belong together but that no browser can use.
  const testsupport::CertAndKey dsa = testsupport::MakeSelfSignedDsa(2048);
  const testsupport::CertAndKey k1 = testsupport::MakeSelfSignedEc("secp256k1");
  const testsupport::CertAndKey edwards = testsupport::MakeSelfSignedEd25519();
  const std::string noBrowser =
      "No browser can complete a TLS handshake with this certificate and key (";
  // Chains at their bound and past it, a root repeated, a certificate too large to send.
  const testsupport::ChainedCert ten = testsupport::MakeChainedCert(kMaxChainCertificates);
  const testsupport::ChainedCert eleven = testsupport::MakeChainedCert(kMaxChainCertificates + 1);
  std::string repeatedRoot;
  for (int i = 0; i < 1000; ++i) repeatedRoot += certs.caPem;
  const testsupport::CertAndKey large = testsupport::MakeSelfSignedWithNames(4000);
  X509* largeCertificate = kel::sock::LoadCertificate(large.certPem);
  const std::string largeBytes = std::to_string(i2d_X509(largeCertificate, nullptr));
  X509_free(largeCertificate);
  // The bound of RSA keys lowered, so that a key a little over it is quick to make.
  const testsupport::CertAndKey rsa2048 = testsupport::MakeSelfSignedRsa(2048);
  const testsupport::CertAndKey rsa3072 = testsupport::MakeSelfSignedRsa(3072);
  const RsaBound bound(2048);
  const Case cases[] = {
      {"a certificate with its key and a chain", false, cert, key, chain, "", ""},
      {"neither certificate nor key", false, "", "", "", std::string(kBadCertificate) + kBadKey,
       badCert + ", " + badKey},
      {"a certificate that does not read", false, "not a certificate", key, "", kBadCertificate,
       badCert},
      {"a key that does not read, and no chain", false, cert, "not a key", "", kBadKey, badKey},
      {"a chain that does not read", false, cert, key, "not a chain", kBadChain,
       "sslchain (Unable to read/decode part(s) of the certificate chain)"},
      {"the key of another certificate", false, cert, other.serverKeyPem.c_str(), chain,
       bold(mismatch), "sslprivatekey (" + mismatch + ")"},
      {"a chain of another authority", false, cert, key, other.caPem.c_str(), bold(foreign),
       "sslchain (" + foreign + ")"},
      {"the certificate itself as its chain", false, cert, key, cert, bold(foreign),
       "sslchain (" + foreign + ")"},
      {"another authority after the issuer", false, cert, key, twoAuthorities.c_str(),
       bold(foreignSecond), "sslchain (" + foreignSecond + ")"},
      {"a pair too weak to serve", false, weak.certPem.c_str(), weak.keyPem.c_str(), "",
       bold(tooWeak), "sslcertificate (" + tooWeak + ")"},
      {"a DSA pair", false, dsa.certPem.c_str(), dsa.keyPem.c_str(), "",
       bold(noBrowser + "a DSA key of 2048 bits: no shared cipher)"),
       "sslcertificate (" + noBrowser + "a DSA key of 2048 bits: no shared cipher))"},
      {"a pair on the curve secp256k1", false, k1.certPem.c_str(), k1.keyPem.c_str(), "",
       bold(noBrowser + "an EC key on the curve secp256k1: no shared cipher)"),
       "sslcertificate (" + noBrowser + "an EC key on the curve secp256k1: no shared cipher))"},
      {"an Ed25519 pair", false, edwards.certPem.c_str(), edwards.keyPem.c_str(), "",
       bold(noBrowser + "an ED25519 key of 256 bits: no suitable signature algorithm)"),
       "sslcertificate (" + noBrowser +
           "an ED25519 key of 256 bits: no suitable signature algorithm))"},
      {"a chain of eleven authorities", false, eleven.certPem.c_str(), eleven.keyPem.c_str(),
       eleven.chainPem.c_str(), bold("The chain holds 11 certificates; at most 10 are taken"),
       "sslchain (The chain holds 11 certificates; at most 10 are taken)"},
      {"the root repeated a thousand times", false, cert, key, repeatedRoot.c_str(),
       bold("The chain holds 1000 certificates; at most 10 are taken"),
       "sslchain (The chain holds 1000 certificates; at most 10 are taken)"},
      {"a certificate too large to send", false, large.certPem.c_str(), large.keyPem.c_str(), "",
       bold("The certificate and its chain take " + largeBytes + " bytes; at most 65536 are taken"),
       "sslcertificate (The certificate and its chain take " + largeBytes +
           " bytes; at most 65536 are taken)"},
      {"an RSA key past the bound", false, rsa3072.certPem.c_str(), rsa3072.keyPem.c_str(), "",
       bold(std::string(kRsaPastBound)), "sslprivatekey (" + std::string(kRsaPastBound) + ")"},
      // Taken pairs the test does not trust come last: a refused case looks at what HTTPS serves.
      {"a chain of ten authorities", false, ten.certPem.c_str(), ten.keyPem.c_str(),
       ten.chainPem.c_str(), "", ""},
      {"an RSA key at the bound", false, rsa2048.certPem.c_str(), rsa2048.keyPem.c_str(), "", "",
       ""},
      {"the installation's own pair: the texts are not read", true, "not a certificate",
       "not a key", "not a chain", "", ""},
  };
  const std::string initial = SavedFile();
  const char* keys[] = {"sslcertificateusedef", "sslcertificate", "sslprivatekey", "sslchain"};
  using pagetest::Source;
  for (const Case& c : cases) {
    for (const Source source : pagetest::kSources) {
      SCOPED_TRACE(std::string(c.name) + " from " + pagetest::SourceName(source));
      pagetest::LoadFileAgain(TheSettings(), base_, initial);
      ASSERT_TRUE(TheSettings().GetBool("sslcertificateusedef"));
      std::string log;
      if (source == Source::kPage) {
        testsupport::LogCapture capture;
        const testsupport::WebAnswer answer =
            PostForm("serveradmin", "general",
                     Changed(ShownForm(), {{"sslcertificateusedef", c.useDefault ? "1" : nullptr},
                                           {"sslcertificate", c.certificate},
                                           {"sslprivatekey", c.privateKey},
                                           {"sslchain", c.chain}}));
        if (c.refused.empty())
          EXPECT_EQ(answer.code, 303) << MessageOf(answer.body);
        else
          EXPECT_EQ(MessageOf(answer.body), kNotSaved + c.refused);
        log = capture.Text();
      }
      if (source != Source::kPage) {
        const auto quoted = [](const char* text) {
          return cgp::DataSet::ToString(cgp::DataSet(text), false);
        };
        log = pagetest::LoadFrom(
            source, TheSettings(), base_,
            std::string("sslcertificateusedef = ") + (c.useDefault ? "YES" : "NO") +
                "; sslcertificate = " + quoted(c.certificate) + "; sslprivatekey = " +
                quoted(c.privateKey) + "; sslchain = " + quoted(c.chain) + ";");
      }
      {
        const std::string line = "* Settings: WARNING, the HTTPS certificate and key from " +
                                 std::string(pagetest::SourceName(source)) +
                                 " refused: " + c.logged +
                                 "; sslcertificateusedef, sslcertificate, sslprivatekey, "
                                 "sslchain keep their last good values\n";
        if (c.refused.empty()) {
          EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        } else {
          // One line, with the reason the page gave: never another fault of the fields as the
          // page left them.
          EXPECT_NE(log.find(line), std::string::npos) << log;
          EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING")) << log;
        }
      }
      if (c.refused.empty()) {
        EXPECT_EQ(TheSettings().GetBool("sslcertificateusedef"), c.useDefault);
        EXPECT_EQ(TheSettings().GetString("sslcertificate"), c.certificate);
        EXPECT_EQ(TheSettings().GetString("sslprivatekey"), c.privateKey);
        EXPECT_EQ(TheSettings().GetString("sslchain"), c.chain);
      } else {
        for (const char* field : keys) EXPECT_TRUE(TheSettings().IsDefault(field)) << field;
        // HTTPS goes on with what it served: the installation's own pair, or the test's from
        // a case taken earlier on the page.
        EXPECT_TRUE(ServesOwnCertificate(port_) || ServesTestCertificate(port_));
      }
    }
  }
}

// A pair that cannot serve never reaches the server: set by the program's own way (an edit
// committed, as a version that did not check it would have set it), the check across the fields
// refuses it with its log line and keeps the pair in use; the server, started again, serves the
// installation's own pair, and HTTPS is never left resetting every handshake.
TEST_F(GeneralPage, APairThatCannotServeNeverReachesTheServer) {
  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  const testsupport::TlsCerts other = testsupport::MakeTlsCerts();
  testsupport::LogCapture log;
  EXPECT_FALSE(testsupport::SetSettings(TheSettings(), {{"sslcertificateusedef", "NO"},
                                                        {"sslcertificate", certs.serverCertPem},
                                                        {"sslprivatekey", other.serverKeyPem}}));
  EXPECT_TRUE(TheSettings().GetBool("sslcertificateusedef"));
  EXPECT_NE(log.Text().find("sslprivatekey"), std::string::npos) << log.Text();
  const unsigned listens = server_->ListenCount();
  server_->SetRestart(true);
  server_->Stop(false);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->ListenCount() > listens; }));
  EXPECT_TRUE(ServesOwnCertificate(port_));
  EXPECT_FALSE(ServesTestCertificate(port_));
}

TEST_F(GeneralPage, ANewCLISessionAndThenTheLogout) {
  const int quits = cli_.Count("Quit");
  const testsupport::WebAnswer answer =
      PostForm("serveradmin", "general", {{"resetcli", "1"}, {"resetclisure", "1"}});
  EXPECT_EQ(answer.code, 303);
  EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/./logout");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return cli_.Count("Quit") == quits + 1; }));
  // The new session serves at once: the administrator's own session is still confirmed.
  EXPECT_EQ(Get("serveradmin", "general").code, 200);
}

TEST_F(GeneralPage, WithoutAHostNameThePageAnswersInPlace) {
  testsupport::HandedPort handed;  // the port the server moves to, held until it does
  handed.HandHere();
  const int newPort = handed.Port();
  TarnquillHttpd::Variables variables;
  for (const auto& [name, value] :
       Changed(ShownForm(), {{"httplistenport", std::to_string(newPort).c_str()}}))
    TarnquillHttpd::AddVar(variables, name, value);
  TarnquillHttpd::TQUserData data(&server_->Sessions(), server_->FindSession("serveradmin"));
  const TarnquillHttpd::Redirect result =
      ApplyGeneral(server_->Context(), "general", variables, data);
  EXPECT_EQ(result, TarnquillHttpd::Redirect("/Session/serveradmin/", "general"));
  EXPECT_FALSE(data.redirect);
  EXPECT_FALSE(data.success);
  EXPECT_EQ(data.message,
            "Your settings have been saved.<br><b>The administration now listens on its new "
            "address; open it there yourself.</b>");
  EXPECT_EQ(server_->BoundPort(), newPort);
}

TEST(RestartScheme, KeepsTheRequestsSchemeWhileTheNewProtocolsAllowIt) {
  const struct {
    bool secure;
    int methods;
    const char* scheme;
  } cases[] = {
      {true, 3, "https://"}, {true, 2, "https://"}, {true, 1, "http://"},
      {false, 3, "http://"}, {false, 1, "http://"}, {false, 2, "https://"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RestartScheme(c.secure, c.methods), c.scheme) << c.secure << " " << c.methods;
}

// Values the General page refuses: the answer names the field, nothing of the form is stored or
// put in force (the Web server keeps its port), and the file stays as it was.
TEST_F(GeneralPage, RefusedValuesAreNeitherStoredNorPutInForce) {
  struct RefusedCase {
    const char* key;
    const char* value;
    const char* label;  // as the page shows it
    const char* allowed;
  };
  constexpr char kKeepSettings[] = "Copies of the settings (days)";
  constexpr char kKeepDb[] = "Copies of the token data (days)";
  const RefusedCase kRefused[] = {
      {"httplistenport", "70000", "Port", kPortRange},
      {"httplistenport", "abc", "Port", kPortRange},
      {"httplistenport", "-1", "Port", kPortRange},
      {"httplistenport", "", "Port", kPortRange},
      {"httplistenport", "80.5", "Port", kPortRange},
      {"httplistenport", "65536", "Port", kPortRange},
      {"pwdlistenport", "99999999", "Cluster control port", kPortRange},
      {"pwdlistenport", "1e3", "Cluster control port", kPortRange},
      {"keepdbdays", "abc", kKeepDb, kCountRange},
      {"keepdbdays", "inf", kKeepDb, kCountRange},
      {"keepsettingsdays", "-5", kKeepSettings, kCountRange},
      {"keepsettingsdays", "nan", kKeepSettings, kCountRange},
      {"keepsettingsdays", " 7", kKeepSettings, kCountRange},
      {"httpallowedmethods", "0", "Connections", "whole numbers from 1 to 3"},
      {"httpallowedmethods", "4", "Connections", "whole numbers from 1 to 3"},
      // A subject prefix is one header line: a break that would start a header is refused.
      {"subjectprefix", "[S]\nBcc: x@evil", "Subject prefix", ""},
      {"subjectprefix", "[S]\r\nBcc: x@evil", "Subject prefix", ""},
      {"subjectprefix", "[S]\r x", "Subject prefix", ""},
      {"subjectprefix", "[S]\n", "Subject prefix", ""},
  };
  const std::string port = Stored("httplistenport");
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ResetSettings();
    const std::string before = base_.Read("data/tarnquill.settings");
    const testsupport::WebAnswer answer = PostForm(
        "serveradmin", "general", Changed(ShownForm(), {{c.key, c.value}, {"findattach", "0"}}));
    // Answered in place, the form as posted with the refused field named for marking.
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(MessageOf(answer.body), std::string(kNotSaved) + Refused(c.label, c.allowed));
    EXPECT_NE(answer.body.find(std::string("data-refused=\"") + c.key + "\""), std::string::npos);
    if (std::string(c.key) != "httpallowedmethods") {
      EXPECT_NE(answer.body.find(std::string("value=\"") + c.value + "\""), std::string::npos);
    }
    EXPECT_EQ(Stored("findattach"), "YES");
    EXPECT_EQ(Stored("httplistenport"), port);
    EXPECT_EQ(base_.Read("data/tarnquill.settings"), before);
    EXPECT_EQ(Get("serveradmin", "general").code, 200);  // still served where it was
  }
  // 0 means something for both ports: the command-line port, no command server.
  ResetSettings();
  PostForm("serveradmin", "general",
           Changed(ShownForm(), {{"pwdlistenport", "0"}, {"keepdbdays", "0"}}));
  EXPECT_EQ(Stored("pwdlistenport"), "0");
  EXPECT_EQ(Stored("keepdbdays"), "0");
  // A prefix folded as a header folds (its second line begins with a blank or a tab) is kept,
  // the CR of the browser's line end dropped as from every text.
  ResetSettings();
  EXPECT_EQ(PostAndMessage("serveradmin", "general",
                           Changed(ShownForm(), {{"subjectprefix", "[S]\r\n\tx"}})),
            kSaved);
  EXPECT_EQ(Stored("subjectprefix"), "\"[S]\\e\\tx\"");
}

// A spam level posted as text that is no index of the list would read as 0, the first choice
// (0.00: every message spam): refused and named, and nothing of the form is stored.
TEST_F(GeneralPage, ASpamLevelThatIsNoIndexIsRefused) {
  for (const char* value : {"abc", "", "-1", "1.5", "1e3", " 5", "+5", "0x10", "nan", "inf"}) {
    SCOPED_TRACE(value);
    ResetSettings();
    const std::string before = base_.Read("data/tarnquill.settings");
    const testsupport::WebAnswer answer =
        PostForm("serveradmin", "general",
                 Changed(ShownForm(), {{"spamlevel", value}, {"findattach", "0"}}));
    EXPECT_EQ(MessageOf(answer.body), std::string(kNotSaved) + Refused("Spam level"));
    // Shown again as posted: the box left unticked, the refused choice marked.
    EXPECT_NE(answer.body.find("data-refused=\"spamlevel\""), std::string::npos);
    EXPECT_EQ(answer.body.find("id=\"findattach\" value=\"1\" checked"), std::string::npos);
    EXPECT_EQ(Stored("spamlevel"), "0.60");
    EXPECT_EQ(Stored("findattach"), "YES");
    EXPECT_EQ(base_.Read("data/tarnquill.settings"), before);
  }
}

}  // namespace
