// The two entry points of every administration request (the judgement of its path, the session,
// the page variables), the page registry and the one place where a request is judged against its
// page's row (who may see it, who may post to it), the guards in front of the handlers, and the
// message carried across a post.
#include <exception>

#include "cgp/shared_cli.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// The home page of administrators. A logged-in session below its level (a user) lands on the
// page of its own lists instead of a refusal.
constexpr char kIndexPage[] = "index";
constexpr char kHomeBelowIndex[] = "user";

// The view of a page without its own: its template.
kel::HTTP::Response& ViewTemplate(PageContext& context, const std::string& path,
                                  kel::HTTP::Variables& variables, kel::HTTP::Response& response) {
  return context.Answers().GuardRenderPage(path, variables, response);
}

}  // namespace

const AdminPageView kServerViewLogin = TarnquillHttpd::OwnView<&TarnquillHttpd::ViewLogin>;
const AdminPageApply kServerApplyLogin = TarnquillHttpd::OwnApply<&TarnquillHttpd::ApplyLogin>;
const AdminPageApply kServerApplyLogout = TarnquillHttpd::OwnApply<&TarnquillHttpd::ApplyLogout>;
const AdminPageView kServerViewNoop = TarnquillHttpd::OwnView<&TarnquillHttpd::ViewNoop>;
const AdminPageView kServerViewVersion = TarnquillHttpd::OwnView<&TarnquillHttpd::ViewVersion>;
const AdminPageView kServerViewPointGif = TarnquillHttpd::OwnView<&TarnquillHttpd::ViewPointGif>;

kel::HTTP::Response& TarnquillHttpd::ShowPage(const Page& page, const std::string& path,
                                              Variables& variables, kel::HTTP::Response& response) {
  const TQUserData* data = UserDataOf(response);
  if (data != nullptr && data->session->level > kLevelNone &&
      data->session->level < page.viewLevel && page.name != nullptr &&
      std::string_view(page.name) == kIndexPage) {
    return response << Code(301) << "/Session/" << data->session->id << "/" << kHomeBelowIndex;
  }
  const PageView view = page.view != nullptr ? page.view : ViewTemplate;
  return answers_.GuardView(page.viewLevel, view, path, variables, response);
}

TarnquillHttpd::TQUserData* TarnquillHttpd::StartRequest(const Judgement& judged,
                                                         const Variables& variables,
                                                         kel::HTTP::Response& response) {
  const std::string& address = GetVar("REMOTE_ADDR", variables);
  std::shared_ptr<WebSession> session = sessions_.FromPath(judged, address);
  auto* data = new TQUserData(&sessions_, session);
  data->clientAddress = address;
  response.userData = kel::ptr<kel::HTTP::UserData>(data);
  if (!judged.isPublic && session->level == kLevelNone) {
    response << Code(307) << "/login";
    return nullptr;
  }
  cache_.MergeGlobals(data->pageVariables);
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
    application_.InitializeApplication();
  } catch (const std::exception& error) {
    // Tried again by the next request; the pages themselves still answer.
    kel::logline("Httpd") << "Initialization failed: " << error.what();
  }
  const Judgement judged = JudgeRequest(received, true);
  const TQUserData* data = StartRequest(judged, variables, response);
  if (data == nullptr) return response;
  const std::string& path = judged.target.path;
  // A GET changes nothing, not even the caches: a server administrator gets the form whose
  // post reloads them.
  if (judged.kind == RequestKind::kFlush && data->session->level >= kLevelServer)
    return response << AllowCache(false) << TemplateCache::WriteFlushForm(*data->session);
  const Page* page = FindAdminPage(judged.target);
  if (page == nullptr) return response << Code(404);
  MarkFileType(path, response);
  return ShowPage(*page, path, variables, response);
}

kel::HTTP::Response& TarnquillHttpd::ServePost(const std::string& received, Variables& variables,
                                               kel::HTTP::Response& response) {
  const Judgement judged = JudgeRequest(received, false);
  TQUserData* data = StartRequest(judged, variables, response);
  if (data == nullptr) return response;
  const std::shared_ptr<WebSession>& session = data->session;

  // A page of another site may make the browser post here, with the session id in the path if
  // it knows one: only posts from our own pages, carrying the session's form token, go on.
  if (!WebSessions::IsOwnOrigin(variables)) {
    kel::logline("Httpd") << "Refused a post to " << judged.target.path << " from another site";
    return response << Code(403);
  }
  if (session->level > kLevelNone &&
      !WebSessions::FormTokenMatches(*session, GetVar("formtoken", variables))) {
    kel::logline("Httpd") << "Refused a post to " << judged.target.path
                          << " without the form token";
    return response << Code(403);
  }

  // The stored entry decides: a session ended meanwhile may post nothing.
  const int level = sessions_.IsStored(session) ? session->level : kLevelNone;
  if (judged.kind == RequestKind::kFlush && level >= kLevelServer) {
    LoadGlobals();
    return response << AllowCache(false) << TemplateCache::WriteTemplatesUncachedPage();
  }
  const Page* page = nullptr;
  const PostAccess access = JudgePost(level, judged, &page, &variables);
  const std::string& path = judged.target.name;
  // An action answers as a view does: it changes no setting, and it may wait on the mail
  // server's CLI or on the mail it writes.
  if (access == PostAccess::kAction)
    return page->action.answer(context_, path, variables, response);

  // No lock is held here: a page that changes settings builds an edit of its form and commits it
  // once (core/settings.h), which stores, saves and applies it as one step, so that nobody reads
  // them half changed and no view waits for it.
  switch (access) {
    case PostAccess::kRefused:
      return answers_.WriteRefusal("AccessDenied", variables, response);
    case PostAccess::kMissing:
      return response << Code(404);
    case PostAccess::kShow:
      return ShowPage(*page, path, EmptyVariables(), response);
    case PostAccess::kDenied:
    case PostAccess::kApply:
    case PostAccess::kAction:
      break;
  }
  Redirect result;
  std::shared_ptr<const SettingsValues> shown;
  if (access == PostAccess::kDenied) {
    answers_.RedirectWithMessage(result, *data, session->level == kLevelNone ? "/login" : path,
                                 false, "AccessDenied");
  } else if (form_.ShownValues(variables, shown) == FormSettings::Shown::kGone) {
    // What the form showed is unknown: taking its fields would write values nobody saw over
    // what changed since. The page is shown as it is now, to be changed again.
    kel::logline("Httpd") << "Refused a post to " << path
                          << " drawn from settings that are no longer kept";
    answers_.RedirectWithMessage(result, *data, path, false, "FormOutdated");
  } else {
    result = page->apply(context_, path, variables, *data);
  }
  const auto& [prefix, target] = result;
  if (!data->RedirectAfterPost() && target == path) {
    Variables kept = WithoutPostedFields(variables);
    return ShowPage(*page, path, kept, response);
  }
  return response << Code(303) << prefix << target;
}
