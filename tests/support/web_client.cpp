/*
 * Gives tests a raw HTTP/1.1 client, a probe for listening ports, a lookup of a non-loopback IPv4
 * address and a holder that keeps a port taken. Exchange builds the request text, connects through
 * ConnectFrom, optionally starts TLS, sends once, reads until Receive stops, then splits the raw
 * bytes at the first blank line into head, body and status code. WaitForPort repeats a
 * connect-and-close probe through WaitUntil. BusyPort keeps a listening socket open for its own
 * lifetime.
 */
#include "support/web_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>

#include "kel/sock/socket.h"

namespace testsupport {

namespace {

// Where a client from source connects: the source itself when it is one of this machine's own
// addresses outside 127.0.0.0/8, else 127.0.0.1.
std::string TargetFor(const std::string& source) {
  return source.empty() || source.rfind("127.", 0) == 0 ? std::string("127.0.0.1") : source;
}

}  // namespace

kel::sock::Socket ConnectFrom(const std::string& source, int port) {
  kel::sock::Socket socket;
  socket.Create(false);
  if (!source.empty()) {
    // Port 0 lets the system pick the local port. A failed bind closes the socket, so the connect
    // below is skipped.
    const sockaddr_in from = kel::sock::MakeAddress(source, 0);
    if (::bind(socket.Handle(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      socket.Close();
  }
  // A failed connect closes the socket; callers detect that as Handle() < 0.
  if (socket.Handle() >= 0 &&
      !socket.Connect(kel::sock::MakeAddress(TargetFor(source), port), false))
    socket.Close();
  socket.SetTimeouts(0, kWebReadTimeoutMs, kWebReadTimeoutMs);
  return socket;
}

namespace {

kel::sock::Socket Connect(int port) { return ConnectFrom("", port); }

}  // namespace

std::string WebAnswer::Header(const std::string& name) const {
  // The leading CR LF keeps the status line and longer names from matching: "\r\nLocation:" does
  // not match inside "\r\nX-Location:". The match is case-sensitive.
  const std::string key = "\r\n" + name + ":";
  std::size_t at = head.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  while (at < head.size() && head[at] == ' ') ++at;
  // For the last header no CR LF follows, so find gives npos and substr takes the rest of the
  // head.
  return head.substr(at, head.find("\r\n", at) - at);
}

namespace {

WebAnswer Exchange(int port, bool tls, const std::string& method, const std::string& target,
                   const std::string& body, const std::string& headers,
                   const std::string& source = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + TargetFor(source) + ":" +
                        std::to_string(port) + "\r\n" + headers;
  // Only POST gets a type and a length. Any body sent with another method goes without a
  // Content-Length.
  if (method == "POST")
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;

  WebAnswer answer;
  kel::sock::Socket socket = ConnectFrom(source, port);
  if (socket.Handle() < 0) return answer;
  try {
    // A failed or throwing handshake leaves the answer at code 0.
    if (tls && !socket.StartTLS("localhost")) return answer;
  } catch (const std::exception&) {
    socket.Close();
    return answer;
  }
  socket.Send(request, false, false);
  std::string raw, chunk;
  while (socket.Receive(chunk, false)) raw += chunk;
  socket.Close();

  const std::size_t end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, end);
  // Without a blank line, substr(0, npos) makes all of raw the head and the body stays empty.
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  if (answer.body.size() >= 2 && answer.body.compare(answer.body.size() - 2, 2, "\r\n") == 0)
    answer.body.resize(answer.body.size() - 2);
  // In "HTTP/1.1 200 OK" the three characters at offset 9 are "200". A head shorter than 12
  // characters keeps code 0.
  if (answer.head.size() >= 12) answer.code = std::atoi(answer.head.substr(9, 3).c_str());
  return answer;
}

}  // namespace

WebAnswer WebRequest(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& headers) {
  return Exchange(port, false, method, target, body, headers);
}

WebAnswer WebRequestTLS(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& headers) {
  return Exchange(port, true, method, target, body, headers);
}

WebAnswer WebRequestFrom(const std::string& address, int port, const std::string& method,
                         const std::string& target, const std::string& body, bool tls) {
  return Exchange(port, tls, method, target, body, "", address);
}

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string();
  std::string found;
  // The found.empty() test ends the walk at the first usable interface.
  for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

bool WaitForPort(int port, int seconds) {
  return WaitUntil(
      [port] {
        kel::sock::Socket socket = Connect(port);
        const bool accepted = socket.Handle() >= 0;
        socket.Close();
        return accepted;
      },
      seconds);
}

BusyPort::BusyPort() {
  socket_.Create(false);
  socket_.Listen(0);  // every address, as a server would take it
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket_.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

BusyPort::~BusyPort() { socket_.Close(); }

}  // namespace testsupport
