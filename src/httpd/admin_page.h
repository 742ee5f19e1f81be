// The rows of the administration's page registry and the data of one request: what a page is to
// the server (who sees it, who may post to it, its handlers) and what its handlers are given. The
// server (tarnquill_httpd.h) names these types as its own (TarnquillHttpd::Page, ::TQUserData).
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "cgp/dataset.h"
#include "httpd/admin_page_router.h"
#include "httpd/httpd.h"
#include "httpd/web_sessions.h"

class PageContext;
class TarnquillHttpd;

// The result of an apply handler: (prefix, page) of the redirect that answers the post.
using AdminRedirect = std::pair<std::string, std::string>;

// Per-request data, attached to the response by the server's HandleGet and HandlePost.
class AdminRequestData : public kel::HTTP::UserData {
 public:
  AdminRequestData(TarnquillHttpd* server, std::shared_ptr<WebSession> session);
  // After an apply handler: false to show the page again in place; a message is kept in the
  // session for the page the redirect leads to.
  bool RedirectAfterPost() override;

  std::string message;  // translated message for the next page
  bool success = true;
  bool redirect = true;  // an apply handler clears it to have its page shown in place
  std::shared_ptr<WebSession> session;  // never null; the shared empty session at level 0
  cgp::DataSet pageVariables;           // template variables of this request (a dictionary)
  std::string clientAddress;            // the address the request came from
  TarnquillHttpd* server;
};

// A page's handlers, given the server's page context (page_context.h). A view renders its template
// by ending in context.GuardRenderPage(path, variables, response); an apply returns the result of
// the context's RedirectTo or RedirectWithMessage.
using AdminPageView = kel::HTTP::Response& (*)(PageContext& context, const std::string& path,
                                               kel::HTTPd::Variables& variables,
                                               kel::HTTP::Response& response);
using AdminPageApply = AdminRedirect (*)(PageContext& context, const std::string& path,
                                         kel::HTTPd::Variables& variables, AdminRequestData& data);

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
