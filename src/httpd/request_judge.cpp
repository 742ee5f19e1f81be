// The reading of an administration path and the kind of its request.
#include "httpd/request_judge.h"

#include <arpa/inet.h>

#include "kel/strings.h"

namespace {

constexpr char kSessionPrefix[] = "/session/";
constexpr std::size_t kSessionPrefixLength = sizeof kSessionPrefix - 1;
constexpr char kPageSuffix[] = ".page";
constexpr std::size_t kPageSuffixLength = sizeof kPageSuffix - 1;

// File names that are served without a session: what the login page itself loads.
constexpr const char* kPublicFileTypes[] = {".css", ".js", ".gif"};

}  // namespace

AdminPath ReadAdminPath(const std::string& received, bool get) {
  AdminPath read;
  read.path = received;
  if (kel::StartsWithNoCase(read.path, kSessionPrefix)) {
    const std::size_t slash = read.path.find('/', kSessionPrefixLength);
    if (slash != std::string::npos) {
      read.hasSession = true;
      read.sessionId = read.path.substr(kSessionPrefixLength, slash - kSessionPrefixLength);
      read.path.erase(0, slash);
    }
  }
  kel::ToLower(read.path);
  if (read.path.size() >= kPageSuffixLength && kel::EndsWith(read.path, kPageSuffix))
    read.path.erase(read.path.size() - kPageSuffixLength);
  if (get && read.path.size() <= 1) read.path = "/index";
  read.name = !read.path.empty() && read.path[0] == '/' ? read.path.substr(1) : read.path;
  const std::size_t slash = read.name.rfind('/');
  read.file = read.name.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  return read;
}

Judgement JudgeRequest(const std::string& received, bool get) {
  Judgement judged;
  judged.target = ReadAdminPath(received, get);
  const AdminPath& target = judged.target;
  // Every post that can check a password names the login page itself: it is reached by no
  // other spelling (a file name such as "login.css" names no page), and this is the one place
  // that says so.
  if (target.path == "/flush")
    judged.kind = RequestKind::kFlush;
  else if (get)
    judged.kind = RequestKind::kView;
  else if (target.path == "/login")
    judged.kind = RequestKind::kLogin;
  else if (target.path == "/logout")
    judged.kind = RequestKind::kLogout;
  else
    judged.kind = RequestKind::kPost;

  bool publicFile = false;
  if (target.file) {
    for (const char* type : kPublicFileTypes)
      publicFile = publicFile || kel::EndsWith(target.path, type);
  }
  judged.isPublic =
      target.path == "/login" || kel::StartsWith(target.path, "/version") || publicFile;
  return judged;
}

std::string NetworkOf(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return address;
  return address.substr(0, address.rfind('.'));
}
