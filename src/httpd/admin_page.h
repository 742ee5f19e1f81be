// The rows of the administration's page registry: what a page is to the server (who sees it, who
// may post to it, its handlers). What the handlers are given of a request is in page_request.h. The
// server (tarnquill_httpd.h) names these types as its own (TarnquillHttpd::Page, ::PageView).
#pragma once
#include <string>

#include "httpd/admin_page_router.h"
#include "httpd/page_request.h"

class PageContext;

// A page's handlers, given the server's page context (page_context.h). A view renders its template
// by ending in context.Answers().GuardRenderPage(path, variables, response); an apply returns the
// result of PageAnswers::RedirectTo or context.Answers().RedirectWithMessage.
using AdminPageView = kel::HTTP::Response& (*)(PageContext& context, const std::string& path,
                                               kel::HTTP::Variables& variables,
                                               kel::HTTP::Response& response);
using AdminPageApply = AdminRedirect (*)(PageContext& context, const std::string& path,
                                         kel::HTTP::Variables& variables, AdminRequestData& data);

// A page may have one action: a post that holds the action's field does that one thing and
// writes its own answer (a mail sent now, a window sent on to another server), whatever the
// page's apply does. Its level stands for that post alone and may be below postLevel. Nothing
// that changes anything is done on a GET: a link or an image of another site can make a browser
// GET a page, but not post the session's form token from one of our pages.
struct AdminPageAction {
  const char* field = nullptr;  // null: the page has no action
  int level = kLevelServer;
  AdminPageView answer = nullptr;
};

// One row of the registry. A session below viewLevel is refused the page: 307 to "/login" when it
// is not logged in, else 403. A post from a session below postLevel is refused before its body is
// read (403), except from a session that sees the page's form (viewLevel) but may not use it: that
// one gets the page back with "AccessDenied". A page without an apply takes no form: its postLevel
// is kLevelServer, whose post shows the page.
struct AdminPage {
  const char* name;
  int viewLevel;
  int postLevel;
  AdminPageView view = nullptr;    // null: the page's template (GuardRenderPage)
  AdminPageApply apply = nullptr;  // null: the page takes no form
  AdminPageAction action = {};
};

// The pages the server serves itself, as their rows take them: the login form and its post, the
// logout's post, and the small pages "noop", "version" and "point.gif" (tarnquill_httpd.h says what
// each does).
extern const AdminPageView kServerViewLogin;
extern const AdminPageApply kServerApplyLogin;
extern const AdminPageApply kServerApplyLogout;
extern const AdminPageView kServerViewNoop;
extern const AdminPageView kServerViewVersion;
extern const AdminPageView kServerViewPointGif;
