// The sessions of the administration: the table of stored sessions by the mail server's WebUser
// session id, their confirmation by the mail server on every request, the adoption of a session
// that the mail server's own Web interface opened (on the same terms as a login), the level of an
// account from its rights, and what guards a post of a session (its form token, the origin of the
// post). One object, owned by the administration server.
//
// An id the filter has not stored costs the mail server a question, so those questions are paced:
// see kUnknownSessionTurn. A public page asks nothing.
//
// Failures: a session that the mail server does not confirm (or cannot be asked about) is the
// shared empty session at level 0; only cgp::CLIUnavailableException passes, so that the page can
// say the mail server is not answering.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cgp/dataset.h"
#include "httpd/admin_page_router.h"
#include "httpd/httpd.h"
#include "httpd/request_judge.h"
#include "kel/clock.h"
#include "kel/mutex.h"

class Settings;
struct SettingsSnapshot;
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
  // A user's lists exist only for an account that the settings, as last applied, filter.
  int ResolveListOwner(const SettingsSnapshot& settings, const std::string& listowner,
                       cgp::Address& owner, std::string& messageKey) const;
};

class WebSessions {
 public:
  // Look-ups of ids the filter has not stored (a session of the mail server's own Web interface
  // seen for the first time, or a made-up id) are decided on the reading loop (AdmitLookup) and
  // held there, without a worker, until their place comes: at most kMaxUnknownLookupsPerSecond
  // over all addresses (a burst of as many), at most kMaxSessionLookupsAtOnce running (each
  // after every other caller waiting for the CLI, the scans among them), one at a time for each
  // address, the places going to the /24 network served longest ago, then to its address served
  // longest ago, then in the order of arrival. An id the mail server refused costs its address
  // the turn: its next look-up waits kUnknownSessionTurn; an id taken over costs none, so a
  // session of the mail server wins over the made-up ids sent from its own address. An id
  // refused is not asked about again for kRefusedSessionMemory. A request whose place does not
  // come within kMaxLookupWait (or whose address's turn is further away), or that finds
  // kMaxHeldLookups held already (kMaxHeldLookupsPerNet of its network, kMaxHeldLookupsPerAddress
  // of its address), is served at once as a visitor not logged in; a request for an id whose
  // question is running waits for its answer.
  static constexpr std::chrono::milliseconds kUnknownSessionTurn{1000};
  static constexpr int kMaxSessionLookupsAtOnce = 2;
  static constexpr int kMaxUnknownLookupsPerSecond = 20;
  static constexpr std::chrono::seconds kMaxLookupWait{4};
  static constexpr std::size_t kMaxHeldLookups = 256;
  static constexpr std::size_t kMaxHeldLookupsPerNet = 16;
  static constexpr std::size_t kMaxHeldLookupsPerAddress = 4;
  static constexpr std::chrono::seconds kRefusedSessionMemory{120};
  // Refused ids and addresses with a turn remembered at most (the oldest refusals go first; an
  // address whose turn has not ended is never forgotten, so a full table gives no new turns).
  static constexpr std::size_t kMaxRefusedSessions = 4096;
  static constexpr std::size_t kMaxLookupAddresses = 4096;

  // settings and cli outlive this object.
  WebSessions(Settings& settings, SharedCLI& cli) : settings_(settings), cli_(cli) {}
  // Tests set a longer turn than kUnknownSessionTurn, a lower rate than
  // kMaxUnknownLookupsPerSecond (at least 1), and their own clock to step time.
  void SetUnknownSessionTurn(std::chrono::milliseconds turn);
  void SetUnknownLookupRate(int perSecond);
  using SteadyNow = std::function<kel::SteadyClock::time_point()>;
  void SetLookupClock(SteadyNow clock);
  // Look-ups held on the reading loop now.
  std::size_t HeldLookups();

  // The place of a request (on the reading loop) whose judged path holds an id that would have
  // to be asked about: kHold (retryAt set) until it comes, kGo once it came or the request is
  // to be served as a visitor; kGo at once for every other request. Its place is kept in
  // request.admission and given back when that is released.
  kel::HTTPd::Admission AdmitLookup(kel::HTTPd& server, kel::HTTPd::Request& request,
                                    const Judgement& judged, kel::SteadyClock::time_point& retryAt);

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
  // The session of a judged request's "/Session/<id>/" prefix, for a request from address:
  // confirmed by the mail server (a session it no longer knows is forgotten), an unknown id only
  // in the address's turn (see kUnknownSessionTurn); on a public page the stored session, asking
  // nobody. The shared empty session when there is none.
  std::shared_ptr<WebSession> FromPath(const Judgement& judged, const std::string& address);
  // Whether session is still the stored entry of its id: one ended meanwhile may post nothing.
  bool IsStored(const std::shared_ptr<WebSession>& session) const;
  // Forgets the session of id (the logout).
  void Forget(const std::string& id);
  // The message kept for the session's next page, taken out of it (null when there is none),
  // and the keeping of one.
  std::shared_ptr<LastPostData> TakeLastPost(WebSession& session);
  void KeepLastPost(WebSession& session, std::shared_ptr<LastPostData> lastPost);

 private:
  // The mail server's answer for id: the stored or adopted session, else the empty session, with
  // refused set when the server said the id is no session of its own.
  std::shared_ptr<WebSession> Ask(const std::string& id, bool& refused);
  // Whether the mail server refused id lately; lookupMutex_ is held.
  bool IsRefused(const std::string& id, kel::SteadyClock::time_point now);
  // Remembers that it did; lookupMutex_ is held.
  void RememberRefused(const std::string& id, kel::SteadyClock::time_point now);
  // A look-up held on the reading loop (web_sessions.cpp); lookupMutex_ is held by its members.
  struct LookupTicket;
  friend struct LookupTicket;
  kel::SteadyClock::time_point Now() const;
  // Whether the ticket's place has come, or when to ask again; lookupMutex_ is held.
  bool TakePlace(LookupTicket& ticket, kel::SteadyClock::time_point now,
                 kel::SteadyClock::time_point& retryAt);
  // A held ticket leaves the waiting ones; lookupMutex_ is held.
  void StopWaiting(LookupTicket& ticket);
  // A place given to a look-up ends: the address's turn is spent when the id was refused.
  void EndLookup(const std::string& address, bool refused);

  Settings& settings_;
  SharedCLI& cli_;

  // Lock order: lookupMutex_ is a leaf, as sessionsMutex_ is, and never held with it nor across a
  // call to the mail server. It guards the members up to lookupDone_.
  std::mutex lookupMutex_;
  std::chrono::milliseconds turn_ = kUnknownSessionTurn;
  std::unordered_map<std::string, kel::SteadyClock::time_point> turns_;    // address -> next turn
  std::unordered_map<std::string, kel::SteadyClock::time_point> refused_;  // id -> forgotten at
  std::deque<std::pair<std::string, kel::SteadyClock::time_point>> refusedOrder_;  // oldest first
  std::unordered_set<std::string> lookingUp_;    // ids whose question runs
  int lookupsRunning_ = 0;                       // places given and not yet ended
  std::unordered_set<std::string> runningFrom_;  // addresses with a place
  // Places given on the reading loop and not yet taken by their request, by address and id.
  std::unordered_map<std::string, int> granted_;
  // The rate: tokens in the bucket, as of refilled_.
  double tokens_ = kMaxUnknownLookupsPerSecond;
  kel::SteadyClock::time_point refilled_{};
  int rate_ = kMaxUnknownLookupsPerSecond;
  // The held look-ups, and when each network and address last got a place.
  std::unordered_set<LookupTicket*> waiting_;
  std::unordered_map<std::string, std::size_t> heldByNet_, heldByAddress_;
  std::unordered_map<std::string, std::uint64_t> netServed_, addressServed_;
  std::uint64_t order_ = 0;
  kel::HTTPd* server_ = nullptr;  // whose held requests a place that ends wakes
  SteadyNow clock_;
  std::condition_variable lookupDone_;  // an id left lookingUp_

  // Lock order: sessionsMutex_ is a leaf. It guards sessions_ and every session's lastPost; the
  // settings, the caches and the login state are never locked, and the mail server is never
  // asked, while it is held.
  mutable kel::MutexInterface sessionsMutex_;
  std::unordered_map<std::string, std::shared_ptr<WebSession>> sessions_;
};
