// Sockets on loopback: line reading, waits, the readability set, shared connection cores,
// plain and TLS clients on one listening port, certificate checks, and accepting that a silent
// client cannot stall.
#include "kel/sock/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "kel/exception.h"
#include "support/peak_memory.h"
#include "support/tls_certs.h"

namespace {

using namespace std::chrono_literals;
using kel::sock::Socket;
using Clock = std::chrono::steady_clock;

// A listener on an ephemeral loopback port.
class Listener {
 public:
  // Binding port 0 lets the system choose a free port, and getsockname reads back the bound port,
  // converted from network order, so that Connect can reach it.
  Listener() {
    EXPECT_TRUE(socket_.Create(true));
    EXPECT_TRUE(socket_.Listen(kel::sock::MakeAddress("127.0.0.1", 0)));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket_.Handle(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
  }
  ~Listener() { socket_.Close(); }

  Socket Connect() const {
    Socket client;
    EXPECT_TRUE(client.Create(true));
    EXPECT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", port_), true));
    return client;
  }
  Socket Accept() {
    Socket server;
    sockaddr_in peer{};
    EXPECT_TRUE(socket_.Accept(server, peer));
    EXPECT_EQ(kel::sock::AddressToString(peer.sin_addr), "127.0.0.1");
    return server;
  }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  int port_ = 0;
};

// A connected pair: client and the server side of the same connection.
struct Pair {
  Listener listener;
  // Members initialize in declaration order, so the listener exists before the client connects,
  // and the connection is already queued when Accept runs on the same thread.
  Socket client = listener.Connect();
  Socket server = listener.Accept();
  ~Pair() {
    client.Close();
    server.Close();
  }
};

TEST(SocketAddresses, TextsAndLookups) {
  // The address is passed as a host-order number, so 0x7F000001 prints its bytes high to low as
  // 127.0.0.1.
  EXPECT_EQ(kel::sock::IPv4ToString(0x7F000001), "127.0.0.1");
  EXPECT_EQ(kel::sock::IPv4ToString(0xC0A80AFF), "192.168.10.255");
  EXPECT_EQ(kel::sock::AddressToString(kel::sock::MakeAddress("10.1.2.3", 80).sin_addr),
            "10.1.2.3");
  EXPECT_EQ(kel::sock::MakeAddress("10.1.2.3", 80).sin_port, htons(80));
  EXPECT_TRUE(kel::sock::Startup());
  // A second Startup call must also succeed, so repeated initialization is accepted.
  EXPECT_TRUE(kel::sock::Startup());

  ptr<kel::sock::host_entry> local = kel::sock::LookupHost("localhost");
  ASSERT_FALSE(local.IsNull());
  EXPECT_EQ(local->FirstAddressText(), "127.0.0.1");
  // A name under the reserved .invalid domain never resolves, and the look-up then gives a null
  // handle instead of throwing.
  EXPECT_TRUE(kel::sock::LookupHost("no-such-host.invalid").IsNull());
}

TEST(SocketListen, BusyPortFailsAndTheSocketCanBindAgain) {
  Listener busy;
  sockaddr_in taken{};
  socklen_t length = sizeof taken;
  getsockname(busy.socket().Handle(), reinterpret_cast<sockaddr*>(&taken), &length);
  Socket second;
  ASSERT_TRUE(second.Create(true));
  // Listening on an address that busy already holds fails, but the descriptor stays open, so the
  // same socket can still bind another port.
  EXPECT_FALSE(second.Listen(taken));
  EXPECT_NE(second.Handle(), -1);
  EXPECT_TRUE(second.Listen(kel::sock::MakeAddress("127.0.0.1", 0)));
  second.Close();
}

TEST(SocketLines, ReadLineEndsAndLeftovers) {
  Pair pair;
  const std::string longLine(10000, 'x');  // spans several received chunks
  ASSERT_TRUE(pair.client.Send("crlf\r\nbare\n\r\n\na\rb\n" + longLine + "\r\nrest", false, true));
  // A line ends at LF with an optional CR before it: "\r\n\n" gives two empty lines, while a lone
  // CR inside "a\rb" stays part of the line.
  for (const std::string& expected : {std::string("crlf"), std::string("bare"), std::string(),
                                      std::string(), std::string("a\rb"), longLine}) {
    std::string line;
    ASSERT_TRUE(pair.server.ReadLine(line, true));
    EXPECT_EQ(line, expected);
  }
  // What follows the last line stays in the buffer for raw readers.
  for (int i = 0; i < 100 && pair.server.Buffer().size() < 4; ++i) {
    std::string more;
    ASSERT_TRUE(pair.server.Receive(more, true));
    pair.server.Buffer() += more;
  }
  EXPECT_EQ(pair.server.Buffer(), "rest");
}

TEST(SocketLines, LinesPastTheBoundFailAndClose) {
  struct Case {
    const char* sent;
    bool read;
    const char* line;
  };
  // With a bound of 8, an eight-byte line passes and a nine-byte line fails; the CR just before
  // the LF is not counted, but an extra CR is, so "1234567\r" is exactly eight bytes.
  const Case cases[] = {
      {"12345678\n", true, "12345678"},
      {"12345678\r\n", true, "12345678"},  // the CR is not counted
      {"1234567\r\r\n", true, "1234567\r"},
      {"123456789\n", false, ""},
      {"123456789\r\n", false, ""},
      {"1234567890", false, ""},  // known too long before its end arrives
  };
  for (const auto& c : cases) {
    Pair pair;
    ASSERT_TRUE(pair.client.Send(c.sent, false, true));
    std::string line;
    // With false as the second argument, an over-long line makes ReadLine return false and close
    // the socket; with true it throws, as the case after the loop shows.
    EXPECT_EQ(pair.server.ReadLine(line, false, 8), c.read) << c.sent;
    if (c.read) {
      EXPECT_EQ(line, c.line);
    } else {
      EXPECT_EQ(pair.server.Handle(), -1) << c.sent;
    }
  }
  Pair pair;
  ASSERT_TRUE(pair.client.Send("1234567890", false, true));
  std::string line;
  EXPECT_THROW(pair.server.ReadLine(line, true, 8), kel::ProtocolException);
}

// A peer that never ends its line costs the reader no more than the default bound.
TEST(SocketLines, EndlessLineCostsBoundedMemory) {
  Pair pair;
  // The writer is a copy of the client socket and shares its connection; it sends 64 blocks of the
  // default line bound and stops at the first send that fails once the reader has hung up.
  std::thread peer([writer = pair.client]() mutable {
    const std::string block(kel::sock::kMaxLineLength, 'x');
    for (int i = 0; i < 64; ++i)
      if (!writer.Send(block, false, false)) break;  // the reader hung up
    writer.Close();
  });
  const std::size_t before = testsupport::PeakResidentBytes();
  std::string line;
  // ReadLine must throw once the unfinished line passes kMaxLineLength, instead of buffering
  // everything the peer sends.
  EXPECT_THROW(pair.server.ReadLine(line, true), kel::ProtocolException);
  pair.client.Close();  // also wakes the peer's send
  peer.join();
  EXPECT_EQ(pair.server.Handle(), -1);
  // The 64 MiB sent would all be held without the bound.
  EXPECT_LT(testsupport::PeakResidentBytes() - before, 16 * testsupport::kMiB);
}

TEST(SocketLines, PeerClosingMidLineGivesWhatArrived) {
  {
    Pair pair;
    ASSERT_TRUE(pair.client.Send("ab", false, true));
    pair.client.Close();
    std::string line;
    // With the peer gone, ReadLine returns false but still hands back the partial line, and it
    // closes the socket, so the later send fails.
    EXPECT_FALSE(pair.server.ReadLine(line, false));
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(pair.server.Handle(), -1);
    EXPECT_FALSE(pair.server.Send("x", true, false));
  }
  {
    Pair pair;
    pair.client.Close();
    std::string line;
    // With true, the same end of input becomes a ConnectionResetException, here with no bytes at
    // all, and Send with true throws the same exception.
    EXPECT_THROW(pair.server.ReadLine(line, true), kel::ConnectionResetException);
    EXPECT_THROW(pair.server.Send("x", false, true), kel::ConnectionResetException);
  }
}

TEST(SocketWaits, WaitIsIdleAndSocketSet) {
  Pair pair;
  Pair other;
  // The set holds copies of both server sockets; Wait returns true while neither has data and
  // false once one is readable, and IsReady then tells which one.
  kel::sock::SocketSet set(pair.server, other.server);
  EXPECT_TRUE(set.Wait());
  EXPECT_FALSE(set.IsReady(0));
  EXPECT_FALSE(set.IsReady(1));
  // Any index past the two sockets throws std::out_of_range.
  EXPECT_THROW(set.At(2), std::out_of_range);
  EXPECT_THROW(set.IsReady(2), std::out_of_range);

  EXPECT_TRUE(other.server.IsIdle());
  ASSERT_TRUE(other.client.Send("ping", true, true));
  EXPECT_FALSE(set.Wait());
  EXPECT_FALSE(set.IsReady(0));
  EXPECT_TRUE(set.IsReady(1));
  std::string line;
  EXPECT_TRUE(set.At(1).ReadLine(line, true));
  EXPECT_EQ(line, "ping");
  EXPECT_TRUE(other.server.IsIdle());  // the copy in the set read it from the shared connection
  ASSERT_NE(other.server.Handle(), -1);

  auto start = Clock::now();
  // A Wait with nothing arriving returns false after about 300 ms and closes the socket; the 250
  // ms check leaves room for timer slack.
  EXPECT_FALSE(pair.server.Wait(300, false));
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(pair.server.Handle(), -1);
  EXPECT_TRUE(pair.client.Wait(5000, true));
}

TEST(SocketWaits, ReceiveTimeOutBoundsReceiveAndPeek) {
  Pair pair;
  // Only the receive time-out of 300 ms is set, and it bounds both the peek and a later Receive
  // that finds nothing.
  pair.server.SetTimeouts(0, 0, 300);
  ASSERT_TRUE(pair.client.Send("ab", false, true));
  std::string first;
  EXPECT_TRUE(pair.server.PeekFirstBytes(first));  // keeps looking for a third byte until 300 ms
  EXPECT_EQ(first, "ab");
  std::string chunk;
  EXPECT_TRUE(pair.server.Receive(chunk, true));
  EXPECT_EQ(chunk, "ab");  // peeked bytes stay unread
  auto start = Clock::now();
  EXPECT_FALSE(pair.server.Receive(chunk, false));
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(pair.server.Handle(), -1);
}

TEST(SocketCopies, CloseOnOneCopyReachesEveryCopy) {
  Listener listener;
  Socket first = listener.Connect();
  Socket copy = first;
  Socket peer = listener.Accept();
  // Close on one copy closes the shared connection, so every copy then reports handle -1.
  first.Close();
  EXPECT_EQ(copy.Handle(), -1);

  // The kernel hands the old number to the next connection; the stale copy must not reach it.
  Socket next = listener.Connect();
  Socket nextPeer = listener.Accept();
  EXPECT_FALSE(copy.Send("stale", true, false));
  ASSERT_TRUE(next.Send("fresh", true, true));
  std::string line;
  ASSERT_TRUE(nextPeer.ReadLine(line, true));
  EXPECT_EQ(line, "fresh");
  next.Close();
  nextPeer.Close();
  peer.Close();
}

TEST(SocketCopies, CloseFromAnotherThreadWakesABlockedReader) {
  Pair pair;
  Socket reader = pair.server;
  // Receive with false blocks because no data comes; closing another copy from the test thread
  // must wake it, so it returns false and its handle reads -1.
  auto blocked = std::async(std::launch::async, [&reader] {
    std::string chunk;
    return reader.Receive(chunk, false);
  });
  // The 200 ms time-out confirms that the reader is really blocked before the close.
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  pair.server.Close();
  ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(reader.Handle(), -1);
}

TEST(SocketCopies, CloseFromAnotherThreadEndsABlockedAccept) {
  Listener listener;
  Socket stopper = listener.socket();
  auto accepting = std::async(std::launch::async, [&listener] {
    Socket connection;
    sockaddr_in peer{};
    return listener.socket().Accept(connection, peer);
  });
  EXPECT_EQ(accepting.wait_for(200ms), std::future_status::timeout);
  // stopper is a copy of the listening socket, so its Close ends the Accept blocked in the other
  // thread, which then returns false.
  stopper.Close();
  ASSERT_EQ(accepting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(accepting.get());
  EXPECT_EQ(listener.socket().Handle(), -1);
}

// A TLS-capable server that accepts one connection and echoes one line back.
struct EchoServer {
  Listener listener;
  kel::sock::TLSCredentials credentials;
  std::future<int> result;

  explicit EchoServer(const testsupport::TlsCerts& certs, bool withKey = true) {
    credentials.certificate = kel::sock::LoadCertificate(certs.serverCertPem);
    if (withKey) credentials.key = kel::sock::LoadPrivateKey(certs.serverKeyPem);
    // The server thread accepts one connection; AcceptTLS gives 0 when the connection is refused,
    // 1 for a plain connection and 2 for a TLS one, and the echo prefix names which of the two
    // served the line.
    result = std::async(std::launch::async, [this] {
      Socket connection;
      sockaddr_in peer{};
      int kind = listener.socket().AcceptTLS(connection, peer, credentials);
      std::string line;
      if (kind != 0 && connection.ReadLine(line, false))
        connection.Send((connection.IsTLS() ? "tls:" : "plain:") + line, true, false);
      connection.Close();
      return kind;
    });
  }
  // Waiting for the server thread before releasing the credentials keeps it from using them after
  // they are freed.
  ~EchoServer() {
    if (result.valid()) result.wait();
    credentials.Release();
  }
};

// Sends one line and returns the server's answer line ("" when none came).
std::string Exchange(Socket& client, const std::string& line) {
  std::string answer;
  EXPECT_TRUE(client.Send(line, true, false));
  EXPECT_TRUE(client.ReadLine(answer, false));
  return answer;
}

TEST(SocketTLS, OnePortServesPlainAndTLSClients) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  struct Case {
    const char* tlsHost;  // null: a plain client
    const char* line;
    const char* answer;
    int kind;
  };
  // Plain and TLS clients reach the same listener, and the TLS clients name the server either by
  // host name or by IP address; both names must pass the certificate check.
  for (const Case& c :
       {Case{nullptr, "GET / HTTP/1.0", "plain:GET / HTTP/1.0", 1},
        Case{nullptr, "post x", "plain:post x", 1}, Case{"localhost", "hello", "tls:hello", 2},
        Case{"127.0.0.1", "hello", "tls:hello", 2}}) {
    EchoServer server(certs);
    Socket client = server.listener.Connect();
    if (c.tlsHost != nullptr) {
      ASSERT_TRUE(client.StartTLS(c.tlsHost));
      EXPECT_TRUE(client.IsTLS());
    }
    EXPECT_EQ(Exchange(client, c.line), c.answer);
    EXPECT_EQ(server.result.get(), c.kind);
    client.Close();
  }
}

TEST(SocketTLS, SingleLetterClientIsDecidedAtOnce) {
  Listener listener;
  Socket client = listener.Connect();
  ASSERT_TRUE(client.Send("G", false, true));
  Socket connection;
  sockaddr_in peer{};
  kel::sock::TLSCredentials none;
  auto start = Clock::now();
  // AcceptTLS must decide on a plain connection from one byte, well before kAcceptTimeoutMs runs
  // out.
  EXPECT_EQ(listener.socket().AcceptTLS(connection, peer, none), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kel::sock::kAcceptTimeoutMs));
  ASSERT_TRUE(client.Send("ET", true, true));
  std::string line;
  EXPECT_TRUE(connection.ReadLine(line, true));
  EXPECT_EQ(line, "GET");  // nothing was consumed by the decision
  connection.Close();
  client.Close();
}

TEST(SocketTLS, ClientRefusesUntrustedOrMisnamedServers) {
  const auto& certs = testsupport::SharedTlsCerts();
  const testsupport::TlsCerts stranger = testsupport::MakeTlsCerts();
  struct Case {
    const char* trusted;
    const char* host;
  };
  // Each case must fail verification: a CA that did not sign the server, a host name that does not
  // match, and an address that does not match.
  for (const Case& c :
       {Case{stranger.caFile.c_str(), "localhost"}, Case{certs.caFile.c_str(), "mail.example.com"},
        Case{certs.caFile.c_str(), "127.0.0.2"}}) {
    testsupport::ScopedTrustedCA trust(c.trusted);
    EchoServer server(certs);
    Socket client = server.listener.Connect();
    EXPECT_THROW(client.StartTLS(c.host), kel::UnableToCompleteSSLHandshakeException) << c.host;
    EXPECT_FALSE(client.IsTLS());
    EXPECT_NE(client.Handle(), -1);  // the handle stays open after a failed handshake
    client.Close();
    // The server sees the failed handshake, and its AcceptTLS returns 0.
    EXPECT_EQ(server.result.get(), 0) << c.host;
  }
  Socket unconnected;
  EXPECT_THROW(unconnected.StartTLS("localhost"), kel::UnableToConnectException);
}

TEST(SocketTLS, CredentialsWithoutKeyRefuseTLSButServePlain) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  {
    // Without a private key, a TLS handshake is refused (kind 0), while a plain client of the next
    // server is still served (kind 1).
    EchoServer server(certs, false);
    Socket client = server.listener.Connect();
    EXPECT_THROW(client.StartTLS("localhost"), kel::UnableToCompleteSSLHandshakeException);
    client.Close();
    EXPECT_EQ(server.result.get(), 0);
  }
  {
    EchoServer server(certs, false);
    Socket client = server.listener.Connect();
    EXPECT_EQ(Exchange(client, "GET"), "plain:GET");
    EXPECT_EQ(server.result.get(), 1);
    client.Close();
  }
}

TEST(SocketTLS, SilentOrStalledClientsDoNotHoldTheListener) {
  const auto& certs = testsupport::SharedTlsCerts();
  Listener listener;
  kel::sock::TLSCredentials credentials;
  credentials.certificate = kel::sock::LoadCertificate(certs.serverCertPem);
  credentials.key = kel::sock::LoadPrivateKey(certs.serverKeyPem);

  Socket silent = listener.Connect();
  Socket stalled = listener.Connect();
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01", 3), false, true));  // a handshake begins
  Socket closing = listener.Connect();
  closing.Close();
  Socket plain = listener.Connect();
  ASSERT_TRUE(plain.Send("GET", true, true));

  auto start = Clock::now();
  std::vector<int> kinds;
  // Connections come in connect order: the silent and the stalled client give 0, the closed one
  // gives 1 with a closed handle, and the plain one gives 1; the whole loop must take less than
  // four accept time-outs.
  for (int i = 0; i < 4; ++i) {
    Socket connection;
    sockaddr_in peer{};
    kinds.push_back(listener.socket().AcceptTLS(connection, peer, credentials));
    if (i == 2) {
      EXPECT_EQ(connection.Handle(), -1);  // closed before sending: handed on closed
    }
    connection.Close();
  }
  EXPECT_EQ(kinds, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_LT(Clock::now() - start, 4 * std::chrono::milliseconds(kel::sock::kAcceptTimeoutMs));
  for (Socket* s : {&silent, &stalled, &plain}) s->Close();
  credentials.Release();
}

TEST(SocketTLS, CloseDoesNotWaitForAPeerThatStoppedReading) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  Listener listener;
  kel::sock::TLSCredentials credentials;
  credentials.certificate = kel::sock::LoadCertificate(certs.serverCertPem);
  credentials.key = kel::sock::LoadPrivateKey(certs.serverKeyPem);
  // The accept runs on another thread because the TLS handshake needs both ends running at once.
  auto accepted = std::async(std::launch::async, [&] {
    Socket connection;
    sockaddr_in peer{};
    EXPECT_EQ(listener.socket().AcceptTLS(connection, peer, credentials), 2);
    return connection;
  });
  Socket client = listener.Connect();
  ASSERT_TRUE(client.StartTLS("localhost"));
  Socket server = accepted.get();
  ASSERT_TRUE(server.IsTLS());

  // Fill the connection behind the session's back until nothing more fits: the client reads
  // nothing, so the close notice finds no room.
  const std::string block(65536, 'x');
  // Raw sends with MSG_DONTWAIT bypass the TLS session; three refused sends in a row, 50 ms apart,
  // are taken to mean that the socket buffers are full.
  for (int refused = 0; refused < 3;) {
    if (::send(server.Handle(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      refused = 0;
    } else {
      ++refused;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Close runs on another thread, so a hang shows up as a 20 s time-out instead of blocking the
  // test.
  auto closing = std::async(std::launch::async, [&server] { server.Close(); });
  const bool done = closing.wait_for(20s) == std::future_status::ready;
  client.Close();  // resets the connection, so that a Close still waiting ends either way
  EXPECT_TRUE(done);
  credentials.Release();
}

TEST(SocketTLS, PemLoadersAndChecks) {
  const auto& certs = testsupport::SharedTlsCerts();
  EXPECT_TRUE(kel::sock::IsValidCertificate(certs.serverCertPem));
  EXPECT_TRUE(kel::sock::IsValidPrivateKey(certs.serverKeyPem));
  EXPECT_TRUE(kel::sock::IsValidCertificateChain(certs.caPem));
  for (const std::string& bad : {std::string(), std::string("not a pem"), certs.serverKeyPem}) {
    EXPECT_FALSE(kel::sock::IsValidCertificate(bad));
  }
  EXPECT_FALSE(kel::sock::IsValidPrivateKey(certs.serverCertPem));
  EXPECT_FALSE(kel::sock::IsValidCertificateChain(""));

  // A concatenated PEM gives one X509 per certificate, and Release empties the chain vector.
  std::vector<X509*> chain = kel::sock::LoadCertificateChain(certs.serverCertPem + certs.caPem);
  EXPECT_EQ(chain.size(), 2u);
  kel::sock::TLSCredentials credentials;
  credentials.chain = chain;
  credentials.Release();
  EXPECT_TRUE(credentials.chain.empty());
}

}  // namespace
