// How a page answers (a part of the page context, page_context.h): the texts of the strings file,
// the redirect that answers a post (with or without a message for the next page), and, from the
// server, the page's template behind the login, a view behind a level, and the refusal in the
// administration's frame. The texts are read from the template cache under its lock; no lock
// of its own.
#pragma once
#include <string>

#include "httpd/admin_page.h"
#include "httpd/page_request.h"

class TarnquillHttpd;
class TemplateCache;

class PageAnswers {
 public:
  // server and cache outlive this object.
  PageAnswers(TarnquillHttpd& server, TemplateCache& cache) : server_(server), cache_(cache) {}

  // The text of key in the section of the strings file, or key itself.
  std::string GetString(const std::string& key, const std::string& section) const;
  // A target that begins with "/" or holds "://" is taken whole; other targets get the session's
  // prefix ("/" at level 0, else "/Session/<id>/").
  static void RedirectTo(AdminRedirect& result, const AdminRequestData& data,
                         const std::string& target);
  // The message (the key's text of section "errors") and its success flag for the next page,
  // then RedirectTo.
  void RedirectWithMessage(AdminRedirect& result, AdminRequestData& data, const std::string& target,
                           bool success, const std::string& key) const;
  // The page's template behind level 0: what every view that shows its template ends in.
  kel::HTTP::Response& GuardRenderPage(const std::string& path, kel::HTTP::Variables& variables,
                                       kel::HTTP::Response& response) const;
  // A view behind a level: below it, 307 to "/login" for level 0 and 403 otherwise.
  kel::HTTP::Response& GuardView(int level, AdminPageView view, const std::string& path,
                                 kel::HTTP::Variables& variables,
                                 kel::HTTP::Response& response) const;
  // Status 403 with the text of the message key inside the administration's own frame.
  kel::HTTP::Response& WriteRefusal(const std::string& messageKey, kel::HTTP::Variables& variables,
                                    kel::HTTP::Response& response) const;

 private:
  TarnquillHttpd& server_;
  TemplateCache& cache_;
};
