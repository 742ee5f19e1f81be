// Socket time-outs on TLS connections: with a receive time-out neither the handshake nor a read
// waits longer than it for a silent server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kel/exception.h"
#include "kel/sock/socket.h"
#include "support/http_server.h"
#include "support/script_server.h"
#include "support/tls_certs.h"

namespace {

using kel::sock::Socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Socket ConnectTimed(int port) {
  Socket client;
  EXPECT_TRUE(client.Create(true));
  client.SetTimeouts(0, 300, 300);
  EXPECT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", port), true));
  return client;
}

TEST(SocketTimeouts, SilentTLSServerCannotHoldAHandshakeOrARead) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);

  testsupport::ScriptServer mute({{"", "", false}});  // accepts, never answers
  Socket handshake = ConnectTimed(mute.Port());
  auto start = Clock::now();
  EXPECT_THROW(handshake.StartTLS("localhost"), kel::UnableToCompleteSSLHandshakeException);
  EXPECT_LT(Clock::now() - start, 5s);
  handshake.Close();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testsupport::HttpServer stalling(
      [released](const testsupport::HttpRequest&, Socket&) { released.wait_for(10s); }, &certs);
  Socket reader = ConnectTimed(stalling.Port());
  ASSERT_TRUE(reader.StartTLS("localhost"));
  ASSERT_TRUE(reader.Send("GET / HTTP/1.1\r\n", true, true));
  std::string chunk;
  start = Clock::now();
  EXPECT_FALSE(reader.Receive(chunk, false));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(reader.Handle(), -1);  // a failed read has closed the socket
  release.set_value();
}

}  // namespace
