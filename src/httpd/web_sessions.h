// The sessions of the administration: the table of stored sessions by the mail server's WebUser
// session id, their confirmation by the mail server on every request, the adoption of a session
// that the mail server's own Web interface opened (on the same terms as a login), the level of an
// account from its rights, and what guards a post of a session (its form token, the origin of the
// post). One object, owned by the administration server.
//
// Failures: a session that the mail server does not confirm (or cannot be asked about) is the
// shared empty session at level 0; only cgp::CLIUnavailableException passes, so that the page can
// say the mail server is not answering.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "cgp/dataset.h"
#include "httpd/admin_page_router.h"
#include "httpd/httpd.h"
#include "httpd/request_judge.h"
#include "kel/mutex.h"

class Settings;
class SharedCLI;
namespace cgp {
struct Address;
}

// The message of a post, kept in its session across the redirect that follows and shown once by
// the next page rendered for that session.
struct LastPostData {
  std::string message;
  bool success = true;
};

// One session of the administration, keyed by the mail server's WebUser session id. account,
// id, level and fromWebUser do not change once the session is stored; lastPost is read and
// written through WebSessions only (under its lock).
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

class WebSessions {
 public:
  // settings and cli outlive this object.
  WebSessions(Settings& settings, SharedCLI& cli) : settings_(settings), cli_(cli) {}

  // An id that may stand in a path and go into a CLI command: 1..128 letters, digits, ".", "-"
  // and "_", the characters of the mail server's own ids.
  static bool IsSessionId(const std::string& id);
  // The shared empty session of visitors who are not logged in.
  static const std::shared_ptr<WebSession>& EmptySession();
  // 3 for the right "Master", 2 for "Domain" with "BasicSettings", else 1 (any case); 0 when
  // rights is not an array.
  static int LevelFromRights(const cgp::DataSet& rights);
  // What the settings allow an account of that level, for a login and for an adopted session
  // alike: "allowusersettings" for users, "allowdomainsettings" for domain administrators (who
  // become users while only the first is on), and for a user the scanned-account test, which
  // also replaces account by the real account behind it. "" when allowed (level and account as
  // they are to be stored), else the message key of the refusal. Asks the mail server.
  std::string CheckLevelGates(int& level, std::string& account) const;
  // A new form token: 128 random bits as hexadecimal text.
  static std::string MakeFormToken();
  // Whether a posted "formtoken" is the session's own (compared in constant time).
  static bool FormTokenMatches(const WebSession& session, const std::string& posted);
  // Whether a post comes from a page of this server: its Origin header (or, without one, its
  // Referer) names the host and port that the request was sent to ("Host", the default port of
  // the scheme when it names none). A post that carries neither (no browser) passes; the form
  // token still guards it.
  static bool IsOwnOrigin(const kel::HTTPd::Variables& variables);

  // Stores a session (a login does; tests stand in for a login with it), with a form token
  // made when it has none. The mail server still confirms its id on every request.
  void Add(const WebSession& session);
  // The stored session of id, or null. Asks nobody: the head check uses it on the reading loop.
  std::shared_ptr<WebSession> Find(const std::string& id) const;
  // The session of a judged path's "/Session/<id>/" prefix, confirmed by the mail server (a
  // session it no longer knows is forgotten); the shared empty session when there is none.
  std::shared_ptr<WebSession> FromPath(const AdminPath& target);
  // Whether session is still the stored entry of its id: one ended meanwhile may post nothing.
  bool IsStored(const std::shared_ptr<WebSession>& session) const;
  // Forgets the session of id (the logout).
  void Forget(const std::string& id);
  // The message kept for the session's next page, taken out of it (null when there is none),
  // and the keeping of one.
  std::shared_ptr<LastPostData> TakeLastPost(WebSession& session);
  void KeepLastPost(WebSession& session, std::shared_ptr<LastPostData> lastPost);

 private:
  Settings& settings_;
  SharedCLI& cli_;

  // Lock order: sessionsMutex_ is a leaf. It guards sessions_ and every session's lastPost; the
  // settings, the caches and the login state are never locked, and the mail server is never
  // asked, while it is held.
  mutable kel::MutexInterface sessionsMutex_;
  std::unordered_map<std::string, std::shared_ptr<WebSession>> sessions_;
};
