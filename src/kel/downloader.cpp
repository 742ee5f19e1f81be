// HTTP client (see downloader.h): URL parsing, the request heads and multipart bodies, the
// proxy tunnel, redirects and the answer reader.
#include "kel/downloader.h"

#include <atomic>
#include <cstdlib>

#include "kel/byte_escapes.h"
#include "kel/clock.h"
#include "kel/codecs.h"
#include "kel/exception.h"
#include "kel/ptr.h"
#include "kel/sock/socket.h"
#include "kel/strings.h"

namespace kel {
namespace {

constexpr const char* kUserAgentLine = "User-Agent: Dorvalune Downloader v1.1\r\n";
constexpr const char* kHttpPrefix = "HTTP/1.";
constexpr std::size_t kHttpPrefixLength = 7;
constexpr const char* kHeadEnd = "\r\n\r\n";

std::atomic<int> g_timeoutMs{Downloader::kTimeoutMs};

// What a request goes to: ParseUrl's parts and the host text as written (with its port), which
// the absolute form of a redirect through a plain proxy needs.
struct Target {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string headers;
  std::string authority;
};

bool ParseTarget(const std::string& url, Target& target) {
  target = Target();
  target.path = "/";
  // A control character or blank would end or split the request line it is sent in.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7F) return false;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    target.https = true;
    target.port = 443;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    target.port = 80;
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    target.path = rest.substr(slash);
    rest.erase(slash);
  }
  const std::size_t at = rest.find('@');
  if (at != std::string::npos) {
    target.headers += "Authorization: Basic " + Base64Encode(rest.substr(0, at)) + "\r\n";
    rest.erase(0, at + 1);
  }
  target.headers += "Host: " + rest + "\r\n";
  target.authority = rest;
  const std::size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    target.port = static_cast<std::uint16_t>(FromString<unsigned>(rest.substr(colon + 1)));
    target.host = rest.substr(0, colon);
  } else {
    target.host = rest;
  }
  return target.port != 0 && target.host.size() >= 5;
}

bool IsRedirect(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307;
}

// Statuses whose answers never carry a body.
bool HasNoBody(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// The number of the next multipart boundary: starts at rand() with the first multipart request
// of the process, then counts up, so that no two requests share one.
unsigned NextBoundaryNumber() {
  static std::atomic<unsigned> counter{static_cast<unsigned>(std::rand())};
  return counter.fetch_add(1);
}

// The multipart form body; the head lines that announce it go to head.
std::string MultipartBody(const Downloader::Parts& parts, std::string& head) {
  const std::string boundary = "-=-=-=-=-=-=-$$-=-" + std::to_string(SystemTime()) + "-=-$$-=-" +
                               std::to_string(NextBoundaryNumber());
  std::string body;
  for (const Downloader::Part& part : parts) {
    static constexpr ByteEscapes kNameEscapes{{'\\', "\\\\"}, {'"', "\\\""}};
    const std::string name = kNameEscapes.Apply(part.name);
    for (const std::string& value : part.values) {
      body += "--" + boundary + "\r\n";
      body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
      body += "Content-Transfer-Encoding: binary\r\n";
      body += "Content-Length: " + std::to_string(value.size()) + "\r\n\r\n";
      body += value;
      body += "\r\n";
    }
  }
  body += "--" + boundary + "--\r\n";
  head += "Content-type: multipart/form-data; boundary=" + boundary + "\r\n";
  head += "Content-length: " + std::to_string(body.size()) + "\r\n";
  return body;
}

// Closes the request's connection on every way out, exceptions included.
struct ClosingSocket {
  sock::Socket socket;
  ~ClosingSocket() { socket.Close(); }
};

// The next chunk of the answer; a silent connection fails after the time-out.
bool ReceiveChunk(sock::Socket& socket, int timeoutMs, std::string& chunk) {
  if (!socket.Wait(timeoutMs, false))
    throw ConnectionResetException("The server did not answer in time");
  return socket.Receive(chunk, false);
}

// Reads a proxy's answer to CONNECT up to its blank line (nothing of the tunnelled connection
// may be taken with it). It is not examined further: a refused tunnel fails the TLS handshake.
void SkipTunnelAnswer(sock::Socket& socket, int timeoutMs) {
  std::string answer;
  std::string chunk;
  while (answer.find(kHeadEnd) == std::string::npos) {
    if (answer.size() > Downloader::kMaxHeadSize) throw ProtocolException("Proxy answer too long");
    if (!ReceiveChunk(socket, timeoutMs, chunk)) throw ConnectionResetException();
    answer += chunk;
  }
}

// Digits after leading blanks as a 64-bit number; 0 when none; ok false when it overflows.
std::uint64_t DecimalValue(const std::string& text, bool& ok) {
  std::size_t i = text.find_first_not_of(" \t");
  std::uint64_t value = 0;
  ok = true;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) ok = false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

// ---- records ----

Downloader::Proxy::Proxy(std::string host_, std::uint16_t port_, std::string user_,
                         std::string password_)
    : user(std::move(user_)),
      password(std::move(password_)),
      host(std::move(host_)),
      port(port_),
      hasCredentials(true),
      enabled(true) {}

Downloader::Proxy::Proxy(std::string host_, std::uint16_t port_)
    : host(std::move(host_)), port(port_), enabled(true) {}

bool Downloader::Proxy::AuthorizationHeader(std::string& hostOut, std::uint16_t& portOut,
                                            std::string& headers) const {
  hostOut = host;
  portOut = port;
  if (hasCredentials)
    headers += "Proxy-Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
  return true;
}

// ---- parsing ----

bool Downloader::ParseUrl(const std::string& url, bool& https, std::string& host,
                          std::uint16_t& port, std::string& path, std::string& headers) {
  Target target;
  const bool valid = ParseTarget(url, target);
  https = target.https;
  host = target.host;
  port = target.port;
  path = target.path;
  headers = target.headers;
  return valid;
}

void Downloader::ParseHeaders(const std::string& text,
                              std::unordered_map<std::string, std::string>& map) {
  for (const std::string& line : Split(text, "\r\n")) {
    std::vector<std::string> pieces = Split(line, ":", 2);
    if (pieces.empty()) continue;
    std::string value = pieces.size() > 1 ? pieces[1] : std::string();
    TrimLeft(value);
    map[ToLowerCopy(pieces[0])] = std::move(value);
  }
}

void Downloader::SetTimeout(int milliseconds) { g_timeoutMs = milliseconds; }

// ---- the answer ----

bool Downloader::AnswerReader::More() {
  if (!buffer_.empty()) {
    std::string chunk;
    if (!receive_(chunk)) return false;
    buffer_ += chunk;
    return true;
  }
  return receive_(buffer_);  // the common case while a body streams: no copy
}

void Downloader::AnswerReader::ReadHead(Reply& reply) {
  // A first chunk may be shorter than the prefix; only bytes that cannot begin it fail.
  while (buffer_.size() < kHttpPrefixLength) {
    if (buffer_.compare(0, buffer_.size(), kHttpPrefix, buffer_.size()) != 0)
      throw AnswerIsNotHTTPException();
    if (!More()) throw ConnectionResetException();
  }
  if (buffer_.compare(0, kHttpPrefixLength, kHttpPrefix) != 0) throw AnswerIsNotHTTPException();
  std::size_t searched = 0;
  std::size_t end;
  while ((end = buffer_.find(kHeadEnd, searched)) == std::string::npos) {
    if (buffer_.size() > kMaxHeadSize) throw ProtocolException("Answer head too long");
    searched = buffer_.size() - 3;
    if (!More()) throw ConnectionResetException();
  }
  if (end > kMaxHeadSize) throw ProtocolException("Answer head too long");
  const std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  reply = Reply();
  reply.status = head.size() > 9 ? static_cast<int>(FromString<unsigned>(head.substr(9, 3))) : 0;
  const std::size_t firstLineEnd = head.find("\r\n");
  if (firstLineEnd != std::string::npos) ParseHeaders(head.substr(firstLineEnd + 2), reply.headers);
  if (auto type = reply.headers.find("content-type"); type != reply.headers.end()) {
    reply.contentType = type->second;
    reply.headers.erase(type);
  }
  hasLength_ = false;
  length_ = 0;
  if (auto length = reply.headers.find("content-length"); length != reply.headers.end()) {
    bool fits;
    length_ = DecimalValue(length->second, fits);
    hasLength_ = true;
    if (!fits) throw ProtocolException("Invalid Content-Length");
    reply.contentLength = length_ <= UINT32_MAX ? static_cast<std::uint32_t>(length_) : 0;
    reply.headers.erase(length);
  }
  auto coding = reply.headers.find("transfer-encoding");
  chunked_ = coding != reply.headers.end() && ContainsNoCase(coding->second, "chunked");
  if (HasNoBody(reply.status)) {
    chunked_ = false;
    hasLength_ = true;
    length_ = 0;
  }
}

void Downloader::AnswerReader::ReadBody(std::ostream& out) {
  if (chunked_) {
    ReadChunked(out);
    return;
  }
  if (!hasLength_) {
    // The end of the connection ends the body.
    do {
      out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
      buffer_.clear();
    } while (More());
    return;
  }
  // Bytes past the announced length belong to no body and are never written.
  std::uint64_t left = length_;
  for (;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
    out.write(buffer_.data(), static_cast<std::streamsize>(n));
    left -= n;
    buffer_.clear();
    if (left == 0) return;
    if (!More()) throw ConnectionResetException("The answer ended before its announced length");
  }
}

std::string Downloader::AnswerReader::ReadLine() {
  std::size_t end;
  std::size_t searched = 0;
  while ((end = buffer_.find('\n', searched)) == std::string::npos) {
    if (buffer_.size() > kMaxHeadSize) throw ProtocolException("Invalid chunked answer");
    searched = buffer_.size();
    if (!More()) throw ConnectionResetException("The answer ended inside its chunked body");
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Downloader::AnswerReader::ReadChunked(std::ostream& out) {
  for (;;) {
    const std::string line = ReadLine();
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (char c : line) {
      const int value = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (value < 0) break;
      if (++digits > 15) throw ProtocolException("Invalid chunked answer");
      size = size * 16 + static_cast<unsigned>(value);
    }
    if (digits == 0) throw ProtocolException("Invalid chunked answer");
    if (size == 0) break;
    while (size > 0) {
      if (buffer_.empty() && !More())
        throw ConnectionResetException("The answer ended inside its chunked body");
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size()));
      out.write(buffer_.data(), static_cast<std::streamsize>(n));
      buffer_.erase(0, n);
      size -= n;
    }
    if (!ReadLine().empty()) throw ProtocolException("Invalid chunked answer");
  }
  // Trailer lines up to the blank line that ends the answer, within the bound of a head.
  std::size_t trailers = 0;
  for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
    trailers += line.size();
    if (trailers > kMaxHeadSize) throw ProtocolException("Invalid chunked answer");
  }
}

// ---- requests ----

Downloader::Reply Downloader::Get(const std::string& url, std::ostream& body) {
  return Request("GET", url, body, nullptr, nullptr);
}

Downloader::Reply Downloader::Get(const std::string& url, std::ostream& body, const Proxy* proxy) {
  return Request("GET", url, body, nullptr, proxy);
}

Downloader::Reply Downloader::Post(const std::string& url, const Parts& parts, std::ostream& body) {
  return Request("POST", url, body, &parts, nullptr);
}

Downloader::Reply Downloader::Post(const std::string& url, const Parts& parts, std::ostream& body,
                                   const Proxy* proxy) {
  return Request("POST", url, body, &parts, proxy);
}

Downloader::Reply Downloader::Request(const std::string& method, const std::string& url,
                                      std::ostream& body, const Parts* parts, const Proxy* proxy) {
  sock::Startup();
  Target target;
  if (!ParseTarget(url, target)) throw InvalidUrlException();
  const int timeoutMs = g_timeoutMs;
  const bool viaProxy = proxy != nullptr && proxy->enabled;
  std::string proxyHost;
  std::uint16_t proxyPort = 0;
  std::string proxyLine;
  if (viaProxy) proxy->AuthorizationHeader(proxyHost, proxyPort, proxyLine);
  // Through a plain proxy the request line names the whole target: first the caller's URL,
  // after a redirect the URL of the new target.
  std::string absoluteUrl = url;

  for (int redirects = 0;;) {
    ClosingSocket connection;
    sock::Socket& socket = connection.socket;
    const std::string& host = viaProxy ? proxyHost : target.host;
    ptr<sock::host_entry> address = sock::LookupHost(host);
    if (address.IsNull()) throw UnableToResolveAddressException();
    socket.Create(true);
    socket.SetTimeouts(timeoutMs, timeoutMs, timeoutMs);
    socket.Connect(
        sock::MakeAddress(address->FirstAddressText(), viaProxy ? proxyPort : target.port), true);

    const bool plainProxy = viaProxy && !target.https;
    if (target.https) {
      if (viaProxy) {
        const std::string hostPort = target.host + ":" + std::to_string(target.port);
        socket.Send("CONNECT " + hostPort + " HTTP/1.1\r\n" + "Proxy-Connection: keep-alive\r\n" +
                        kUserAgentLine + "Host: " + target.host + "\r\n" + proxyLine + "\r\n",
                    false, true);
        SkipTunnelAnswer(socket, timeoutMs);
      }
      socket.StartTLS(target.host);
    }

    std::string head = method + " " + (plainProxy ? absoluteUrl : target.path) + " HTTP/1.1\r\n" +
                       kUserAgentLine + target.headers;
    if (plainProxy) head += proxyLine;
    std::string form;
    if (parts != nullptr) form = MultipartBody(*parts, head);
    // One request per connection: the server may end the answer by closing.
    head += "Connection: close\r\n\r\n";
    socket.Send(head, false, true);
    if (!form.empty()) socket.Send(form, false, true);

    AnswerReader reader([&socket, timeoutMs](std::string& chunk) {
      return ReceiveChunk(socket, timeoutMs, chunk);
    });
    Reply reply;
    reader.ReadHead(reply);
    if (IsRedirect(reply.status)) {
      if (redirects == kMaxRedirects) throw InfiniteRedirectException();
      auto location = reply.headers.find("location");
      if (location != reply.headers.end()) {
        const std::string& value = location->second;
        if (value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0) {
          const bool wasHttps = target.https;
          if (!ParseTarget(value, target)) throw InvalidUrlException();
          // A secured download must not go on in the clear.
          if (wasHttps && !target.https)
            throw InvalidUrlException("Redirect from https to http refused");
          absoluteUrl = value;
        } else {
          for (unsigned char c : value)
            if (c <= ' ' || c == 0x7F) throw InvalidUrlException();
          if (!value.empty() && value.front() == '/')
            target.path = value;
          else
            target.path = target.path.substr(0, target.path.rfind('/') + 1) + value;
          absoluteUrl = (target.https ? "https://" : "http://") + target.authority + target.path;
        }
        ++redirects;
        continue;
      }
    }
    reader.ReadBody(body);
    return reply;
  }
}

}  // namespace kel
