// What a page handler is given of its request besides the page context (page_context.h): the
// request's fields (kel::HTTP::Variables, GetVar, HasVar), the answer it writes (a
// kel::HTTP::Response and its manipulators, Code and the like), the request's own data
// (AdminRequestData: the session, the page variables, the message for the next page) and the
// redirect an apply answers with (AdminRedirect). Pages include this and never the server's header
// (tarnquill_httpd.h), which names these types as its own (TarnquillHttpd::TQUserData, ::Redirect).
// Nothing here throws.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "cgp/dataset.h"
#include "httpd/http_response.h"
#include "httpd/http_variables.h"
#include "httpd/web_sessions.h"
#include "kel/ptr.h"

// The result of an apply handler: (prefix, page) of the redirect that answers the post.
using AdminRedirect = std::pair<std::string, std::string>;

// Per-request data, attached to the response by the server's HandleGet and HandlePost.
class AdminRequestData : public kel::HTTP::UserData {
 public:
  // A page variable (a dictionary) whose entries the page's "settings" show in place of the
  // stored ones: the values of a form whose post was refused, shown again.
  static constexpr char kPostedSettings[] = "postedsettings";

  // sessions keeps the message for the page the redirect leads to (the server's).
  AdminRequestData(WebSessions* sessions, std::shared_ptr<WebSession> session);
  // The request's data, or null for a response that has none.
  static AdminRequestData* Of(const kel::HTTP::Response& response);
  static AdminRequestData* Of(const kel::ptr<kel::HTTP::UserData>& data);
  // After an apply handler: false to show the page again in place; a message is kept in the
  // session for the page the redirect leads to.
  bool RedirectAfterPost() override;

  std::string message;  // translated message for the next page
  bool success = true;
  bool redirect = true;  // an apply handler clears it to have its page shown in place
  std::shared_ptr<WebSession> session;  // never null; the shared empty session at level 0
  cgp::DataSet pageVariables;           // template variables of this request (a dictionary)
  std::string clientAddress;            // the address the request came from

 private:
  WebSessions* sessions_;  // where RedirectAfterPost keeps the message
};
