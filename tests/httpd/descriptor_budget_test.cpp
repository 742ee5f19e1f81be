// The Web server's share of the descriptor limit: the cap it follows from, what a new client gets
// past it (the heaviest address's oldest connection makes room, else 503), the bound of the
// answers that readers leave unread, the memory that goes back after a flood, and the release of
// idle connections for a program that has run out of descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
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
#include "support/tls_certs.h"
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

// Starts the server with the page "hello" (beside those registered before) and a cap of that many
// connections, set through its share of the descriptor limit.
void StartCapped(TestServer& server, std::size_t cap) {
  kel::RaiseOpenFileLimit();  // as the program does at start; Listen reads the limit
  const std::uint64_t limit = kel::CurrentOpenFileLimit();
  ASSERT_GT(limit, 2 * cap);
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.SetDescriptorBudget(100, static_cast<std::size_t>(limit - cap));
  server.Start();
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
  Gate gate;
  TestServer server;
  server.RegisterPage("slow", [&](const std::string&, Variables&, Response& r) -> Response& {
    return gate.Serve(r);
  });
  StartCapped(server, kCap);
  ASSERT_EQ(server.ConnectionCap(), kCap);

  // Two addresses fill the cap with stalled heads; a third comes with fewer.
  std::vector<kel::sock::Socket> flood, third;
  Stall(flood, "127.0.0.2", 16, server.Port());
  Stall(flood, "127.0.0.3", 16, server.Port());
  TestServer::WaitFor([&] { return server.OpenConnections() == kCap; });
  Stall(third, "127.0.0.4", 8, server.Port());
  // The server closes a flood connection before it counts the newcomer that took its place:
  // wait for both, or a loaded machine sees the count between the two.
  TestServer::WaitFor(
      [&] { return CountClosed(flood) == third.size() && server.OpenConnections() == kCap; });
  EXPECT_EQ(CountClosed(flood), third.size());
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

namespace {

// A page of kBigBytes, far more than the socket buffers take from a client that does not read.
constexpr std::size_t kBigBytes = 4u << 20;

struct CountedBigPage {
  std::atomic<int> served{0};
  Response& Serve(Response& response) {
    response << std::string(kBigBytes, 'x');
    ++served;
    return response;
  }
};

// A request whose answer is never read: the connection and its answer stay with the server. The
// client's receive buffer is kept small, so that the loopback's buffers take little of it.
kel::sock::Socket Unread(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in from = kel::sock::MakeAddress(source, 0);
  const sockaddr_in to = kel::sock::MakeAddress("127.0.0.1", port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  kel::sock::Socket client(fd);
  client.SetTimeouts(0, testsupport::kWebReadTimeoutMs, testsupport::kWebReadTimeoutMs);
  client.Send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n", false, false);
  return client;
}

// A post whose body stalls after its first byte.
kel::sock::Socket StalledBody(const std::string& source, int port) {
  kel::sock::Socket client = ConnectFrom(source, port);
  client.Send("POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nx", false,
              false);
  return client;
}

}  // namespace

// At the cap every kind of connection counts for its address, and the address that holds the most
// gives up its oldest, whatever it is doing, for a newcomer from an address that holds fewer: a
// trickling body is told 503, an answer nobody reads is dropped. An address that would hold as
// many as the heaviest is refused.
TEST(DescriptorBudget, AtTheCapTheHeaviestAddressGivesUpItsOldestConnectionOfAnyKind) {
  constexpr std::size_t kCap = kel::kMinOpenConnections;
  CountedBigPage big;
  TestServer server;
  server.RegisterPage("big", [&](const std::string&, Variables&, Response& r) -> Response& {
    return big.Serve(r);
  });
  StartCapped(server, kCap);
  ASSERT_EQ(server.ConnectionCap(), kCap);

  // The heavy address: four trickling bodies, then four answers it never reads. Two others hold
  // four each.
  std::vector<kel::sock::Socket> bodies, answers, others;
  for (int i = 0; i < 4; ++i) bodies.push_back(StalledBody("127.0.0.2", server.Port()));
  for (int i = 0; i < 4; ++i) answers.push_back(Unread("127.0.0.2", server.Port()));
  TestServer::WaitFor([&] { return big.served == 4 && server.RequestsInProgress() == 0; });
  for (int i = 0; i < 4; ++i) others.push_back(StalledBody("127.0.0.3", server.Port()));
  for (int i = 0; i < 4; ++i) others.push_back(Unread("127.0.0.4", server.Port()));
  TestServer::WaitFor([&] { return big.served == 8 && server.RequestsInProgress() == 0; });
  ASSERT_EQ(server.OpenConnections(), kCap);

  // Four newcomers that stay take the heavy address's four bodies, oldest first; each is told.
  std::vector<kel::sock::Socket> newcomers;
  Stall(newcomers, "127.0.0.5", 1, server.Port());
  Stall(newcomers, "127.0.0.6", 1, server.Port());
  Stall(newcomers, "127.0.0.7", 1, server.Port());
  Stall(newcomers, "127.0.0.8", 1, server.Port());
  for (auto& body : bodies) {
    const std::string told = httpd_test::ReadAll(body);
    EXPECT_EQ(told.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << told;
  }
  // Now three addresses hold four each: the oldest of them gives up its oldest, an unread answer.
  EXPECT_EQ(testsupport::WebRequestFrom("127.0.0.9", server.Port(), "GET", "/hello").body, "Hello");
  EXPECT_LT(httpd_test::ReadAll(answers.front()).size(), kBigBytes);
  EXPECT_EQ(CountClosed(others), 0u);
  EXPECT_EQ(CountClosed(newcomers), 0u);
  // Full again, an address that holds as many as the heaviest gets no more.
  Stall(newcomers, "127.0.0.10", 1, server.Port());
  TestServer::WaitFor([&] { return server.OpenConnections() == kCap; });
  kel::sock::Socket fifth = ConnectFrom("127.0.0.3", server.Port());
  const std::string refused = httpd_test::ReadAll(fifth);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_EQ(CountClosed(others), 0u);
}

// Answers waiting for readers that do not read hold no more than the bound over all clients:
// past it the oldest answers of the address with the most go, and the others are written whole.
TEST(DescriptorBudget, AnswersWaitingForTheirReadersHoldBoundedBytes) {
  CountedBigPage big;
  TestServer server;
  server.RegisterPage("big", [&](const std::string&, Variables&, Response& r) -> Response& {
    return big.Serve(r);
  });
  server.SetAnswerBytesHeld(2 * kBigBytes + kBigBytes / 2);
  server.Start();
  std::vector<kel::sock::Socket> heavy, light;
  auto unread = [&](std::vector<kel::sock::Socket>& clients, const std::string& source) {
    const int served = big.served;
    clients.push_back(Unread(source, server.Port()));
    TestServer::WaitFor(
        [&] { return big.served == served + 1 && server.RequestsInProgress() == 0; });
  };
  for (int i = 0; i < 3; ++i) unread(heavy, "127.0.0.2");
  unread(light, "127.0.0.3");
  // The heavy address's two oldest went; its newest and the other address's answer are whole.
  EXPECT_LT(httpd_test::ReadAll(heavy[0]).size(), kBigBytes);
  EXPECT_LT(httpd_test::ReadAll(heavy[1]).size(), kBigBytes);
  EXPECT_GT(httpd_test::ReadAll(heavy[2]).size(), kBigBytes);
  EXPECT_GT(httpd_test::ReadAll(light[0]).size(), kBigBytes);
}

// The memory a flood of connections took goes back once the flood is over, not on every request:
// here after 8 half-made TLS handshakes at once, once none is left.
TEST(DescriptorBudget, TheMemoryOfAFloodGoesBackOnceItIsOver) {
  const testsupport::TlsCerts& certs = testsupport::SharedTlsCerts();
  TestServer server;
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.SetMemoryReturn(8, 0);
  server.Start(true, true, certs.serverCertPem, certs.serverKeyPem);
  std::vector<kel::sock::Socket> flood;
  for (int i = 0; i < 7; ++i) {
    flood.push_back(ConnectFrom("127.0.0.2", server.Port()));
    flood.back().Send(std::string("\x16\x03\x01", 3), false, false);  // a handshake begun
  }
  TestServer::WaitFor([&] { return server.OpenConnections() == 7; });
  for (auto& client : flood) client.Close();
  TestServer::WaitFor([&] { return server.OpenConnections() == 0; });
  // Below the mark nothing happens; past it, once the connections are gone, the memory goes.
  EXPECT_EQ(httpd_test::Exchange(server.Port(), kGetHello).find("Hello") != std::string::npos,
            true);
  EXPECT_EQ(server.MemoryReturns(), 0u);
  flood.clear();
  for (int i = 0; i < 8; ++i) {
    flood.push_back(ConnectFrom("127.0.0.2", server.Port()));
    flood.back().Send(std::string("\x16\x03\x01", 3), false, false);
  }
  TestServer::WaitFor([&] { return server.OpenConnections() == 8; });
  EXPECT_EQ(server.MemoryReturns(), 0u);
  for (auto& client : flood) client.Close();
  TestServer::WaitFor([&] { return server.MemoryReturns() == 1; });
  EXPECT_EQ(server.OpenConnections(), 0u);
}
