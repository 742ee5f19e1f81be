// Reading one request: the header block, the authentication decision, the CGI-style request
// variables, the body (URL-encoded fields in memory, multipart uploads streamed to private
// files), the dispatch to the page and the answer. The reader is fed bytes by whoever reads the
// connection: the server's event loop, or HandleConnection on a blocking socket.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "httpd/httpd.h"
#include "httpd/multipart.h"
#include "httpd/request_reader.h"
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

using HeaderTable = HTTPd::HeaderTable;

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

}  // namespace

// Where the body's bytes go while they arrive.
class BodyReader {
 public:
  enum class Kind { kDiscard, kForm, kMultipart };

  // Without storeFiles a file part refuses the body: nothing of it reaches the disk.
  BodyReader(HTTPd& server, Kind kind, const std::string& contentType, HTTPd::Variables& variables,
             std::vector<std::string>& files, bool storeFiles)
      : kind_(kind), variables_(variables) {
    std::string boundary;
    if (kind_ == Kind::kForm && MultipartReader::BoundaryOf(contentType, boundary)) {
      kind_ = Kind::kMultipart;
      MultipartReader::FileMaker maker;
      if (storeFiles) maker = [&server](std::string& path) { return server.MakeUploadFile(path); };
      multipart_ = std::make_unique<MultipartReader>(boundary, variables, files, std::move(maker));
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

namespace {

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

const std::string& HTTP::GetVar(const std::string& name, const Variables& variables) {
  static const std::string* const none = new std::string();
  auto found = variables.find(name);
  if (found == variables.end() || found->second.empty()) return *none;
  return found->second.front();
}

bool HTTP::HasVar(const std::string& name, const Variables& variables) {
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

HTTPd::Request::~Request() { RemoveFiles(files); }

namespace {

// Methods of HTTP that this server does not serve: answered 405, as any method of HTTP other than
// GET and POST. A word that is no method of HTTP gets 501, and a request line whose first word
// is not followed by a blank, or holds characters no method has, 400.
constexpr const char* kOtherMethods[] = {"HEAD",    "PUT",   "DELETE", "OPTIONS",
                                         "CONNECT", "TRACE", "PATCH"};

int MethodRefusal(std::string_view method, std::string_view line) {
  if (method.empty() || method.size() == line.size()) return 400;
  for (const char c : method) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!token) return 400;
  }
  for (const char* other : kOtherMethods)
    if (EqualsNoCase(method, other)) return 405;
  return 501;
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
void SplitTarget(std::string_view block, HTTPd::Request& request) {
  std::string target(block.substr(0, block.find("\r\n")));
  std::size_t blank = target.find(' ');
  target = blank == std::string::npos ? std::string() : target.substr(blank + 1);
  std::size_t version = target.find("HTTP/");
  if (version != std::string::npos) target.erase(version);
  TrimRight(target, " ");
  std::vector<std::string> targetPieces = Split(target, "?");
  request.path = targetPieces.empty() ? std::string() : targetPieces[0];
  if (targetPieces.size() > 1)
    request.query =
        Join("?", std::vector<std::string>(targetPieces.begin() + 1, targetPieces.end()));
}

// Whether the request may see its page: a page without authentication, or Basic credentials the
// server accepts (then given to the page as variables). The realm of a refusal goes into the
// request.
bool Authorize(HTTPd& server, HTTPd::Request& request) {
  request.realm = server.ServerName();
  if (!server.NeedsAuthentication(request.path, request.realm)) return true;
  std::vector<std::string> pieces = Split(FirstHeader(request.headers, "authorization"), " ");
  if (pieces.size() >= 2 && ToLowerCopy(pieces[0]) == "basic") {
    std::vector<std::string> credentials = Split(Base64Decode(pieces[1]), ":");
    if (credentials.size() == 2 &&
        server.CheckCredentials(request.path, credentials[0], credentials[1])) {
      HTTPd::AddVar(request.variables, "HTTP_USERNAME", credentials[0]);
      HTTPd::AddVar(request.variables, "HTTP_PASSWORD", credentials[1]);
      return true;
    }
  }
  return false;
}

// The CGI-style variables of an authorized request: its query, the headers a page reads, the
// method and the peer's address.
void AddRequestVariables(HTTPd::Request& request) {
  HTTPd::Variables& variables = request.variables;
  const HeaderTable& headers = request.headers;
  if (!request.query.empty()) HTTPd::DecodeUrlEncoded(request.query, variables);
  const std::string& host = FirstHeader(headers, "host");
  std::vector<std::string> hostPieces = Split(host, ":");
  HTTPd::AddVar(variables, "HTTP_REFERER", FirstHeader(headers, "referer"));
  HTTPd::AddVar(variables, "HTTP_ORIGIN", FirstHeader(headers, "origin"));
  HTTPd::AddVar(variables, "HTTP_HOST", host);
  HTTPd::AddVar(variables, "HTTP_HOSTNAME", hostPieces.empty() ? std::string() : hostPieces[0]);
  HTTPd::AddVar(variables, "HTTP_PORT", hostPieces.size() > 1 ? hostPieces[1] : std::string("80"));
  HTTPd::AddVar(variables, "HTTP_USER_AGENT", FirstHeader(headers, "user-agent"));
  HTTPd::AddVar(variables, "HTTP_COOKIE", FirstHeader(headers, "cookie"));
  HTTPd::AddVar(variables, "HTTP_ACCEPT", FirstHeader(headers, "accept"));
  HTTPd::AddVar(variables, "REQUEST_METHOD", request.get ? "GET" : "POST");
  HTTPd::AddVar(variables, "REMOTE_ADDR", request.address);
}

}  // namespace

RequestReader::RequestReader(HTTPd& server, std::unique_ptr<HTTPd::Request> request)
    : server_(server), request_(std::move(request)) {}

RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::Refuse(int code) {
  answer_ << HTTPd::Code(code);
  return Step::kAnswer;
}

RequestReader::Step RequestReader::FeedHead(std::string_view bytes) {
  const std::size_t from = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
  // Never more than the cap is held, whatever one read delivered.
  const std::size_t room = kMaxHeadBytes + 4 - std::min(buffer_.size(), kMaxHeadBytes + 4);
  buffer_.append(bytes.substr(0, room));
  headEnd_ = buffer_.find("\r\n\r\n", from);
  if (headEnd_ != std::string::npos && headEnd_ <= kMaxHeadBytes) {
    // What came after the blank line in the same piece belongs to the body.
    if (bytes.size() > room) buffer_.append(bytes.substr(room));
    return ParseHead();
  }
  // A head past the cap is refused without being held whole.
  if (buffer_.size() >= kMaxHeadBytes + 4 || headEnd_ != std::string::npos) {
    logline("Httpd") << "A request head from " << request_->address << " is longer than "
                     << kMaxHeadKiB << " KiB: refused";
    return Refuse(400);
  }
  return Step::kMore;
}

RequestReader::Step RequestReader::ParseHead() {
  HTTPd::Request& request = *request_;
  // The method is the whole first word of the request line: "GETX" is not GET.
  const std::string_view line = std::string_view(buffer_).substr(0, buffer_.find("\r\n"));
  const std::string_view method = line.substr(0, line.find(' '));
  request.get = EqualsNoCase(method, "GET");
  post_ = EqualsNoCase(method, "POST");
  if (!request.get && !post_) return Refuse(MethodRefusal(method, line));
  const std::string_view block = std::string_view(buffer_).substr(0, headEnd_);
  if (!ParseHeaderLines(block, request.headers)) return Refuse(400);
  if (request.headers.count("if-modified-since"))
    request.ifModifiedSince = DateTime(FirstHeader(request.headers, "if-modified-since")).ToTime();
  request.ifNoneMatch = FirstHeader(request.headers, "if-none-match");
  SplitTarget(block, request);

  // Digits only: a length past what a number holds would read as 0, and one with other
  // characters as its first digits, and the body would be taken as empty or cut.
  hasLength_ = request.headers.count("content-length") != 0;
  if (hasLength_) {
    std::string lengthText = FirstHeader(request.headers, "content-length");
    Trim(lengthText);
    if (lengthText.empty() || lengthText.find_first_not_of("0123456789") != std::string::npos)
      return Refuse(400);
    lengthText.erase(0, std::min(lengthText.find_first_not_of('0'), lengthText.size() - 1));
    expected_ = lengthText.size() <= kMaxLengthDigits ? FromString<std::size_t>(lengthText)
                                                      : kMaxRequestBytes;
  }

  request.authorized = Authorize(server_, request);
  if (request.connection.tls) HTTPd::AddVar(request.variables, "HTTPS", "ON");
  HTTPd::AddVar(request.variables, "SERVER_PROTOCOL", "HTTP/1.1");
  HTTPd::AddVar(request.variables, "SERVER_SOFTWARE", kServerSoftware);
  if (request.authorized) {
    AddRequestVariables(request);
    // A refused request never gets this far: its 401 page goes out uncompressed.
    request.compression = ChooseCompression(request.headers);
  } else {
    request.ifModifiedSince = 0;
    request.ifNoneMatch.clear();
  }
  return Step::kHead;
}

RequestReader::Step RequestReader::StartBody(const HTTPd::HeadVerdict& verdict) {
  HTTPd::Request& request = *request_;
  if (verdict.refuse != 0) {
    answer_ << HTTPd::Code(verdict.refuse) << verdict.answer;
    return Step::kAnswer;
  }
  if (hasLength_ && expected_ >= verdict.maxBody) {
    logline("Httpd") << "A request body of " << expected_ << " bytes from " << request.address
                     << " is too large for " << request.path << ": refused";
    return Refuse(413);
  }
  const bool form = post_ && request.authorized;
  body_ = std::make_unique<BodyReader>(server_,
                                       form ? BodyReader::Kind::kForm : BodyReader::Kind::kDiscard,
                                       FirstHeader(request.headers, "content-type"),
                                       request.variables, request.files, verdict.storeFiles);
  std::string rest = buffer_.substr(headEnd_ + 4);
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (!hasLength_) {
    // Without a length the body is what came with the head.
    body_->Feed(rest);
    return Step::kWhole;
  }
  readingBody_ = true;
  return FeedBody(rest);
}

RequestReader::Step RequestReader::FeedBody(std::string_view bytes) {
  bytes = bytes.substr(0, expected_ - received_);
  received_ += bytes.size();
  body_->Feed(bytes);
  if (received_ < expected_) return Step::kMore;
  readingBody_ = false;
  return Step::kWhole;
}

RequestReader::Step RequestReader::EndOfInput() {
  if (!readingBody_) return Step::kDrop;
  readingBody_ = false;
  return Step::kWhole;  // handled with what arrived
}

std::unique_ptr<HTTPd::Request> RequestReader::Take() {
  if (body_ != nullptr && !body_->Finish()) request_->bodyTooLarge = true;
  body_.reset();
  return std::move(request_);
}

std::string HTTPd::AnswerRequest(HTTPd& server, Request& request) {
  HTTP::Response response;
  response.compression = request.compression;
  if (!request.authorized) {
    response << Code(401) << request.realm;
  } else if (request.bodyTooLarge) {
    response << Code(413);
  } else if (request.get) {
    server.HandleGet(request.path, request.variables, response);
  } else {
    server.HandlePost(request.path, request.variables, response);
  }
  // Uploads are gone before the answer goes out, and so is the request's admission (a login
  // try's turn): a client that reads its answer and tries again at once finds this try over.
  RemoveFiles(request.files);
  request.files.clear();
  request.admission.reset();
  return server.BuildAnswer(response, request.ifModifiedSince, request.ifNoneMatch);
}

void HTTPd::ServeRequest(HTTPd& server, Request& request) {
  const std::string answer = AnswerRequest(server, request);
  request.connection.socket.Send(answer, false, false);  // a failed write ends the request anyway
  request.connection.socket.Close();
}

namespace {

// An early answer on a blocking socket; then a bounded part of what the client still sends is
// read and dropped, so that the close does not reset the connection before the answer is read.
void AnswerAndLinger(HTTPd& server, HTTPd::Connection& connection, HTTP::Response& response) {
  HTTPd::WriteResponse(server, connection, response, 0, std::string());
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

}  // namespace

void HTTPd::HandleConnection(HTTPd& server, Connection& connection, const std::string& address) {
  auto request = std::make_unique<Request>();
  request->connection = connection;
  request->address = address;
  RequestReader reader(server, std::move(request));
  sock::Socket& socket = reader.Request().connection.socket;
  std::string chunk;
  RequestReader::Step step = RequestReader::Step::kMore;
  while (step == RequestReader::Step::kMore) {
    if (!socket.Receive(chunk, false)) {
      step = RequestReader::Step::kDrop;
      break;
    }
    step = reader.FeedHead(chunk);
  }
  if (step == RequestReader::Step::kHead)
    step = reader.StartBody(server.CheckHead(reader.Request()));
  while (step == RequestReader::Step::kMore) {
    step = socket.Receive(chunk, false) ? reader.FeedBody(chunk) : reader.EndOfInput();
  }
  switch (step) {
    case RequestReader::Step::kWhole: {
      std::unique_ptr<Request> whole = reader.Take();
      ServeRequest(server, *whole);
      break;
    }
    case RequestReader::Step::kAnswer:
      AnswerAndLinger(server, reader.Request().connection, reader.Answer());
      break;
    default:
      socket.Close();
      break;
  }
  connection.socket.Close();
}

}  // namespace kel
