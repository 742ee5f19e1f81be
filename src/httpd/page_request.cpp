// A request's own data: made by the server for each request, found again by the pages.
#include "httpd/page_request.h"

#include <memory>

// When no user is given, the session falls back to the shared empty session, which keeps session
// non-null.
AdminRequestData::AdminRequestData(WebSessions* sessions, std::shared_ptr<WebSession> user)
    : session(user ? user : WebSessions::EmptySession()),
      pageVariables(cgp::DataSet::DICTIONARY),
      sessions_(sessions) {}

AdminRequestData* AdminRequestData::Of(const kel::ptr<kel::HTTP::UserData>& data) {
  // The dynamic_cast gives null when the attached data is of another type.
  return data.IsNull() ? nullptr : dynamic_cast<AdminRequestData*>(data.Get());
}

AdminRequestData* AdminRequestData::Of(const kel::HTTP::Response& response) {
  return Of(response.userData);
}

bool AdminRequestData::RedirectAfterPost() {
  if (!redirect) return false;
  if (message.empty()) return true;
  // A message that cannot be kept (no login, or no sessions) returns false, so the page is shown
  // in place with its message instead of losing it.
  if (session->level == kLevelNone || sessions_ == nullptr) return false;
  sessions_->KeepLastPost(*session, std::make_shared<LastPostData>(LastPostData{message, success}));
  return true;
}
