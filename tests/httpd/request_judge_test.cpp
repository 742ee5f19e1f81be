// The one judgement of an administration request: every spelling of a path (session prefix,
// case, ".page", an extension) reads one way, and only the login page's own name is a login.
#include "httpd/request_judge.h"

#include <gtest/gtest.h>

namespace {

struct JudgeCase {
  const char* method;
  const char* path;
  RequestKind kind;
  bool isPublic;
  const char* name;     // the registry name the path reaches
  const char* session;  // the id of its session prefix
};

constexpr RequestKind kView = RequestKind::kView;
constexpr RequestKind kPost = RequestKind::kPost;
constexpr RequestKind kLogin = RequestKind::kLogin;
constexpr RequestKind kLogout = RequestKind::kLogout;
constexpr RequestKind kFlush = RequestKind::kFlush;

const JudgeCase kCases[] = {
    // Every spelling of the login page's own name is a login, whatever the session prefix.
    {"POST", "/login", kLogin, true, "login", ""},
    {"POST", "/LOGIN", kLogin, true, "login", ""},
    {"POST", "/Login.PAGE", kLogin, true, "login", ""},
    {"POST", "/Session/x/login", kLogin, true, "login", "x"},
    {"POST", "/SESSION/abc/LOGIN.page", kLogin, true, "login", "abc"},
    // File names are files: never a login, whatever they begin with.
    {"POST", "/login.css", kPost, true, "login.css", ""},
    {"POST", "/login.js", kPost, true, "login.js", ""},
    {"POST", "/login.gif", kPost, true, "login.gif", ""},
    {"POST", "/LOGIN.GIF", kPost, true, "login.gif", ""},
    {"POST", "/Session/x/login.gif", kPost, true, "login.gif", "x"},
    {"POST", "/login.page.css", kPost, true, "login.page.css", ""},
    {"POST", "/login.txt", kPost, false, "login.txt", ""},
    {"POST", "/loginx", kPost, false, "loginx", ""},
    {"POST", "/login/", kPost, false, "login/", ""},
    {"POST", "//login", kPost, false, "/login", ""},
    {"POST", "/logout", kLogout, false, "logout", ""},
    {"POST", "/Session/s/LOGOUT.page", kLogout, false, "logout", "s"},
    {"POST", "/logout.css", kPost, true, "logout.css", ""},
    {"POST", "/Session/s/flush", kFlush, false, "flush", "s"},
    {"POST", "/", kPost, false, "", ""},
    // Views: "/" and "" are the index, ".page" goes, a prefix without its slash is no prefix.
    {"GET", "/login", kView, true, "login", ""},
    {"GET", "/login.css", kView, true, "login.css", ""},
    {"GET", "/", kView, false, "index", ""},
    {"GET", "", kView, false, "index", ""},
    {"GET", "/Session/s3/", kView, false, "index", "s3"},
    {"GET", "/Session/s3", kView, false, "session/s3", ""},
    {"GET", "/Session/s3/General.page", kView, false, "general", "s3"},
    {"GET", "/Session/s3/FLUSH", kFlush, false, "flush", "s3"},
    {"GET", "/VERSION", kView, true, "version", ""},
    {"GET", "/Session/s3/jquery.min.js", kView, true, "jquery.min.js", "s3"},
    {"GET", "/images/logo.png", kView, false, "images/logo.png", ""},
    {"GET", "/a.b/c", kView, false, "a.b/c", ""},
};

TEST(RequestJudge, EachSpellingOfAPathIsJudgedOnce) {
  for (const JudgeCase& c : kCases) {
    const bool get = std::string(c.method) == "GET";
    const Judgement judged = JudgeRequest(c.path, get);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(judged.kind, c.kind);
    EXPECT_EQ(judged.isPublic, c.isPublic);
    EXPECT_EQ(judged.target.name, c.name);
    EXPECT_EQ(judged.target.sessionId, c.session);
    EXPECT_EQ(judged.target.hasSession, *c.session != '\0');
  }
  // A file is what has a "." in its last part; a page's own name has none.
  EXPECT_TRUE(ReadAdminPath("/Session/s/point.gif", true).file);
  EXPECT_FALSE(ReadAdminPath("/a.b/c", true).file);
  EXPECT_FALSE(ReadAdminPath("/general.page", true).file);
}

}  // namespace
