// The real tarnquill started with listening sockets, as a service manager or a test starts it: it
// takes those its environment hands to it, serves its Web administration on the one bound to the
// address and port it binds, closes every handed descriptor it cannot use (so that no browser
// waits in a backlog nobody accepts from and no child program inherits one), removes the
// variables that handed them, and says in one line what it took, closed or ignored, and why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/handed_port.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kVersion[] = "Tarnquill Spam Filter v2.14.2e";

// A listening socket of another kind than IPv4 TCP, at a name of the abstract namespace.
int UnixListener() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "tarnquill-handed-test-" + std::to_string(::getpid());
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 1) != 0)
    ADD_FAILURE() << "no Unix listening socket";
  return fd;
}

std::string Filled(std::string text, int port, pid_t program) {
  const auto fill = [&text](const std::string& mark, const std::string& value) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, mark.size(), value);
  };
  fill("{port}", std::to_string(port));
  fill("{program}", std::to_string(program));
  fill("{test}", std::to_string(::getpid()));
  return text;
}

TEST(HandedSockets, TheProgramServesOnTheRightSocketAndClosesTheOthers) {
  const struct {
    const char* what;
    bool loopback;      // the Web port's socket is bound to 127.0.0.1, not every address
    const char* count;  // LISTEN_FDS's text; empty: the true count
    bool otherProcess;  // LISTEN_PID names the test, not the program
    bool otherKinds;    // a Unix listening socket before the Web port's, a pipe after it
    const char* lines[2];
  } cases[] = {
      {"this process",
       false,
       "",
       false,
       false,
       {"* Filter: Handed sockets: took descriptor 3 (0.0.0.0:{port})",
        "* Httpd: Serving the socket handed for 0.0.0.0:{port}"}},
      {"another address",
       true,
       "",
       false,
       false,
       {"* Filter: Handed sockets: took descriptor 3 (127.0.0.1:{port})",
        "* Httpd: Closed the socket handed for 127.0.0.1:{port}: this server binds "
        "0.0.0.0:{port}"}},
      {"other kinds",
       false,
       "",
       false,
       true,
       {"* Filter: Handed sockets: took descriptor 4 (0.0.0.0:{port}); closed descriptor 3 (no "
        "IPv4 TCP socket), descriptor 5 (no listening socket)",
        "* Httpd: Serving the socket handed for 0.0.0.0:{port}"}},
      {"another process",
       false,
       "",
       true,
       false,
       {"* Filter: Handed sockets ignored: LISTEN_PID {test} names another process than this "
        "one ({program}); closed descriptor 3 (0.0.0.0:{port})"}},
      {"1000",
       false,
       "1000",
       false,
       false,
       {"* Filter: Handed sockets ignored: LISTEN_FDS \"1000\" is not a count from 1 to 64; "
        "closed descriptor 3 (0.0.0.0:{port})"}},
      {"1x",
       false,
       "1x",
       false,
       false,
       {"* Filter: Handed sockets ignored: LISTEN_FDS \"1x\" is not a count from 1 to 64; "
        "closed descriptor 3 (0.0.0.0:{port})"}},
      {"-1",
       false,
       "-1",
       false,
       false,
       {"* Filter: Handed sockets ignored: LISTEN_FDS \"-1\" is not a count from 1 to 64; "
        "closed descriptor 3 (0.0.0.0:{port})"}},
  };
  // Where the handed socket is at another address, the program closes it and binds the port
  // anew; in that moment another program (the tests running beside this one) may take the port
  // as the source of a connection of its own, the bind fails as it should and the program falls
  // back to its alternate port: that case runs again on a new port.
  constexpr int kAttempts = 5;
  testsupport::CLITable cli;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int attempt = 1;; ++attempt) {
      BaseDirectory base(TQ_BASE_FIXTURE);
      testsupport::AddWebFiles(base, TQ_WEB_FILES);
      testsupport::HandedPort web(c.loopback);
      const int port = web.Port();
      base.Write("tmp/.keep", "");
      base.Write("data/tarnquill.settings", "{ httplistenport = " + std::to_string(port) +
                                                "; cliport = " + std::to_string(cli.Port()) +
                                                "; }\n");
      ProcessOptions options({}, {{"TMPDIR", base / "tmp/"}});
      int pipeEnds[2] = {-1, -1};
      const int unix = c.otherKinds ? UnixListener() : -1;
      if (c.otherKinds) {
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        options.listeners = {unix, web.Descriptor(), pipeEnds[0]};
      } else {
        options.listeners = {web.Descriptor()};
      }
      options.listenCount = c.count;
      options.listenPidOfAnother = c.otherProcess;
      FilterProcess filter(TQ_TARNQUILL, base, options);
      web.Close();  // the program's now, or closed by it
      for (const int fd : {unix, pipeEnds[0], pipeEnds[1]})
        if (fd >= 0) ::close(fd);

      for (const char* line : c.lines) {
        if (line == nullptr) continue;
        EXPECT_TRUE(filter.WaitForLine(Filled(line, port, filter.Pid())))
            << testing::PrintToString(filter.Output());
      }
      // Served, whether on the handed socket or on one the server bound itself: never left to
      // wait in a socket the program does not accept from.
      ASSERT_TRUE(filter.WaitForLine("* Httpd: Starting on port " + std::to_string(port)));
      const std::string taken =
          "* Httpd: Unable to listen on port " + std::to_string(port) + ", trying alternate port";
      bool lost = false;
      const bool served = testsupport::WaitUntil([&] {
        lost = filter.HasLine(taken);
        return lost || testsupport::WaitForPort(port, 0);
      });
      if (lost && c.loopback && attempt < kAttempts) continue;
      ASSERT_TRUE(served && !lost)
          << "attempt " << attempt << ": " << testing::PrintToString(filter.Output());
      EXPECT_EQ(testsupport::WebRequest(port, "GET", "/version").body, kVersion);
      filter.CloseInput();
      EXPECT_EQ(filter.WaitForExit(), 0);
      std::size_t handedLines = 0;
      for (const std::string& line : filter.Output()) {
        EXPECT_EQ(line.find("Unable to listen"), std::string::npos) << line;
        handedLines += line.starts_with("* Filter: Handed sockets") ? 1 : 0;
      }
      EXPECT_EQ(handedLines, 1u);
      break;
    }
  }
}

// What each open descriptor of a process refers to, as /proc shows it ("socket:[inode]", a
// file's path).
std::set<std::string> OpenObjects(pid_t process) {
  std::set<std::string> objects;
  std::error_code error;
  const std::string folder = "/proc/" + std::to_string(process) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) objects.insert(target.string());
  }
  return objects;
}

// How /proc names the object behind one of this process's descriptors.
std::string ObjectOf(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// A queued message with an inline image, which the scan hands to the OCR program.
const char kPictureMessage[] =
    "P I 20250602101500 <alice@example.org>\nR W 1 <bob@mail.example.test>\n"
    "S SMTP [192.0.2.10]\n\n"
    "From: Alice <alice@example.org>\nTo: bob@mail.example.test\nSubject: A picture\n"
    "Date: Mon, 02 Jun 2025 10:15:00 +0200\nMIME-Version: 1.0\n"
    "Content-Type: multipart/related; boundary=\"b\"\n\n--b\n"
    "Content-Type: text/plain\n\nSee the picture.\n--b\n"
    "Content-Type: image/png\nContent-Transfer-Encoding: base64\n"
    "Content-Disposition: inline; filename=\"picture.png\"\n\niVBORw0KGgo=\n--b--\n";

// A handed UDP socket, a TCP socket that does not listen and a regular file are no server's: each
// is closed (none of them stays open in the program for a child to inherit), and the variables
// that handed them are gone from the program's environment, also from what /proc shows of it.
// A child program (the OCR program, here a script that writes down what it was given) sees
// neither them nor the listener the program took.
TEST(HandedSockets, EveryHandedDescriptorNotTakenIsClosedAndTheVariablesGo) {
  testsupport::CLITable cli;
  BaseDirectory base(TQ_BASE_FIXTURE);
  testsupport::AddWebFiles(base, TQ_WEB_FILES);
  testsupport::HandedPort web(false);
  const int port = web.Port();
  base.Write("tmp/.keep", "");
  base.Write("Queue/picture.msg", kPictureMessage);
  base.Write("handed.txt", "a file a starter handed by mistake\n");
  const std::string childFile = base / "child.txt";
  base.Write("ocr.sh",
             "#!/bin/sh\n{ env; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; } > \"" +
                 childFile + ".new\"\nmv \"" + childFile + ".new\" \"" + childFile + "\"\n");
  ASSERT_EQ(::chmod((base / "ocr.sh").c_str(), 0755), 0);
  base.Write("data/tarnquill.settings", "{ httplistenport = " + std::to_string(port) +
                                            "; cliport = " + std::to_string(cli.Port()) +
                                            "; ocr_enabled = YES; ocr_tesseract = \"" +
                                            (base / "ocr.sh") +
                                            "\"; m_attachmentspam = NO; "
                                            "m_veryshortemailadd = 0; }\n");
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int file = ::open((base / "handed.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(udp >= 0 && tcp >= 0 && file >= 0);
  const std::string handed[] = {ObjectOf(udp), ObjectOf(tcp), ObjectOf(file)};
  const std::string listener = ObjectOf(web.Descriptor());
  ProcessOptions options({}, {{"TMPDIR", base / "tmp/"}, {"LISTEN_FDNAMES", "udp:web:tcp:file"}});
  options.listeners = {udp, web.Descriptor(), tcp, file};
  FilterProcess filter(TQ_TARNQUILL, base, options);
  web.Close();
  for (const int fd : {udp, tcp, file}) ::close(fd);

  EXPECT_TRUE(filter.WaitForLine(Filled(
      "* Filter: Handed sockets: took descriptor 4 (0.0.0.0:{port}); closed descriptor 3 (no "
      "listening socket), descriptor 5 (no listening socket), descriptor 6 (no listening socket)",
      port, filter.Pid())))
      << testing::PrintToString(filter.Output());
  ASSERT_TRUE(
      filter.WaitForLine("* Httpd: Serving the socket handed for 0.0.0.0:" + std::to_string(port)));
  EXPECT_EQ(testsupport::WebRequest(port, "GET", "/version").body, kVersion);
  const std::set<std::string> open = OpenObjects(filter.Pid());
  EXPECT_TRUE(open.count(listener)) << testing::PrintToString(open);
  for (const std::string& object : handed)
    EXPECT_FALSE(open.count(object)) << object << " in " << testing::PrintToString(open);
  std::ifstream environment("/proc/" + std::to_string(filter.Pid()) + "/environ");
  const std::string entries(std::istreambuf_iterator<char>(environment), {});
  EXPECT_NE(entries.find("TMPDIR="), std::string::npos);
  EXPECT_EQ(entries.find("LISTEN_"), std::string::npos);

  filter.Send("1 FILE Queue/picture.msg");
  EXPECT_NE(filter.NextAnswer(), "");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base.Exists("child.txt"); }))
      << testing::PrintToString(filter.Output());
  const std::string child = base.Read("child.txt");
  EXPECT_NE(child.find("TMPDIR="), std::string::npos) << child;
  EXPECT_EQ(child.find("LISTEN_"), std::string::npos) << child;
  for (const std::string& object : handed)
    EXPECT_EQ(child.find(object), std::string::npos) << child;
  EXPECT_EQ(child.find(listener), std::string::npos) << child;
  // Nor anything else of the program's, such as the message file the scan has open.
  EXPECT_EQ(child.find("picture.msg"), std::string::npos) << child;
  EXPECT_EQ(child.find("socket:"), std::string::npos) << child;
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
}

}  // namespace
