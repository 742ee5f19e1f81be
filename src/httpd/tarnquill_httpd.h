// The filter's Web administration server: a kel::HTTPd with the page registry and its access
// levels, the sessions of the administration, the template folder "http/" beside the program
// (parsed page templates and static files, both cached), the global template dictionary built
// from the settings and the language strings file, the generic page renderer and the helpers
// that page handlers use. One object per process, made and run by the Web runner of the
// application (app/web_runner.cpp) behind the small interface TarnquillHttpdBase.
//
// Pages. The constructor takes the registry: one Page row per page, with its name, the lowest
// level that sees it and the lowest that may post to it, and its handlers (the program's table is
// webadmin/admin_pages.cpp). What a request is (view, post, login, logout, flush) and the page
// its path names are decided once, by JudgeRequest (request_judge.h), for the head check, the
// login pacing (admin_heads.cpp) and the dispatch (admin_paths.cpp) alike; it is judged against
// its row there and nowhere else: handlers never check a page's level.
//
// Failures: nothing here throws to the HTTP server for bad input; a page that cannot be served
// answers with an error status or one of the built-in error pages. Run reports a port that
// cannot be bound as false.
//
// Lock order: SettingsMutex, then cacheMutex_ (templates, files, globals), then pagesMutex_ (inside
// router_, a leaf); sessionsMutex_ (sessions, the login key, the challenges, the failed-login
// counts) is never held while SettingsMutex or cacheMutex_ is taken, nor across a call to the mail
// server; loginGateMutex_ (the pacing of login posts, inside loginGate_) comes before
// sessionsMutex_ and is taken on the reading loop, so neither is ever held for long. The data-value
// lock of cgp::DataSet is innermost.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cgp/dataset.h"
#include "httpd/admin_page_router.h"
#include "httpd/httpd.h"
#include "httpd/login_gate.h"
#include "httpd/login_key.h"
#include "httpd/request_judge.h"
#include "kel/clock.h"
#include "kel/mutex.h"

class SharedCLI;
class Settings;
class Tarnquill;
class WSSPNode;
namespace cgp {
struct Address;
}
namespace sqlite3x {
class sqlite3_connection;
}

// The message of a post, kept in its session across the redirect that follows and shown once by
// the next page rendered for that session.
struct LastPostData {
  std::string message;
  bool success = true;
};

// One session of the administration, keyed by the mail server's WebUser session id. account,
// id, level and fromWebUser do not change once the session is stored; lastPost is read and
// written under the server's sessions lock only.
struct WebSession {
  std::string account;  // user + "@" + domain
  std::string id;
  int level = kLevelNone;
  bool fromWebUser = false;  // adopted from the mail server's own Web interface
  std::shared_ptr<LastPostData> lastPost;
  // Secret of the session that every form of its pages carries back ("formtoken"): a page of
  // another site cannot read it, so it cannot make a post that passes. Made when the session
  // is stored.
  std::string formToken{};

  // Whose lists and options a page's "listowner" text names, as far as this session may edit
  // them (webadmin/owner_lists.cpp): a ListOwnerKind, with owner filled; 0 with the message key.
  // A user's lists exist only for an account that the settings filter.
  int ResolveListOwner(const Settings& settings, const std::string& listowner, cgp::Address& owner,
                       std::string& messageKey) const;
};

// What the Web runner holds: the administration server, or in client mode the relay of the
// Web port to the controller.
class TarnquillHttpdBase {
 public:
  virtual ~TarnquillHttpdBase() = default;
  // Serves until stopped: true when it ended by a stop (or serving is disabled), false when
  // it could not listen.
  virtual bool Run(unsigned short port) = 0;
  // With wait, returns once the request workers have ended.
  virtual void Stop(bool wait) = 0;
  virtual bool IsStopped() const = 0;
};

class TarnquillHttpd : public TarnquillHttpdBase, public kel::HTTPd {
 public:
  using Variables = kel::HTTPd::Variables;
  // The result of an apply handler: (prefix, page) of the redirect that answers the post.
  using Redirect = std::pair<std::string, std::string>;

  // Per-request data, attached to the response by HandleGet and HandlePost.
  class TQUserData : public kel::HTTP::UserData {
   public:
    TQUserData(TarnquillHttpd* server, std::shared_ptr<WebSession> session);
    // After an apply handler: false to show the page again in place; a message is kept in the
    // session for the page the redirect leads to.
    bool RedirectAfterPost() override;

    std::string message;  // translated message for the next page
    bool success = true;
    bool redirect = true;  // an apply handler clears it to have its page shown in place
    std::shared_ptr<WebSession> session;  // never null; the shared empty session at level 0
    cgp::DataSet pageVariables;           // template variables of this request (a dictionary)
    TarnquillHttpd* server;
  };

  // A page's handlers. A view renders its template by ending in
  // server.GuardRenderPage(path, variables, response); an apply returns the result of
  // RedirectTo or RedirectWithMessage.
  using PageView = kel::HTTP::Response& (*)(TarnquillHttpd& server, const std::string& path,
                                            Variables& variables, kel::HTTP::Response& response);
  using PageApply = Redirect (*)(TarnquillHttpd& server, const std::string& path,
                                 Variables& variables, TQUserData& data);
  // One row of the registry. A session below viewLevel is refused the page: 307 to "/login"
  // when it is not logged in, else 403. A post from a session below postLevel is refused before
  // its body is read (403), except from a session that sees the page's form (viewLevel) but may
  // not use it: that one gets the page back with "AccessDenied". A page without an apply takes
  // no form: its postLevel is kLevelServer, whose post shows the page.
  //
  // A page may also have one action: a post that holds the action's field does that one thing
  // and writes its own answer (a mail sent now, a window sent on to another server), whatever
  // the page's apply does. Its level stands for that post alone and may be below postLevel.
  // Nothing that changes anything is done on a GET: a link or an image of another site can make
  // a browser GET a page, but not post the session's form token from one of our pages.
  struct PageAction {
    const char* field = nullptr;  // null: the page has no action
    int level = kLevelServer;
    PageView answer = nullptr;
  };
  struct Page {
    const char* name;
    int viewLevel;
    int postLevel;
    PageView view = nullptr;    // null: the page's template (GuardRenderPage)
    PageApply apply = nullptr;  // null: the page takes no form
    PageAction action = {};
  };
  using Pages = std::vector<Page>;
  // A view or apply of this object, as a row of the registry takes it.
  template <kel::HTTP::Response& (TarnquillHttpd::*Own)(const std::string&, Variables&,
                                                        kel::HTTP::Response&)>
  static kel::HTTP::Response& OwnView(TarnquillHttpd& server, const std::string& path,
                                      Variables& variables, kel::HTTP::Response& response) {
    return (server.*Own)(path, variables, response);
  }
  template <Redirect (TarnquillHttpd::*Own)(const std::string&, Variables&, TQUserData&)>
  static Redirect OwnApply(TarnquillHttpd& server, const std::string& path, Variables& variables,
                           TQUserData& data) {
    return (server.*Own)(path, variables, data);
  }

  // Server name of the HTTP answers and of the built-in pages' product line.
  static constexpr char kServerName[] = "Dorvalune's Tarnquill Spam Filter";
  // Headers of every answer: no page may be shown inside a frame of another site (where a click
  // meant for that site would press a button of ours), and no page hands its address, which holds
  // the session, to another site in a Referer. Same-origin referrers stay: a post without an
  // Origin header is checked by its Referer.
  static constexpr char kAnswerHeaders[] =
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "Referrer-Policy: same-origin\r\n";
  // Settings that page templates never see: the copies given to them lack these keys.
  static constexpr const char* kHiddenSettings[] = {"cgpassword", "httpproxypassword",
                                                    "sslprivatekey", "sslprivatekeydef"};
  // The 1 x 1 transparent image of the page "point.gif".
  static const std::string& PointGif();

  // Serves application (its settings and shared CLI connection), which outlives the server and
  // which the page handlers reach through Application(). Opens its own connection to the
  // database at databasePath, empties the folders of older versions, registers the pages (the
  // first row of a name stays), connects the CLI afresh and loads the templates and strings.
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
  bool CheckCredentials(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  bool NeedsAuthentication(const std::string&, std::string&) override { return false; }
  // Session, public-path check, page variables, path normalisation, then the registry.
  kel::HTTP::Response& HandleGet(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response) override;
  // The same, the post path filter by level, then the apply under the settings lock.
  // Both bound each CLI exchange of the request (SharedCLI::PageBound); when the mail server's
  // CLI does not answer within it, the answer is 503 with kCLIUnavailableText.
  kel::HTTP::Response& HandlePost(const std::string& path, Variables& variables,
                                  kel::HTTP::Response& response) override;
  static constexpr char kCLIUnavailableText[] = "The mail server's CLI is not available";
  // The row of the page that a judged path names (its exact name, see request_judge.h), or
  // null. The registry may grow at "/flush" (the template folder's files) while other requests
  // look pages up.
  const Page* FindAdminPage(const AdminPath& target) const { return router_.FindAdminPage(target); }
  const Page* FindAdminPage(const std::string& name) const { return router_.FindAdminPage(name); }
  // What a post of a session of that level to a judged path may do; page gets the row it names.
  using PostAccess = AdminPostAccess;
  // The login and the logout take every post; a page takes the posts of its postLevel, and
  // answers those of a session that sees its form (viewLevel) with "AccessDenied"; a path that
  // names no page takes only the server administrator's (it meets 404). A form that holds the
  // field of the page's action is judged by the action's level instead (below it, as a post
  // below postLevel). form is null for the head of a post, whose fields are not read yet: a
  // level that may use the action may send a form.
  PostAccess JudgePost(int level, const Judgement& judged, const Page** page = nullptr,
                       const Variables* form = nullptr) const {
    return router_.JudgePost(level, judged, page, form);
  }

  // ---- Paths, sessions, guards (admin_paths.cpp, admin_sessions.cpp) -------------------------
  // "/login", "/version..." and names ending in ".css", ".js" or ".gif", in any case, with or
  // without a session prefix (JudgeRequest's isPublic).
  static bool IsPublicPath(const std::string& path) { return JudgeRequest(path, true).isPublic; }
  // The session of a judged path's "/Session/<id>/" prefix, confirmed by the mail server; the
  // shared empty session (level 0) when there is none.
  std::shared_ptr<WebSession> SessionFromPath(const AdminPath& target);
  // 3 for the right "Master", 2 for "Domain" with "BasicSettings", else 1 (any case); 0 when
  // rights is not an array.
  static int LevelFromRights(const cgp::DataSet& rights);
  // What the settings allow an account of that level, for a login and for an adopted session
  // alike: "allowusersettings" for users, "allowdomainsettings" for domain administrators (who
  // become users while only the first is on), and for a user the scanned-account test, which
  // also replaces account by the real account behind it. "" when allowed (level and account as
  // they are to be stored), else the message key of the refusal.
  std::string CheckLevelGates(int& level, std::string& account);
  // Whether a post comes from a page of this server: its Origin header (or, without one, its
  // Referer) names the host and port that the request was sent to ("Host", the default port of
  // the scheme when it names none). A post that carries neither (no browser) passes; the form
  // token still guards it.
  static bool IsOwnOrigin(const Variables& variables);
  // A new form token: 128 random bits as hexadecimal text.
  static std::string MakeFormToken();
  // Whether a posted "formtoken" is the session's own.
  static bool FormTokenMatches(const WebSession& session, const std::string& posted);
  // An id that may stand in a path and go into a CLI command: 1..128 letters, digits, ".", "-"
  // and "_", the characters of the mail server's own ids.
  static bool IsSessionId(const std::string& id);
  // Stores a session (the login does; tests stand in for a login with it). The mail server
  // still confirms its id on every request.
  void AddSession(const WebSession& session);
  // The stored session of id, or null.
  std::shared_ptr<WebSession> FindSession(const std::string& id);
  // The shared empty session of visitors who are not logged in.
  static const std::shared_ptr<WebSession>& EmptySession();
  // The request's user data, or null for a response that has none.
  static TQUserData* UserDataOf(const kel::HTTP::Response& response);
  static TQUserData* UserDataOf(const kel::ptr<kel::HTTP::UserData>& data);

  // A view behind a level: below it, 307 to "/login" for level 0 and 403 otherwise.
  kel::HTTP::Response& GuardView(int level, PageView view, const std::string& path,
                                 Variables& variables, kel::HTTP::Response& response);
  // The renderer behind level 0: what every view that shows its template ends in.
  kel::HTTP::Response& GuardRenderPage(const std::string& path, Variables& variables,
                                       kel::HTTP::Response& response);
  // A refused request of a logged-in session: status 403 with the text of the message key
  // (section "errors") inside the administration's own frame, with the menu and a way back.
  kel::HTTP::Response& WriteRefusal(const std::string& messageKey, Variables& variables,
                                    kel::HTTP::Response& response);

  // ---- Login and logout (admin_login.cpp) ----------------------------------------------------
  // How a login post from an address with recent failures is held back.
  using Pause = AdminLoginGate::Pause;
  // The login key lives this long; a form of an older key answers "DataExpired".
  static constexpr std::int64_t kLoginKeySeconds = 86400;
  // A challenge is good for one login within this time.
  static constexpr std::int64_t kChallengeSeconds = 300;
  // Open challenges kept at most: every rendering of the form makes one, so a flood of page
  // requests pushes out the oldest instead of growing the table.
  static constexpr std::size_t kMaxOpenChallenges = 10000;
  // Longest posted "auth" text deciphered, and longest block in it. The browser sends one block
  // of the modulus's hexadecimal digits and a blank per kLoginTextBytes bytes of "challenge
  // password" (six blocks for the longest name and password); each block costs a private-key
  // operation, so nothing longer is read.
  static constexpr std::size_t kMaxAuthLength = 4096;
  static constexpr std::size_t kMaxAuthBlockLength = 2 * kLoginKeyBytes;
  // Longest account name and password a login takes.
  static constexpr std::size_t kMaxLoginNameLength = 256;
  static constexpr std::size_t kMaxPasswordLength = 1024;
  // Pacing of failed logins per client address: the first failure holds the next post back by
  // kLoginDelayStep, each further one doubles it up to kMaxLoginDelay; an address's failures are
  // forgotten kLoginFailureMemorySeconds after its last one. At most kMaxLoginFailureAddresses
  // addresses are remembered (the least recent go first).
  static constexpr std::chrono::milliseconds kLoginDelayStep = AdminLoginGate::kLoginDelayStep;
  static constexpr std::chrono::milliseconds kMaxLoginDelay = AdminLoginGate::kMaxLoginDelay;
  static constexpr std::int64_t kLoginFailureMemorySeconds = 600;
  static constexpr std::size_t kMaxLoginFailureAddresses =
      AdminLoginGate::kMaxLoginFailureAddresses;

  // Tests give their own clock and pause; by default the system's clock and a sleep.
  void SetLoginClock(kel::Clock clock);
  void SetLoginPause(Pause pause);
  // Makes a new login key when there is none or it is older than kLoginKeySeconds, issues a
  // challenge and sets "pk_key", "pk_mod", "pk_data" and "pk_time" in the page variables. Also
  // for other forms that encipher a password in the browser.
  void SetLoginKeyVars(kel::HTTP::Response& response);
  // Whether a plain-HTTP login (its page or its post) may stay on plain HTTP: from a browser on
  // the filter's own host (a loopback address) unless "httpautoredirect" is YES, from every host
  // when it is NEVER, and whenever the server offers no HTTPS to send it to. Otherwise location
  // is the login on the same host and port over HTTPS ("https://" + the request's Host +
  // "/login"), or empty when the request names no host that may stand in a URL.
  struct PlainLogin {
    bool allowed = false;
    std::string location;
  };
  PlainLogin JudgePlainLogin(const Variables& variables) const;
  // The page "login": on plain HTTP 307 to HTTPS where JudgePlainLogin says so, else the key and
  // a challenge; the CLI fields when asked for with "config" or while the filter has no CLI
  // connection.
  kel::HTTP::Response& ViewLogin(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response);
  // The login post: 303 to HTTPS where JudgePlainLogin says so (nothing posted is read), the
  // password (deciphered from "auth" on plain HTTP), the mail server's checks, the level and its
  // gates, a new WebUser session. A failure shows the form again with its message; see
  // admin_login.cpp for the set-up of the filter's own CLI connection.
  Redirect ApplyLogin(const std::string& path, Variables& variables, TQUserData& data);
  // The phases of a login: the plain-HTTP password, the mail server's checks, the level.
  std::string DecipherLoginPassword(const Variables& variables, std::string& password);
  std::string CheckLoginWithServer(const Variables& variables, std::string& username,
                                   const std::string& password, TQUserData& data);
  int LoginLevel(const std::string& username);
  // Ends the session (and the mail server's WebUser session unless a user came from the mail
  // server's own Web interface). Reached by the logout post only: a GET of "logout" shows a
  // page whose button posts it, so that another site cannot end a session with a link or an
  // image.
  void EndSession(const std::shared_ptr<WebSession>& session);
  // ---- Reading a request (admin_heads.cpp) -------------------------------------------------
  // Largest body of a post without a stored session (the login form): its fields are short.
  static constexpr std::size_t kMaxAnonymousBodyBytes = 16u << 10;
  // Login checks handed to the workers at once, and the wait before a held login post asks again
  // (login_gate.h).
  static constexpr int kMaxLoginChecksAtOnce = AdminLoginGate::kMaxLoginChecksAtOnce;
  static constexpr std::chrono::milliseconds kLoginBusyRetry = AdminLoginGate::kLoginBusyRetry;
  // Before any byte of a body is stored, from the head alone and the stored sessions (the mail
  // server is not asked): a post from another site is answered 403 and one without a session to
  // a page that needs one 307 to "/login"; the body is bound by what the session may post
  // (kMaxAnonymousBodyBytes without one, kMaxFormBytes for forms) and only a server
  // administrator's post to a page of its level may store uploaded files.
  HeadVerdict CheckHead(const Request& request) override;
  // Login posts are paced per client address across its connections, and held (without a
  // worker) until their turn: the first try of an address goes at once, each further one waits
  // the pause of the address's failures and of its tries still waiting.
  bool AdmitRequest(Request& request, kel::SteadyClock::time_point& retryAt) override;
  // The pause before a login try of an address with that many failures and waiting tries.
  static std::chrono::milliseconds LoginDelay(int count) {
    return AdminLoginGate::LoginDelay(count);
  }
  // A login post's turn has ended (it ran, or it was dropped before it could).
  void ReleaseLogin(const std::string& address, bool ran) {
    loginGate_.ReleaseLogin(*this, address, ran);
  }
  // The logout post: what the logout view used to do on a GET, now behind the form token.
  Redirect ApplyLogout(const std::string& path, Variables& variables, TQUserData& data);

  // ---- Templates, strings, static files (tarnquill_httpd.cpp) --------------------------------
  // Rebuilds the global dictionary and empties both caches, then loads the templates again.
  void LoadGlobals();
  // Parses the ".page" files of registered pages and every ".incl" file of the folder, and
  // registers every other file as a page served as it is.
  void LoadTemplates(const std::string& subFolder);
  // The generic view: a template page with the page variables, or a static file.
  kel::HTTP::Response& RenderPage(const std::string& path, Variables& variables,
                                  kel::HTTP::Response& response);
  // The include handler: the parsed page or include file of that name, or null.
  WSSPNode* FindTemplate(const std::string& name);
  // The template folder (base directory + "http/").
  const std::string& TemplateFolder() const { return templateFolder_; }
  // The filter's data folder (base directory + "data/"): where the token sets and their backups
  // live. Not reached through the template folder, which may be a link to somewhere else.
  std::string DataFolder() const { return baseDirectory_ + "data/"; }

  // ---- Page handler helpers (admin_helpers.cpp); SettingsMutex is held by the POST path ------
  // The setting = the field of the same name (its first value; "" when absent).
  void SetSettingFromField(const std::string& name, const Variables& variables);
  // The setting = the element of the strings' choice list at the index posted in the field.
  // An index outside the list (or a list that does not exist) changes nothing: false.
  bool SetSettingFromChoice(const std::string& name, const std::string& list,
                            const Variables& variables);
  // The number of elements of the strings' choice list (0 for a list that does not exist), so
  // that a page can refuse a posted index before it stores anything.
  std::size_t ChoiceCount(const std::string& list);
  // "YES" when the field reads as a non-zero number, else "NO" (an unticked box is not posted).
  void SetSettingFromCheckbox(const std::string& name, const Variables& variables);
  // Every value of the field, lower-cased, without empty ones, sorted, once each, as an array.
  void SetListSettingFromField(const std::string& name, const Variables& variables);
  // The text of key in the section of the strings file, or key itself.
  std::string GetString(const std::string& key, const std::string& section);
  // A target that begins with "/" or holds "://" is taken whole; other targets get the session's
  // prefix ("/" at level 0, else "/Session/<id>/").
  static void RedirectTo(Redirect& result, const TQUserData& data, const std::string& target);
  // The message (the key's text of section "errors") and its success flag for the next page,
  // then RedirectTo.
  void RedirectWithMessage(Redirect& result, TQUserData& data, const std::string& target,
                           bool success, const std::string& key);

  // ---- Built-in pages -------------------------------------------------------------------------
  // The frame of the built-in pages: a framed box in the given text and border colours.
  class WSSPBODYBEG : public kel::ostream_func {
   public:
    WSSPBODYBEG(std::string textColour, std::string borderColour)
        : textColour_(std::move(textColour)), borderColour_(std::move(borderColour)) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    std::string textColour_, borderColour_;
  };
  class WriteFileNotFoundPage : public kel::ostream_func {
   public:
    std::ostream& operator()(std::ostream& out) const override;
  };
  class WriteTemplatesUncachedPage : public kel::ostream_func {
   public:
    std::ostream& operator()(std::ostream& out) const override;
  };
  // A server administrator's GET of "/flush": the page whose button posts it (the reload
  // changes what every page shows, so a link or an image of another site must not do it).
  class WriteFlushForm : public kel::ostream_func {
   public:
    explicit WriteFlushForm(const WebSession& session) : session_(session) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    const WebSession& session_;
  };
  class WriteTemplatesMissingPage : public kel::ostream_func {
   public:
    std::ostream& operator()(std::ostream& out) const override;
  };
  kel::HTTP::Response& ViewNoop(const std::string& path, Variables& variables,
                                kel::HTTP::Response& response);
  kel::HTTP::Response& ViewVersion(const std::string& path, Variables& variables,
                                   kel::HTTP::Response& response);
  kel::HTTP::Response& ViewPointGif(const std::string& path, Variables& variables,
                                    kel::HTTP::Response& response);

  // The application object the server was made for: what page handlers read and change.
  Tarnquill& Application() { return application_; }
  // The application's shared CLI connection and the server's own database connection (null
  // when the database could not be opened).
  SharedCLI& CLI() { return *cli_; }
  sqlite3x::sqlite3_connection* Database() { return database_.get(); }

 private:
  struct CachedFile {
    std::string content;
    std::int64_t time = 0;  // modification time, seconds since 1970
    std::string etag;       // MD5 of content, lower-case hexadecimal
  };

  // The start of every request: the session of the judged path, the user data, the 307 to
  // "/login" for a visitor on a path that is not public (null then), and the global dictionary
  // in the page variables.
  TQUserData* StartRequest(const Judgement& judged, kel::HTTP::Response& response);
  // Renders the cached template of that name with the request's page variables; pageName is
  // what the template sees as "pagename" (without ".page").
  kel::HTTP::Response& RenderTemplate(const std::string& templateName, const std::string& pageName,
                                      Variables& variables, kel::HTTP::Response& response);
  // HandleGet and HandlePost within the page bound.
  kel::HTTP::Response& ServeGet(const std::string& path, Variables& variables,
                                kel::HTTP::Response& response);
  kel::HTTP::Response& ServePost(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response);
  kel::HTTP::Response& AnswerCLIUnavailable(kel::HTTP::Response& response);
  // The registry (admin_paths.cpp): the first row of a name stays.
  void AddPage(const std::string& name, const Page& page) { router_.AddPage(name, page); }
  // A page's view behind its view level.
  kel::HTTP::Response& ShowPage(const Page& page, const std::string& path, Variables& variables,
                                kel::HTTP::Response& response);

  Tarnquill& application_;
  Settings& settings_;
  SharedCLI* cli_;
  std::string baseDirectory_;
  std::string templateFolder_;

  // The login's set-up of the filter's own CLI connection; "" when done, else the message.
  std::string SetUpCLI(const Variables& variables, std::string& username,
                       const std::string& password);
  // Counts a failed login of the address and logs it with the account name.
  void NoteLoginFailure(const std::string& address, const std::string& username,
                        const std::string& key);
  std::int64_t LoginNow() const;

  // Guards sessions_, every session's lastPost, the login key (keyTime_, loginKey_),
  // challenges_ and loginFailures_.
  mutable kel::MutexInterface sessionsMutex_;
  std::unordered_map<std::string, std::shared_ptr<WebSession>> sessions_;
  std::int64_t keyTime_ = 0;  // when the login key was made; 0: not yet
  LoginKey loginKey_;         // made on first use, never stored
  std::unordered_map<std::uint32_t, std::int64_t> challenges_;  // challenge -> issue time
  struct LoginFailures {
    int count = 0;
    std::int64_t last = 0;  // time of the latest failure
  };
  std::unordered_map<std::string, LoginFailures> loginFailures_;  // by client address
  // Ages the login key and the challenges; set once before serving (tests), read by the workers.
  kel::Clock loginClock_;
  Pause loginPause_;

  // The pacing of login posts; its lock (loginGateMutex_) is taken before sessionsMutex_.
  AdminLoginGate loginGate_;

  mutable kel::MutexInterface cacheMutex_;  // guards globals_, templates_, files_
  cgp::DataSet globals_;
  std::unordered_map<std::string, WSSPNode*> templates_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;

  // The registry: page name to its row; its lock (pagesMutex_) is a leaf.
  AdminPageRouter<Page> router_;

  std::atomic<bool> restart_{false};
  std::atomic<bool> checkCli_{true};
  std::unique_ptr<sqlite3x::sqlite3_connection> database_;
};
