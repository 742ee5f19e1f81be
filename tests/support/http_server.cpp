/*
 * The constructor binds a listener to a loopback port the kernel picks and starts one thread
 * (Run). That thread takes one connection at a time, reads one request, records a copy and hands
 * it to the handler, then closes the connection. Requests() copies the record under the same
 * mutex, so a test can read it while the thread runs. The destructor sets stop_, closes the
 * listener and joins the thread before it releases the credentials. Tunnel is a helper a handler
 * can call once it has answered a CONNECT.
 */
#include "support/http_server.h"

#include <sys/socket.h>

#include <chrono>

#include "kel/strings.h"

namespace testsupport {

using kel::sock::Socket;

// A line without a colon, such as a request line "GET / HTTP/1.1", never matches. For "Host:   a"
// the text after the first colon is "   a", returned as "a".
std::string HttpRequest::Header(const std::string& name) const {
  for (const std::string& line : kel::SplitByString(head, "\r\n")) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !kel::EqualsNoCase(line.substr(0, colon), name)) continue;
    std::string value = line.substr(colon + 1);
    return kel::TrimLeft(value);
  }
  return "";
}

HttpServer::HttpServer(Handler handler, const TlsCerts* certs) : handler_(std::move(handler)) {
  if (certs != nullptr) {
    // Credentials are loaded only when certificates are given, so without them only plain clients
    // are served.
    credentials_.certificate = kel::sock::LoadCertificate(certs->serverCertPem);
    credentials_.key = kel::sock::LoadPrivateKey(certs->serverKeyPem);
  }
  listener_.Create(true);
  // Port 0 lets the kernel choose; getsockname then reads back the port it bound, converted from
  // network byte order.
  listener_.Listen(kel::sock::MakeAddress("127.0.0.1", 0));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_.Handle(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  // The thread works on its own copy: closing ours wakes it at once.
  thread_ = std::thread([this, listener = listener_]() mutable { Run(listener); });
}

// next counts the requests answered. With answers {A, B}, the first request gets A, the second B,
// and the third and later get B again because the index is clamped to the last one. An empty list
// writes nothing, and the server just closes.
HttpServer::HttpServer(std::vector<std::string> answers, const TlsCerts* certs)
    : HttpServer(
          [answers = std::move(answers), next = std::size_t{0}](const HttpRequest&,
                                                                Socket& client) mutable {
            if (answers.empty()) return;
            client.Send(answers[std::min(next++, answers.size() - 1)], false, false);
          },
          certs) {}

HttpServer::~HttpServer() {
  // stop_ is set before the listener closes, so the woken loop sees it and ends. The join comes
  // before Release, so the thread no longer uses credentials_ when they go.
  stop_ = true;
  listener_.Close();
  if (thread_.joinable()) thread_.join();
  credentials_.Release();
}

std::string HttpServer::Url(const std::string& path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// headers must end each of its lines in CR LF, since only the blank line's CR LF is added after
// them. Answer(200, "ok") gives "HTTP/1.1 200 Test\r\nContent-Length: 2\r\n\r\nok".
std::string HttpServer::Answer(int status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
         body;
}

void HttpServer::Run(Socket& listener) {
  while (!stop_) {
    if (listener.IsIdle()) continue;
    Socket client;
    sockaddr_in peer{};
    const int kind = listener.AcceptTLS(client, peer, credentials_);
    // A kind of 0 means no client was taken, and 2 means the client spoke TLS.
    if (kind == 0) continue;
    client.SetTimeouts(0, kReadTimeoutMs, kReadTimeoutMs);
    HttpRequest request;
    request.tls = kind == 2;
    if (ReadRequest(client, request)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before the handler runs, so a test already sees it while the
        // handler is still answering. Handlers run on this thread, so a slow one delays the next
        // connection.
        requests_.push_back(request);
      }
      handler_(request, client);
    }
    client.Close();
  }
}

bool HttpServer::ReadRequest(Socket& client, HttpRequest& request) {
  std::string line;
  while (client.ReadLine(line, false) && !line.empty()) {
    if (request.head.empty()) {
      const std::vector<std::string> words = kel::Split(line, " ");
      if (words.size() >= 2) {
        request.method = words[0];
        request.target = words[1];
      }
    }
    request.head += line + "\r\n";
  }
  // A non-empty line here means reading stopped inside the head, before the blank line that ends
  // it.
  if (!line.empty() || request.head.empty()) return false;
  const std::size_t length = kel::FromString<std::size_t>(request.Header("Content-Length"));
  // Bytes the socket already read past the head are the start of the body. Any surplus goes back
  // into the buffer. With Content-Length 5 and "helloXY" received, the body is "hello" and "XY"
  // stays for the handler.
  request.body = std::move(client.Buffer());
  client.Buffer().clear();
  std::string chunk;
  while (request.body.size() < length && client.Receive(chunk, false)) request.body += chunk;
  if (request.body.size() < length) return false;
  client.Buffer() = request.body.substr(length);
  request.body.resize(length);
  return true;
}

void HttpServer::Tunnel(Socket& client, int port) {
  Socket upstream;
  if (!upstream.Create(false) ||
      !upstream.Connect(kel::sock::MakeAddress("127.0.0.1", port), false)) {
    upstream.Close();
    return;
  }
  // Bytes the client sent after the request were already read into the buffer; they are forwarded
  // first so the upstream server gets them in order.
  if (!client.Buffer().empty()) upstream.Send(client.Buffer(), false, false);
  client.Buffer().clear();
  kel::sock::SocketSet set(client, upstream);
  const auto idleLimit = std::chrono::milliseconds(kReadTimeoutMs);
  auto lastActivity = std::chrono::steady_clock::now();
  std::string chunk;
  for (bool open = true; open && std::chrono::steady_clock::now() - lastActivity < idleLimit;) {
    if (set.Wait()) continue;
    for (std::uint8_t i = 0; i < 2 && open; ++i) {
      if (!set.IsReady(i)) continue;
      // Index 1 - i is the other side. The relay stops when either receive or send fails, or after
      // kReadTimeoutMs with nothing moved.
      open = set.At(i).Receive(chunk, false) && set.At(1 - i).Send(chunk, false, false);
      lastActivity = std::chrono::steady_clock::now();
    }
  }
  upstream.Close();
}

}  // namespace testsupport
