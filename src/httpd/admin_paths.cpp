// The two entry points of every administration request (session, public paths, page variables,
// path normalisation), the page registry and the one place where a request is judged against its
// page's row (who may see it, who may post to it), the guards in front of the handlers, and the
// message carried across a post.
#include <exception>

#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// The home page of administrators. A logged-in session below its level (a user) lands on the
// page of its own lists instead of a refusal.
constexpr char kIndexPage[] = "index";
constexpr char kHomeBelowIndex[] = "user";

bool EndsWithPage(const std::string& path) {
  return path.size() >= 5 && kel::EndsWith(path, ".page");
}

}  // namespace

const std::shared_ptr<WebSession>& TarnquillHttpd::EmptySession() {
  static const std::shared_ptr<WebSession>* const empty =
      new std::shared_ptr<WebSession>(std::make_shared<WebSession>());
  return *empty;
}

TarnquillHttpd::TQUserData* TarnquillHttpd::UserDataOf(const kel::ptr<kel::HTTP::UserData>& data) {
  return data.IsNull() ? nullptr : dynamic_cast<TQUserData*>(data.Get());
}

TarnquillHttpd::TQUserData* TarnquillHttpd::UserDataOf(const kel::HTTP::Response& response) {
  return UserDataOf(response.userData);
}

bool TarnquillHttpd::IsPublicPath(const std::string& path) {
  const std::string lowered = kel::ToLowerCopy(path);
  return lowered == "/login" || kel::StartsWith(lowered, "/version") ||
         kel::EndsWith(lowered, ".css") || kel::EndsWith(lowered, ".js") ||
         kel::EndsWith(lowered, ".gif");
}

void TarnquillHttpd::AddPage(const std::string& name, const Page& page) {
  kel::MutexLock lock(pagesMutex_);
  registry_.emplace(name, page);
}

const TarnquillHttpd::Page* TarnquillHttpd::FindAdminPage(std::string path) const {
  kel::MutexLock lock(pagesMutex_);
  return FindIn(registry_, std::move(path));
}

bool TarnquillHttpd::MayPost(int level, const std::string& path) const {
  if (kel::StartsWith(path, "/login") || kel::StartsWith(path, "/logout")) return true;
  const Page* page = nullptr;
  {
    // By the page's own name only: a path that reaches a page by a cut at its last "." is
    // judged as one that names no page.
    kel::MutexLock lock(pagesMutex_);
    const auto found = registry_.find(path.empty() || path[0] != '/' ? path : path.substr(1));
    if (found != registry_.end()) page = &found->second;
  }
  if (page == nullptr) return level >= kLevelServer;
  return level >= page->postLevel || (page->apply != nullptr && level >= page->viewLevel);
}

kel::HTTP::Response& TarnquillHttpd::ShowPage(const Page& page, const std::string& path,
                                              Variables& variables, kel::HTTP::Response& response) {
  const TQUserData* data = UserDataOf(response);
  if (data != nullptr && data->session->level > kLevelNone &&
      data->session->level < page.viewLevel && page.name != nullptr &&
      std::string_view(page.name) == kIndexPage) {
    return response << Code(301) << "/Session/" << data->session->id << "/" << kHomeBelowIndex;
  }
  const PageView view =
      page.view != nullptr ? page.view : OwnView<&TarnquillHttpd::GuardRenderPage>;
  return GuardView(page.viewLevel, view, path, variables, response);
}

kel::HTTP::Response& TarnquillHttpd::GuardView(int level, PageView view, const std::string& path,
                                               Variables& variables,
                                               kel::HTTP::Response& response) {
  const TQUserData* data = UserDataOf(response);
  if (data != nullptr && data->session->level < level) {
    if (data->session->level == kLevelNone) return response << Code(307) << "/login";
    return WriteRefusal("AccessDenied", variables, response);
  }
  return view(*this, path, variables, response);
}

TarnquillHttpd::Redirect TarnquillHttpd::GuardApply(int level, PageApply apply,
                                                    const std::string& path, Variables& variables,
                                                    TQUserData& data) {
  if (data.session->level < level) {
    Redirect result;
    RedirectWithMessage(result, data, data.session->level == kLevelNone ? "/login" : path, false,
                        "AccessDenied");
    return result;
  }
  return apply(*this, path, variables, data);
}

kel::HTTP::Response& TarnquillHttpd::GuardRenderPage(const std::string& path, Variables& variables,
                                                     kel::HTTP::Response& response) {
  return GuardView(
      kLevelNone,
      [](TarnquillHttpd& server, const std::string& p, Variables& v,
         kel::HTTP::Response& r) -> kel::HTTP::Response& { return server.RenderPage(p, v, r); },
      path, variables, response);
}

bool TarnquillHttpd::TQUserData::RedirectAfterPost() {
  if (!redirect) return false;
  if (message.empty()) return true;
  if (session->level == kLevelNone) return false;
  auto lastPost = std::make_shared<LastPostData>(LastPostData{message, success});
  kel::MutexLock lock(server->sessionsMutex_);
  session->lastPost = std::move(lastPost);
  return true;
}

TarnquillHttpd::TQUserData* TarnquillHttpd::StartRequest(std::string& path,
                                                         kel::HTTP::Response& response) {
  const bool isPublic = IsPublicPath(path);
  std::shared_ptr<WebSession> session = SessionFromPath(path);
  auto* data = new TQUserData(this, session);
  response.userData = kel::ptr<kel::HTTP::UserData>(data);
  if (!isPublic && session->level == kLevelNone) {
    response << Code(307) << "/login";
    return nullptr;
  }
  {
    kel::MutexLock settingsLock(SettingsMutex());
    kel::MutexLock cacheLock(cacheMutex_);
    data->pageVariables->Merge(globals_);
  }
  kel::ToLower(path);
  return data;
}

kel::HTTP::Response& TarnquillHttpd::HandleGet(const std::string& received, Variables& variables,
                                               kel::HTTP::Response& response) {
  SharedCLI::PageBound bound;
  try {
    return ServeGet(received, variables, response);
  } catch (const cgp::CLIUnavailableException&) {
    return AnswerCLIUnavailable(response);
  }
}

kel::HTTP::Response& TarnquillHttpd::HandlePost(const std::string& received, Variables& variables,
                                                kel::HTTP::Response& response) {
  SharedCLI::PageBound bound;
  try {
    return ServePost(received, variables, response);
  } catch (const cgp::CLIUnavailableException&) {
    return AnswerCLIUnavailable(response);
  }
}

kel::HTTP::Response& TarnquillHttpd::AnswerCLIUnavailable(kel::HTTP::Response& response) {
  response.ClearBody();
  return response << Code(503) << ContentType("text/html") << AllowCache(false)
                  << kel::HTTP::ErrorPage(kCLIUnavailableText);
}

kel::HTTP::Response& TarnquillHttpd::ServeGet(const std::string& received, Variables& variables,
                                              kel::HTTP::Response& response) {
  try {
    application_.InitializeOnce();
  } catch (const std::exception& error) {
    // Tried again by the next request; the pages themselves still answer.
    kel::logline("Httpd") << "Initialization failed: " << error.what();
  }
  std::string path = received;
  const TQUserData* data = StartRequest(path, response);
  if (data == nullptr) return response;
  if (path == "/flush" && data->session->level >= kLevelServer) {
    LoadGlobals();
    return response << AllowCache(false) << WriteTemplatesUncachedPage();
  }
  if (path.size() <= 1)
    path = "/index";
  else if (EndsWithPage(path))
    path.erase(path.size() - 5);
  const Page* page = FindAdminPage(path);
  if (page == nullptr) return response << Code(404);
  MarkFileType(path, response);
  return ShowPage(*page, path, variables, response);
}

kel::HTTP::Response& TarnquillHttpd::ServePost(const std::string& received, Variables& variables,
                                               kel::HTTP::Response& response) {
  std::string path = received;
  TQUserData* data = StartRequest(path, response);
  if (data == nullptr) return response;
  const std::shared_ptr<WebSession>& session = data->session;
  if (EndsWithPage(path)) path.erase(path.size() - 5);

  // A page of another site may make the browser post here, with the session id in the path if
  // it knows one: only posts from our own pages, carrying the session's form token, go on.
  if (!IsOwnOrigin(variables)) {
    kel::logline("Httpd") << "Refused a post to " << path << " from another site";
    return response << Code(403);
  }
  if (session->level > kLevelNone && !FormTokenMatches(*session, GetVar("formtoken", variables))) {
    kel::logline("Httpd") << "Refused a post to " << path << " without the form token";
    return response << Code(403);
  }

  int level = kLevelNone;
  {
    // The stored entry decides: a session ended meanwhile may post nothing.
    kel::MutexLock lock(sessionsMutex_);
    auto found = sessions_.find(session->id);
    if (found != sessions_.end() && found->second == session) level = session->level;
  }
  const bool allowed = MayPost(level, path);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);

  // Apply handlers change several settings as one step: nobody else reads them half changed.
  // The login and the logout ask the mail server's CLI, which may hold its answer for the
  // page's whole bound, and the scans wait for this lock: they take it themselves around the
  // settings they change.
  kel::MutexLock settingsLock(SettingsMutex(), kel::MutexLock::kDeferred);
  if (path != "login" && path != "logout") settingsLock.Lock();
  if (!allowed) return WriteRefusal("AccessDenied", variables, response);
  const Page* page = FindAdminPage(path);
  if (page == nullptr) return response << Code(404);
  if (page->apply == nullptr) return ShowPage(*page, path, EmptyVariables(), response);
  const auto [prefix, target] = GuardApply(page->postLevel, page->apply, path, variables, *data);
  if (!data->RedirectAfterPost() && target == path) {
    Variables kept = WithoutPostedFields(variables);
    return ShowPage(*page, path, kept, response);
  }
  return response << Code(303) << prefix << target;
}
