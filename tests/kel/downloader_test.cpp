// The HTTP client: URL and header parsing, the answer reader on chunks cut as a network might
// cut them, and whole requests against HTTP, HTTPS and proxy servers started here on loopback
// (certificates made at run time).
#include "kel/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <regex>
#include <sstream>

#include "kel/exception.h"
#include "support/http_server.h"
#include "support/script_server.h"
#include "support/tls_certs.h"

namespace {

using kel::Downloader;
using kel::sock::Socket;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using namespace std::chrono_literals;

constexpr const char* kAgent = "User-Agent: Dorvalune Downloader v1.1\r\n";

// The message of what the call throws (any kel::SocketException), "" when it returns.
template <class Call>
std::string Failure(Call call) {
  try {
    call();
  } catch (const kel::SocketException& e) {
    return e.Message();
  }
  return "";
}

TEST(DownloaderUrl, SplitsAndRefuses) {
  struct Case {
    const char* url;
    bool valid;
    bool https = false;
    const char* host = "";
    int port = 0;
    const char* path = "";
    const char* headers = "";
  };
  const Case cases[] = {
      {"http://user:secret@update.example.net:8080/defs/list?v=2&x=1", true, false,
       "update.example.net", 8080, "/defs/list?v=2&x=1",
       "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nHost: update.example.net:8080\r\n"},
      {"https://update.example.net", true, true, "update.example.net", 443, "/",
       "Host: update.example.net\r\n"},
      {"http://ab.cd/", true, false, "ab.cd", 80, "/", "Host: ab.cd\r\n"},
      {"http://update.example.net:65616/x", true, false, "update.example.net", 80, "/x",
       "Host: update.example.net:65616\r\n"},
      {"http://a.bc/", false},
      {"HTTP://update.example.net/", false},
      {"Https://update.example.net/", false},
      {"ftp://update.example.net/", false},
      {"update.example.net/", false},
      {"http://update.example.net:0/", false},
      {"http://update.example.net:port/", false},
      {"http://update.example.net/a b", false},
      {"http://update.example.net/a\r\nX-Injected: 1", false},
  };
  for (const Case& c : cases) {
    bool https = false;
    std::string host, path, headers;
    std::uint16_t port = 0;
    ASSERT_EQ(Downloader::ParseUrl(c.url, https, host, port, path, headers), c.valid) << c.url;
    if (!c.valid) continue;
    EXPECT_EQ(https, c.https) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(headers, c.headers) << c.url;
  }
}

TEST(DownloaderHeaders, NamesLowerCasedLaterOneWins) {
  std::unordered_map<std::string, std::string> map;
  Downloader::ParseHeaders(
      "Content-Type: text/plain\r\nX-Mode: first\r\nx-mode: \t second\r\n"
      "Location: http://host.example:80/p\r\nNoColon\r\n\r\n",
      map);
  const std::unordered_map<std::string, std::string> expected = {
      {"content-type", "text/plain"},
      {"x-mode", "second"},
      {"location", "http://host.example:80/p"},
      {"nocolon", ""}};
  EXPECT_EQ(map, expected);
}

// ---- the answer reader, fed chunk by chunk ----

struct AnswerCase {
  const char* what;
  std::vector<std::string> chunks;
  std::string failure;  // the exception's message; empty when the answer reads whole
  int status = 0;
  std::string body = "";
  std::string contentType = "";
  std::uint32_t contentLength = 0;
  std::unordered_map<std::string, std::string> headers = {};
};

TEST(DownloaderAnswer, HeadAndBodyFraming) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const AnswerCase cases[] = {
      {"first chunk shorter than the protocol name",
       {"HT", "TP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhel", "lo"},
       "",
       200,
       "hello",
       "text/plain",
       5},
      {"no length: read until the connection ends",
       {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n<html>", "gone</html>"},
       "",
       404,
       "<html>gone</html>",
       "",
       0,
       {{"server", "x"}}},
      {"length 0 ends the body at once",
       {ok + "Content-Length: 0\r\n\r\nextra", "more"},
       "",
       200,
       ""},
      {"nothing past the length", {ok + "Content-Length: 3\r\n\r\nabcdef"}, "", 200, "abc", "", 3},
      {"body shorter than its length",
       {ok + "Content-Length: 10\r\n\r\nabc"},
       "The answer ended before its announced length"},
      {"chunked, ended by the last chunk while the connection stays",
       {chunked + "5\r\nhel", "lo\r\n6;name=value\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
        "never read"},
       "",
       200,
       "hello world",
       "",
       0,
       {{"transfer-encoding", "chunked"}}},
      {"chunked wins over a length",
       {ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"},
       "",
       200,
       "abc",
       "",
       2,
       {{"transfer-encoding", "chunked"}}},
      {"chunked body cut off", {chunked + "5\r\nhel"}, "The answer ended inside its chunked body"},
      {"chunk size that is no number", {chunked + "zz\r\nabc\r\n"}, "Invalid chunked answer"},
      {"chunk not followed by its line end",
       {chunked + "3\r\nabcdef\r\n0\r\n\r\n"},
       "Invalid chunked answer"},
      {"protocol name in lower case", {"http/1.1 200 OK\r\n\r\n"}, "AnswerIsNotHTTPException"},
      {"another protocol", {"SSH-2.0-server\r\n"}, "AnswerIsNotHTTPException"},
      {"a few bytes that cannot begin an answer", {"<ht"}, "AnswerIsNotHTTPException"},
      {"head cut off", {ok + "Content-"}, "ConnectionResetException"},
      {"nothing at all", {}, "ConnectionResetException"},
      {"head too long",
       {ok + "X-Long: " + std::string(Downloader::kMaxHeadSize, 'a') + "\r\n"},
       "Answer head too long"},
      {"header names differing in case, a value with colons",
       {ok + "X-Mode: first\r\nx-mode: second\r\nRefresh: 5; url=http://a.example:1/\r\n"
             "Content-Length: 0\r\n\r\n"},
       "",
       200,
       "",
       "",
       0,
       {{"x-mode", "second"}, {"refresh", "5; url=http://a.example:1/"}}},
      {"not modified has no body",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"},
       "",
       304,
       "",
       "",
       100},
      {"status that is no number", {"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"}, "", 0, ""},
  };
  for (const AnswerCase& c : cases) {
    std::deque<std::string> chunks(c.chunks.begin(), c.chunks.end());
    Downloader::AnswerReader reader([&chunks](std::string& chunk) {
      if (chunks.empty()) return false;
      chunk = chunks.front();
      chunks.pop_front();
      return true;
    });
    Downloader::Reply reply;
    std::ostringstream body;
    EXPECT_EQ(Failure([&] {
                reader.ReadHead(reply);
                reader.ReadBody(body);
              }),
              c.failure)
        << c.what;
    if (!c.failure.empty()) continue;
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(body.str(), c.body) << c.what;
    EXPECT_EQ(reply.contentType, c.contentType) << c.what;
    EXPECT_EQ(reply.contentLength, c.contentLength) << c.what;
    EXPECT_EQ(reply.headers, c.headers) << c.what;
  }
}

// ---- whole requests ----

class DownloaderTest : public ::testing::Test {
 protected:
  void TearDown() override { Downloader::SetTimeout(Downloader::kTimeoutMs); }
};

std::string Port(const HttpServer& server) { return std::to_string(server.Port()); }

TEST_F(DownloaderTest, RequestHeadsDirectAndThroughAPlainProxy) {
  HttpServer server(std::vector<std::string>{HttpServer::Answer(200, "ok")});
  const std::string hostPort = "127.0.0.1:" + Port(server);
  Downloader::Proxy withLogin("127.0.0.1", static_cast<std::uint16_t>(server.Port()), "proxyuser",
                              "pw");
  Downloader::Proxy anonymous("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
  Downloader::Proxy disabled = anonymous;
  disabled.enabled = false;
  struct Case {
    std::string url;
    const Downloader::Proxy* proxy;
    std::string head;
  };
  const Case cases[] = {
      {server.Url("/defs/list?v=2"), nullptr,
       "GET /defs/list?v=2 HTTP/1.1\r\n" + std::string(kAgent) + "Host: " + hostPort +
           "\r\nConnection: close\r\n"},
      {"http://user:pass@" + hostPort, nullptr,
       "GET / HTTP/1.1\r\n" + std::string(kAgent) + "Authorization: Basic dXNlcjpwYXNz\r\n" +
           "Host: " + hostPort + "\r\nConnection: close\r\n"},
      // The target's host is never looked up through a proxy.
      {"http://updates.tarnquill.invalid/defs", &withLogin,
       "GET http://updates.tarnquill.invalid/defs HTTP/1.1\r\n" + std::string(kAgent) +
           "Host: updates.tarnquill.invalid\r\nProxy-Authorization: Basic cHJveHl1c2VyOnB3\r\n"
           "Connection: close\r\n"},
      {"http://updates.tarnquill.invalid:8000/", &anonymous,
       "GET http://updates.tarnquill.invalid:8000/ HTTP/1.1\r\n" + std::string(kAgent) +
           "Host: updates.tarnquill.invalid:8000\r\nConnection: close\r\n"},
      {server.Url("/"), &disabled,
       "GET / HTTP/1.1\r\n" + std::string(kAgent) + "Host: " + hostPort +
           "\r\nConnection: close\r\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::ostringstream body;
    const Downloader::Reply reply = Downloader::Get(cases[i].url, body, cases[i].proxy);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentLength, 2u);
    EXPECT_EQ(body.str(), "ok");
    ASSERT_EQ(server.Requests().size(), i + 1);
    EXPECT_EQ(server.Requests()[i].head, cases[i].head) << cases[i].url;
  }
}

TEST_F(DownloaderTest, MultipartPostCarriesEveryValueWithItsLength) {
  HttpServer server(std::vector<std::string>{HttpServer::Answer(200, "stored")});
  const std::string binary("a\0b\r\n--c", 8);
  const Downloader::Parts parts = {
      {"version", {"1.2"}}, {"odd \"name\" \\ here", {"x", ""}}, {"report", {binary}}};
  std::ostringstream answer;
  EXPECT_EQ(Downloader::Post(server.Url("/report"), parts, answer).status, 200);
  EXPECT_EQ(answer.str(), "stored");
  std::ostringstream ignored;
  Downloader::Post(server.Url("/report"), {}, ignored);

  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> boundaries;
  for (const HttpRequest& r : requests) {
    std::smatch m;
    const std::string type = r.Header("Content-type");
    ASSERT_TRUE(std::regex_match(
        type, m,
        std::regex(R"(multipart/form-data; boundary=(-=-=-=-=-=-=-\$\$-=-\d+-=-\$\$-=-\d+))")))
        << type;
    boundaries.push_back(m[1]);
    EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.method, "POST");
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundaries[0] + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: binary\r\nContent-Length: " +
           std::to_string(value.size()) + "\r\n\r\n" + value + "\r\n";
  };
  EXPECT_EQ(requests[0].body, field("version", "1.2") + field(R"(odd \"name\" \\ here)", "x") +
                                  field(R"(odd \"name\" \\ here)", "") + field("report", binary) +
                                  "--" + boundaries[0] + "--\r\n");
  EXPECT_EQ(requests[1].body, "--" + boundaries[1] + "--\r\n");
}

TEST_F(DownloaderTest, HttpsDirectAndThroughAConnectTunnel) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  HttpServer secure(std::vector<std::string>{HttpServer::Answer(200, "secret definitions")},
                    &certs);
  HttpServer proxy([&](const HttpRequest& request, Socket& client) {
    if (request.method != "CONNECT") return;
    client.Send("HTTP/1.1 200 Connection established\r\n\r\n", false, false);
    HttpServer::Tunnel(client, secure.Port());
  });
  const std::string url = "https://localhost:" + Port(secure) + "/defs";
  Downloader::Proxy login("127.0.0.1", static_cast<std::uint16_t>(proxy.Port()), "u", "p");

  const Downloader::Proxy* const routes[] = {nullptr, &login};
  for (const Downloader::Proxy* via : routes) {
    std::ostringstream body;
    EXPECT_EQ(Downloader::Get(url, body, via).status, 200);
    EXPECT_EQ(body.str(), "secret definitions");
  }
  ASSERT_EQ(secure.Requests().size(), 2u);
  for (const HttpRequest& r : secure.Requests()) {
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.head, "GET /defs HTTP/1.1\r\n" + std::string(kAgent) +
                          "Host: localhost:" + Port(secure) + "\r\nConnection: close\r\n");
  }
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].head,
            "CONNECT localhost:" + Port(secure) + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n" +
                kAgent + "Host: localhost\r\n" + "Proxy-Authorization: Basic dTpw\r\n");
}

TEST_F(DownloaderTest, HttpsFailsOnAnUntrustedServerOrARefusedTunnel) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  const testsupport::TlsCerts stranger = testsupport::MakeTlsCerts();
  HttpServer untrusted(std::vector<std::string>{HttpServer::Answer(200, "x")}, &stranger);
  HttpServer refusing(std::vector<std::string>{
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  Downloader::Proxy proxy("127.0.0.1", static_cast<std::uint16_t>(refusing.Port()));
  std::ostringstream body;
  EXPECT_EQ(Failure([&] { Downloader::Get(untrusted.Url("/", true), body); }),
            "UnableToCompleteSSLHandshakeException");
  EXPECT_EQ(Failure([&] { Downloader::Get("https://localhost:1/x", body, &proxy); }),
            "UnableToCompleteSSLHandshakeException");
  EXPECT_TRUE(untrusted.Requests().empty());
  EXPECT_EQ(body.str(), "");
}

TEST_F(DownloaderTest, RelativeAndAbsoluteRedirects) {
  struct Case {
    std::string from;
    std::string location;
    std::string next;  // the redirected request's target
  };
  HttpServer other(std::vector<std::string>{HttpServer::Answer(200, "moved")});
  const Case cases[] = {
      {"/defs/list", "index", "/defs/index"},
      {"/", "index", "/index"},
      {"/defs/list", "/v2/list?x=1", "/v2/list?x=1"},
      {"/defs/list", other.Url("/elsewhere"), "/elsewhere"},
  };
  for (const Case& c : cases) {
    HttpServer server(std::vector<std::string>{
        HttpServer::Answer(302, "see there", "Location: " + c.location + "\r\n"),
        HttpServer::Answer(200, "moved")});
    std::ostringstream body;
    EXPECT_EQ(Downloader::Get(server.Url(c.from), body).status, 200);
    EXPECT_EQ(body.str(), "moved");
    const std::vector<HttpRequest> requests =
        c.location.rfind("http", 0) == 0 ? other.Requests() : server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, c.next) << c.location;
  }
}

TEST_F(DownloaderTest, RedirectLimitsAndAnswersThatAreNotFollowed) {
  const std::string redirect = HttpServer::Answer(301, "", "Location: /again\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string failure;
    int status;
    std::size_t requests;
  };
  const Case cases[] = {
      {"eleven redirects, then the file",
       {redirect, redirect, redirect, redirect, redirect, redirect, redirect, redirect, redirect,
        redirect, redirect, HttpServer::Answer(200, "file")},
       "",
       200,
       12},
      {"a twelfth redirect", {redirect}, "InfiniteRedirectException", 0, 12},
      {"not modified, with a location",
       {HttpServer::Answer(304, "", "Location: /x\r\n")},
       "",
       304,
       1},
      {"a redirect without a location", {HttpServer::Answer(307, "no location")}, "", 307, 1},
  };
  for (const Case& c : cases) {
    HttpServer server(c.answers);
    std::ostringstream body;
    int status = 0;
    EXPECT_EQ(Failure([&] { status = Downloader::Get(server.Url("/"), body).status; }), c.failure)
        << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(server.Requests().size(), c.requests) << c.what;
  }
}

TEST_F(DownloaderTest, RedirectThroughAPlainProxyNamesTheNewTarget) {
  HttpServer proxy(std::vector<std::string>{
      HttpServer::Answer(302, "", "Location: /defs/new\r\n"),
      HttpServer::Answer(302, "", "Location: http://mirror.tarnquill.invalid:81/m\r\n"),
      HttpServer::Answer(200, "done")});
  Downloader::Proxy login("127.0.0.1", static_cast<std::uint16_t>(proxy.Port()), "u", "p");
  const Downloader::Parts parts = {{"n", {"v"}}};
  std::ostringstream body;
  EXPECT_EQ(
      Downloader::Post("http://updates.tarnquill.invalid/defs/old", parts, body, &login).status,
      200);
  const std::vector<HttpRequest> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "http://updates.tarnquill.invalid/defs/new");
  EXPECT_EQ(requests[2].target, "http://mirror.tarnquill.invalid:81/m");
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Proxy-Authorization"), "Basic dTpw");
    EXPECT_EQ(r.head.find("Proxy-Authorization"), r.head.rfind("Proxy-Authorization"));
  }
  EXPECT_NE(requests[0].Header("Content-type"), requests[1].Header("Content-type"));
  EXPECT_EQ(requests[2].Header("Host"), "mirror.tarnquill.invalid:81");
}

TEST_F(DownloaderTest, RedirectFromHttpsToHttpIsRefused) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  HttpServer plain(std::vector<std::string>{HttpServer::Answer(200, "in the clear")});
  HttpServer secure(std::vector<std::string>{HttpServer::Answer(
                        302, "", "Location: " + plain.Url("/defs") + "\r\n")},
                    &certs);
  std::ostringstream body;
  EXPECT_EQ(Failure([&] { Downloader::Get(secure.Url("/defs", true), body); }),
            "Redirect from https to http refused");
  EXPECT_TRUE(plain.Requests().empty());
}

// Counts what the client writes and lets the server wait until it has seen enough.
class CountingSink : public std::streambuf {
 public:
  std::size_t Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  bool WaitFor(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return written_ >= bytes; });
  }
  bool patternHeld = true;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > 0 && s[0] != static_cast<char>('a' + written_ % 26)) patternHeld = false;
    written_ += static_cast<std::size_t>(n);
    changed_.notify_all();
    return n;
  }
  int overflow(int c) override {
    const char byte = static_cast<char>(c);
    xsputn(&byte, 1);
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t written_ = 0;
};

TEST_F(DownloaderTest, BodyStreamsWithoutBeingHeldWhole) {
  constexpr std::size_t kPiece = 26 * 40330;  // about 1 MB, whole rounds of the byte pattern
  constexpr std::size_t kPieces = 200;
  CountingSink sink;
  std::atomic<bool> lockstep{true};
  HttpServer server([&](const HttpRequest&, Socket& client) {
    std::string piece(kPiece, '\0');
    for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
    client.Send(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n",
        false, false);
    // Never more than two pieces ahead of what the client has written out: a client that held
    // the body back would stall here.
    for (std::size_t i = 0; i < kPieces; ++i) {
      if (i >= 2 && !sink.WaitFor((i - 2) * kPiece)) {
        lockstep = false;
        return;
      }
      if (!client.Send(piece, false, false)) return;
    }
  });
  std::ostream out(&sink);
  EXPECT_EQ(Failure([&] { Downloader::Get(server.Url("/package.tgz"), out); }), "");
  EXPECT_TRUE(lockstep);
  EXPECT_EQ(sink.Written(), kPiece * kPieces);
  EXPECT_TRUE(sink.patternHeld);
}

TEST_F(DownloaderTest, ChunkedAnswerEndsWhileTheServerKeepsTheConnection) {
  std::promise<void> clientDone;
  std::future<void> done = clientDone.get_future();
  std::atomic<bool> heldOpen{false};
  {
    HttpServer server([&](const HttpRequest&, Socket& client) {
      client.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n1.42\r\n0\r\n\r\n",
                  false, false);
      // Held open until the client has its answer (or for 10 s, which fails the test).
      heldOpen = done.wait_for(10s) == std::future_status::ready;
    });
    std::ostringstream body;
    const Downloader::Reply reply = Downloader::Get(server.Url("/version"), body);
    clientDone.set_value();
    EXPECT_EQ(body.str(), "1.42");
    EXPECT_EQ(reply.headers.at("transfer-encoding"), "chunked");
  }
  EXPECT_TRUE(heldOpen);
}

TEST_F(DownloaderTest, FailuresAreExceptionsNeverHalfDownloads) {
  Downloader::SetTimeout(300);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto stall = [released](const std::string& sendFirst) {
    return [released, sendFirst](const HttpRequest&, Socket& client) {
      client.Send(sendFirst, false, false);
      released.wait_for(10s);
    };
  };
  HttpServer silent(stall(""));
  HttpServer halfHead(stall("HTTP/1.1 200 OK\r\nContent-Le"));
  HttpServer halfBody(stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first part"));
  HttpServer notHttp(std::vector<std::string>{"SSH-2.0-OpenSSH_9.2\r\n"});
  HttpServer dropped(std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});
  // Accepts and never says a word, so a TLS handshake waits.
  testsupport::ScriptServer mute({{"", "", false}});
  int closedPort;
  {
    HttpServer gone(std::vector<std::string>{});
    closedPort = gone.Port();
  }
  struct Case {
    std::string url;
    const char* failure;
  };
  const Case cases[] = {
      {silent.Url("/"), "The server did not answer in time"},
      {halfHead.Url("/"), "The server did not answer in time"},
      {halfBody.Url("/"), "The server did not answer in time"},
      {"https://127.0.0.1:" + std::to_string(mute.Port()) + "/",
       "UnableToCompleteSSLHandshakeException"},
      {notHttp.Url("/"), "AnswerIsNotHTTPException"},
      {dropped.Url("/"), "The answer ended before its announced length"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "UnableToConnectException"},
      {"http://no-such-host.invalid/", "UnableToResolveAddressException"},
      {"gopher://127.0.0.1/", "InvalidUrlException"},
  };
  for (const Case& c : cases) {
    std::ostringstream body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Failure([&] { Downloader::Get(c.url, body); }), c.failure) << c.url;
    // Well short of the default minute, with room for a loaded machine and its name look-up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.url;
  }
  release.set_value();
}

}  // namespace
