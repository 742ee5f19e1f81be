// The HTTP server on loopback: the wire bytes of its answers, request parsing, form data and
// uploads, page look-up, overload, stopping with queued connections, time-outs and the one
// port for plain and TLS clients.
#include "httpd/httpd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "httpd/http_server.h"
#include "httpd/multipart.h"
#include "kel/clock.h"
#include "kel/codecs.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/process.h"
#include "support/paged_httpd.h"
#include "support/temp_folder.h"
#include "support/tls_certs.h"

namespace {

using httpd_test::Exchange;
using httpd_test::TestServer;
using kel::HTTPd;
using kel::HTTP::Response;
using Variables = HTTPd::Variables;

// The Date and Expires values change with the clock: compared as a placeholder.
std::string MaskDates(std::string answer) {
  // Matches an RFC 1123 stamp after Date or Expires; $1 keeps the header name, so only the stamp
  // turns into <date>, and a stamp in any other form is left to fail the comparison.
  static const std::regex date(
      "(Date|Expires): [A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} "
      "\\d{2}:\\d{2}:\\d{2} GMT");
  return std::regex_replace(answer, date, "$1: <date>");
}

// The body is everything after the first blank line, including the CRLF the server writes after
// it; a head that never ends gives an empty string.
std::string Body(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Extra headers must each end in CRLF; the last CRLF here closes the head. Host is always sent, so
// the tests without a Host write their requests by hand.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// A server whose pages cover the cases below.
class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pages are registered before Start; tests below also register pages on the running server,
    // and later requests find those too.
    server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
      return r << "Hello";
    });
    server.RegisterPage("empty",
                        [](const std::string&, Variables&, Response& r) -> Response& { return r; });
    // A page that sets 302 and writes a location: the table below expects 501 for it and no
    // Location header, while the 303 at "moved" gives a redirect whose Location is the body.
    server.RegisterPage("found", [](const std::string&, Variables&, Response& r) -> Response& {
      return r << HTTPd::Code(302) << "/elsewhere";
    });
    server.RegisterPage("moved", [](const std::string&, Variables&, Response& r) -> Response& {
      return r << HTTPd::Code(303) << "/index";
    });
    // The Location comes from the query's "to", so a CR LF inside it can be sent percent-encoded;
    // the table expects 500 for that, and no injected header.
    server.RegisterPage("inject", [](const std::string&, Variables& v, Response& r) -> Response& {
      return r << HTTPd::Code(303) << HTTPd::GetVar("to", v);
    });
    // An empty charset leaves the Content-type without one, as the "/plain" row checks.
    server.RegisterPage("plain", [](const std::string&, Variables&, Response& r) -> Response& {
      static const std::string none;
      return r << HTTPd::Charset(none) << "x";
    });
    server.RegisterPage("style", [](const std::string&, Variables&, Response& r) -> Response& {
      // These two make the page a cached static file: "/style.css" below finds it with its suffix
      // dropped and gets the Etag, a long max-age and conditional answers.
      return r << HTTPd::LastModified(1000000) << HTTPd::Etag("\"v1\"") << "body{}";
    });
    server.RegisterPage(
        "echo", [](const std::string& path, Variables& v, Response& r) -> Response& {
          // Copied into a std::map so the names come out sorted whatever the order of Variables;
          // the values of one name keep their order, which the check of "a=second" relies on.
          std::map<std::string, std::vector<std::string>> sorted(v.begin(), v.end());
          r << "path=" << path << "\n";
          for (const auto& [name, values] : sorted)
            for (const auto& value : values) r << name << "=" << value << "\n";
          return r;
        });
    server.RegisterPage("secret", [](const std::string&, Variables& v, Response& r) -> Response& {
      // HTTP_USERNAME holds the user that passed Basic authentication, as the row with a good
      // Authorization header shows.
      return r << "user " << HTTPd::GetVar("HTTP_USERNAME", v);
    });
    server.Start();
  }

  TestServer server;
};

TEST_F(Wire, NotFoundAnswerByteForByte) {
  // ErrorPage gives the page the server sends, so its size is the Content-Length; the CRLF written
  // after the page is outside that count.
  const std::string page = kel::HTTP::ErrorPage("404 Not found");
  EXPECT_EQ(MaskDates(Exchange(server.Port(), Get("/missing"))),
            "HTTP/1.1 404 Not found\r\nServer: test\r\nDate: <date>\r\n"
            "Expires: <date>\r\nCache-Control: max-age=0, must-revalidate\r\n"
            "Connection:close\r\nContent-type:text/html; charset=utf-8\r\n"
            "Content-Length:" +
                std::to_string(page.size()) + "\r\n\r\n" + page + "\r\n");
  // The fixed pieces of every error page are pinned by their length, so any edit to their text
  // fails here.
  EXPECT_EQ(std::string(kel::HTTP::kErrorPageStart).size(), 123u);
  EXPECT_EQ(std::string(kel::HTTP::kErrorPageMiddle).size(), 313u);
}

// One request, the texts its answer must hold and the texts it must not; absent entries such as
// "Content-Length: " catch a space after the colon.
struct WireCase {
  const char* request;
  std::vector<const char*> contains;
  std::vector<const char*> absent;
};

TEST_F(Wire, AnswersCarryTheirStatusAndHeaders) {
  // Rows to note: a lower-case method is served, HEAD and PUT are 405, and an empty page gets the
  // generated page for its status.
  const WireCase cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-type:text/html; charset=utf-8\r\n",
        "Content-Length:5\r\n\r\nHello\r\n", "Connection:close\r\n"},
       {"Content-Length: ", "Content-type: "}},
      {"get /hello HTTP/1.1\r\n\r\n", {"200 OK", "\r\n\r\nHello\r\n"}, {}},
      {"HEAD /hello HTTP/1.1\r\n\r\n", {"HTTP/1.1 405 Method Not Allowed\r\n"}, {"Hello"}},
      {"PUT /hello HTTP/1.1\r\n\r\n", {"405 Method Not Allowed"}, {}},
      {"GET /empty HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "<title>200 OK</title>",
        "solid red; width:250px; padding:15px; "
        "font-family:Gill Sans,Verdana,Arial,helvetica,sans-serif;\">200 OK</div>"},
       {}},
      {"GET /found HTTP/1.1\r\n\r\n", {"HTTP/1.1 501 Not Implemented\r\n"}, {"Location"}},
      {"GET /moved HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 303 See Other\r\n", "Location: /index\r\n", "<title>303 See Other</title>"},
       {}},
      {"GET /secret HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Basic realm=\"Admin area\"\r\n"},
       {"user"}},
      {"GET /secret HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n",
       {"200 OK", "user admin"},
       {}},
      // A password holding ":" never passes.
      {"GET /secret HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc6eA==\r\n\r\n", {"401"}, {}},
      // The refusal is decided before the answer's compression: it goes out as plain text.
      {"GET /secret HTTP/1.1\r\nAccept-Encoding: deflate\r\n\r\n",
       {"HTTP/1.1 401 Unauthorized\r\n", "<title>401 Unauthorized</title>"},
       {"Content-Encoding"}},
      {"GET /plain HTTP/1.1\r\n\r\n", {"Content-type:text/html\r\n"}, {"charset"}},
      {"GET /inject?to=/a%0d%0aSet-Cookie:+x=1 HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 500 Internal Server Error\r\n"},
       {"Set-Cookie", "Location"}},
      {"GET /inject?to=/page%3Fa%3D1 HTTP/1.1\r\n\r\n", {"Location: /page?a=1\r\n"}, {}},
      {"GET /hello.page HTTP/1.1\r\n\r\n", {"200 OK", "Hello"}, {}},
  };
  // Each row uses its own connection, since every answer carries Connection:close.
  for (const WireCase& c : cases) {
    const std::string answer = Exchange(server.Port(), c.request);
    for (const char* text : c.contains)
      EXPECT_NE(answer.find(text), std::string::npos) << c.request << text << "\n" << answer;
    for (const char* text : c.absent)
      EXPECT_EQ(answer.find(text), std::string::npos) << c.request << text;
  }
}

// A method is the whole first word of the request line, in any case: another word is refused,
// never served as the method it begins with.
TEST_F(Wire, MethodsMatchAsWholeWords) {
  // A first word longer than a method (GETX, POSTAL) is 501; a method glued to the target or
  // followed by another character is 400; a known method the server does not serve is 405.
  const std::pair<const char*, const char*> kCases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"Get /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"POST /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GETX /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"POSTAL /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"GET/hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET@ /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"delete /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const auto& [request, status] : kCases) {
    const std::string answer = Exchange(server.Port(), request);
    EXPECT_TRUE(answer.starts_with(status)) << request << "\n" << answer;
    // Only the 200 rows may run the page, so "Hello" shows up in exactly those.
    EXPECT_EQ(answer.find("Hello") != std::string::npos,
              std::string(status) == "HTTP/1.1 200 OK\r\n")
        << request;
  }
}

TEST_F(Wire, StaticFilesAreCachedWithEtagAndConditionalAnswers) {
  // since is the page's LastModified time; before is one second earlier, so only the second is
  // older than the page.
  const std::string since = kel::DateTime(1000000).ToRFC1123();
  const std::string before = kel::DateTime(999999).ToRFC1123();

  std::string full = Exchange(server.Port(), Get("/style.css"));
  EXPECT_NE(full.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(full.find("Content-type:text/css; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(full.find("Cache-Control: max-age=2592000\r\nEtag: \"v1\"\r\n"), std::string::npos);
  std::smatch expires;
  ASSERT_TRUE(std::regex_search(full, expires, std::regex("Expires: ([^\r]*)\r\n")));
  // Expires is about 2592000 seconds (30 days) from now, within 60 seconds of the test's own
  // clock.
  EXPECT_NEAR(kel::DateTime(expires[1].str()).ToTime() - kel::SystemTime(), 2592000, 60);

  for (const std::string& condition : std::vector<std::string>{
           "If-None-Match: \"v1\"\r\n", "If-Modified-Since: " + since + "\r\n"}) {
    std::string answer = Exchange(server.Port(), Get("/style.css", condition));
    EXPECT_NE(answer.find("HTTP/1.1 304 Not Modified\r\n"), std::string::npos) << condition;
    EXPECT_NE(answer.find("Etag: \"v1\"\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Content-type"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("Connection:close\r\n\r\n")) << answer;
  }
  std::string older =
      Exchange(server.Port(), Get("/style.css", "If-Modified-Since: " + before + "\r\n"));
  EXPECT_NE(older.find("200 OK"), std::string::npos);
  EXPECT_TRUE(older.ends_with("\r\n\r\nbody{}\r\n"));
  // ".json" holds ".js".
  EXPECT_NE(Exchange(server.Port(), Get("/style.json")).find("Content-type:application/javascript"),
            std::string::npos);
}

TEST_F(Wire, DeflateIsChosenFromAcceptEncodingAndLabelledDeflate) {
  struct Case {
    const char* headers;
    bool compressed;
  };
  // Each row that names deflate, compress or "*" is compressed; identity alone or no header leaves
  // the page plain.
  const Case cases[] = {
      {"Accept-Encoding: gzip, deflate, br\r\n", true},
      {"Accept-Encoding: compress, gzip\r\n", true},  // zlib's compress(): zlib data as well
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzip\r\nAccept-Encoding: *\r\n", true},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(server.Port(), Get("/missing", c.headers));
    // Even a client asking for compress is never told compress: the label is always deflate.
    EXPECT_EQ(answer.find("Content-Encoding: compress"), std::string::npos);
    ASSERT_EQ(answer.find("Content-Encoding: deflate\r\n") != std::string::npos, c.compressed)
        << c.headers;
    if (!c.compressed) continue;
    // The packed body ends with the server's trailing CRLF, which Content-Length leaves out; it is
    // cut off before the length check.
    std::string packed = Body(answer);
    ASSERT_TRUE(packed.ends_with("\r\n"));
    packed.resize(packed.size() - 2);
    std::smatch length;
    ASSERT_TRUE(std::regex_search(answer, length, std::regex("Content-Length:(\\d+)\r\n")));
    EXPECT_EQ(std::stoul(length[1].str()), packed.size());
    // 8192 bytes of room for the unpacked error page; were the page larger, uncompress would not
    // return Z_OK.
    std::string page(8192, '\0');
    uLongf size = page.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(page.data()), &size,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    page.resize(size);
    EXPECT_EQ(page, kel::HTTP::ErrorPage("404 Not found"));
  }
}

TEST_F(Wire, RequestVariablesFromTargetHeadersAndForm) {
  // In "a=1?b=2" every ? after the first stays in the value, and a value ends at its next '=', so
  // a is "1?b"; "Name" turns lower-case, "%41" and "+" in values decode, and "f==g" gives g.
  std::string answer = Exchange(
      server.Port(),
      "GET /echo?a=1?b=2&Name=X%41+y&e&f==g&a=second HTTP/1.1\r\nHost: example:8080\r\n"
      "User-Agent: ua\r\nReferer: r\r\nCookie: c=1\r\nAccept: */*\r\nAccept: second\r\n\r\n");
  for (const char* line :
       {"path=/echo\n", "a=1?b\n", "a=second\n", "name=XA y\n", "e=\n", "f=g\n",
        "HTTP_HOST=example:8080\n", "HTTP_HOSTNAME=example\n", "HTTP_PORT=8080\n",
        "HTTP_USER_AGENT=ua\n", "HTTP_REFERER=r\n", "HTTP_COOKIE=c=1\n", "HTTP_ACCEPT=*/*\n",
        "REQUEST_METHOD=GET\n", "REMOTE_ADDR=127.0.0.1\n", "SERVER_PROTOCOL=HTTP/1.1\n",
        "SERVER_SOFTWARE=Dorvalune HTTPd Library v2.1\n"})
    EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
  // A plain connection sets no HTTPS variable at all.
  EXPECT_EQ(answer.find("HTTPS="), std::string::npos);
  // Two values of one name stay in request order.
  EXPECT_LT(answer.find("a=1?b\n"), answer.find("a=second\n"));

  // With no Host header the host variables are empty and the port defaults to 80.
  std::string bare = Exchange(server.Port(), "GET /echo HTTP/1.1\r\n\r\n");
  for (const char* line : {"HTTP_HOST=\n", "HTTP_HOSTNAME=\n", "HTTP_PORT=80\n"})
    EXPECT_NE(bare.find(line), std::string::npos) << line;

  // Posted fields reach the apply handler; the view after it sees none of them.
  std::string seen;
  // The apply handler returns a pair, and the Location is its two parts joined: "/" and "done"
  // give "/done".
  server.RegisterPage(
      "form", [](const std::string&, Variables&, Response& r) -> Response& { return r; },
      [&](const std::string&, Variables& v, kel::ptr<kel::HTTP::UserData>&) {
        std::map<std::string, std::vector<std::string>> sorted(v.begin(), v.end());
        for (const auto& [name, values] : sorted) seen += name + "=" + values[0] + "\n";
        return std::make_pair(std::string("/"), std::string("done"));
      });
  std::string posted =
      Exchange(server.Port(),
               "POST /form?q=1 HTTP/1.1\r\nContent-Length: 14\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\n\r\nNa%41me=X%41+y");
  EXPECT_NE(posted.find("Location: /done\r\n"), std::string::npos);
  // Field names are lower-cased but not decoded, so "Na%41me" arrives as "na%41me" while its value
  // decodes; the query's q joins the posted fields.
  EXPECT_NE(seen.find("na%41me=XA y\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("q=1\n"), std::string::npos);
  EXPECT_NE(seen.find("REQUEST_METHOD=POST\n"), std::string::npos);
}

TEST(FormData, UrlEncodedFieldsAndEscapes) {
  struct Case {
    const char* data;
    const char* name;
    std::string value;
  };
  // A bad or short escape turns into one space and swallows up to two characters after '%', as
  // "x%4", "%zz!" and "%!!" show; "%00" gives a NUL byte, and names are lower-cased but not
  // decoded.
  const Case cases[] = {
      {"a=b=c", "a", "b"},   {"a==b", "a", "b"},      {"a", "a", ""},
      {"v=x%4", "v", "x "},  {"v=%zz!", "v", " !"},   {"v=%4a%4A", "v", "JJ"},
      {"v=1+2", "v", "1 2"}, {"V%41=1", "v%41", "1"}, {"v=%", "v", " "},
      {"a=1&a=2", "a", "1"}, {"&&v=ok&&", "v", "ok"}, {"v=%00x", "v", std::string("\0x", 2)},
      {"v=%!!", "v", " "},
  };
  for (const Case& c : cases) {
    Variables variables;
    HTTPd::DecodeUrlEncoded(c.data, variables);
    ASSERT_TRUE(HTTPd::HasVar(c.name, variables)) << c.data;
    EXPECT_EQ(HTTPd::GetVar(c.name, variables), c.value) << c.data;
  }
  Variables variables;
  HTTPd::AddVar(variables, "x", "first");
  HTTPd::AddVar(variables, "x", "second");
  // AddVar appends, and GetVar gives the first value; a missing name gives "", and HasVar gives
  // false.
  EXPECT_EQ(HTTPd::GetVar("x", variables), "first");
  EXPECT_EQ(HTTPd::GetVar("missing", variables), "");
  EXPECT_FALSE(HTTPd::HasVar("missing", variables));
}

std::string Multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
  // The preamble before the first boundary must be skipped; each part is labelled octet-stream,
  // and the closing delimiter ends in "--".
  std::string body = "preamble\r\n";
  for (const auto& [disposition, content] : parts)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
            "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

// Reads a whole multipart body as the server's request reader does; false when the text fields
// went past the form limit.
bool ReadMultipart(HTTPd& server, const std::string& boundary, const std::string& body,
                   Variables& variables, std::vector<std::string>& files) {
  // File parts go through the server's MakeUploadFile; Finish ends the last part, and Overflow
  // tells whether the text fields passed kMaxFormBytes.
  kel::MultipartReader reader(boundary, variables, files,
                              [&](std::string& path) { return server.MakeUploadFile(path); });
  reader.Feed(body);
  reader.Finish();
  return !reader.Overflow();
}

TEST(FormData, MultipartFieldsAndFilesInPrivateFiles) {
  TestServer server;
  // The file starts with a NUL, a CR LF and a partial boundary, so the reader must not end a part
  // at "--boun".
  const std::string binary = std::string("\0\r\n--boun\r\n-", 12) + std::string(70000, 'z');
  const std::string body = Multipart("bound", {{"name=\"Text\"", "line one\r\nline two"},
                                               {"name=\"upload\"; filename=\"tokens.txt\"", binary},
                                               {"filename=\"nameless.txt\"", "skipped"},
                                               {"name=\"empty\"", ""}});
  Variables variables;
  std::vector<std::string> files;
  ASSERT_TRUE(ReadMultipart(server, "bound", body, variables, files));
  EXPECT_EQ(HTTPd::GetVar("text", variables), "line one\r\nline two");
  EXPECT_EQ(HTTPd::GetVar("empty", variables), "");
  ASSERT_EQ(files.size(), 1u);
  // A file's variable holds its path, a newline and the name the client gave.
  EXPECT_EQ(HTTPd::GetVar("upload", variables), files[0] + "\ntokens.txt");
  std::ifstream in(files[0], std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == binary);
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(files[0].c_str(), &file), 0);
  ASSERT_EQ(::stat(std::filesystem::path(files[0]).parent_path().c_str(), &folder), 0);
  // The upload can be read and written by its owner only, and its folder is for its owner only
  // too.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // The same body in pieces of every small size gives the same fields.
  for (std::size_t step : {1u, 2u, 7u, 4096u}) {
    Variables pieces;
    std::vector<std::string> pieceFiles;
    kel::MultipartReader reader("bound", pieces, pieceFiles,
                                [&](std::string& path) { return server.MakeUploadFile(path); });
    // Pieces of 1, 2 and 7 bytes split every boundary and CR LF across Feed calls; 4096 splits
    // inside the file.
    for (std::size_t at = 0; at < body.size(); at += step)
      reader.Feed(std::string_view(body).substr(at, step));
    reader.Finish();
    EXPECT_EQ(HTTPd::GetVar("text", pieces), "line one\r\nline two") << step;
    ASSERT_EQ(pieceFiles.size(), 1u);
    std::ifstream again(pieceFiles[0], std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(again), {}) == binary) << step;
  }

  // Text fields are held in memory only up to the form limit; files may be larger.
  Variables big;
  std::vector<std::string> bigFiles;
  // One text field one byte past kMaxFormBytes overflows, while a file twice that size does not.
  EXPECT_FALSE(ReadMultipart(
      server, "b", Multipart("b", {{"name=\"t\"", std::string(kel::kMaxFormBytes + 1, 'x')}}), big,
      bigFiles));
  EXPECT_TRUE(ReadMultipart(
      server, "b",
      Multipart("b", {{"name=\"f\"; filename=\"f\"", std::string(2 * kel::kMaxFormBytes, 'x')}}),
      big, bigFiles));
}

TEST_F(Wire, UploadsAreGoneOnceTheAnswerIsSent) {
  std::string seenPath, seenContent;
  server.RegisterPage(
      "upload",
      [&](const std::string&, Variables& v, Response& r) -> Response& {
        std::string value = HTTPd::GetVar("file", v);
        seenPath = value.substr(0, value.find('\n'));
        std::ifstream in(seenPath, std::ios::binary);
        seenContent.assign(std::istreambuf_iterator<char>(in), {});
        return r << "name=" << value.substr(value.find('\n') + 1)
                 << " note=" << HTTPd::GetVar("note", v);
      },
      [](const std::string& path, Variables&, kel::ptr<kel::HTTP::UserData>&) {
        return std::make_pair(std::string(), path);
      });
  const std::string content(3 * kel::kMaxFormBytes, 'q');  // larger than any form, streamed
  const std::string body =
      Multipart("XyZ", {{"name=\"note\"", "hi"}, {"name=\"file\"; filename=\"s.db\"", content}});
  std::string answer =
      Exchange(server.Port(),
               "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
               "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  // The view ran without the posted fields (the page posted to itself).
  EXPECT_NE(answer.find("name= note="), std::string::npos) << answer.substr(0, 300);
  // seenPath stays empty: the view saw no "file" variable, so no upload was open to it.
  EXPECT_TRUE(seenPath.empty());

  // With the apply handler that does the work: the file exists while it runs.
  server.RegisterPage(
      "upload2",
      [](const std::string&, Variables&, Response& r) -> Response& { return r << "done"; },
      [&](const std::string&, Variables& v, kel::ptr<kel::HTTP::UserData>&) {
        std::string value = HTTPd::GetVar("file", v);
        seenPath = value.substr(0, value.find('\n'));
        std::ifstream in(seenPath, std::ios::binary);
        seenContent.assign(std::istreambuf_iterator<char>(in), {});
        return std::make_pair(std::string("/"), std::string("done"));
      });
  answer = Exchange(server.Port(),
                    "POST /upload2 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(answer.find("HTTP/1.1 303 See Other\r\nServer: test"), std::string::npos);
  EXPECT_NE(answer.find("Location: /done\r\n"), std::string::npos);
  EXPECT_EQ(seenContent, content);
  EXPECT_FALSE(seenPath.empty());
  // The file that existed while the apply handler ran is removed once the answer has been sent.
  EXPECT_FALSE(std::filesystem::exists(seenPath));

  // A URL-encoded form past the limit is answered 413.
  const std::string form = "v=" + std::string(kel::kMaxFormBytes, 'a');
  answer = Exchange(server.Port(), "POST /echo HTTP/1.1\r\nContent-Length: " +
                                       std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_NE(answer.find("HTTP/1.1 413 Request Entity Too Large\r\n"), std::string::npos);
}

TEST_F(Wire, LongHeadsAndLargeBodiesAreRefusedBeforeTheyAreHeld) {
  // A header block that does not end within the head cap is answered 400, without the rest.
  kel::sock::Socket client = httpd_test::Connect(server.Port());
  // No CR LF ends this head, and one header holds kMaxHeadBytes, so the cap is passed before any
  // end could come.
  client.Send("GET /hello HTTP/1.1\r\nX: " + std::string(kel::kMaxHeadBytes, 'a'), false, false);
  const std::string longHead = httpd_test::ReadAll(client);
  client.Close();
  EXPECT_NE(longHead.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << longHead;
  // One within the cap is read whole.
  EXPECT_NE(Exchange(server.Port(),
                     Get("/hello", "X: " + std::string(kel::kMaxHeadBytes - 200, 'a') + "\r\n"))
                .find("Hello"),
            std::string::npos);
  // A body announced past the limit gets 413 and the error page before it is sent.
  const std::string refused =
      Exchange(server.Port(), "POST /echo HTTP/1.1\r\nContent-Length: 16777216\r\n\r\nv=1");
  EXPECT_NE(refused.find("HTTP/1.1 413 Request Entity Too Large\r\n"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("<title>413 Request Entity Too Large</title>"), std::string::npos);
  // Just below it is read whole.
  const std::size_t room = kel::kMaxRequestBytes - 200;
  std::string body(room, 'z');
  std::string answer =
      Exchange(server.Port(),
               "POST /hello HTTP/1.1\r\nContent-Type: text/plain; boundary=zz\r\nContent-Length: " +
                   std::to_string(room) + "\r\n\r\n" + body);
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
}

// A server that judges heads as a test tells it: each row of the table below.
class Judging : public TestServer {
 public:
  // Each head reaches CheckHead once; refuse sets the status that is answered, maxBody lowers the
  // body limit, and storeFiles false leads to 413 once a file is posted, as the cases below show.
  HeadVerdict CheckHead(const Request& request) override {
    ++heads;
    HeadVerdict verdict;
    if (request.path == "/refused") {
      verdict.refuse = 403;
    } else if (request.path == "/small") {
      verdict.maxBody = 100;
    } else if (request.path == "/nofiles") {
      verdict.storeFiles = false;
    }
    return verdict;
  }
  std::atomic<int> heads{0};
};

TEST(Heads, EveryBodyIsJudgedByItsHeadBeforeAnyOfItIsStored) {
  Judging server;
  testsupport::TempFolder uploads;
  server.SetUploadFolder(uploads.Path());
  for (const char* page : {"refused", "small", "nofiles", "files"}) {
    server.RegisterPage(
        page, [](const std::string&, Variables&, Response& r) -> Response& { return r; },
        [](const std::string&, Variables& v, kel::ptr<kel::HTTP::UserData>&) {
          return std::make_pair(std::string("/"), "got " + HTTPd::GetVar("file", v).substr(0, 1));
        });
  }
  server.Start();
  const std::string upload =
      Multipart("B", {{"name=\"file\"; filename=\"f.bin\"", std::string(5000, 'u')}});
  // Sends the head and the given body bytes, always announcing the full upload's length.
  auto post = [&](const std::string& path, std::size_t announced, const std::string& sent) {
    kel::sock::Socket client = httpd_test::Connect(server.Port());
    client.Send("POST " + path + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n" +
                    "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + sent,
                false, false);
    std::string answer = httpd_test::ReadAll(client);
    client.Close();
    return answer;
  };
  struct Case {
    const char* path;
    bool sendBody;  // false: only the head is sent, the answer must come without the body
    const char* status;
  };
  // "/refused" and "/small" send no body and are still answered, from the head alone: 403, and 413
  // because the upload's length passes maxBody 100.
  const Case cases[] = {
      {"/refused", false, "HTTP/1.1 403 Forbidden\r\n"},
      {"/small", false, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"/nofiles", true, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"/files", true, "HTTP/1.1 303 See Other\r\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = post(c.path, upload.size(), c.sendBody ? upload : std::string());
    EXPECT_NE(answer.find(c.status), std::string::npos) << c.path << "\n" << answer;
    // Nothing of a refused upload stays on disk; an accepted one is gone after its answer.
    EXPECT_TRUE(std::filesystem::is_empty(uploads.Path())) << c.path;
  }
  // Four requests, four heads judged, refused ones included.
  EXPECT_EQ(server.heads, 4);
}

// A server with no protected page, used without Listen for direct page calls and as the second
// listener on a busy port.
class NoAuth : public testsupport::PagedHTTPd {
 public:
  NoAuth() : testsupport::PagedHTTPd("x") {}
  bool CheckCredentials(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool NeedsAuthentication(const std::string&, std::string&) override { return false; }
};

TEST(Pages, LookUpAndPostDispatch) {
  NoAuth server;
  std::vector<std::string> views;
  auto view = [&](const char* tag) {
    return [&views, tag](const std::string& path, Variables& v, Response& r) -> Response& {
      std::string names;
      std::map<std::string, std::vector<std::string>> sorted(v.begin(), v.end());
      for (const auto& entry : sorted) names += entry.first + ",";
      views.push_back(std::string(tag) + ":" + path + ":" + names);
      return r;
    };
  };
  server.RegisterPage("index", view("index"));
  // Registering a name again keeps the first page.
  server.RegisterPage("index", view("second"));  // the first registration stays
  server.RegisterPage("images/logo", view("logo"));
  server.RegisterPage("a", view("a"));
  server.RegisterPage("same", view("same"),
                      [](const std::string& path, Variables&, kel::ptr<kel::HTTP::UserData>&) {
                        return std::make_pair(std::string("/p/"), path);
                      });
  server.RegisterPage("empty", view("emptypage"),
                      [](const std::string&, Variables&, kel::ptr<kel::HTTP::UserData>&) {
                        return std::make_pair(std::string("/p/"), std::string());
                      });

  struct Find {
    const char* path;
    const char* tag;  // null: not found
  };
  // A leading slash is optional; ".page" and a file suffix are dropped; "/a.b/" finds "a" but
  // "/a.b/c" finds nothing; a miss leaves code 404.
  for (const Find& f : {Find{"/index", "index"}, Find{"/index.page", "index"},
                        Find{"index", "index"}, Find{"/images/logo.gif", "logo"},
                        Find{"/a.b/", "a"}, Find{"/a.b/c", nullptr}, Find{"/nothing", nullptr}}) {
    views.clear();
    Response response;
    Variables none;
    // HandleGet is called directly, with no connection and no Listen.
    server.HandleGet(f.path, none, response);
    if (f.tag == nullptr) {
      EXPECT_EQ(response.code, 404) << f.path;
    } else {
      ASSERT_EQ(views.size(), 1u) << f.path;
      EXPECT_EQ(views[0].substr(0, views[0].find(':')), f.tag) << f.path;
    }
  }

  // Request variables mixed with a form field and SERVER_PROTOCOL, to see which of them the view
  // after a post receives.
  Variables posted{
      {"field", {"1"}},  {"HTTP_HOST", {"h"}},         {"REMOTE_ADDR", {"a"}},
      {"HTTPS", {"ON"}}, {"REQUEST_METHOD", {"POST"}}, {"SERVER_PROTOCOL", {"HTTP/1.1"}}};
  views.clear();
  Response noApply;
  // "index" has no apply handler: the view runs with no variables at all.
  server.HandlePost("/index", posted, noApply);
  EXPECT_EQ(views, std::vector<std::string>{"index:/index:"});

  views.clear();
  Response again;
  server.HandlePost("same", posted, again);
  // After the apply handler the view keeps only HTTPS, HTTP_HOST, REMOTE_ADDR and REQUEST_METHOD:
  // the field and SERVER_PROTOCOL are gone.
  EXPECT_EQ(views,
            std::vector<std::string>{"same:same:HTTPS,HTTP_HOST,REMOTE_ADDR,REQUEST_METHOD,"});

  class Redirecting : public kel::HTTP::UserData {
    // User data that asks for a redirect after posts turns the answer into a 303 to the handler's
    // two parts joined, and the view does not run.
    bool RedirectAfterPost() override { return true; }
  };
  views.clear();
  Response redirected;
  redirected.userData = kel::ptr<kel::HTTP::UserData>(new Redirecting());
  server.HandlePost("same", posted, redirected);
  EXPECT_TRUE(views.empty());
  EXPECT_EQ(redirected.code, 303);
  EXPECT_EQ(redirected.Body(), "/p/same");

  Response emptyPage;
  // An empty second part still redirects, to the first part alone.
  server.HandlePost("/empty", posted, emptyPage);
  EXPECT_EQ(emptyPage.code, 303);
  EXPECT_EQ(emptyPage.Body(), "/p/");
}

// A page that holds its worker until released.
class Gate {
 public:
  // Counts the waiter and wakes anyone watching Waiting before it blocks; once open, every later
  // call passes straight through.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Load, MoreThanTwoHundredFiftyRequestsInProgressAreAnswered503) {
  Gate gate;
  TestServer server;
  server.RegisterPage("slow", [&](const std::string&, Variables&, Response& r) -> Response& {
    gate.Wait();
    return r << "done";
  });
  server.SetConnectionsPerAddress(0);  // every client comes from loopback
  server.Start();
  std::vector<kel::sock::Socket> clients;
  // kMaxRequestsInProgress + 1 requests, as the bound is inclusive; only kHttpWorkers of them
  // reach the page, and the rest wait for a worker.
  for (unsigned i = 0; i <= kel::kMaxRequestsInProgress; ++i) {
    clients.push_back(httpd_test::Connect(server.Port()));
    clients.back().Send(Get("/slow"), false, false);
  }
  TestServer::WaitFor(
      [&] { return server.RequestsInProgress() == kel::kMaxRequestsInProgress + 1; });
  // Waiting until every worker is inside the page makes sure the other requests are queued before
  // the extra one comes.
  TestServer::WaitFor([&] { return gate.Waiting() == kel::kHttpWorkers; });
  // The next request, on top of those, is refused with a Retry-After of 5 seconds.
  std::string refused = Exchange(server.Port(), Get("/slow"));
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos);
  EXPECT_NE(refused.find("Service Unavailable, please try again later"), std::string::npos);
  gate.Open();
  for (auto& client : clients) {
    EXPECT_NE(httpd_test::ReadAll(client).find("done"), std::string::npos);
    client.Close();
  }
  // The count falls only as each worker closes its connection.
  TestServer::WaitFor([&] { return server.RequestsInProgress() == 0; });
  // Once the load is gone the server answers again.
  EXPECT_NE(Exchange(server.Port(), Get("/slow")).find("done"), std::string::npos);
}

TEST(Load, StopClosesQueuedConnectionsAndLosesNoCount) {
  Gate gate;
  TestServer server;
  server.RegisterPage("slow", [&](const std::string&, Variables&, Response& r) -> Response& {
    gate.Wait();
    return r << "done";
  });
  server.SetConnectionsPerAddress(0);  // every client comes from loopback
  server.Start();
  std::vector<kel::sock::Socket> clients;
  // Five more than there are workers, so five wait queued behind the held ones.
  for (int i = 0; i < kel::kHttpWorkers + 5; ++i) {
    clients.push_back(httpd_test::Connect(server.Port()));
    clients.back().Send(Get("/slow"), false, false);
  }
  TestServer::WaitFor([&] { return gate.Waiting() == kel::kHttpWorkers; });
  TestServer::WaitFor(
      [&] { return server.RequestsInProgress() == unsigned(kel::kHttpWorkers + 5); });
  // Stop(false) returns with the count already down by the queued five; the held workers go on
  // until the gate opens.
  server.Stop(false);
  // The queued five are closed at once, and the count drops by them.
  EXPECT_EQ(server.RequestsInProgress(), unsigned(kel::kHttpWorkers));
  // Which five were queued is up to the pool: each client without an answer was one of them.
  int closedWithoutAnswer = 0;
  gate.Open();
  for (auto& client : clients) {
    // An empty read means the server closed that client without an answer: it was one of those
    // queued at Stop.
    if (httpd_test::ReadAll(client).empty()) ++closedWithoutAnswer;
    client.Close();
  }
  EXPECT_EQ(closedWithoutAnswer, 5);
  // Listen returns only now; the count is 0, and Listen reported success although it was stopped.
  server.StopAndJoin();
  EXPECT_EQ(server.RequestsInProgress(), 0u);
  EXPECT_TRUE(server.Listened());
  // Reset lets the same server listen again.
  server.Reset();
  EXPECT_FALSE(server.IsStopped());
}

TEST(Timeouts, IdleAndStalledClientsHoldNoWorkerAndAreDropped) {
  TestServer server;
  // A second without data drops a connection, whether nothing, one byte or part of a head came.
  server.SetReadTimeout(1000);
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.Start();
  kel::sock::Socket silent = httpd_test::Connect(server.Port());
  kel::sock::Socket oneByte = httpd_test::Connect(server.Port());
  oneByte.Send("\x16", false, false);  // looks like TLS, then stalls
  kel::sock::Socket partial = httpd_test::Connect(server.Port());
  partial.Send("GET /hello HT", false, false);
  // Meanwhile others are served, and the stalled ones hold no worker.
  EXPECT_NE(Exchange(server.Port(), Get("/hello")).find("Hello"), std::string::npos);
  // The served request counts until its worker has closed it, a moment after the client has read
  // the answer; then nothing is in progress though the stalled clients are still connected.
  TestServer::WaitFor([&] { return server.RequestsInProgress() == 0; });
  EXPECT_EQ(server.RequestsInProgress(), 0u);
  for (auto* client : {&silent, &oneByte, &partial}) {
    // Nothing comes back: each is closed without an answer, even the one whose byte looks like
    // TLS.
    EXPECT_EQ(httpd_test::ReadAll(*client), "");  // closed by the server, without an answer
    client->Close();
  }
  TestServer::WaitFor([&] { return server.RequestsInProgress() == 0; });
}

TEST(Timeouts, ARequestHeadSentByteByByteIsDroppedAtTheHeadDeadline) {
  TestServer server;
  server.SetReadTimeout(5000);  // each byte below comes well within it
  server.SetHeadDeadline(1000);
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.Start();
  kel::sock::Socket slow = httpd_test::Connect(server.Port());
  // One byte of a head that never ends every 100 ms (the pace of the attack, not a wait), until
  // the server has closed; bounded, the loop ends long after the deadline in any case.
  const std::string head = "GET /hello HTTP/1.1\r\nX-Long: " + std::string(200, 'a');
  // The head is 229 bytes, so the loop ends within about 23 seconds; once the server has closed, a
  // Send fails and ends it sooner.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!slow.Send(head.substr(i, 1), false, false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Dropped at the one-second deadline without an answer, though no gap reached the read time-out.
  EXPECT_EQ(httpd_test::ReadAll(slow), "");
  slow.Close();
  TestServer::WaitFor([&] { return server.RequestsInProgress() == 0; });
  // A whole head in time is answered as before.
  EXPECT_NE(Exchange(server.Port(), Get("/hello")).find("Hello"), std::string::npos);
}

// Bodies are read by the server's loop, not by its workers: more stalled bodies than there are
// workers leave every worker free, and a body slower than its time-out and rate is dropped.
TEST(Timeouts, SlowBodiesHoldNoWorkerAndAreDroppedPastTheirTime) {
  auto hello = [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  };
  const std::string head = "POST /hello HTTP/1.1\r\nContent-Length: 1000\r\n\r\nv";
  {
    TestServer server;
    server.SetConnectionsPerAddress(0);  // every client comes from loopback
    server.RegisterPage("hello", hello);
    server.Start();
    std::vector<kel::sock::Socket> slow;
    for (int i = 0; i < kel::kHttpWorkers * 2; ++i) {
      slow.push_back(httpd_test::Connect(server.Port()));
      slow.back().Send(head, false, false);
    }
    // All these bodies are open connections, yet none is a request in progress: bodies are read
    // without a worker.
    TestServer::WaitFor([&] { return server.OpenConnections() == slow.size(); });
    EXPECT_EQ(server.RequestsInProgress(), 0u);
    EXPECT_NE(Exchange(server.Port(), Get("/hello")).find("Hello"), std::string::npos);
    for (auto& client : slow) client.Close();
    TestServer::WaitFor([&] { return server.OpenConnections() == 0; });
  }
  TestServer server;
  // 200 ms for the body, at the minimum rate: the one byte sent is far too slow.
  server.SetBodyTimeout(200, kel::kMinBodyBytesPerSecond);
  server.RegisterPage("hello", hello);
  server.Start();
  kel::sock::Socket stalled = httpd_test::Connect(server.Port());
  stalled.Send(head, false, false);
  EXPECT_EQ(httpd_test::ReadAll(stalled), "");  // closed by the server, without an answer
  stalled.Close();
  TestServer::WaitFor([&] { return server.OpenConnections() == 0; });
  // A whole body in time is answered as before.
  EXPECT_NE(Exchange(server.Port(), head + std::string(999, 'x')).find("Hello"), std::string::npos);
}

TEST(Load, SlowSocketsOfOneAddressCannotHoldEveryWorker) {
  TestServer server;
  server.RegisterPage("hello", [](const std::string&, Variables&, Response& r) -> Response& {
    return r << "Hello";
  });
  server.Start();
  // More half-sent heads than there are workers, all from loopback.
  std::vector<kel::sock::Socket> slow;
  for (int i = 0; i < kel::kHttpWorkers * 2; ++i) {
    slow.push_back(httpd_test::Connect(server.Port()));
    slow.back().Send("GET /hello HT", false, false);
  }
  // With the default per-address limit, the loopback connections stay at kMaxConnectionsPerAddress
  // or fewer however many are made.
  TestServer::WaitFor(
      [&] { return server.RequestsInProgress() <= unsigned(kel::kMaxConnectionsPerAddress); });
  EXPECT_LE(server.OpenConnections(), kel::kMaxConnectionsPerAddress);
  // A whole request of the same address is still answered: it pushes out the oldest slow one.
  EXPECT_NE(Exchange(server.Port(), Get("/hello")).find("Hello"), std::string::npos);
  for (auto& client : slow) client.Close();
  TestServer::WaitFor([&] { return server.RequestsInProgress() == 0; });
  TestServer::WaitFor([&] { return server.OpenConnections() == 0; });
}

TEST(OnePort, PlainAndTLSClientsAndWhatEachModeRefuses) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  auto serve = [](TestServer& server) {
    server.RegisterPage("hello", [](const std::string&, Variables& v, Response& r) -> Response& {
      // HTTPS is "ON" over TLS and empty for plain clients, so each answer shows which path served
      // it.
      return r << "Hello " << HTTPd::GetVar("HTTPS", v);
    });
  };
  auto tlsGet = [](int port) {
    kel::sock::Socket client = httpd_test::Connect(port);
    try {
      // A failed handshake throws, and is reported as "handshake failed" for the checks below.
      client.StartTLS("localhost");
    } catch (const kel::SocketException&) {
      return std::string("handshake failed");
    }
    client.Send(Get("/hello"), false, false);
    std::string answer = httpd_test::ReadAll(client);
    client.Close();
    return answer;
  };

  TestServer both;
  serve(both);
  both.Start(true, true, certs.serverCertPem, certs.serverKeyPem);
  EXPECT_NE(tlsGet(both.Port()).find("Hello ON"), std::string::npos);
  // "Hello " with an empty HTTPS, then the CRLF the server writes after the body.
  EXPECT_NE(Exchange(both.Port(), Get("/hello")).find("\r\n\r\nHello \r\n"), std::string::npos);
  // A handshake that stalls halfway holds nothing that other clients need, and a body over TLS
  // (many records, some of them waiting inside the session) is read whole.
  kel::sock::Socket stalled = httpd_test::Connect(both.Port());
  // A handshake begun and left here; the TLS client after it is served meanwhile.
  stalled.Send(std::string("\x16\x03\x01\x02\x00\x01", 6), false, false);
  EXPECT_NE(tlsGet(both.Port()).find("Hello ON"), std::string::npos);
  {
    kel::sock::Socket client = httpd_test::Connect(both.Port());
    client.StartTLS("localhost");
    const std::string form = "name=" + std::string(300000, 'n');
    client.Send("POST /hello HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) +
                    "\r\n\r\n" + form,
                false, false);
    EXPECT_NE(httpd_test::ReadAll(client).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    client.Close();
  }
  stalled.Close();

  TestServer tlsOnly;
  serve(tlsOnly);
  tlsOnly.Start(false, true, certs.serverCertPem, certs.serverKeyPem);
  std::string refused = Exchange(tlsOnly.Port(), Get("/hello"));
  // A plain client of a TLS-only server gets 403 with a short text body.
  EXPECT_NE(refused.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos);
  EXPECT_NE(refused.find("\r\n\r\nSecure connection required\r\n"), std::string::npos);
  EXPECT_NE(tlsGet(tlsOnly.Port()).find("Hello ON"), std::string::npos);

  TestServer plainOnly;
  serve(plainOnly);
  plainOnly.Start(true, false, certs.serverCertPem, certs.serverKeyPem);
  // A plain-only server does not take a handshake, even with a certificate given.
  EXPECT_EQ(tlsGet(plainOnly.Port()), "handshake failed");

  TestServer badKey;
  serve(badKey);
  // A bad key fails every handshake, but the server still binds and plain clients are served.
  badKey.Start(true, true, certs.serverCertPem, "not a key");
  EXPECT_EQ(tlsGet(badKey.Port()), "handshake failed");
  EXPECT_NE(Exchange(badKey.Port(), Get("/hello")).find("Hello"), std::string::npos);
}

// A handshake's private-key operation runs on a handshake worker: while one is held there, the
// loop goes on reading and answering plain clients, and another TLS client completes its own
// handshake on another worker.
TEST(OnePort, AHandshakeHeldOnItsWorkerHoldsNoOtherClient) {
  const auto& certs = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust(certs.caFile);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  TestServer server;
  server.RegisterPage("hello", [](const std::string&, Variables& v, Response& r) -> Response& {
    return r << "Hello " << HTTPd::GetVar("HTTPS", v);
  });
  // The first step of the first handshake waits until the test lets it go.
  server.SetHandshakeHook([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Only the first call of the hook holds; later calls see holding set and return at once.
    if (holding) return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  server.Start(true, true, certs.serverCertPem, certs.serverKeyPem);
  const auto tlsGet = [&server] {
    kel::sock::Socket client = httpd_test::Connect(server.Port());
    std::string answer = "handshake failed";
    try {
      client.StartTLS("localhost");
      client.Send(Get("/hello"), false, false);
      answer = httpd_test::ReadAll(client);
    } catch (const kel::SocketException&) {
    }
    client.Close();
    return answer;
  };
  std::string heldAnswer;
  // The held client runs on its own thread, since its handshake does not end until it is released.
  std::thread held([&] { heldAnswer = tlsGet(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
  }
  // With the first handshake held on its worker, a plain request and a second TLS client both
  // finish.
  EXPECT_NE(Exchange(server.Port(), Get("/hello")).find("\r\n\r\nHello \r\n"), std::string::npos);
  EXPECT_NE(tlsGet().find("Hello ON"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  // Notified after the lock is let go, so the woken hook can take it at once.
  changed.notify_all();
  held.join();
  EXPECT_NE(heldAnswer.find("Hello ON"), std::string::npos);
}

TEST(Listen, BusyPortFailsAndStopEndsListenPromptly) {
  TestServer first;
  first.Start();
  NoAuth second;
  // The port is still bound by first, so Listen fails at once instead of serving.
  EXPECT_FALSE(second.Listen(first.Port(), true, false, "", "", ""));
  // Stop ends first's Listen; it returned true, and the server reads as stopped.
  first.StopAndJoin();
  EXPECT_TRUE(first.Listened());
  EXPECT_TRUE(first.IsStopped());
}

}  // namespace

namespace {

// Runs curl (Debian's, a real HTTP and TLS client) and returns what it printed.
std::string Curl(const std::vector<std::string>& arguments) {
  kel::Process curl("/usr/bin/curl", arguments);
  std::string out;
  char piece[4096];
  std::size_t count;
  while ((count = std::fread(piece, 1, sizeof piece, curl->output)) > 0) out.append(piece, count);
  curl.Wait();
  return out;
}

TEST(Curl, ServesPlainAndTLSOnOnePort) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl"));
  const auto& certs = testsupport::SharedTlsCerts();
  TestServer server;
  server.RegisterPage("hello", [](const std::string&, Variables& v, Response& r) -> Response& {
    return r << "Hello " << HTTPd::GetVar("HTTPS", v) << " " << HTTPd::GetVar("name", v);
  });
  server.Start(true, true, certs.serverCertPem, certs.serverKeyPem);
  const std::string port = std::to_string(server.Port());
  // Two spaces, as HTTPS is empty on a plain request; curl stops at Content-Length, so the CRLF
  // after the body is not in its output.
  EXPECT_EQ(Curl({"-s", "--max-time", "20", "http://127.0.0.1:" + port + "/hello?name=plain"}),
            "Hello  plain");
  EXPECT_EQ(Curl({"-s", "--max-time", "20", "--cacert", certs.caFile,
                  "https://localhost:" + port + "/hello?name=tls"}),
            "Hello ON tls");
  // curl asks for deflate and undoes it.
  EXPECT_EQ(Curl({"-s", "--max-time", "20", "--compressed", "-H", "Accept-Encoding: deflate",
                  "http://127.0.0.1:" + port + "/hello.page?name=z"}),
            "Hello  z");
  // A multipart form posted with -F reaches the page like any other post; -i prints the head as
  // well.
  std::string head = Curl({"-s", "-i", "--max-time", "20", "-X", "POST", "-F", "name=form",
                           "http://127.0.0.1:" + port + "/hello"});
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
}

}  // namespace
