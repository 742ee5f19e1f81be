// Feeds arbitrary bytes to the Web server as one request on a connected socket pair (header
// block, authentication, query, URL-encoded or multipart body, dispatch and answer), then to
// the form decoder as a URL-encoded and as a multipart body.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "httpd/httpd.h"

namespace {

class FuzzServer : public kel::HTTPd {
 public:
  FuzzServer() : kel::HTTPd("fuzz") {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 15) return 0;  // stays within the socket buffer; larger adds nothing
  // An object, not a leaked pointer: its destructor removes the upload folder at exit.
  static FuzzServer instance;
  static FuzzServer* server = [] {
    // Log lines (a refused header value) would flood the fuzzer's own output.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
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
  kel::HTTPd::Connection connection;
  connection.socket = kel::sock::Socket(pair[1]);
  connection.socket.SetTimeouts(0, 1000, 1000);
  connection.tls = size % 2 == 1;
  kel::HTTPd::HandleConnection(*server, connection, "127.0.0.1");
  ::close(pair[0]);

  kel::HTTPd::Variables variables;
  std::vector<std::string> files;
  server->DecodeFormData(input, variables, "", files);
  server->DecodeFormData(input, variables, "multipart/form-data; boundary=b", files);
  for (const std::string& path : files) ::unlink(path.c_str());
  return 0;
}
