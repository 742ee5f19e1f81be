// The program under a low descriptor limit, as a mail server with a small limit would start it:
// the soft limit is raised to the hard one and logged, a flood of stalled Web connections from
// several addresses stays within the Web server's share and leaves the scan its descriptors, and
// when the share is all of them, the scan takes back the Web server's idle connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_table.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

using testsupport::RunningFilter;

// Flood sockets: 20 addresses with as many connections each as one address may hold, each of
// which sends one byte of a head and stalls.
constexpr int kFloodAddresses = 20;
constexpr int kPerAddress = 16;

std::vector<kel::sock::Socket> Flood(int port) {
  std::vector<kel::sock::Socket> flood;
  for (int a = 0; a < kFloodAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      flood.push_back(testsupport::ConnectFrom("127.0.0." + std::to_string(10 + a), port));
      EXPECT_GE(flood.back().Handle(), 0);
      flood.back().Send("G", false, false);
    }
  }
  return flood;
}

// The connections the server has ended: closed, reset, or answered (a refusal's 503).
std::size_t EndedByServer(std::vector<kel::sock::Socket>& clients) {
  std::size_t ended = 0;
  for (auto& client : clients) {
    char byte;
    const ssize_t got = ::recv(client.Handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++ended;
  }
  return ended;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

testsupport::ProcessOptions Options(unsigned long soft, unsigned long hard, const char* share,
                                    const char* reserve) {
  testsupport::ProcessOptions options(
      {"--web-descriptor-share", share, "--descriptor-reserve", reserve}, {});
  options.openFiles.soft = soft;
  options.openFiles.hard = hard;
  return options;
}

bool IsScanAnswer(const std::string& answer) {
  return answer == "2 OK" || answer.rfind("2 ADDHEADER ", 0) == 0;
}

TEST(DescriptorBudget, AFloodStaysWithinTheWebServersShareAndTheScanGoesOn) {
  testsupport::CLITable cli;
  // 256 descriptors, half of them at most for the Web server's connections.
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(), "",
                        Options(128, 256, "50", "64"));
  ASSERT_TRUE(running.Started());
  EXPECT_TRUE(running.filter->HasLine("* Filter: Open files limit: 256 (raised from 128)"));
  running.filter->Send("1 INTF 3");
  ASSERT_EQ(running.filter->NextAnswer(), "1 INTF 3");

  std::vector<kel::sock::Socket> flood = Flood(running.port);
  // Every connection past the 128 of the share pushed out a stalled one of a heavier address, or
  // was refused once its own address held as many as the heaviest.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return EndedByServer(flood) >= flood.size() - 128; }));

  running.filter->Send("2 FILE Queue/1.msg");
  const std::string answer = running.filter->NextAnswer();
  EXPECT_TRUE(IsScanAnswer(answer)) << answer;
  EXPECT_EQ(testsupport::WebRequestFrom("127.0.0.200", running.port, "GET", "/version").body,
            "Tarnquill Spam Filter v2.14.2e");
  for (auto& client : flood) client.Close();
  for (const std::string& line : running.filter->Output())
    EXPECT_EQ(line.find("out of descriptors"), std::string::npos) << line;
}

TEST(DescriptorBudget, OutOfDescriptorsTheScanTakesBackTheWebServersIdleConnections) {
  testsupport::CLITable cli;
  // The Web server may take every descriptor.
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(), "",
                        Options(256, 256, "100", "0"));
  ASSERT_TRUE(running.Started());
  EXPECT_TRUE(running.filter->HasLine("* Filter: Open files limit: 256"));
  running.filter->Send("1 INTF 3");
  ASSERT_EQ(running.filter->NextAnswer(), "1 INTF 3");

  std::vector<kel::sock::Socket> flood = Flood(running.port);
  const pid_t pid = running.filter->Pid();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return OpenDescriptors(pid) >= 256; }));

  running.filter->Send("2 FILE Queue/1.msg");
  const std::string answer = running.filter->NextAnswer();
  EXPECT_TRUE(IsScanAnswer(answer)) << answer;
  EXPECT_TRUE(running.filter->HasLine(
      "* [2] Error: the filter is out of descriptors or memory (Too many open files) opening the "
      "message file; freeing idle descriptors and trying again"));
  bool released = false;
  for (const std::string& line : running.filter->Output())
    released = released || (line.rfind("* Httpd: Closed ", 0) == 0 &&
                            line != "* Httpd: Closed 0 idle connections to free descriptors");
  EXPECT_TRUE(released);
  // Once the message is answered the server takes new clients again.
  EXPECT_EQ(testsupport::WebRequestFrom("127.0.0.200", running.port, "GET", "/version").body,
            "Tarnquill Spam Filter v2.14.2e");
  for (auto& client : flood) client.Close();
}

}  // namespace
