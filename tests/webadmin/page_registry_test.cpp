// Who may see and who may post to each page of the program's administration, at every level from
// a visitor to the server's administrator, read from the server's own answers (in process, with
// the real page handlers): one row per page of the registry. The head check of a post (what
// share of a body the reading loop lets it send) must agree with the post's answer.
#include <gtest/gtest.h>

#include <string>

#include "httpd/tarnquill_httpd.h"
#include "webadmin/page_server.h"

namespace {

// Outcomes by level, one letter per level 0 (no session), 1 (user), 2 (domain administrator)
// and 3 (server administrator).
// GET:  L = 307 to "/login", R = refused (403), H = 301 to the user's own page, S = shown.
// POST: L = 307 to "/login", F = refused before the page (403), D = the page's apply refused it
//       ("AccessDenied" carried to the page), A = answered by the page.
struct PageAccessRow {
  const char* page;
  const char* get;
  const char* post;
};

const PageAccessRow kRegistry[] = {
    {"general", "LRRS", "LFFA"},
    {"filter", "LRRS", "LFFA"},
    {"learn", "LRRS", "LFFA"},
    {"drop", "LRRS", "LFFA"},
    {"advanced", "LRRS", "LFFA"},
    {"database", "LRSS", "LFAA"},
    {"statistics", "LRSS", "LFDA"},
    {"whiteblacklists", "LRRS", "LFFA"},
    {"regex", "LRRS", "LFFA"},
    {"testmessage", "LRRS", "LFFA"},
    {"login", "SHSS", "AAAA"},
    {"upgrade", "LRRS", "LFFA"},
    {"wizard", "LRRS", "LFFA"},
    {"setup1", "LRRS", "LFFA"},
    {"setup2", "LRRS", "LFFA"},
    {"setup3", "LRRS", "LFFA"},
    {"setup4", "LRRS", "LFFA"},
    {"setup5", "LRRS", "LFFA"},
    {"setup6", "LRRS", "LFFA"},
    {"setup7", "LRRS", "LFFA"},
    {"user", "LSSS", "LAAA"},
    {"listselector", "LRSS", "LFFA"},
    {"noop", "LSSS", "LFFA"},
    {"version", "SSSS", "FFFA"},
    {"point.gif", "SSSS", "FFFA"},
    {"i_defaultfoot.incl", "LSSS", "LFFA"},
    {"i_defaulthead.incl", "LSSS", "LFFA"},
    {"index", "LHSS", "LFFA"},
    {"script.js", "SSSS", "FFFA"},
    {"rsa.js", "SSSS", "FFFA"},
    {"indicator.gif", "SSSS", "FFFA"},
    {"jquery.min.js", "SSSS", "FFFA"},
    {"mailboxbrowser", "LRRS", "LFFA"},
    // Last: its post ends the sessions.
    {"logout", "LSSS", "LAAA"},
};

// The pages' actions: a post that holds the action's field is judged by the action's level, at
// its head as at its answer; a GET that holds it is the page's view.
struct PageActionRow {
  const char* page;
  const char* field;
  const char* post;
};

const PageActionRow kActions[] = {
    {"statistics", "getreport=1", "LFAA"},
    {"mailboxbrowser", "mailbox=INBOX&account=john@mail.example.com", "LFFA"},
};

// Fields that keep the pages' own checks out of the way: the lists of the domain administrator's
// own domain, and a token query (what a domain administrator may post to the database page).
constexpr char kOwnedFields[] = "listowner=example.org&query=free";

class PageRegistry : public pagetest::PageServer {
 protected:
  static std::string Target(int level, const std::string& page) {
    static const char* const kPrefix[] = {"/", "/Session/user/", "/Session/domainadmin/",
                                          "/Session/serveradmin/"};
    return kPrefix[level] + page;
  }

  char GetOutcome(int level, const std::string& page, const std::string& fields = kOwnedFields) {
    TarnquillHttpd::Variables variables;
    TarnquillHttpd::DecodeUrlEncoded(fields, variables);
    kel::HTTP::Response response;
    server_->HandleGet(Target(level, page), variables, response);
    if (response.code == 307 && response.Body() == "/login") return 'L';
    if (response.code == 403) return 'R';
    if (response.code == 301 && response.Body() == "/Session/user/user") return 'H';
    if (response.code == 404) return 'N';
    return 'S';
  }

  char PostOutcome(int level, const std::string& page, const std::string& fields = kOwnedFields) {
    const std::string target = Target(level, page);
    TarnquillHttpd::Variables variables;
    TarnquillHttpd::DecodeUrlEncoded(testsupport::WithFormToken(*server_, target, fields),
                                     variables);
    kel::HTTP::Response response;
    server_->HandlePost(target, variables, response);
    if (response.code == 307 && response.Body() == "/login") return 'L';
    if (response.code == 403) return 'F';
    if (response.code == 404) return 'N';
    const TarnquillHttpd::TQUserData* data = TarnquillHttpd::UserDataOf(response);
    if (data != nullptr && !data->success &&
        data->message == server_->GetString("AccessDenied", "errors"))
      return 'D';
    return 'A';
  }

  // Whether the reading loop lets a post of that level send a form to the page.
  bool HeadTakesForm(int level, const std::string& page) {
    kel::HTTPd::Request request;
    request.get = false;
    request.authorized = true;
    request.path = Target(level, page);
    const kel::HTTPd::HeadVerdict verdict = server_->CheckHead(request);
    return verdict.refuse == 0 && verdict.maxBody >= kel::kMaxFormBytes;
  }
};

TEST_F(PageRegistry, ViewAndPostLevelsOfEveryPage) {
  for (const PageAccessRow& row : kRegistry) {
    std::string get, post;
    for (int level = kLevelNone; level <= kLevelServer; ++level) get += GetOutcome(level, row.page);
    for (int level = kLevelNone; level <= kLevelServer; ++level) {
      // The head first: the logout's post ends the session.
      const bool headTakesForm = level > kLevelNone && HeadTakesForm(level, row.page);
      const char outcome = PostOutcome(level, row.page);
      post += outcome;
      if (level > kLevelNone) {
        EXPECT_EQ(headTakesForm, outcome != 'F') << row.page << " " << level;
      }
    }
    EXPECT_EQ(get, row.get) << row.page;
    EXPECT_EQ(post, row.post) << row.page;
  }
}

TEST_F(PageRegistry, ActionsArePostsOfTheirOwnLevel) {
  for (const PageActionRow& row : kActions) {
    std::string get, post;
    for (int level = kLevelNone; level <= kLevelServer; ++level) {
      get += GetOutcome(level, row.page, row.field);
      const bool headTakesForm = level > kLevelNone && HeadTakesForm(level, row.page);
      const char outcome = PostOutcome(level, row.page, row.field);
      post += outcome;
      if (level > kLevelNone) {
        EXPECT_EQ(headTakesForm, outcome != 'F') << row.page << " " << level;
      }
    }
    // The GET is the page's view, row for row.
    std::string view;
    for (const PageAccessRow& page : kRegistry) {
      if (std::string(page.page) == row.page) view = page.get;
    }
    EXPECT_EQ(get, view) << row.page;
    EXPECT_EQ(post, row.post) << row.page;
  }
}

}  // namespace
