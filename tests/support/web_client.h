// A raw HTTP client for tests of the administration's server on loopback: one request per
// connection (the server closes after its answer), the answer split into status, head and body.
// Also ports for tests that need a taken or a free one, a bounded wait on a condition, and a
// thread that serves a server for the length of a test.
// Never hangs: a read gives up after kWebReadTimeoutMs; a failed connection answers code 0.
#pragma once
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "kel/sock/socket.h"

namespace testsupport {

inline constexpr int kWebReadTimeoutMs = 20000;

struct WebAnswer {
  int code = 0;      // 0 when nothing came
  std::string head;  // status line and headers, without the blank line
  std::string body;  // without the CR LF the server writes after it

  // The value of the first header of that name (as the server spells it), or "".
  std::string Header(const std::string& name) const;
};

// Sends one request to 127.0.0.1:port and reads the answer to the close. A POST body is sent as
// a URL-encoded form.
WebAnswer WebRequest(int port, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& headers = "");

// A plain connection to 127.0.0.1:port from that loopback address (none: the system's choice),
// with the read time-out set; closed when it cannot be made.
kel::sock::Socket ConnectFrom(const std::string& source, int port);

// The same over TLS to the name "localhost": the server's certificate must be trusted
// (SSL_CERT_FILE, see support/tls_certs.h). Code 0 when the handshake fails.
WebAnswer WebRequestTLS(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& headers = "");

// The same from address: another loopback address (127.0.0.x), as another client would come, or
// one of this machine's own outside it (see NonLoopbackAddress), which it then connects to, so
// that the server sees a client on another host. Host names the address connected to; with tls,
// the certificate is checked for the name "localhost". Code 0 when nothing came.
WebAnswer WebRequestFrom(const std::string& address, int port, const std::string& method,
                         const std::string& target, const std::string& body = "", bool tls = false);

// An IPv4 address of this machine outside 127.0.0.0/8 (the first interface that is up), or ""
// when it has none: a test then skips what needs a client on another host.
std::string NonLoopbackAddress();

// True as soon as 127.0.0.1:port accepts a connection, false when it does not within seconds.
bool WaitForPort(int port, int seconds = 30);

// Waits (bounded) until condition() is true; false when the time ran out.
template <class Condition>
bool WaitUntil(Condition condition, int seconds = 30);

// A port taken on every address for as long as the object lives, as another program would.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  unsigned short Port() const { return port_; }

 private:
  kel::sock::Socket socket_;
  unsigned short port_ = 0;
};

// Serves a server of the administration (anything with Listen, BoundPort and Stop) on a thread
// of its own until Stop() or the end of the object.
//
//   port_ = serving_.Start(*server_, [this] { server_->Listen(0, true, false, "", "", ""); });
class ServingThread {
 public:
  ServingThread() = default;
  ~ServingThread() { Stop(); }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Runs listen (the server's Listen with the test's arguments) and waits, bounded, until the
  // server is bound; its port, or 0 when it never bound.
  template <class Server, class Listen>
  int Start(Server& server, Listen listen);
  // Stops the server and waits for the thread; the server may then be destroyed.
  void Stop();

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace testsupport

#include <chrono>
#include <thread>

template <class Condition>
bool testsupport::WaitUntil(Condition condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A pause, not a yield: on a small or loaded machine a spinning test takes the CPU from the
    // threads it waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class Server, class Listen>
int testsupport::ServingThread::Start(Server& server, Listen listen) {
  stop_ = [&server] { server.Stop(true); };
  thread_ = std::thread(std::move(listen));
  if (!WaitUntil([&server] { return server.BoundPort() != 0; })) return 0;
  return server.BoundPort();
}

inline void testsupport::ServingThread::Stop() {
  if (stop_) stop_();
  stop_ = nullptr;
  if (thread_.joinable()) thread_.join();
}
