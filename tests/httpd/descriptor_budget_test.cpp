// The Web server's share of the descriptor limit: the cap it follows from, what a new client gets
// past it (the heaviest address's stalled socket makes room, else 503), and the release of idle
// connections for a program that has run out of descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/http_server.h"
#include "httpd/httpd.h"
#include "kel/open_files.h"
#include "support/web_client.h"

namespace {

using httpd_test::TestServer;
using kel::HTTPd;
using kel::HTTP::Response;
using testsupport::ConnectFrom;
using Variables = HTTPd::Variables;

const std::string kGetHello = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Whether the server has closed the connection (its end, or a reset), without waiting.
bool ClosedByServer(kel::sock::Socket& client) {
  char byte;
  const ssize_t got = ::recv(client.Handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::size_t CountClosed(std::vector<kel::sock::Socket>& clients) {
  std::size_t closed = 0;
  for (auto& client : clients) closed += ClosedByServer(client) ? 1 : 0;
  return closed;
}

// Connections from one loopback address that send one byte of a head and stall.
void Stall(std::vector<kel::sock::Socket>& clients, const std::string& source, int count,
           int port) {
  for (int i = 0; i < count; ++i) {
    clients.push_back(ConnectFrom(source, port));
    ASSERT_GE(clients.back().Handle(), 0) << source;
    clients.back().Send("G", false, false);
  }
}

// A page that holds its worker until opened.
class Gate {
 public:
  Response& Serve(Response& response) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return open_; });
    return response << "done";
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(DescriptorBudget, TheConnectionCapFollowsTheLimitShareAndReserve) {
  struct Case {
    std::uint64_t limit;
    unsigned share;
    std::size_t reserve;
    std::size_t cap;
  };
  const Case cases[] = {
      {1024, kel::kWebDescriptorShare, kel::kDescriptorReserve, 512},
      {65536, kel::kWebDescriptorShare, kel::kDescriptorReserve, kel::kMaxOpenConnections},
      {std::numeric_limits<std::uint64_t>::max(), 50, 256, kel::kMaxOpenConnections},
      {256, 50, 64, 128},                        // the share
      {300, 50, 256, 44},                        // the reserve
      {256, 100, 0, 256},                        // every descriptor
      {256, 50, 256, kel::kMinOpenConnections},  // however low the limit
      {0, 50, 0, kel::kMinOpenConnections},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HTTPd::ConnectionCap(c.limit, c.share, c.reserve), c.cap)
        << c.limit << " " << c.share << " " << c.reserve;
}

// At the cap a new client takes the place of the oldest stalled socket of the address that holds
// the most, so a flood from a few addresses cannot lock out another; once no connection is still
// sending its head, the new one is answered 503.
TEST(DescriptorBudget, PastItsCapTheServerDropsTheHeaviestAddressesStalledHeadsElse503) {
  constexpr std::size_t kCap = 32;
  kel::RaiseOpenFileLimit();  // as the program does at start; Listen reads the limit
  const std::uint64_t limit = kel::CurrentOpenFileLimit();
  ASSERT_GT(limit, 2 * kCap);
  Gate gate;
  TestServer server;
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.RegisterPage("slow", [&](const std::string&, Variables&, Response& r) -> Response& {
    return gate.Serve(r);
  });
  server.SetDescriptorBudget(100, static_cast<std::size_t>(limit - kCap));
  server.Start();
  ASSERT_EQ(server.ConnectionCap(), kCap);

  // Two addresses fill the cap with stalled heads; a third comes with fewer.
  std::vector<kel::sock::Socket> flood, third;
  Stall(flood, "127.0.0.2", 16, server.Port());
  Stall(flood, "127.0.0.3", 16, server.Port());
  TestServer::WaitFor([&] { return server.OpenConnections() == kCap; });
  Stall(third, "127.0.0.4", 8, server.Port());
  TestServer::WaitFor([&] { return CountClosed(flood) == third.size(); });
  EXPECT_EQ(server.OpenConnections(), kCap);
  // A fourth address is served, in place of one more of the flood's; the third keeps its own.
  EXPECT_EQ(testsupport::WebRequestFrom("127.0.0.5", server.Port(), "GET", "/hello").body, "Hello");
  EXPECT_EQ(CountClosed(flood), third.size() + 1);
  EXPECT_EQ(CountClosed(third), 0u);
  for (auto* clients : {&flood, &third})
    for (auto& client : *clients) client.Close();
  TestServer::WaitFor([&] { return server.OpenConnections() == 0; });

  // Whole requests are not pushed out: past the cap the newcomer gets 503.
  std::vector<kel::sock::Socket> waiting;
  for (std::size_t i = 0; i < kCap; ++i) {
    waiting.push_back(ConnectFrom(i % 2 == 0 ? "127.0.0.6" : "127.0.0.7", server.Port()));
    waiting.back().Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n", false, false);
  }
  TestServer::WaitFor([&] { return gate.Waiting() == static_cast<int>(kCap); });
  // Refused at its accept: it sends nothing, so that the close cannot cut the answer short.
  kel::sock::Socket newcomer = ConnectFrom("127.0.0.8", server.Port());
  const std::string refused = httpd_test::ReadAll(newcomer);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Service Unavailable, please try again later"), std::string::npos);
  gate.Open();
  for (auto& client : waiting)
    EXPECT_NE(httpd_test::ReadAll(client).find("done"), std::string::npos);
}

// A program out of descriptors takes back what the server holds idle: the connections still
// sending their heads close, a request being served goes on, and new clients wait in the backlog
// until the release is resumed.
TEST(DescriptorBudget, ReleasingIdleConnectionsClosesStalledHeadsOnly) {
  Gate gate;
  TestServer server;
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.RegisterPage("slow", [&](const std::string&, Variables&, Response& r) -> Response& {
    return gate.Serve(r);
  });
  EXPECT_EQ(server.ReleaseIdleConnections(), 0u);  // no loop runs yet
  server.ResumeAccepting();
  server.Start();
  std::vector<kel::sock::Socket> stalled;
  Stall(stalled, "127.0.0.2", 5, server.Port());
  kel::sock::Socket served = ConnectFrom("127.0.0.3", server.Port());
  served.Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n", false, false);
  TestServer::WaitFor([&] { return gate.Waiting() == 1 && server.OpenConnections() == 6; });

  EXPECT_EQ(server.ReleaseIdleConnections(), 5u);
  TestServer::WaitFor([&] { return CountClosed(stalled) == 5; });
  EXPECT_EQ(server.OpenConnections(), 1u);
  kel::sock::Socket newcomer = ConnectFrom("127.0.0.4", server.Port());
  newcomer.Send(kGetHello, false, false);
  server.ResumeAccepting();
  EXPECT_NE(httpd_test::ReadAll(newcomer).find("Hello"), std::string::npos);
  gate.Open();
  EXPECT_NE(httpd_test::ReadAll(served).find("done"), std::string::npos);
}

}  // namespace
