// The answer of one Web request: the body is ordinary stream output, the status, content type,
// charset, cache data and entity tag are fields that the manipulators below set from inside the
// same stream. BuildResponse turns a response into the bytes sent on the wire.
// Nothing here throws.
#pragma once
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "kel/log.h"
#include "kel/ptr.h"

namespace kel::HTTP {

// Compression of the answer, chosen from the request's Accept-Encoding.
enum Compression : int { kNoCompression = 0, kCompress = 1, kDeflate = 2 };

// Per-request data that a deriving server attaches to the response.
class UserData {
 public:
  virtual ~UserData() = default;
  // Whether a post answers with a redirect.
  virtual bool RedirectAfterPost() { return false; }
};

class Response : public std::ostream {
 public:
  Response();
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Writes as any stream does, but yields the response, so that a handler can end with
  // "return response << ... ;".
  template <class T>
  Response& operator<<(const T& value) {
    static_cast<std::ostream&>(*this) << value;
    return *this;
  }
  Response& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(*this);
    return *this;
  }

  // The body written so far.
  std::string Body() const { return buffer_.str(); }
  // Forgets the body written so far (a handler that failed half-way).
  void ClearBody() { buffer_.str(std::string()); }
  // The content type, with "; charset=" and the charset when there is one.
  std::string ContentTypeLine() const;

  int code = 200;
  std::string contentType = "text/html";
  std::string charset = "utf-8";
  std::string etag;
  bool allowCache = false;
  std::int64_t lastModified = 0;  // seconds since 1970, 0 = none
  ptr<UserData> userData;
  int compression = kNoCompression;

 private:
  std::stringbuf buffer_;
};

// Manipulators written into a response: "response << Code(404) << body" sets the status from
// inside the stream; on any other stream they write nothing.
class Code : public ostream_func {
 public:
  explicit Code(int value) : value_(value) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  int value_;
};
class ContentType : public ostream_func {
 public:
  explicit ContentType(const std::string& value) : value_(value) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  const std::string& value_;
};
class Charset : public ostream_func {
 public:
  explicit Charset(const std::string& value) : value_(value) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  const std::string& value_;
};
class Etag : public ostream_func {
 public:
  explicit Etag(std::string value) : value_(std::move(value)) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  std::string value_;
};
class LastModified : public ostream_func {
 public:
  explicit LastModified(std::int64_t value) : value_(value) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  std::int64_t value_;
};
class AllowCache : public ostream_func {
 public:
  explicit AllowCache(bool value) : value_(value) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  bool value_;
};

// "200 OK", "404 Not found", ...; "501 Not Implemented" for a code missing from the table.
std::string StatusText(int code);

// The HTML page sent in place of an empty body: the status text as title and in a framed box.
std::string ErrorPage(const std::string& statusText);
// Its three fixed fragments (also used by the Web port relay for its own answers).
extern const char* const kErrorPageStart;
extern const char* const kErrorPageMiddle;
extern const char* const kErrorPageEnd;

// Every byte of the answer: status line, headers, blank line, body and the CR LF after it.
// now is the current time in seconds since 1970 (Date and Expires). A header value that would
// hold a CR or LF (a Location or realm built from input, a content type, an entity tag, the
// server name) is refused: the answer becomes "500 Internal Server Error" instead. extraHeaders
// (whole header lines, each ending in CR LF, chosen by the server itself) go before
// "Connection:close".
std::string BuildResponse(const std::string& serverName, const Response& response,
                          std::int64_t ifModifiedSince, const std::string& ifNoneMatch,
                          std::int64_t now, const std::string& extraHeaders = std::string());

}  // namespace kel::HTTP
