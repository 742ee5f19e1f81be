// The two entry points of every administration request (session, public paths, page variables,
// path normalisation, the post filter by level), the guards in front of the page handlers, the
// message carried across a post, and the page registry with the access level of each page.
#include <exception>

#include "cgp/shared_cli.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// A view of the server itself.
using OwnView = kel::HTTP::Response& (TarnquillHttpd::*)(const std::string&,
                                                         TarnquillHttpd::Variables&,
                                                         kel::HTTP::Response&);
constexpr OwnView kRenderer = &TarnquillHttpd::GuardRenderPage;
// An apply of the server itself.
using OwnApply = TarnquillHttpd::Redirect (TarnquillHttpd::*)(const std::string&,
                                                              TarnquillHttpd::Variables&,
                                                              TarnquillHttpd::TQUserData&);

// One row of the registry: the page, the server's own view (null: the page library's view,
// the guarded renderer until it is given), the minimum level of the view and of the apply (-1:
// the page takes no posts), and the server's own apply (null: the page library's). The login's
// apply has no level test (level 0).
struct PageAccess {
  const char* name;
  OwnView own;
  int viewLevel;
  int applyLevel;
  OwnApply ownApply = nullptr;
};

// The registry, in registration order. The views of "advanced", "wizard" and the setup steps
// that only render need a server administrator: their templates show and change the server's
// settings. "index" is the home page of administrators: its template shows the server's status
// to server administrators only, and domain administrators their own pages.
constexpr PageAccess kPages[] = {
    {"general", nullptr, kLevelServer, kLevelServer},
    {"filter", nullptr, kLevelServer, kLevelServer},
    {"learn", nullptr, kLevelServer, kLevelServer},
    {"drop", nullptr, kLevelServer, kLevelServer},
    {"advanced", kRenderer, kLevelServer, kLevelServer},
    {"database", nullptr, kLevelDomain, kLevelDomain},
    {"statistics", nullptr, kLevelDomain, kLevelServer},
    {"whiteblacklists", nullptr, kLevelServer, kLevelServer},
    {"regex", nullptr, kLevelServer, kLevelServer},
    {"login", &TarnquillHttpd::ViewLogin, kLevelNone, kLevelNone, &TarnquillHttpd::ApplyLogin},
    {"upgrade", nullptr, kLevelServer, kLevelServer},
    {"wizard", kRenderer, kLevelServer, kLevelServer},
    {"setup1", kRenderer, kLevelServer, kLevelServer},
    {"setup2", nullptr, kLevelServer, kLevelServer},
    {"setup3", kRenderer, kLevelServer, kLevelServer},
    {"setup4", nullptr, kLevelServer, kLevelServer},
    {"setup5", kRenderer, kLevelServer, kLevelServer},
    {"setup6", kRenderer, kLevelServer, kLevelServer},
    {"setup7", kRenderer, kLevelServer, kLevelServer},
    {"user", nullptr, kLevelUser, kLevelUser},
    {"listselector", nullptr, kLevelDomain, -1},
    {"noop", &TarnquillHttpd::ViewNoop, kLevelNone, -1},
    {"version", &TarnquillHttpd::ViewVersion, kLevelNone, -1},
    {"point.gif", &TarnquillHttpd::ViewPointGif, kLevelNone, -1},
    {"i_defaultfoot.incl", kRenderer, kLevelNone, -1},
    {"i_defaulthead.incl", kRenderer, kLevelNone, -1},
    {"index", nullptr, kLevelDomain, -1},
    {"script.js", kRenderer, kLevelNone, -1},
    {"rsa.js", kRenderer, kLevelNone, -1},
    {"indicator.gif", kRenderer, kLevelNone, -1},
    {"jquery.min.js", kRenderer, kLevelNone, -1},
    {"mailboxbrowser", nullptr, kLevelServer, -1},
    {"logout", kRenderer, kLevelUser, kLevelNone, &TarnquillHttpd::ApplyLogout},
};

// Where a logged-in session below the index's level (a user) lands instead: the page of its
// own lists.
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

const kel::HTTPd::PageEntry& TarnquillHttpd::FindPage(std::string path) const {
  kel::MutexLock lock(pagesMutex_);
  // Entries are never removed, so the reference stays good after the lock is released.
  return kel::HTTPd::FindPage(std::move(path));
}

void TarnquillHttpd::AddPage(const std::string& name, PageView view, PageApply apply) {
  using namespace std::placeholders;
  ViewHandler viewHandler =
      view ? ViewHandler(std::bind(view, std::ref(*this), _1, _2, _3))
           : ViewHandler(std::bind(&TarnquillHttpd::GuardRenderPage, this, _1, _2, _3));
  ApplyHandler applyHandler;
  if (apply) {
    applyHandler = [this, apply](const std::string& path, Variables& variables,
                                 kel::ptr<kel::HTTP::UserData>& data) -> Redirect {
      TQUserData* user = UserDataOf(data);
      if (user == nullptr) return Redirect("/login", "");
      return apply(*this, path, variables, *user);
    };
  }
  kel::MutexLock lock(pagesMutex_);
  RegisterPage(name, std::move(viewHandler), std::move(applyHandler));
}

void TarnquillHttpd::RegisterPages(const PageTable& pages) {
  for (const PageAccess& row : kPages) {
    const auto given = pages.find(row.name);
    const PageHandlers handlers = given != pages.end() ? given->second : PageHandlers();
    const int viewLevel = row.viewLevel;
    PageView inner = row.own == nullptr ? handlers.view : PageView();
    if (!inner) {
      const OwnView own = row.own != nullptr ? row.own : kRenderer;
      inner = [own](TarnquillHttpd& server, const std::string& path, Variables& variables,
                    kel::HTTP::Response& response) -> kel::HTTP::Response& {
        return (server.*own)(path, variables, response);
      };
    }
    const bool index = std::string(row.name) == "index";
    PageView view = [viewLevel, inner, index](
                        TarnquillHttpd& server, const std::string& path, Variables& variables,
                        kel::HTTP::Response& response) -> kel::HTTP::Response& {
      const TQUserData* data = UserDataOf(response);
      if (index && data != nullptr && data->session->level > kLevelNone &&
          data->session->level < viewLevel) {
        return response << Code(301) << "/Session/" << data->session->id << "/" << kHomeBelowIndex;
      }
      return server.GuardView(viewLevel, inner, path, variables, response);
    };

    PageApply apply;
    if (row.applyLevel >= 0) {
      PageApply inner = handlers.apply;
      if (row.ownApply != nullptr) {
        const OwnApply own = row.ownApply;
        inner = [own](TarnquillHttpd& server, const std::string& path, Variables& variables,
                      TQUserData& data) -> Redirect {
          return (server.*own)(path, variables, data);
        };
      }
      if (!inner) {
        // The page's own apply has not been given: nothing is stored.
        inner = [](TarnquillHttpd& server, const std::string& path, Variables&,
                   TQUserData& data) -> Redirect {
          Redirect result;
          server.RedirectWithMessage(result, data, path, false, "InvalidRequest");
          return result;
        };
      }
      const int applyLevel = row.applyLevel;
      apply = [applyLevel, inner](TarnquillHttpd& server, const std::string& path,
                                  Variables& variables, TQUserData& data) -> Redirect {
        return server.GuardApply(applyLevel, inner, path, variables, data);
      };
    }
    AddPage(row.name, std::move(view), std::move(apply));
  }
}

kel::HTTP::Response& TarnquillHttpd::GuardView(int level, const PageView& view,
                                               const std::string& path, Variables& variables,
                                               kel::HTTP::Response& response) {
  const TQUserData* data = UserDataOf(response);
  if (data != nullptr && data->session->level < level) {
    if (data->session->level == kLevelNone) return response << Code(307) << "/login";
    return WriteRefusal("AccessDenied", variables, response);
  }
  return view(*this, path, variables, response);
}

TarnquillHttpd::Redirect TarnquillHttpd::GuardApply(int level, const PageApply& apply,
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
  return kel::HTTPd::HandleGet(path, variables, response);
}

kel::HTTP::Response& TarnquillHttpd::ServePost(const std::string& received, Variables& variables,
                                               kel::HTTP::Response& response) {
  std::string path = received;
  const TQUserData* data = StartRequest(path, response);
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

  bool allowed = kel::StartsWith(path, "/login") || kel::StartsWith(path, "/logout");
  if (!allowed) {
    int level = kLevelNone;
    {
      // The stored entry decides: a session ended meanwhile may post nothing.
      kel::MutexLock lock(sessionsMutex_);
      auto found = sessions_.find(session->id);
      if (found != sessions_.end() && found->second == session) level = session->level;
    }
    allowed = PostAllowedAtLevel(level, path);
  }
  if (!path.empty() && path[0] == '/') path.erase(0, 1);

  // Apply handlers change several settings as one step: nobody else reads them half changed.
  // The login and the logout ask the mail server's CLI, which may hold its answer for the
  // page's whole bound, and the scans wait for this lock: they take it themselves around the
  // settings they change.
  kel::MutexLock settingsLock(SettingsMutex(), kel::MutexLock::kDeferred);
  if (path != "login" && path != "logout") settingsLock.Lock();
  if (!allowed) return WriteRefusal("AccessDenied", variables, response);
  return kel::HTTPd::HandlePost(path, variables, response);
}
