// The Web port relay on loopback with real sockets: a browser's request carried to a stand-in
// controller Web server and back, the gateway time-out of a silent controller, silence after an
// answer began, a stop with live relays, a controller outage, and the listening failures.
#include "cluster/web_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "httpd/http_response.h"
#include "kel/sock/socket.h"
#include "support/handed_port.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "support/web_client.h"

namespace {

using testsupport::RefusingPort;
using testsupport::ScriptServer;
using testsupport::WaitUntil;

// A relay whose Web port setting is the controller's port: on loopback that port is the stand-in
// controller's, so the relay listens on the alternate port, as a client beside its controller
// would.
class RunningRelay {
 public:
  explicit RunningRelay(int controller_port, int idle_passes = kRelayIdlePasses)
      : relay_("127.0.0.1", [controller_port] { return controller_port; }) {
    // The silence test passes a smaller count than kRelayIdlePasses.
    relay_.SetIdlePasses(idle_passes);
    alternate_.HandHere();
    thread_ = std::thread([this] {
      result_ = relay_.Run(alternate_.Port());
      ended_ = true;
    });
    EXPECT_TRUE(WaitUntil([this] { return relay_.Port() != 0 || ended_; }));
  }
  // The destructor stops and joins in every case. StopAndJoin leaves an empty thread behind so
  // that this join still has a joinable thread.
  ~RunningRelay() {
    relay_.Stop(true);
    thread_.join();
  }

  RemoteHTTP& Relay() { return relay_; }
  bool Ended() const { return ended_; }
  bool Result() const { return result_; }
  // A second Stop from the destructor follows this one after the relay has already ended.
  void StopAndJoin() {
    relay_.Stop(true);
    thread_.join();
    thread_ = std::thread([] {});
  }

 private:
  testsupport::HandedPort alternate_;
  RemoteHTTP relay_;
  std::thread thread_;
  // These are atomics because the relay thread writes them while the test thread reads them.
  std::atomic<bool> ended_{false};
  std::atomic<bool> result_{false};
};

// A browser connection: sends a request, reads until the relay closes.
class Browser {
 public:
  explicit Browser(int port) {
    // The timeouts bound ReadAll when the relay never closes the connection.
    socket_.SetTimeouts(5000, 5000, 30000);
    socket_.Create(false);
    connected_ = socket_.Connect(kel::sock::MakeAddress("127.0.0.1", port), false);
  }
  ~Browser() { socket_.Close(); }
  bool Connected() const { return connected_; }
  void Send(const std::string& text) { socket_.Send(text, false, false); }
  // Chunks are collected until Receive fails, which happens on close or on timeout.
  std::string ReadAll() {
    std::string all;
    std::string chunk;
    while (socket_.Receive(chunk, false)) all += chunk;
    return all;
  }

 private:
  kel::sock::Socket socket_;
  bool connected_ = false;
};

TEST(WebRelayTest, CarriesTheBrowsersRequestToTheControllerAndBack) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  ScriptServer controller({{"GET /Session/x/General.wssp HTTP/1.0", answer, true}});
  testsupport::LogCapture log;
  RunningRelay relay(controller.Port());
  const int relay_port = relay.Relay().Port();
  ASSERT_NE(relay_port, 0);
  Browser browser(relay_port);
  browser.Send("GET /Session/x/General.wssp HTTP/1.0\r\nHost: client\r\n\r\n");
  EXPECT_EQ(browser.ReadAll(), answer);
  EXPECT_EQ(controller.Finish(), "");
  relay.StopAndJoin();
  EXPECT_TRUE(relay.Result());
  const std::string port = std::to_string(controller.Port());
  EXPECT_NE(log.Text().find("* Httpd: Starting on port " + port +
                            "\n* Httpd: Unable to listen "
                            "on port " +
                            port +
                            ", trying alternate port\n* Httpd: Starting on "
                            "port " +
                            std::to_string(relay_port) + "\n"),
            std::string::npos);
}

TEST(WebRelayTest, SilentControllerGivesTheGatewayTimeoutAfterAboutTenSeconds) {
  testsupport::BusyPort silent;  // listens, never accepts, never answers
  RunningRelay relay(silent.Port());
  Browser browser(relay.Relay().Port());
  const auto start = std::chrono::steady_clock::now();
  browser.Send("GET / HTTP/1.1\r\nHost: client\r\n\r\n");
  const std::string answer = browser.ReadAll();
  // The check allows 9 seconds rather than ten, to leave some timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));

  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer;
  const std::string head = answer.substr(0, head_end + 4);
  const std::string body = answer.substr(head_end + 4);
  const std::string page = kel::HTTP::ErrorPage("504 Gateway Timeout");
  // The body carries a trailing CRLF, while Content-Length counts only the page itself.
  EXPECT_EQ(body, page + "\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 504 Gateway Timeout\r\nDate: ")) << head;
  EXPECT_TRUE(head.ends_with("\r\nConnection:close\r\nContent-Length:" +
                             std::to_string(page.size()) + "\r\nContent-Type:text/html\r\n\r\n"))
      << head;
  EXPECT_TRUE(head.find(" GMT\r\n") != std::string::npos) << head;
}

TEST(WebRelayTest, SilenceAfterTheAnswerBeganClosesWithoutA504) {
  ScriptServer controller(
      {{"GET /slow HTTP/1.0", "HTTP/1.0 200 OK\r\n", false}, {"never sent", "", false}});
  RunningRelay relay(controller.Port(), 5);
  Browser browser(relay.Relay().Port());
  browser.Send("GET /slow HTTP/1.0\r\n");
  EXPECT_EQ(browser.ReadAll(), "HTTP/1.0 200 OK\r\n");
}

TEST(WebRelayTest, StopWithLiveRelaysClosesThemWithoutAnswer) {
  testsupport::BusyPort silent;
  RunningRelay relay(silent.Port());
  Browser first(relay.Relay().Port());
  Browser second(relay.Relay().Port());
  first.Send("GET /a HTTP/1.0\r\n\r\n");
  second.Send("GET /b HTTP/1.0\r\n\r\n");
  // Relays() counts the connections that are being carried. Both must be in flight before the
  // stop.
  ASSERT_TRUE(WaitUntil([&] { return relay.Relay().Relays() == 2; }));
  relay.StopAndJoin();
  EXPECT_TRUE(relay.Result());
  // The stop drops the count to 0, and each browser is closed without a byte.
  EXPECT_EQ(relay.Relay().Relays(), 0);
  EXPECT_EQ(first.ReadAll(), "");
  EXPECT_EQ(second.ReadAll(), "");
}

TEST(WebRelayTest, ControllerOutageClosesTheBrowserAndKeepsListening) {
  RefusingPort down;
  RunningRelay relay(down.Port());
  // Two connections in a row show that a refused controller closes each browser empty while Run
  // keeps going.
  for (int i = 0; i < 2; ++i) {
    Browser browser(relay.Relay().Port());
    ASSERT_TRUE(browser.Connected()) << i;
    browser.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(browser.ReadAll(), "") << i;
  }
  EXPECT_FALSE(relay.Ended());
}

TEST(WebRelayTest, ListeningFailuresGiveUp) {
  testsupport::BusyPort busy;
  {
    testsupport::LogCapture log;
    RemoteHTTP relay("127.0.0.1", [&] { return busy.Port(); });
    // Here the alternate passed to Run is the busy port itself. The log shows one attempt and then
    // giving up, with no switch to an alternate.
    EXPECT_FALSE(relay.Run(busy.Port()));
    const std::string port = std::to_string(busy.Port());
    EXPECT_EQ(log.Text(), "* Httpd: Starting on port " + port +
                              "\n* Httpd: Unable to listen on port " + port + ", giving up\n");
  }
  {
    testsupport::LogCapture log;
    // The handed port lets the listen succeed. The controller address is not an IP literal, so Run
    // fails and Port stays 0.
    testsupport::HandedPort handed;  // the relay listens there before it reads the address
    handed.HandHere();
    const int free = handed.Port();
    RemoteHTTP relay("controller.example", [free] { return free; });
    EXPECT_FALSE(relay.Run(0));
    EXPECT_NE(log.Text().find("* Httpd: Invalid Controller IP, giving up\n"), std::string::npos);
    EXPECT_EQ(relay.Port(), 0);
  }
}

}  // namespace
