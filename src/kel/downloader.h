// HTTP/1.1 client: GET and multipart form POST requests to "http://" and "https://" URLs,
// directly or through an HTTP proxy (a CONNECT tunnel for https), following redirects, with the
// answer's body streamed into the caller's stream as it arrives. Each request opens its own
// connection and closes it when the answer is complete.
// Every failure throws a kel::SocketException subclass (exception.h); a request that returns has
// read its whole answer. A status such as 404 is no failure: the reply carries it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel {

class Downloader {
 public:
  // Bounds of one exchange with a server. The time-out covers the connect, each send, the TLS
  // handshake and each wait for more of the answer.
  static constexpr int kTimeoutMs = 60000;
  // Longest answer head (status line and headers), and longest line of chunked framing.
  static constexpr std::size_t kMaxHeadSize = 65536;
  // Redirects followed in one request; the next redirect answer fails it.
  static constexpr int kMaxRedirects = 11;

  struct Proxy {
    std::string user;
    std::string password;
    std::string host;  // the proxy's host name or address text
    std::uint16_t port = 0;
    bool hasCredentials = false;  // sends a Proxy-Authorization header
    bool enabled = false;         // use the proxy at all

    Proxy(std::string host, std::uint16_t port, std::string user, std::string password);
    Proxy(std::string host, std::uint16_t port);
    Proxy(const Proxy&) = default;

    // Gives the proxy's host and port; with credentials appends the Proxy-Authorization line
    // (ending in CR LF) to headers. Always true.
    bool AuthorizationHeader(std::string& hostOut, std::uint16_t& portOut,
                             std::string& headers) const;
  };

  struct Reply {
    int status = 200;
    std::string contentType;          // empty when the answer has none
    std::uint32_t contentLength = 0;  // 0 when the answer has none (or it does not fit)
    // Every other header, keyed by its lower-cased name; a later header replaces an earlier one.
    std::unordered_map<std::string, std::string> headers;
  };

  // One form field per value, in list order and then value order.
  struct Part {
    std::string name;
    std::vector<std::string> values;
  };
  using Parts = std::list<Part>;

  static Reply Get(const std::string& url, std::ostream& body);
  static Reply Get(const std::string& url, std::ostream& body, const Proxy* proxy);
  static Reply Post(const std::string& url, const Parts& parts, std::ostream& body);
  static Reply Post(const std::string& url, const Parts& parts, std::ostream& body,
                    const Proxy* proxy);
  // The engine of the four calls; parts (a multipart form body) and proxy may be null.
  static Reply Request(const std::string& method, const std::string& url, std::ostream& body,
                       const Parts* parts, const Proxy* proxy);

  // Splits an "http://" or "https://" URL (exact case). headers gets the Authorization line for
  // user data in the URL, then the Host line, each ending in CR LF. False for another scheme,
  // port 0, a host shorter than 5 characters, or a control character or blank anywhere.
  static bool ParseUrl(const std::string& url, bool& https, std::string& host, std::uint16_t& port,
                       std::string& path, std::string& headers);

  // Header lines into map: name lower-cased (not trimmed), value after the first run of ":"
  // without its leading blanks; a later header of a name replaces an earlier one.
  static void ParseHeaders(const std::string& text,
                           std::unordered_map<std::string, std::string>& map);

  // The time-out of every later request (kTimeoutMs until changed; tests shorten it).
  static void SetTimeout(int milliseconds);

  // Gives the next received chunk of a connection; false when the connection ended.
  using Receiver = std::function<bool(std::string& chunk)>;

  // Reads one answer from a connection's chunks: the head, then the body framed by chunked
  // coding, Content-Length or the end of the connection (in that order of precedence).
  class AnswerReader {
   public:
    explicit AnswerReader(Receiver receive) : receive_(std::move(receive)) {}

    // Reads and parses the head. Throws kel::AnswerIsNotHTTPException (the answer does not begin
    // with "HTTP/1."), kel::ConnectionResetException (the connection ended first) and
    // kel::ProtocolException (a head over kMaxHeadSize).
    void ReadHead(Reply& reply);
    // Streams the body into out. Throws kel::ConnectionResetException when the connection ends
    // before the body does, kel::ProtocolException for broken chunk framing.
    void ReadBody(std::ostream& out);

   private:
    bool More();
    std::string ReadLine();
    void ReadChunked(std::ostream& out);

    Receiver receive_;
    std::string buffer_;  // received and not yet used
    bool chunked_ = false;
    bool hasLength_ = false;
    std::uint64_t length_ = 0;
  };
};

}  // namespace kel
