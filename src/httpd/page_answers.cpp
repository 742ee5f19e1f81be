// The strings, the redirects, the guards and the refusal of the pages' answers.
#include "httpd/page_answers.h"

#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/page_context.h"
#include "httpd/template_cache.h"
#include "httpd/wssp.h"
#include "kel/strings.h"

using kel::HTTP::AllowCache;
using kel::HTTP::Code;

std::string PageAnswers::GetString(const std::string& key, const std::string& section) const {
  return cache_.Text(key, section);
}

void PageAnswers::RedirectTo(AdminRedirect& result, const AdminRequestData& data,
                             const std::string& target) {
  if (kel::StartsWith(target, "/") || target.find("://") != std::string::npos)
    result = AdminRedirect(target, "");
  else if (data.session->level == kLevelNone)
    result = AdminRedirect("/", target);
  else
    result = AdminRedirect("/Session/" + data.session->id + "/", target);
}

void PageAnswers::RedirectWithMessage(AdminRedirect& result, AdminRequestData& data,
                                      const std::string& target, bool success,
                                      const std::string& key) const {
  // Replaces any earlier message rather than adding to it.
  data.message = GetString(key, "errors");
  // A settings file that does not parse refuses every save until it is mended: the page says so.
  if (!success && key == kNotSavedKey) {
    // Copied into a local string, so the text stays valid after the settings values are released.
    // Example: "Not saved." becomes "Not saved." + " " + the refusal words + " " + reason + ".".
    const std::string refusal = context_.Application().PublishedSettings().Values()->fileRefusal;
    if (!refusal.empty())
      data.message += " " + GetString(kFileRefusedKey, "errors") + " " + refusal + ".";
  }
  data.success = success;
  // Runs last, after success is set; it reads only the session, so the message fields do not
  // affect the target.
  RedirectTo(result, data, target);
}

kel::HTTP::Response* PageAnswers::Refuse(int level, kel::HTTP::Variables& variables,
                                         kel::HTTP::Response& response) const {
  const AdminRequestData* data = AdminRequestData::Of(response);
  // With no request data there is no session to test, so the view is allowed; a session passes
  // when its level is at least level.
  if (data == nullptr || data->session->level >= level) return nullptr;
  // A session with no login is sent to "/login" with status 307 instead of being shown a 403.
  if (data->session->level == kLevelNone) return &(response << Code(307) << "/login");
  return &WriteRefusal("AccessDenied", variables, response);
}

kel::HTTP::Response& PageAnswers::GuardView(int level, AdminPageView view, const std::string& path,
                                            kel::HTTP::Variables& variables,
                                            kel::HTTP::Response& response) const {
  // The view runs only when Refuse returns null.
  if (kel::HTTP::Response* refused = Refuse(level, variables, response)) return *refused;
  return view(context_, path, variables, response);
}

kel::HTTP::Response& PageAnswers::GuardRenderPage(const std::string& path,
                                                  kel::HTTP::Variables& variables,
                                                  kel::HTTP::Response& response) const {
  if (kel::HTTP::Response* refused = Refuse(kLevelNone, variables, response)) return *refused;
  return renderer_.RenderPage(path, variables, response);
}

kel::HTTP::Response& PageAnswers::WriteRefusal(const std::string& messageKey,
                                               kel::HTTP::Variables& variables,
                                               kel::HTTP::Response& response) const {
  const std::string text = GetString(messageKey, "errors");
  // Status 403 and the no-cache flag are written before either body, so both replies carry them.
  response << Code(403) << AllowCache(false);
  AdminRequestData* data = AdminRequestData::Of(response);
  // The frame needs both the request data, which carries the message, and the cached template.
  if (data == nullptr || cache_.Find(kRefusalTemplate) == nullptr) {
    // No frame to show it in: the text alone still says why.
    return response << WSSPPage::EscapeHTML(text);
  }
  // The template reads its text from the request data, so the message and the failed flag must be
  // set before it is rendered.
  data->message = text;
  data->success = false;
  return renderer_.RenderTemplate(kRefusalTemplate, "refused", variables, response);
}
