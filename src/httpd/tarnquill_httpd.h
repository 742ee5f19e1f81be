// The filter's Web administration server: a kel::HTTPd that owns the parts of the
// administration, routes each request through them and renders its pages: the page registry
// (admin_page.h, admin_page_router.h), the sessions (web_sessions.h), the login (login_state.h,
// login_gate.h), the template folder "http/" beside the program (template_cache.h), what the
// pages read of the application (admin_application.h, a member), and the page context and its
// parts handed to every page handler (page_context.h), beside what it is given of a request
// (page_request.h). One object per process, made and run by the Web runner (app/web_runner.cpp)
// behind TarnquillHttpdBase.
//
// What a request is (view, post, login, logout, flush) and the page its path names are decided
// once, by JudgeRequest (request_judge.h), for the head check, the login pacing (admin_heads.cpp)
// and the dispatch (admin_paths.cpp) alike; it is judged against its row there and nowhere else:
// handlers never check a page's level. Nothing here throws to the HTTP server for bad input: a
// page that cannot be served answers with an error status or a built-in error page.
//
// Lock order, over the parts: the settings' writer lock, then the template cache's, then the
// registry's (a leaf); the login gate's, then the login state's; the sessions' two locks are
// leaves, never held while another is taken nor across a call to the mail server. The data-value
// lock is innermost.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cgp/dataset.h"
#include "httpd/admin_application.h"
#include "httpd/admin_page.h"
#include "httpd/admin_page_router.h"
#include "httpd/admin_server_base.h"
#include "httpd/form_settings.h"
#include "httpd/httpd.h"
#include "httpd/login_gate.h"
#include "httpd/login_state.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/page_request.h"
#include "httpd/request_judge.h"
#include "httpd/template_cache.h"
#include "httpd/web_server_control.h"
#include "httpd/web_server_files.h"
#include "httpd/web_sessions.h"
#include "kel/clock.h"

class SharedCLI;
class Settings;
class Tarnquill;
namespace sqlite3x {
class sqlite3_connection;
}

// The login's limits (AdminLoginLimits) are its own: TarnquillHttpd::kMaxPasswordLength.
class TarnquillHttpd : public TarnquillHttpdBase,
                       public kel::HTTPd,
                       public AdminLoginLimits,
                       public PageRenderer {
 public:
  using Variables = kel::HTTPd::Variables;
  // The registry's rows and the data of a request (admin_page.h).
  using Redirect = AdminRedirect;
  using TQUserData = AdminRequestData;
  using PageView = AdminPageView;
  using PageApply = AdminPageApply;
  using PageAction = AdminPageAction;
  using Page = AdminPage;
  using Pages = std::vector<Page>;
  // A view or apply of this object, as a row of the registry takes it.
  template <kel::HTTP::Response& (TarnquillHttpd::*Own)(const std::string&, Variables&,
                                                        kel::HTTP::Response&)>
  static kel::HTTP::Response& OwnView(PageContext& context, const std::string& path,
                                      Variables& variables, kel::HTTP::Response& response) {
    return (context.server_.*Own)(path, variables, response);
  }
  template <Redirect (TarnquillHttpd::*Own)(const std::string&, Variables&, TQUserData&)>
  static Redirect OwnApply(PageContext& context, const std::string& path, Variables& variables,
                           TQUserData& data) {
    return (context.server_.*Own)(path, variables, data);
  }

  // Server name of the HTTP answers and of the built-in pages' product line.
  static constexpr char kServerName[] = "Dorvalune's Tarnquill Spam Filter";
  // The page variable of a refused form's values, shown again (page_request.h).
  static constexpr const char* kPostedSettings = TQUserData::kPostedSettings;
  // The 1 x 1 transparent image of the page "point.gif".
  static const std::string& PointGif();

  // Serves application, which outlives the server; page handlers reach only what they read of it
  // and of the server, through the context (page_context.h). Opens its own connection to
  // the database at databasePath, empties the folders of older versions, registers the pages
  // (the first row of a name stays), connects the CLI afresh and loads the templates and strings.
  TarnquillHttpd(Tarnquill& application, const std::string& baseDirectory,
                 const std::string& databasePath, const Pages& pages = {});
  ~TarnquillHttpd() override;

  // ---- TarnquillHttpdBase --------------------------------------------------------------------
  // Listens on the setting "httplistenport" (the given port when that is 0), falling back once
  // to the given port when it cannot be bound; with the restart flag set by a page, a stop
  // makes it listen again with the settings read afresh.
  bool Run(unsigned short port) override;
  void Stop(bool wait) override { kel::HTTPd::Stop(wait); }
  bool IsStopped() const override { return kel::HTTPd::IsStopped(); }
  // Makes the next stop a restart (the general settings page, after changing port or TLS).
  void SetRestart(bool restart) { restart_ = restart; }

  // ---- kel::HTTPd ----------------------------------------------------------------------------
  // No HTTP Basic authentication: sessions live in the path.
  bool CheckCredentials(const std::string&, const std::string&, const std::string&) override;
  bool NeedsAuthentication(const std::string&, std::string&) override;
  // Session, public-path check, page variables, path normalisation, then the registry; a post
  // also passes its origin and form-token checks and its level's judgement (JudgePost), and runs
  // its apply under the settings lock. Each CLI exchange of the request is bound
  // (SharedCLI::PageBound); when the mail server's CLI does not answer within it, the answer is
  // 503 with kCLIUnavailableText.
  kel::HTTP::Response& HandleGet(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response) override;
  kel::HTTP::Response& HandlePost(const std::string& path, Variables& variables,
                                  kel::HTTP::Response& response) override;
  static constexpr char kCLIUnavailableText[] = "The mail server's CLI is not available";
  // Largest body of a post without a stored session (the login form): its fields are short.
  static constexpr std::size_t kMaxAnonymousBodyBytes = 16u << 10;
  // Before any byte of a body is stored, from the head and the stored sessions alone: a post
  // from another site gets 403, one without a session to a page that needs one 307 to "/login";
  // the body is bound by what the session may post (kMaxAnonymousBodyBytes without one,
  // kMaxFormBytes for forms); only a server administrator's post may store uploaded files.
  HeadVerdict CheckHead(const Request& request) override;
  // Login posts are paced per client address across its connections, and held (without a
  // worker) until their turn; past a few held of one address, refused (login_gate.h).
  Admission AdmitRequest(Request& request, kel::SteadyClock::time_point& retryAt) override;
  // The clock of the login turns; tests give their own to step time (login_gate.h).
  void SetLoginTurnClock(AdminLoginGate::SteadyNow clock) { loginGate_.SetClock(std::move(clock)); }
  // Login posts of the address waiting for their turn or running.
  int LoginTries(const std::string& address) const { return loginGate_.Tries(address); }
  // Login posts of the line behind, and the networks it remembers (login_gate.h).
  int LoginTriesBehind() const { return loginGate_.TriesBehind(); }
  std::size_t LoginNetworksHeld() const { return loginGate_.NetworksHeld(); }
  // Tests set fewer places for the login posts of the line behind (login_gate.h).
  void SetNewAddressLoginLimits(int tries, int triesPerNet) {
    loginGate_.SetNewAddressLimits(tries, triesPerNet);
  }
  void SetLoginBehindLimits(int triesPerWideNet, int triesBehind) {
    loginGate_.SetBehindLimits(triesPerWideNet, triesBehind);
  }
  void SetLoginChecksAtOnce(int checks) { loginGate_.SetChecksAtOnce(checks); }

  // ---- The registry and its guards (admin_paths.cpp) -----------------------------------------
  // The row of the page that a judged path names (its exact name, see request_judge.h), or null.
  const Page* FindAdminPage(const AdminPath& target) const { return router_.FindAdminPage(target); }
  const Page* FindAdminPage(const std::string& name) const { return router_.FindAdminPage(name); }
  // What a post of a session of that level to a judged path may do (admin_page_router.h); page
  // gets the row it names. form is null for the head of a post, whose fields are not read yet.
  using PostAccess = AdminPostAccess;
  PostAccess JudgePost(int level, const Judgement& judged, const Page** page = nullptr,
                       const Variables* form = nullptr) const {
    return router_.JudgePost(level, judged, page, form);
  }
  // The request's user data, or null for a response that has none.
  static TQUserData* UserDataOf(const kel::HTTP::Response& response) {
    return TQUserData::Of(response);
  }
  static TQUserData* UserDataOf(const kel::ptr<kel::HTTP::UserData>& data) {
    return TQUserData::Of(data);
  }

  // ---- Sessions (web_sessions.h) -------------------------------------------------------------
  WebSessions& Sessions() { return sessions_; }
  static int LevelFromRights(const cgp::DataSet& rights) {
    return WebSessions::LevelFromRights(rights);
  }
  void AddSession(const WebSession& session) { sessions_.Add(session); }
  std::shared_ptr<WebSession> FindSession(const std::string& id) { return sessions_.Find(id); }

  // ---- Login and logout (admin_login.cpp, login_state.h) -------------------------------------
  using Pause = AdminLoginState::Pause;
  // Tests give their own clock and pause; by default the system's clock and a sleep.
  void SetLoginClock(kel::Clock clock) { login_.SetClock(std::move(clock)); }
  void SetLoginPause(Pause pause) { login_.SetPause(std::move(pause)); }
  // Tests set a smaller bound on the login forms of a second (login_state.h).
  void SetFormsPerSecondLimit(std::uint32_t maxForms) { login_.SetFormsPerSecondLimit(maxForms); }
  // The login key and a new challenge as "pk_key", "pk_mod", "pk_data" and "pk_time" in the page
  // variables; also for other forms that encipher a password in the browser (web_server_control.h).
  void SetLoginKeyVars(kel::HTTP::Response& response) { control_.SetLoginKeyVars(response); }
  // Whether a plain-HTTP login may stay on plain HTTP, else where it goes (login_state.h).
  using PlainLogin = AdminLoginState::PlainLogin;
  PlainLogin JudgePlainLogin(const Variables& variables) const;
  // The page "login": on plain HTTP 307 to HTTPS where JudgePlainLogin says so, else the key and
  // a challenge; the CLI fields when asked for ("config") or while the filter has no CLI.
  kel::HTTP::Response& ViewLogin(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response);
  // The login post: 303 to HTTPS where JudgePlainLogin says so (nothing posted is read), the
  // password (deciphered from "auth" on plain HTTP), the mail server's checks, the level and its
  // gates, a new WebUser session. A failure shows the form again with its message; see
  // admin_login.cpp for the set-up of the filter's own CLI connection.
  Redirect ApplyLogin(const std::string& path, Variables& variables, TQUserData& data);
  // The logout post ends the session (and the mail server's unless a user came from its own Web
  // interface); a GET of "logout" only shows the page whose button posts it.
  Redirect ApplyLogout(const std::string& path, Variables& variables, TQUserData& data);

  // ---- Templates, strings, static files (template_cache.h) -----------------------------------
  // Rebuilds the global dictionary and empties both caches, then loads the templates again.
  void LoadGlobals();
  // The generic view: a template page with the page variables, or a static file.
  kel::HTTP::Response& RenderPage(const std::string& path, Variables& variables,
                                  kel::HTTP::Response& response) override;
  // The template folder (base directory + "http/") and the filter's data folder (base directory
  // + "data/"), as the pages see them (web_server_files.h).
  const std::string& TemplateFolder() const { return files_.TemplateFolder(); }
  const std::string& DataFolder() const { return files_.DataFolder(); }
  using WriteTemplatesUncachedPage = TemplateCache::WriteTemplatesUncachedPage;

  // How the server's own pages answer, as the other pages do (page_answers.h).
  const PageAnswers& Answers() const { return answers_; }
  // The text of key in the section of the strings file, or key itself.
  std::string GetString(const std::string& key, const std::string& section) const {
    return answers_.GetString(key, section);
  }

  // ---- Built-in pages --------------------------------------------------------------------------
  kel::HTTP::Response& ViewNoop(const std::string& path, Variables& variables,
                                kel::HTTP::Response& response);
  kel::HTTP::Response& ViewVersion(const std::string& path, Variables& variables,
                                   kel::HTTP::Response& response);
  kel::HTTP::Response& ViewPointGif(const std::string& path, Variables& variables,
                                    kel::HTTP::Response& response);

  // The server's own database connection (null when the database could not be opened).
  sqlite3x::sqlite3_connection* Database() { return files_.Database(); }

  // What the page handlers are given: one for the server's life.
  PageContext& Context() { return context_; }

 private:
  // The start of every request: the session of the judged path, the user data, the 307 to
  // "/login" for a visitor off the public paths (null then), the globals in the page variables.
  TQUserData* StartRequest(const Judgement& judged, const Variables& variables,
                           kel::HTTP::Response& response);
  // Renders the cached template of that name with the request's page variables; pageName is
  // what the template sees as "pagename" (without ".page").
  kel::HTTP::Response& RenderTemplate(const std::string& templateName, const std::string& pageName,
                                      Variables& variables, kel::HTTP::Response& response) override;
  // HandleGet and HandlePost within the page bound.
  kel::HTTP::Response& ServeGet(const std::string& path, Variables& variables,
                                kel::HTTP::Response& response);
  kel::HTTP::Response& ServePost(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response);
  kel::HTTP::Response& AnswerCLIUnavailable(kel::HTTP::Response& response);
  // A page's view behind its view level.
  kel::HTTP::Response& ShowPage(const Page& page, const std::string& path, Variables& variables,
                                kel::HTTP::Response& response);
  // The mail server's checks of a login (admin_login.cpp), with the set-up of the filter's own
  // CLI connection when the mail server refuses its account: "" when passed, else the refusal's
  // message key or message.
  std::string CheckLoginWithServer(const Variables& variables, std::string& username,
                                   const std::string& password, TQUserData& data);
  std::string SetUpCLI(const Variables& variables, std::string& username,
                       const std::string& password);

  // What the pages read of the application (admin_application.h), and what they are handed: the
  // context and its parts (page_context.h).
  AdminApplication application_;
  // Before the parts that read its strings and choice lists.
  TemplateCache cache_;
  PageAnswers answers_;
  FormSettings form_;
  WebServerFiles files_;
  WebServerControl control_;
  PageContext context_;
  Settings& settings_;
  SharedCLI* cli_;
  // The parts, each with its own lock (their order is in the opening comment).
  WebSessions sessions_;
  AdminLoginState login_;
  AdminLoginGate loginGate_;
  AdminPageRouter<Page> router_;

  std::atomic<bool> restart_{false};
  std::atomic<bool> checkCli_{true};
};
