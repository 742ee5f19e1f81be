// The cluster link of the real program against peers that attack it, all on loopback: a
// controller that does not know the secret, one that knows it and sends hostile values, and a
// flood of connections that never log in beside a real client that must still get in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/control_protocol.h"
#include "support/fake_controller.h"
#include "support/filter_process.h"
#include "support/handed_port.h"
#include "support/web_client.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::ControllerScript;
using testsupport::FakeController;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kSecret[] = "s3cret";
constexpr char kReady[] = "* Ready to receive INTF command.";
// A loaded machine with the sanitizers may start the program slowly: every wait is generous.
constexpr int kSlowStartMs = 90000;
constexpr char kUnproven[] =
    "Unable to connect to Tarnquill controller: the controller did not prove the shared secret "
    "(TLS handshake failed: another secret, a filter of another version, or not a controller)";

ProcessOptions ClientOptions(const BaseDirectory& base, int port) {
  base.Write("tmp/.keep", "");
  base.Write("cluster.secret", std::string(kSecret) + "\n");
  return ProcessOptions{{"--mode", "c", "--ip", "127.0.0.1", "--port", std::to_string(port),
                         "--secret-file", base / "cluster.secret", "--httpd", "0"},
                        {{"TMPDIR", base / "tmp/"}}};
}

// A controller: its command server on port, the same secret as ClientOptions; the listening
// socket, when given, is handed to it for that port.
ProcessOptions ControllerOptions(const BaseDirectory& base, int port, int listener = -1) {
  base.Write("tmp/.keep", "");
  base.AddHttpsIdentity();
  base.Write("data/tarnquill.settings", "{ pwdlistenport = " + std::to_string(port) + "; }\n");
  base.Write("cluster.secret", std::string(kSecret) + "\n");
  ProcessOptions options{
      {"--httpd", "0", "--port", std::to_string(port), "--secret-file", base / "cluster.secret"},
      {{"TMPDIR", base / "tmp/"}}};
  if (listener >= 0) options.listeners.push_back(listener);
  return options;
}

bool HasLineStartingWith(FilterProcess& process, const std::string& start) {
  const std::vector<std::string> lines = process.Output();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

// A controller that answers each request by its command word from a table ("{}" for the others),
// one connection at a time; it records the lines it got. Its secret may change while it runs,
// as when an impostor takes over the controller's address.
class WordController {
 public:
  explicit WordController(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    listener_.Create(false);
    listener_.Listen(kel::sock::MakeAddress("127.0.0.1", 0));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener_.Handle(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~WordController() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_.Close();
    }
    thread_.join();
    listener_.Close();
  }
  int Port() const { return port_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int FailedHandshakes() const { return failed_; }
  // Later connections use this secret; the current one is dropped.
  void ChangeSecret(const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    secret_ = secret;
    connection_.Close();
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd ready{listener_.Handle(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      kel::sock::Socket connection(::accept4(listener_.Handle(), nullptr, nullptr, SOCK_CLOEXEC));
      connection.SetTimeouts(0, 10000, 0);
      std::string secret;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        secret = secret_;
      }
      if (!connection.StartPresharedKeyTLS(control::LinkKey(secret), true, 10000)) {
        ++failed_;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
        connection_ = connection;
      }
      const std::string challenge = "<1.1@controller.example>";
      connection.Send(control::GreetingLine(challenge), true, false);
      std::string line;
      if (!connection.ReadLine(line, false)) continue;
      connection.Send(control::kLoginAccepted, true, false);
      while (connection.ReadLine(line, false, std::size_t{1} << 20)) {
        const std::string word = line.substr(0, line.find(' '));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }
        const auto found = replies_.find(word);
        connection.Send(found != replies_.end() ? found->second : "{}", true, false);
      }
      connection.Close();
    }
  }

  std::map<std::string, std::string> replies_;
  kel::sock::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::mutex mutex_;
  std::string secret_ = kSecret;
  kel::sock::Socket connection_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A message with an image: with OCR on and a low score the scan runs the OCR program.
constexpr char kImageMessage[] =
    "Return-Path: <alice@example.org>\n"
    "From: Alice <alice@example.org>\n"
    "To: Sales <sales@peer.example>\n"
    "Subject: Picture\n"
    "Date: Mon, 02 Jun 2025 10:15:00 +0200\n"
    "Message-ID: <picture.1@example.org>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "\n"
    "Dear colleagues, the picture shows the new layout of the meeting room on the second floor.\n"
    "Please have a look before Friday and tell me whether the tables should stay where they are,\n"
    "or whether we move them closer to the windows as discussed at the last team meeting.\n"
    "--b\n"
    "Content-Type: image/png; name=\"a.png\"\n"
    "Content-Disposition: attachment; filename=\"a.png\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\n"
    "--b--\n";

TEST(ClusterLink, ControllerWithoutTheSecretIsNeverBelieved) {
  {  // At start: the client waits, says why, and takes nothing.
    BaseDirectory base(TQ_BASE_FIXTURE);
    FakeController impostor(ControllerScript().Session("not-the-secret"), kSlowStartMs);
    FilterProcess client(TQ_TARNQUILL, base, ClientOptions(base, impostor.Port()));
    ASSERT_TRUE(client.WaitForLine(std::string("* Client: ") + kUnproven, kSlowStartMs));
    EXPECT_EQ(impostor.Finish(), "step 0: no TLS handshake");
    EXPECT_TRUE(impostor.Received().empty());  // not even the login line
    EXPECT_FALSE(client.HasLine("* Settings: Reading"));
    EXPECT_FALSE(client.HasLine(kReady));
    client.Signal(SIGTERM);
    EXPECT_EQ(client.WaitForExit(), 3);
  }
  // Later: the controller goes away and an impostor answers at its address, with settings that
  // would choose a program. The message in scan is postponed with the reason; nothing of the
  // impostor is used, and it never sees a line.
  BaseDirectory base(TQ_BASE_FIXTURE);
  WordController controller({
      {"GetSettings", "{dt=5;s={log_miscellaneous=YES;};st=77;}"},
      {"ServerName", "controller.example"},
      {"ExchangeDomains", "{d={peer.example=();};dt=5;}"},
      {"RouteAccount", "\"sales@peer.example\""},
  });
  FilterProcess client(TQ_TARNQUILL, base, ClientOptions(base, controller.Port()));
  ASSERT_TRUE(client.WaitForLine(kReady, kSlowStartMs));
  client.Send("1 INTF 3");
  EXPECT_EQ(client.NextAnswer(kSlowStartMs), "1 INTF 3");
  const std::size_t heard = controller.Lines().size();
  controller.ChangeSecret("not-the-secret");
  client.Send("2 FILE Queue/1.msg");
  EXPECT_EQ(client.NextAnswer(kSlowStartMs),
            "2 REJECTED \"Tarnquill controller communication error\"");
  EXPECT_TRUE(client.HasLine(std::string("* [2] Controller communication error: ") + kUnproven))
      << testing::PrintToString(client.Output());
  EXPECT_EQ(controller.Lines().size(), heard);
  EXPECT_GE(controller.FailedHandshakes(), 1);
  client.CloseInput();
  EXPECT_EQ(client.WaitForExit(), 0);
}

TEST(ClusterLink, ControllerWithTheSecretChoosesNoProgramAndWritesNoAnswer) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("Queue/2.msg", kImageMessage);
  // The program the controller names: it would leave a mark.
  const std::string evil = base / "evil.sh";
  base.Write("evil.sh", "#!/bin/sh\ntouch '" + (base / "ran") + "'\n");
  ::chmod(evil.c_str(), 0755);
  std::string flags = "(";
  for (int i = 0; i < 20; ++i) {
    // recipientLocal and recipientScanned: the message is scanned.
    flags += (i == 6 || i == 7) ? "YES," : "NO,";
  }
  flags += "\"\")";
  WordController controller({
      {"GetSettings",
       "{dt=5;s={ocr_enabled=YES;ocr_tesseract=\"" + evil + "\";log_miscellaneous=YES;};st=77;}"},
      {"ServerName", "controller.example"},
      {"ExchangeDomains", "{d={peer.example=();\"bad\\e2 DISCARD\"=();};dt=5;}"},
      {"RouteAccount", "\"sales@peer.example\""},
      {"GetMessageInfo", "{m=" + flags + ";r=\"sales@peer.example\";w=\"2 DISCARD\\e\x1B[2J\";}"},
      {"GetScore", "{r=0.1;w=\"2 DISCARD\\e%i " + std::string(5000, 'w') + "\";}"},
      // Unreadable, and far longer than a log line.
      {"StatisticsMessageComplete", "500 " + std::string(std::size_t{1} << 20, 'A')},
  });
  FilterProcess client(TQ_TARNQUILL, base, ClientOptions(base, controller.Port()));
  ASSERT_TRUE(client.WaitForLine(kReady, kSlowStartMs));
  client.Send("1 INTF 3");
  EXPECT_EQ(client.NextAnswer(kSlowStartMs), "1 INTF 3");
  client.Send("2 FILE Queue/2.msg");
  const std::string answer = client.NextAnswer(kSlowStartMs);
  EXPECT_TRUE(answer.starts_with("2 ")) << answer;
  EXPECT_NE(answer, "2 DISCARD");
  client.CloseInput();
  EXPECT_EQ(client.WaitForExit(), 0);

  const std::vector<std::string> lines = client.Output();
  // The controller's texts are the request's log lines, escaped and cut.
  EXPECT_TRUE(client.HasLine("* [2] 2 DISCARD")) << testing::PrintToString(lines);
  EXPECT_TRUE(client.HasLine("* [2] \\x1B[2J")) << testing::PrintToString(lines);
  EXPECT_TRUE(HasLineStartingWith(client, "* [2] " + std::string(1000, 'w')));
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("2 D")) << line;
    EXPECT_LT(line.size(), 2 * control::kMaxPeerLogLine) << line.substr(0, 80);
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << line;
  }
  // OCR ran with the client's own program setting (none here), never the controller's.
  EXPECT_TRUE(HasLineStartingWith(client, "* [2] Error: OCR enabled, but Tesseract is not found"))
      << testing::PrintToString(lines);
  EXPECT_FALSE(base.Exists("ran"));
  EXPECT_FALSE(base.Exists("data/tarnquill.settings"));
}

// Plain connections from loopback addresses 127.0.0.2 to 127.0.0.39 that send nothing, made
// again as the controller closes them, until stop. The bound in rounds (at least five minutes)
// outlasts a client's start on a loaded machine, so the places stay taken until the test stops it.
// no_place is set once a refused connection has read the controller's refusal line.
void Flood(int port, const std::atomic<bool>& stop, std::atomic<bool>& no_place) {
  std::vector<int> held;
  for (int round = 0; round < 6000 && !stop; ++round) {
    for (int address = 2; address < 40; ++address) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in from = kel::sock::MakeAddress("127.0.0." + std::to_string(address), 0);
      const sockaddr_in to = kel::sock::MakeAddress("127.0.0.1", port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        held.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    // Drop what the controller closed (refused, or past the login deadline).
    std::erase_if(held, [&no_place](int fd) {
      char bytes[64];
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0 &&
          std::string(bytes, static_cast<std::size_t>(got)).starts_with(control::kNoPlace))
        no_place = true;
      if (got != 0) return false;
      ::close(fd);
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const int fd : held) ::close(fd);
}

// Connections that never log in fill the places open to every address; a client filter that has
// logged in before still gets in when it comes back.
TEST(ClusterLink, FloodLeavesRoomForAKnownClient) {
  BaseDirectory controller_base(TQ_BASE_FIXTURE);
  testsupport::HandedPort handed;
  const int port = handed.Port();
  FilterProcess controller(TQ_TARNQUILL, controller_base,
                           ControllerOptions(controller_base, port, handed.Descriptor()));
  handed.Close();
  ASSERT_TRUE(controller.WaitForLine("* Command Server: Starting on port " + std::to_string(port),
                                     kSlowStartMs));

  BaseDirectory client_base(TQ_BASE_FIXTURE);
  {
    FilterProcess client(TQ_TARNQUILL, client_base, ClientOptions(client_base, port));
    ASSERT_TRUE(client.WaitForLine(kReady, kSlowStartMs))
        << testing::PrintToString(client.Output());
    client.CloseInput();
    EXPECT_EQ(client.WaitForExit(), 0);
  }

  // Plain connections from other loopback addresses that send nothing, kept up until the end.
  std::atomic<bool> stop{false};
  std::atomic<bool> no_place{false};
  std::thread flood([&] { Flood(port, stop, no_place); });
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return HasLineStartingWith(controller, "* Command Server: Too many connections, refused");
  }));
  // A refused connection is told why, in the clear, before any handshake.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return no_place.load(); }));

  FilterProcess client(TQ_TARNQUILL, client_base, ClientOptions(client_base, port));
  EXPECT_TRUE(client.WaitForLine(kReady, kSlowStartMs)) << testing::PrintToString(client.Output());
  client.Send("1 INTF 3");
  EXPECT_EQ(client.NextAnswer(kSlowStartMs), "1 INTF 3");
  stop = true;
  flood.join();
  client.CloseInput();
  EXPECT_EQ(client.WaitForExit(), 0);
  controller.CloseInput();
  EXPECT_EQ(controller.WaitForExit(), 0);
}

}  // namespace

namespace {

// A client that has never reached its controller ends as soon as the mail server closes its
// input, also while its attempt waits on a controller that accepted and stays silent.
TEST(ClusterLink, ClientThatNeverLoggedInEndsWhenItsInputCloses) {
  kel::sock::Socket silent;
  ASSERT_TRUE(silent.Create(false));
  ASSERT_TRUE(silent.Listen(kel::sock::MakeAddress("127.0.0.1", 0)));  // never accepts
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(silent.Handle(), reinterpret_cast<sockaddr*>(&bound), &length);

  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess client(TQ_TARNQUILL, base, ClientOptions(base, ntohs(bound.sin_port)));
  ASSERT_TRUE(client.WaitForLine("* Client: Contacting Tarnquill controller at 127.0.0.1 on port " +
                                     std::to_string(ntohs(bound.sin_port)) + ".",
                                 kSlowStartMs));
  client.CloseInput();
  EXPECT_EQ(client.WaitForExit(), 0);
  EXPECT_TRUE(
      client.HasLine("* Filter: Standard input closed before the controller answered, stopping"))
      << testing::PrintToString(client.Output());
  EXPECT_FALSE(client.HasLine(kReady));
  silent.Close();
}

// A controller without a free place answers every connection with its refusal line in the clear,
// as the command server does, and lets the client close first, so that no reset loses the line.
// Runs until stop (bounded in rounds of at most 100 ms each, about five minutes).
void AnswerNoPlace(int listener, const std::atomic<bool>& stop) {
  const std::string line = std::string(control::kNoPlace) + "\r\n";
  for (int round = 0; round < 3000 && !stop; ++round) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (int wait = 0; wait < 50 && !stop; ++wait) {
      pollfd peer{fd, POLLIN, 0};
      if (::poll(&peer, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    ::close(fd);
  }
}

// A controller without a free place says so, and the client logs that, not a secret that failed;
// once a controller has a place, the client gets in. The flood test above shows the real
// controller refusing; here a stand-in refuses every time, so that no free place can let the
// client in early on a loaded machine.
TEST(ClusterLink, ClientRefusedForWantOfAPlaceLogsThatReason) {
  // The stand-in's socket is later handed to the controller: the port is held throughout.
  testsupport::HandedPort listener;
  const int port = listener.Port();
  std::atomic<bool> stop{false};
  std::thread refuser([&] { AnswerNoPlace(listener.Descriptor(), stop); });

  BaseDirectory client_base(TQ_BASE_FIXTURE);
  FilterProcess client(TQ_TARNQUILL, client_base, ClientOptions(client_base, port));
  EXPECT_TRUE(client.WaitForLine(
      "* Client: Unable to connect to Tarnquill controller: the controller refused the "
      "connection: Too many connections, try again later",
      kSlowStartMs))
      << testing::PrintToString(client.Output());
  EXPECT_FALSE(client.HasLine(std::string("* Client: ") + kUnproven));
  stop = true;
  refuser.join();

  BaseDirectory controller_base(TQ_BASE_FIXTURE);
  FilterProcess controller(TQ_TARNQUILL, controller_base,
                           ControllerOptions(controller_base, port, listener.Descriptor()));
  listener.Close();
  ASSERT_TRUE(controller.WaitForLine("* Command Server: Starting on port " + std::to_string(port),
                                     kSlowStartMs));
  EXPECT_TRUE(client.WaitForLine(kReady, kSlowStartMs)) << testing::PrintToString(client.Output());
  client.CloseInput();
  EXPECT_EQ(client.WaitForExit(), 0);
  controller.CloseInput();
  EXPECT_EQ(controller.WaitForExit(), 0);
}

}  // namespace
