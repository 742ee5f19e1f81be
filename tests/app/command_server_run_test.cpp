// The command server of the real program: a filter started with a cluster secret serves client
// filters on "pwdlistenport" from its own settings and stops when the mail server goes away; a
// filter without a secret opens no port and says why.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/control_protocol.h"
#include "support/fake_controller.h"
#include "support/filter_process.h"
#include "support/handed_port.h"
#include "support/web_client.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::ControlLineClient;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kSecret[] = "s3cret-of-the-cluster";
// The program derives the link key before it listens: seconds in a sanitizer build, far more on
// a loaded machine.
constexpr int kSlowStartMs = 90000;

ProcessOptions Options(const BaseDirectory& base, std::vector<std::string> arguments) {
  base.Write("tmp/.keep", "");
  base.AddHttpsIdentity();
  return ProcessOptions{std::move(arguments), {{"TMPDIR", base / "tmp/"}}};
}

TEST(CommandServerRun, ControllerServesItsClientsUntilInputCloses) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  testsupport::HandedPort handed;
  const std::string port = std::to_string(handed.Port());
  base.Write("data/tarnquill.settings", "{ pwdlistenport = " + port + "; }\n");
  base.Write("cluster.secret", std::string(kSecret) + "\n");
  ProcessOptions options =
      Options(base, {"--httpd", "0", "--port", port, "--secret-file", base / "cluster.secret"});
  options.listeners.push_back(handed.Descriptor());
  FilterProcess filter(TQ_TARNQUILL, base, options);
  handed.Close();
  ASSERT_TRUE(filter.WaitForLine("* Command Server: Starting on port " + port, kSlowStartMs));

  // The line comes just before the port is bound.
  std::unique_ptr<ControlLineClient> connection;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    connection = std::make_unique<ControlLineClient>(std::stoi(port), kSecret);
    return connection->Connected();
  })) << testing::PrintToString(filter.Output());
  ControlLineClient& client = *connection;
  EXPECT_EQ(client.Login(kSecret), control::kLoginAccepted);
  client.Send("GetSettings (0,0)");
  std::string reply;
  ASSERT_TRUE(client.ReadLine(reply));
  EXPECT_NE(reply.find("s = {pwdlistenport = " + port + ";}"), std::string::npos) << reply;
  client.Send("QUIT");
  ASSERT_TRUE(client.ReadLine(reply));
  EXPECT_EQ(reply, control::kConnectionClosed);

  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  for (const std::string& line : filter.Output()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST(CommandServerRun, WithoutASecretNoPortIsOpened) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  const testsupport::RefusingPort nothing;  // where a server would listen if one started
  const std::string port = std::to_string(nothing.Port());
  base.Write("data/tarnquill.settings", "{ pwdlistenport = " + port + "; }\n");
  FilterProcess filter(TQ_TARNQUILL, base, Options(base, {"--httpd", "0", "--port", port}));
  ASSERT_TRUE(filter.WaitForLine(
      "* Command Server: Not started: the cluster secret is empty (command-line option "
      "\"secret\"); client filters cannot log in without it"));
  ControlLineClient client(std::stoi(port));
  EXPECT_FALSE(client.Connected());
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  // The port is the test's, so the program's own word shows that it never tried to listen.
  EXPECT_FALSE(filter.HasLine("* Command Server: Starting on port " + port));
}

}  // namespace
