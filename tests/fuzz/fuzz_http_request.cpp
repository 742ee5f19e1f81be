// Feeds arbitrary bytes to the Web server as one request on a connected socket pair (header
// block, authentication, query, URL-encoded or multipart body, dispatch and answer), then to
// the multipart reader as a form body, whole and in pieces. Checks that the answer, when there
// is one, starts with "HTTP/1." and that its Content-Length is the length of its body, and that
// the pieces a body arrives in do not change the form it gives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/httpd.h"
#include "httpd/multipart.h"
#include "quiet_output.h"
#include "support/paged_httpd.h"

namespace {

class FuzzServer : public testsupport::PagedHTTPd {
 public:
  FuzzServer() : testsupport::PagedHTTPd("fuzz") {
    RegisterPage(
        "page",
        [](const std::string&, Variables& v, kel::HTTP::Response& r) -> kel::HTTP::Response& {
          return r << kel::HTTPd::AllowCache(v.size() % 2 == 0) << kel::HTTPd::LastModified(5)
                   << kel::HTTPd::Code(200 + static_cast<int>(v.size() % 3)) << v.size();
        },
        [](const std::string&, Variables& v, kel::ptr<kel::HTTP::UserData>&) {
          return std::make_pair(std::string("/"), kel::HTTPd::GetVar("to", v));
        });
  }
  bool CheckCredentials(const std::string&, const std::string& user, const std::string&) override {
    return user == "u";
  }
  bool NeedsAuthentication(const std::string& path, std::string& realm) override {
    realm = path;
    return path.rfind("/s", 0) == 0;
  }
};

// Everything the server wrote on its side of the pair.
std::string Answer(int socket) {
  std::string answer;
  char buffer[4096];
  ssize_t count;
  while ((count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    answer.append(buffer, static_cast<std::size_t>(count));
  return answer;
}

void Fail(const char* what, const std::string& answer) {
  std::fprintf(stderr, "%s:\n%s\n", what, answer.substr(0, 2000).c_str());
  std::abort();
}

// One answer: a head that starts with "HTTP/1.", then exactly the body its Content-Length
// counts (followed by the line end the server adds), or nothing without one.
void CheckAnswer(const std::string& answer) {
  if (answer.empty()) return;  // the connection closed without an answer
  if (answer.rfind("HTTP/1.", 0) != 0) Fail("an answer that is not HTTP", answer);
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos) Fail("an answer without the end of its head", answer);
  const std::string head = answer.substr(0, headEnd + 2);
  const std::size_t rest = answer.size() - headEnd - 4;
  const std::size_t field = head.find("\r\nContent-Length:");
  if (field == std::string::npos) {
    if (rest != 0) Fail("an answer with a body but no Content-Length", answer);
    return;
  }
  const std::size_t value = field + 17;
  const std::string length = head.substr(value, head.find("\r\n", value) - value);
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos ||
      std::to_string(rest - 2) != length || answer.compare(answer.size() - 2, 2, "\r\n") != 0)
    Fail("an answer whose Content-Length is not its body's", answer);
}

// The form a multipart body gives, fed in pieces of the given size (0: whole).
std::string Form(kel::HTTPd& server, const std::string& body, std::size_t piece) {
  kel::HTTPd::Variables variables;
  std::vector<std::string> files;
  bool overflow;
  {
    kel::MultipartReader reader("b", variables, files,
                                [&](std::string& path) { return server.MakeUploadFile(path); });
    if (piece == 0) {
      reader.Feed(body);
    } else {
      for (std::size_t at = 0; at < body.size(); at += piece)
        reader.Feed(std::string_view(body).substr(at, piece));
    }
    reader.Finish();
    overflow = reader.Overflow();
  }
  std::string form = overflow ? "overflow\n" : "";
  for (const auto& [name, values] :
       std::map<std::string, std::vector<std::string>>(variables.begin(), variables.end())) {
    for (const std::string& value : values) {
      // A file's value names its private file, which differs each time: its content counts.
      std::string shown = value;
      for (const std::string& path : files) {
        if (value.rfind(path + "\n", 0) == 0) {
          std::ifstream in(path, std::ios::binary);
          shown = std::string(std::istreambuf_iterator<char>(in), {}) + value.substr(path.size());
        }
      }
      form += name + "=" + shown + "\n";
    }
  }
  for (const std::string& path : files) ::unlink(path.c_str());
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 15) return 0;  // stays within the socket buffer; larger adds nothing
  // An object, not a leaked pointer: its destructor removes the upload folder at exit.
  static FuzzServer instance;
  static FuzzServer* server = [] {
    SilenceStandardOutput();  // log lines (a refused header value)
    instance.SetReadTimeout(1000);
    return &instance;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::size_t sent = 0;
  while (sent < input.size()) {
    ssize_t count = ::send(pair[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  ::shutdown(pair[0], SHUT_WR);
  {
    kel::HTTPd::Connection connection;
    connection.socket = kel::sock::Socket(pair[1]);
    connection.socket.SetTimeouts(0, 1000, 1000);
    connection.tls = size % 2 == 1;
    kel::HTTPd::HandleConnection(*server, connection, "127.0.0.1");
  }
  CheckAnswer(Answer(pair[0]));
  ::close(pair[0]);

  // As the server reads a form body: the pieces it arrives in change nothing.
  const std::string whole = Form(*server, input, 0);
  if (Form(*server, input, 1 + size % 7) != whole) {
    std::fprintf(stderr, "a form body read in pieces gives another form\n");
    std::abort();
  }
  return 0;
}
