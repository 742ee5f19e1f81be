// Responses and their wire form.
#include "httpd/http_response.h"

#include <zlib.h>

#include "kel/datetime.h"
#include "kel/log.h"

namespace kel::HTTP {

namespace {

// How long a cacheable answer may be kept: 30 days.
constexpr std::int64_t kCacheSeconds = 2592000;
// Size of each piece of output taken from the deflate stream.
constexpr std::size_t kDeflatePiece = 256;

// The seconds are passed to DateTime and come back in the RFC 1123 form that the Date and Expires
// headers carry.
std::string HttpDate(std::int64_t seconds) { return DateTime(seconds).ToRFC1123(); }

// A lone CR or a lone LF counts as a line end just as a full CRLF does.
bool HasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// zlib's one-call compression; empty when it fails.
std::string CompressWhole(const std::string& body) {
  // compressBound gives the largest output compress can make for this input, so a single call
  // always has room; length goes in as that room and comes back as the bytes actually written.
  uLongf length = compressBound(static_cast<uLong>(body.size()));
  std::string out(length, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &length,
               reinterpret_cast<const Bytef*>(body.data()),
               static_cast<uLong>(body.size())) != Z_OK)
    return std::string();
  out.resize(length);
  return out;
}

// One zlib stream at the default level, finished in one pass; empty when it fails.
std::string DeflateStream(const std::string& body) {
  // Zeroed, so zalloc, zfree and opaque are null and zlib uses its own allocators.
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return std::string();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  int result;
  // Each pass takes at most kDeflatePiece bytes of output; with Z_FINISH, deflate keeps returning
  // Z_OK while output is still pending, and the loop ends once it reports Z_STREAM_END.
  do {
    unsigned char piece[kDeflatePiece];
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    result = deflate(&stream, Z_FINISH);
    if (result == Z_STREAM_ERROR) break;
    out.append(reinterpret_cast<char*>(piece), sizeof piece - stream.avail_out);
  } while (result != Z_STREAM_END);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

}  // namespace

const char* const kErrorPageStart =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\r\n"
    "\t\"http://www.w3.org/TR/html4/loose.dtd\"><html><head><title>";
const char* const kErrorPageMiddle =
    "</title><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">"
    "</head>\r\n"
    "<body bgcolor=#fcfcfc alink=red link=red vlink=red style=\"margin:12pt\">\r\n"
    "<div style=\"font-size:12pt; color:#800000; border:8px solid red; width:250px; "
    "padding:15px; font-family:Gill Sans,Verdana,Arial,helvetica,sans-serif;\">";
const char* const kErrorPageEnd = "</div></body></html>";

// The stream base is built before the member buffer_, so it starts with no buffer and only then is
// pointed at buffer_.
Response::Response() : std::ostream(nullptr) { rdbuf(&buffer_); }

Response::~Response() = default;

std::string Response::ContentTypeLine() const {
  // For example, "text/html" with charset "utf-8" gives "text/html; charset=utf-8".
  return charset.empty() ? contentType : contentType + "; charset=" + charset;
}

std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 204:
      return "204 No Content";
    case 301:
      return "301 Moved Permanently";
    case 303:
      return "303 See Other";
    case 307:
      return "307 Temporary Redirect";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not found";
    case 405:
      return "405 Method Not Allowed";
    case 406:
      return "406 Not Acceptable";
    case 410:
      return "410 Gone";
    case 411:
      return "411 Length Required";
    case 413:
      return "413 Request Entity Too Large";
    case 414:
      return "414 Request URI Too Large";
    case 500:
      return "500 Internal Server Error";
    case 503:
      return "503 Service Unavailable";
    // Any code not listed above gets this text, so 418 goes out as "501 Not Implemented".
    default:
      return "501 Not Implemented";
  }
}

// The status text appears twice, as the page title and inside the red box.
std::string ErrorPage(const std::string& statusText) {
  return kErrorPageStart + statusText + kErrorPageMiddle + statusText + kErrorPageEnd;
}

std::string BuildResponse(const std::string& serverName, const Response& response,
                          std::int64_t ifModifiedSince, const std::string& ifNoneMatch,
                          std::int64_t now, const std::string& extraHeaders) {
  std::string body = response.Body();
  bool wasEmpty = body.empty();
  int code = response.code;
  std::string status = StatusText(code);
  std::string extra;
  switch (code) {
    case 301:
    case 303:
    case 307:
      // For a redirect the body is the target; wasEmpty makes the body a generated page rather
      // than the URL itself.
      extra = "Location: " + body + "\r\n";
      wasEmpty = true;
      break;
    case 401:
      // For 401 the body holds the realm.
      extra = "WWW-Authenticate: Basic realm=\"" + body + "\"\r\n";
      wasEmpty = true;
      break;
    case 503:
      extra = "Retry-After: 5\r\n";
      break;
  }
  const std::string contentType = response.ContentTypeLine();
  // A line end in a header value would let whoever chose the value add headers of his own.
  if (HasLineEnd(extra.substr(0, extra.size() - (extra.empty() ? 0 : 2))) ||
      HasLineEnd(contentType) || HasLineEnd(response.etag) || HasLineEnd(serverName)) {
    logline("Httpd") << "Refused an answer whose header would hold a line end";
    status = StatusText(500);
    extra.clear();
    wasEmpty = true;
  }
  if (wasEmpty) body.clear();

  std::string caching;
  if (!response.allowCache) {
    caching = "Expires: " + HttpDate(now) + "\r\nCache-Control: max-age=0, must-revalidate\r\n";
  } else if (response.lastModified != 0) {
    // A request date at or after lastModified, or an exact ETag match, turns the answer into 304
    // with no body.
    if ((ifModifiedSince != 0 && response.lastModified <= ifModifiedSince) ||
        (!ifNoneMatch.empty() && ifNoneMatch == response.etag)) {
      status = "304 Not Modified";
      body.clear();
    }
    // kCacheSeconds is 30 days of 86400 seconds each, which is 2592000.
    caching = "Expires: " + HttpDate(now + kCacheSeconds) +
              "\r\nCache-Control: max-age=" + std::to_string(kCacheSeconds) + "\r\n";
    if (!response.etag.empty()) caching += "Etag: " + response.etag + "\r\n";
  }

  // Every answer closes the connection, which matches HandleConnection serving one request per
  // socket.
  std::string head = "HTTP/1.1 " + status + "\r\nServer: " + serverName +
                     "\r\nDate: " + HttpDate(now) + "\r\n" + extra + caching + extraHeaders +
                     "Connection:close\r\n";
  // There is no Content-type line when the body is empty and no page stands in for it, as with a
  // 304 for a non-empty response.
  if (wasEmpty || !body.empty()) head += "Content-type:" + contentType + "\r\n";
  // Here the body is the generated error page, titled with the final status, so a header refused
  // above yields a "500 Internal Server Error" page.
  if (wasEmpty) body = ErrorPage(status);
  if (!body.empty()) {
    if (response.compression != kNoCompression) {
      // Both forms are zlib data, which HTTP calls "deflate" (never "compress", which names
      // the old LZW format).
      std::string packed =
          response.compression == kCompress ? CompressWhole(body) : DeflateStream(body);
      // When compression fails, the uncompressed body is sent without a Content-Encoding header.
      if (!packed.empty()) {
        body = std::move(packed);
        head += "Content-Encoding: deflate\r\n";
      }
    }
    // The length is taken after compression, so it counts the bytes that are actually sent.
    head += "Content-Length:" + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!body.empty()) head += body + "\r\n";
  return head;
}

}  // namespace kel::HTTP
