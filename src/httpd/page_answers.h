// How a page answers (a part of the page context, page_context.h): the texts of the strings file,
// the redirect that answers a post (with or without a message for the next page), the guard of a
// view behind a level, and the refusal in the administration's own frame. What the pages show is
// drawn by the server, the one renderer of the templates (PageRenderer). The texts are read from
// the template cache under its lock; no lock of its own.
#pragma once
#include <string>

#include "httpd/admin_page.h"
#include "httpd/page_request.h"

class PageContext;
class TemplateCache;

// What the server draws for the pages' answers: its templates and files, with the request's
// session and page variables.
class PageRenderer {
 public:
  // The generic view: the page's template with the page variables, or a file of the template
  // folder.
  virtual kel::HTTP::Response& RenderPage(const std::string& path, kel::HTTP::Variables& variables,
                                          kel::HTTP::Response& response) = 0;
  // The cached template of that name, shown as the page pageName (without ".page").
  virtual kel::HTTP::Response& RenderTemplate(const std::string& templateName,
                                              const std::string& pageName,
                                              kel::HTTP::Variables& variables,
                                              kel::HTTP::Response& response) = 0;

 protected:
  ~PageRenderer() = default;
};

class PageAnswers {
 public:
  // The frame of a refused request's message (an include file: no page of its own).
  static constexpr char kRefusalTemplate[] = "i_refused.incl";
  // The message of a settings save that failed, and the words (section "errors") that follow it
  // with the reason while the settings file does not parse.
  static constexpr char kNotSavedKey[] = "NotSaved";
  static constexpr char kFileRefusedKey[] = "SettingsFileRefused";

  // renderer, cache and context outlive this object; context is the one the views are given.
  PageAnswers(PageRenderer& renderer, TemplateCache& cache, PageContext& context)
      : renderer_(renderer), cache_(cache), context_(context) {}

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
  // A refused request of a logged-in session: status 403 with the text of the message key
  // (section "errors") inside the administration's own frame, with the menu and a way back; the
  // text alone where there is no frame to show it in.
  kel::HTTP::Response& WriteRefusal(const std::string& messageKey, kel::HTTP::Variables& variables,
                                    kel::HTTP::Response& response) const;

 private:
  // The answer to a session below level (307 to "/login" or the refusal), or null when it may
  // see the view.
  kel::HTTP::Response* Refuse(int level, kel::HTTP::Variables& variables,
                              kel::HTTP::Response& response) const;

  PageRenderer& renderer_;
  TemplateCache& cache_;
  PageContext& context_;
};
