// The end of the filter with its module threads held by slow peers: an update service that sends
// one byte and then nothing, and Drop mailbox servers that take the connection and never greet.
// The data are saved first, the threads' connections are cut off after the deadline, and the
// program ends; the real program in a copy of the fixture base directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cgp/dataset.h"
#include "cgp/stored_secret.h"
#include "support/filter_process.h"
#include "support/http_server.h"
#include "support/silent_server.h"
#include "support/tls_certs.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kCutOff[] =
    "* Filter: Module threads still busy after 10 seconds: cutting off their connections";

TEST(ShutdownDeadline, SlowPeersDoNotHoldTheEnd) {
  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  std::atomic<bool> release{false};
  // The body is announced and never comes: one byte, then silence until the test is done.
  testsupport::HttpServer service(
      [&release](const testsupport::HttpRequest&, kel::sock::Socket& client) {
        client.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n1", false, false);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!release.load() && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      },
      &certs);
  testsupport::SilentServer imap;
  ASSERT_NE(imap.Port(), 0);

  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("tmp/.keep", "");
  base.AddHttpsIdentity();
  base.Write("data/tarnquill.settings",
             "{\n  cgpassword = " +
                 cgp::DataSet::ToString(cgp::StoredSecretCodec::Passwords().Encode("pw"), false) +
                 ";\n  drop_imapport = " + std::to_string(imap.Port()) +
                 ";\n  updatehost = \"localhost:" + std::to_string(service.Port()) + "\";\n}\n");
  FilterProcess filter(
      TQ_TARNQUILL, base,
      ProcessOptions{{"--httpd", "0"},
                     {{"TMPDIR", base / "tmp/"}, {"SSL_CERT_FILE", certs.caFile}}});
  // The module threads start with the first request.
  filter.Send("1 INTF 3");
  ASSERT_EQ(filter.NextAnswer(), "1 INTF 3");
  // Both Drop mailbox sessions wait for a greeting; the updater waits for the rest of a body.
  ASSERT_TRUE(imap.WaitForConnections(2)) << testing::PrintToString(filter.Output());
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service.Requests().empty() && std::chrono::steady_clock::now() < asked)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(service.Requests().empty());

  filter.CloseInput();
  ASSERT_TRUE(filter.WaitForLine(kCutOff)) << testing::PrintToString(filter.Output());
  // Everything was saved before the wait began.
  EXPECT_TRUE(filter.HasLine("* Filter: Standard input closed, saving everything..."));
  EXPECT_TRUE(base.Exists("data/tarnquill.statistics"));
  EXPECT_TRUE(base.Exists("data/g.db72"));
  EXPECT_EQ(filter.WaitForExit(), 0) << testing::PrintToString(filter.Output());
  EXPECT_TRUE(filter.HasLine("* Filter: Done saving everything"));
  EXPECT_FALSE(filter.HasLine("* Filter: Module threads did not end; going on without them"));
  release.store(true);
}

}  // namespace
