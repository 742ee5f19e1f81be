// A small HTTP/1.1 server on 127.0.0.1 for client tests, built on kel::sock: plain and (with
// certificates) TLS clients on one port, one request per connection, each request recorded and
// handed to a handler that writes whatever answer the test wants: a normal answer, a broken
// one, a slow stream, or a CONNECT tunnel to another server (Tunnel). Stands in for the update
// service and for proxies.
// Never hangs a test: reads give up after kReadTimeoutMs, and the destructor stops the server.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/sock/socket.h"
#include "support/tls_certs.h"

namespace testsupport {

struct HttpRequest {
  bool tls = false;
  std::string head;  // request line and header lines as received, each ending in CR LF
  std::string method;
  std::string target;
  std::string body;  // as long as its Content-Length says

  // The value of the first header of that name (any case), without leading blanks; "" if none.
  std::string Header(const std::string& name) const;
};

class HttpServer {
 public:
  static constexpr int kReadTimeoutMs = 10000;

  // Writes the answer to one request on the connection; the server closes it afterwards.
  using Handler = std::function<void(const HttpRequest& request, kel::sock::Socket& client)>;

  // certs: also serve TLS clients with that server certificate.
  explicit HttpServer(Handler handler, const TlsCerts* certs = nullptr);
  // Answers the requests in order with these raw answers; the last one answers any further.
  explicit HttpServer(std::vector<std::string> answers, const TlsCerts* certs = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:" + port + path (or https).
  std::string Url(const std::string& path = "/", bool https = false) const;
  // The requests received so far, in order.
  std::vector<HttpRequest> Requests();

  // A whole answer with a Content-Length.
  static std::string Answer(int status, const std::string& body, const std::string& headers = "");
  // Relays bytes between the client and a server on 127.0.0.1 at that port until one side
  // closes: what a proxy does after it answered a CONNECT.
  static void Tunnel(kel::sock::Socket& client, int port);

 private:
  void Run(kel::sock::Socket& listener);
  bool ReadRequest(kel::sock::Socket& client, HttpRequest& request);

  Handler handler_;
  kel::sock::TLSCredentials credentials_;
  kel::sock::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace testsupport
