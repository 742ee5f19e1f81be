// The strings and the redirects of the pages' answers.
#include "httpd/page_answers.h"

#include "httpd/template_cache.h"
#include "kel/strings.h"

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
  data.message = GetString(key, "errors");
  data.success = success;
  RedirectTo(result, data, target);
}
