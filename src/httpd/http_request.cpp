// Reading one request: the header block, the authentication decision, the CGI-style request
// variables, the body (URL-encoded fields in memory, multipart uploads streamed to private
// files), the dispatch to the page and the answer.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "httpd/httpd.h"
#include "httpd/multipart.h"
#include "kel/codecs.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/lockfile.h"
#include "kel/strings.h"

namespace kel {

namespace {

// Header lines one request may have.
constexpr std::size_t kMaxHeaderLines = 1000;

constexpr const char* kServerSoftware = "Dorvalune HTTPd Library v2.1";

using HeaderTable = std::multimap<std::string, std::string>;

const std::string& FirstHeader(const HeaderTable& headers, const std::string& name) {
  static const std::string* const none = new std::string();
  auto found = headers.find(name);
  return found == headers.end() ? *none : found->second;
}

int HexDigit(char c) {
  unsigned char lower = static_cast<unsigned char>(ToLowerChar(c));
  if (lower >= '0' && lower <= '9') return lower - '0';
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// Compression of the answer from every Accept-Encoding header: deflate (or "*") wins, else
// compress.
int ChooseCompression(const HeaderTable& headers) {
  std::set<std::string> pieces;
  auto [from, to] = headers.equal_range("accept-encoding");
  for (auto it = from; it != to; ++it) {
    for (std::string piece : Split(ToLowerCopy(it->second), ",")) {
      Trim(piece, " \t");
      pieces.insert(piece);
    }
  }
  int choice = HTTP::kNoCompression;
  for (const std::string& piece : pieces) {
    if (StartsWith(piece, "deflate") || StartsWith(piece, "*")) return HTTP::kDeflate;
    if (StartsWith(piece, "compress")) choice = HTTP::kCompress;
  }
  return choice;
}

// Where the body's bytes go while they arrive.
class BodyReader {
 public:
  enum class Kind { kDiscard, kForm, kMultipart };

  BodyReader(HTTPd& server, Kind kind, const std::string& contentType, HTTPd::Variables& variables,
             std::vector<std::string>& files)
      : kind_(kind), variables_(variables) {
    std::string boundary;
    if (kind_ == Kind::kForm && MultipartReader::BoundaryOf(contentType, boundary)) {
      kind_ = Kind::kMultipart;
      multipart_ = std::make_unique<MultipartReader>(
          boundary, variables, files,
          [&server](std::string& path) { return server.MakeUploadFile(path); });
    }
  }

  void Feed(std::string_view bytes) {
    switch (kind_) {
      case Kind::kDiscard:
        break;
      case Kind::kForm:
        if (form_.size() + bytes.size() > kMaxFormBytes)
          overflow_ = true;
        else
          form_.append(bytes);
        break;
      case Kind::kMultipart:
        multipart_->Feed(bytes);
        break;
    }
  }

  // False when the body went past what may be held.
  bool Finish() {
    if (kind_ == Kind::kMultipart) {
      multipart_->Finish();
      return !multipart_->Overflow();
    }
    if (kind_ == Kind::kForm && !overflow_ && !form_.empty())
      HTTPd::DecodeUrlEncoded(form_, variables_);
    return !overflow_;
  }

 private:
  Kind kind_;
  HTTPd::Variables& variables_;
  std::string form_;
  bool overflow_ = false;
  std::unique_ptr<MultipartReader> multipart_;
};

// After an early answer, bytes of the refused body read and dropped (and how long that may take)
// before the close: closing with them unread would reset the connection, and a client still
// sending could lose the answer.
constexpr std::size_t kRefusedBodyDrainBytes = 1u << 20;
constexpr int kRefusedBodyDrainMs = 2000;

// Digits of a Content-Length that is read as a number; a longer one is past kMaxRequestBytes.
constexpr std::size_t kMaxLengthDigits = 9;

void RemoveFiles(const std::vector<std::string>& files) {
  for (const std::string& path : files) ::unlink(path.c_str());
}

}  // namespace

const std::string& HTTPd::GetVar(const std::string& name, const Variables& variables) {
  static const std::string* const none = new std::string();
  auto found = variables.find(name);
  if (found == variables.end() || found->second.empty()) return *none;
  return found->second.front();
}

bool HTTPd::HasVar(const std::string& name, const Variables& variables) {
  return variables.count(name) != 0;
}

void HTTPd::AddVar(Variables& variables, const std::string& name, const std::string& value) {
  variables[name].push_back(value);
}

void HTTPd::UrlDecode(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      // A bad or cut escape stands for one blank.
      out.push_back(high < 0 || low < 0 ? ' ' : static_cast<char>(high * 16 + low));
      i += std::min<std::size_t>(2, text.size() - i - 1);
    }
  }
  text = std::move(out);
}

void HTTPd::DecodeUrlEncoded(const std::string& data, Variables& variables) {
  for (const std::string& field : Split(data, "&")) {
    std::vector<std::string> pieces = Split(field, "=");
    if (pieces.empty()) continue;
    // The name is lower-cased and never decoded; with "a=b=c" the value is "b".
    std::string& name = ToLower(pieces[0]);
    std::string value;
    if (pieces.size() >= 2) {
      value = pieces[1];
      UrlDecode(value);
    }
    AddVar(variables, name, value);
  }
}

void HTTPd::SetUploadFolder(const std::string& folder) {
  MutexLock lock(uploadMutex_);
  if (ownsUploadFolder_) RemovePath(uploadFolder_, true);
  ownsUploadFolder_ = false;
  uploadFolder_ = folder;
  if (!uploadFolder_.empty() && uploadFolder_.back() != '/') uploadFolder_ += '/';
}

int HTTPd::MakeUploadFile(std::string& path) {
  path.clear();
  std::string folder;
  {
    MutexLock lock(uploadMutex_);
    if (uploadFolder_.empty()) {
      // Private to this process and user (0700, a fresh name): nobody else can see, replace
      // or pre-create the uploads.
      std::string pattern = TempPath() + "tarnquill-uploads-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        logline("Httpd") << "Cannot make the folder for uploaded files";
        return -1;
      }
      uploadFolder_ = pattern + "/";
      ownsUploadFolder_ = true;
    }
    folder = uploadFolder_;
  }
  std::string pattern = folder + "kelXXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) {
    logline("Httpd") << "Cannot make a file for an upload in " << folder;
    return -1;
  }
  path = pattern;
  return fd;
}

std::string HTTPd::TempFileName() {
  std::string path;
  int fd = MakeUploadFile(path);
  if (fd >= 0) ::close(fd);
  return path;
}

void HTTPd::RefuseTooLarge(HTTPd& server, Connection& connection) {
  HTTP::Response response;
  response << Code(413);
  WriteResponse(server, connection, response, 0, std::string());
  sock::Socket& socket = connection.socket;
  if (socket.Handle() >= 0 && !socket.IsTLS()) ::shutdown(socket.Handle(), SHUT_WR);
  const auto until = kel::SteadyClock::now() + std::chrono::milliseconds(kRefusedBodyDrainMs);
  std::size_t drained = 0;
  std::string chunk;
  while (drained < kRefusedBodyDrainBytes) {
    const int left = kel::MillisecondsLeft(until);
    if (left <= 0) break;
    socket.SetTimeouts(0, kHttpSendTimeoutMs, left);
    if (!socket.Receive(chunk, false)) break;
    drained += chunk.size();
  }
  socket.Close();
}

namespace {

// The request as its head gives it.
struct RequestHead {
  bool get = false;
  HeaderTable headers;
  std::string path;
  std::string query;
};

// Reads the header block, whole within the head deadline: each read waits only for what is left
// of it. False (the socket closed) when the deadline passed, the peer closed or went silent, or
// the head grew past kMaxRequestBytes; else the buffer holds the head (and perhaps the start of
// the body) and `end` is where the blank line begins.
bool ReadHead(sock::Socket& socket, kel::SteadyClock::time_point headDeadline,
              const std::atomic<int>& readTimeoutMs, std::string& buffer, std::size_t& end) {
  try {
    std::string chunk;
    for (;;) {
      const int left = kel::MillisecondsLeft(headDeadline);
      if (left <= 0) {
        socket.Close();
        return false;
      }
      socket.SetTimeouts(0, kHttpSendTimeoutMs, std::min<int>(readTimeoutMs, left));
      socket.Receive(chunk, true);
      std::size_t from = buffer.size() > 3 ? buffer.size() - 3 : 0;
      buffer += chunk;
      end = buffer.find("\r\n\r\n", from);
      if (end != std::string::npos) return true;
      if (buffer.size() >= kMaxRequestBytes) {
        socket.Close();
        return false;
      }
    }
  } catch (const SocketException&) {
    socket.Close();  // closed (or silent past the time-out) before the request was whole
    return false;
  }
}

// The header lines of the block into the table (names in lower case); false when there are more
// than kMaxHeaderLines lines.
bool ParseHeaderLines(std::string_view block, HeaderTable& headers) {
  std::vector<std::string> lines;
  SplitByStringInto(block, "\r\n", lines);
  if (lines.size() > kMaxHeaderLines) return false;
  for (const std::string& line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t start = colon + 1;
    if (start < line.size() && line[start] == ' ') ++start;
    headers.emplace(ToLowerCopy(line.substr(0, colon)), line.substr(start));
  }
  return true;
}

// The target of the request line, split into path and query.
void SplitTarget(std::string_view block, RequestHead& head) {
  std::string target(block.substr(0, block.find("\r\n")));
  std::size_t blank = target.find(' ');
  target = blank == std::string::npos ? std::string() : target.substr(blank + 1);
  std::size_t version = target.find("HTTP/");
  if (version != std::string::npos) target.erase(version);
  TrimRight(target, " ");
  std::vector<std::string> targetPieces = Split(target, "?");
  head.path = targetPieces.empty() ? std::string() : targetPieces[0];
  if (targetPieces.size() > 1)
    head.query = Join("?", std::vector<std::string>(targetPieces.begin() + 1, targetPieces.end()));
}

// Whether the request may see its page: a page without authentication, or Basic credentials the
// server accepts (then given to the page as variables). The realm of a refusal comes back in
// `realm`.
bool Authorize(HTTPd& server, const RequestHead& head, HTTPd::Variables& variables,
               std::string& realm) {
  realm = server.ServerName();
  if (!server.NeedsAuthentication(head.path, realm)) return true;
  std::vector<std::string> pieces = Split(FirstHeader(head.headers, "authorization"), " ");
  if (pieces.size() >= 2 && ToLowerCopy(pieces[0]) == "basic") {
    std::vector<std::string> credentials = Split(Base64Decode(pieces[1]), ":");
    if (credentials.size() == 2 &&
        server.CheckCredentials(head.path, credentials[0], credentials[1])) {
      HTTPd::AddVar(variables, "HTTP_USERNAME", credentials[0]);
      HTTPd::AddVar(variables, "HTTP_PASSWORD", credentials[1]);
      return true;
    }
  }
  return false;
}

// The CGI-style variables of an authorized request: its query, the headers a page reads, the
// method and the peer's address.
void AddRequestVariables(const RequestHead& head, const std::string& address,
                         HTTPd::Variables& variables) {
  if (!head.query.empty()) HTTPd::DecodeUrlEncoded(head.query, variables);
  const std::string& host = FirstHeader(head.headers, "host");
  std::vector<std::string> hostPieces = Split(host, ":");
  HTTPd::AddVar(variables, "HTTP_REFERER", FirstHeader(head.headers, "referer"));
  HTTPd::AddVar(variables, "HTTP_ORIGIN", FirstHeader(head.headers, "origin"));
  HTTPd::AddVar(variables, "HTTP_HOST", host);
  HTTPd::AddVar(variables, "HTTP_HOSTNAME", hostPieces.empty() ? std::string() : hostPieces[0]);
  HTTPd::AddVar(variables, "HTTP_PORT", hostPieces.size() > 1 ? hostPieces[1] : std::string("80"));
  HTTPd::AddVar(variables, "HTTP_USER_AGENT", FirstHeader(head.headers, "user-agent"));
  HTTPd::AddVar(variables, "HTTP_COOKIE", FirstHeader(head.headers, "cookie"));
  HTTPd::AddVar(variables, "HTTP_ACCEPT", FirstHeader(head.headers, "accept"));
  HTTPd::AddVar(variables, "REQUEST_METHOD", head.get ? "GET" : "POST");
  HTTPd::AddVar(variables, "REMOTE_ADDR", address);
}

// Reads the body into the reader: read even when it is not used, so that the answer is not lost
// to a reset that closing with unread data would cause. False when the request was answered
// (400 for a bad Content-Length, 413 for one too large) and the socket closed.
bool ReadBody(HTTPd& server, HTTPd::Connection& connection, const HeaderTable& headers,
              const std::string& buffer, std::size_t end, BodyReader& body,
              HTTP::Response& response) {
  sock::Socket& socket = connection.socket;
  std::size_t received = buffer.size() - end - 4;
  if (!headers.count("content-length")) {
    body.Feed(std::string_view(buffer).substr(end + 4));
    return true;
  }
  // Digits only: a length past what a number holds would read as 0, and one with other
  // characters as its first digits, and the body would be taken as empty or cut.
  std::string lengthText = FirstHeader(headers, "content-length");
  Trim(lengthText);
  if (lengthText.empty() || lengthText.find_first_not_of("0123456789") != std::string::npos) {
    response << HTTPd::Code(400);
    HTTPd::WriteResponse(server, connection, response, 0, std::string());
    socket.Close();
    return false;
  }
  lengthText.erase(0, std::min(lengthText.find_first_not_of('0'), lengthText.size() - 1));
  const std::size_t expected = lengthText.size() <= kMaxLengthDigits
                                   ? FromString<std::size_t>(lengthText)
                                   : kMaxRequestBytes;
  if (end + 4 + expected >= kMaxRequestBytes) {
    HTTPd::RefuseTooLarge(server, connection);
    return false;
  }
  received = std::min(received, expected);
  body.Feed(std::string_view(buffer).substr(end + 4, received));
  std::string chunk;
  while (received < expected) {
    if (!socket.Receive(chunk, false)) break;  // handled with what arrived
    chunk.resize(std::min(chunk.size(), expected - received));
    received += chunk.size();
    body.Feed(chunk);
  }
  return true;
}

}  // namespace

void HTTPd::HandleConnection(HTTPd& server, Connection& connection, const std::string& address) {
  sock::Socket& socket = connection.socket;
  HTTP::Response response;

  std::string buffer;
  std::size_t end = std::string::npos;
  if (!ReadHead(socket,
                connection.acceptedAt + std::chrono::milliseconds(server.headDeadlineMs_.load()),
                server.readTimeoutMs_, buffer, end))
    return;
  server.NoteHeadComplete(connection);
  socket.SetTimeouts(0, kHttpSendTimeoutMs, server.readTimeoutMs_);

  RequestHead head;
  head.get = buffer.size() >= 3 && EqualsNoCase(std::string_view(buffer).substr(0, 3), "GET");
  const bool post = !head.get && StartsWithNoCase(buffer, "POST");
  if (!head.get && !post) {
    response << Code(405);
    WriteResponse(server, connection, response, 0, std::string());
    socket.Close();
    return;
  }

  const std::string_view block = std::string_view(buffer).substr(0, end);
  if (!ParseHeaderLines(block, head.headers)) {
    response << Code(400);
    WriteResponse(server, connection, response, 0, std::string());
    socket.Close();
    return;
  }

  // Conditional-request data.
  std::int64_t ifModifiedSince = 0;
  if (head.headers.count("if-modified-since"))
    ifModifiedSince = DateTime(FirstHeader(head.headers, "if-modified-since")).ToTime();
  const std::string ifNoneMatch = FirstHeader(head.headers, "if-none-match");

  SplitTarget(block, head);

  Variables variables;
  std::string realm;
  const bool authorized = Authorize(server, head, variables, realm);
  if (connection.tls) AddVar(variables, "HTTPS", "ON");
  AddVar(variables, "SERVER_PROTOCOL", "HTTP/1.1");
  AddVar(variables, "SERVER_SOFTWARE", kServerSoftware);
  if (authorized) {
    AddRequestVariables(head, address, variables);
    // A refused request never gets this far: its 401 page goes out uncompressed.
    response.compression = ChooseCompression(head.headers);
  }

  std::vector<std::string> files;
  BodyReader body(server, post && authorized ? BodyReader::Kind::kForm : BodyReader::Kind::kDiscard,
                  FirstHeader(head.headers, "content-type"), variables, files);
  if (!ReadBody(server, connection, head.headers, buffer, end, body, response)) return;
  buffer.clear();
  buffer.shrink_to_fit();

  if (!authorized) {
    response << Code(401) << realm;
    ifModifiedSince = 0;
  } else if (!body.Finish()) {
    response << Code(413);
  } else if (head.get) {
    server.HandleGet(head.path, variables, response);
  } else {
    try {
      server.HandlePost(head.path, variables, response);
    } catch (...) {
      RemoveFiles(files);
      throw;
    }
  }
  RemoveFiles(files);
  if (!authorized)
    WriteResponse(server, connection, response, 0, std::string());
  else
    WriteResponse(server, connection, response, ifModifiedSince, ifNoneMatch);
  socket.Close();
}

}  // namespace kel
