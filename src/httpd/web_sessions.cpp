// The sessions of the administration: the session id in the path, its confirmation by the mail
// server on every request, the adoption of a session that the mail server's own Web interface
// opened (with the same gates as a login), the level from an account's rights, and the guards of
// a post.
#include "httpd/web_sessions.h"

#include <algorithm>
#include <tuple>

#include "bigint/largeint.h"
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/admin_server_options.h"
#include "core/settings.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// How long a held look-up waits before it asks again for a place, unless one comes free before.
constexpr std::chrono::milliseconds kLookupRetry{100};

// Longest session id taken from a path; the mail server's ids are far shorter.
constexpr std::size_t kMaxSessionIdLength = 128;

// The account of a WebUser session answer: "fullAccountName", else "accountName" "@"
// "domainName".
std::string AccountOf(const cgp::DataSet& answer) {
  auto text = [&](const char* key) -> std::string {
    const auto found = answer->dictionary.find(key);
    if (found == answer->dictionary.end() || found->second.IsNull()) return std::string();
    return found->second->type == cgp::DataSet::STRING ? found->second->text : std::string();
  };
  const std::string full = text("fullAccountName");
  if (!full.empty()) return full;
  const std::string name = text("accountName");
  const std::string domain = text("domainName");
  return name.empty() || domain.empty() ? std::string() : name + "@" + domain;
}

// Random bytes of a form token.
constexpr std::size_t kFormTokenBytes = 16;

struct Origin {
  std::string host;
  int port = 0;
};

// "host" or "host:port" (an IPv6 host in brackets); the port of the scheme when none is named.
bool ParseHostPort(const std::string& text, int defaultPort, Origin& out) {
  const std::size_t bracket = text.rfind(']');
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out.host = text.substr(0, colon);
    out.port = std::stoi(digits);
  } else {
    out.host = text;
    out.port = defaultPort;
  }
  return !out.host.empty() && out.port > 0 && out.port <= 65535;
}

// The scheme, host and port of an Origin or Referer value: only "http" and "https" count, and
// a URL with a user name is refused rather than read.
bool ParseOrigin(const std::string& url, Origin& out) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = kel::ToLowerCopy(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t start = sep + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return false;
  return ParseHostPort(authority, scheme == "https" ? 443 : 80, out);
}

}  // namespace

bool WebSessions::FormTokenMatches(const WebSession& session, const std::string& posted) {
  const std::string& token = session.formToken;
  if (token.empty() || posted.size() != token.size()) return false;
  // Compared in full whatever the first difference, so the time taken tells nothing.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(token[i] ^ posted[i]);
  return difference == 0;
}

bool WebSessions::IsSessionId(const std::string& id) {
  if (id.empty() || id.size() > kMaxSessionIdLength) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

int WebSessions::LevelFromRights(const cgp::DataSet& rights) {
  if (rights.IsNull() || rights->type != cgp::DataSet::ARRAY) return kLevelNone;
  bool domain = false, basicSettings = false;
  for (const cgp::DataSet& right : rights->array) {
    if (right.IsNull() || right->type != cgp::DataSet::STRING) continue;
    if (kel::EqualsNoCase(right->text, "Master")) return kLevelServer;
    domain = domain || kel::EqualsNoCase(right->text, "Domain");
    basicSettings = basicSettings || kel::EqualsNoCase(right->text, "BasicSettings");
  }
  return domain && basicSettings ? kLevelDomain : kLevelUser;
}

std::string WebSessions::CheckLevelGates(int& level, std::string& account) const {
  switch (level) {
    case kLevelServer:
      return std::string();
    case kLevelDomain:
      if (settings_.Read<AdminServerOptions>().allowdomainsettings) return std::string();
      // Without domain settings a domain administrator may still keep the own lists.
      if (!settings_.Read<AdminServerOptions>().allowusersettings) return "PerUserDisable";
      level = kLevelUser;
      return std::string();
    case kLevelUser:
      break;
    default:
      return "UnknownError";
  }
  if (!settings_.Read<AdminServerOptions>().allowusersettings) return "PerUserDisable";
  // A user's page holds the lists of the real account behind the name, and only an account the
  // filter scans has a use for them. An address outside the server's domains counts only when
  // the router names it as a target.
  const cgp::Address resolved = ResolveAccount(account);
  cgp::Address real = cgp::SplitAddress(account);
  cgp::GetRealAccountName(real);
  if (!settings_.IsFilteredAddress(resolved) &&
      (cgp::IsLocalDomain(real.domain) || cgp::IsLocalDomain(resolved.domain) ||
       !cgp::IsRouterTarget(resolved)))
    return "UNotScanned";
  account = real.user + "@" + real.domain;
  return std::string();
}

std::string WebSessions::MakeFormToken() {
  unsigned char bytes[kFormTokenBytes];
  SystemRandom(bytes, sizeof bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

bool WebSessions::IsOwnOrigin(const kel::HTTPd::Variables& variables) {
  using kel::HTTPd;
  std::string source = HTTPd::GetVar("HTTP_ORIGIN", variables);
  if (source.empty()) source = HTTPd::GetVar("HTTP_REFERER", variables);
  if (source.empty()) return true;
  Origin from, own;
  if (!ParseOrigin(source, from)) return false;  // "null" among others
  if (!ParseHostPort(HTTPd::GetVar("HTTP_HOST", variables),
                     HTTPd::HasVar("HTTPS", variables) ? 443 : 80, own))
    return false;
  return kel::EqualsNoCase(from.host, own.host) && from.port == own.port;
}

const std::shared_ptr<WebSession>& WebSessions::EmptySession() {
  static const std::shared_ptr<WebSession>* const empty =
      new std::shared_ptr<WebSession>(std::make_shared<WebSession>());
  return *empty;
}

void WebSessions::Add(const WebSession& session) {
  auto stored = std::make_shared<WebSession>(session);
  if (stored->formToken.empty()) stored->formToken = MakeFormToken();
  {
    // A login may be given an id that was refused before it existed.
    std::lock_guard<std::mutex> lock(lookupMutex_);
    refused_.erase(session.id);
  }
  kel::MutexLock lock(sessionsMutex_);
  sessions_[session.id] = std::move(stored);
}

std::shared_ptr<WebSession> WebSessions::Find(const std::string& id) const {
  kel::MutexLock lock(sessionsMutex_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

bool WebSessions::IsStored(const std::shared_ptr<WebSession>& session) const {
  kel::MutexLock lock(sessionsMutex_);
  const auto found = sessions_.find(session->id);
  return found != sessions_.end() && found->second == session;
}

void WebSessions::Forget(const std::string& id) {
  kel::MutexLock lock(sessionsMutex_);
  sessions_.erase(id);
}

std::shared_ptr<LastPostData> WebSessions::TakeLastPost(WebSession& session) {
  std::shared_ptr<LastPostData> lastPost;
  kel::MutexLock lock(sessionsMutex_);
  lastPost.swap(session.lastPost);
  return lastPost;
}

void WebSessions::KeepLastPost(WebSession& session, std::shared_ptr<LastPostData> lastPost) {
  kel::MutexLock lock(sessionsMutex_);
  session.lastPost = std::move(lastPost);
}

void WebSessions::SetUnknownSessionTurn(std::chrono::milliseconds turn) {
  std::lock_guard<std::mutex> lock(lookupMutex_);
  turn_ = turn;
}

bool WebSessions::IsRefused(const std::string& id, kel::SteadyClock::time_point now) {
  const auto found = refused_.find(id);
  if (found == refused_.end()) return false;
  if (found->second > now) return true;
  refused_.erase(found);
  return false;
}

void WebSessions::RememberRefused(const std::string& id, kel::SteadyClock::time_point now) {
  // The list is in the order of refusal: expired refusals lead it, and a full one loses its
  // oldest. An entry is dropped from the table only while it is the one the list names (a login
  // of the same id may have ended it, and the id been refused again since).
  while (!refusedOrder_.empty() &&
         (refusedOrder_.size() >= kMaxRefusedSessions || refusedOrder_.front().second <= now)) {
    const auto& [oldId, until] = refusedOrder_.front();
    const auto found = refused_.find(oldId);
    if (found != refused_.end() && found->second == until) refused_.erase(found);
    refusedOrder_.pop_front();
  }
  const kel::SteadyClock::time_point until = now + kRefusedSessionMemory;
  refused_[id] = until;
  refusedOrder_.emplace_back(id, until);
}

struct WebSessions::LookupTicket {
  LookupTicket(WebSessions& owner, std::string from, std::string asked,
               kel::SteadyClock::time_point at)
      : sessions(owner),
        address(std::move(from)),
        id(std::move(asked)),
        net(NetworkOf(address)),
        arrived(at) {}
  ~LookupTicket() {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(sessions.lookupMutex_);
      sessions.StopWaiting(*this);
      // A place given and never taken (the request was dropped, or found its answer another way).
      const auto grant = sessions.granted_.find(address + '\n' + id);
      if (granted && grant != sessions.granted_.end()) {
        if (--grant->second <= 0) sessions.granted_.erase(grant);
        ended = true;
      }
    }
    if (ended) sessions.EndLookup(address, false);
  }
  LookupTicket(const LookupTicket&) = delete;
  LookupTicket& operator=(const LookupTicket&) = delete;

  WebSessions& sessions;
  std::string address, id, net;
  kel::SteadyClock::time_point arrived;
  std::uint64_t order = 0;
  bool held = false;     // among the waiting ones
  bool granted = false;  // given a place
  bool decided = false;  // given a place or sent on as a visitor
};

void WebSessions::SetUnknownLookupRate(int perSecond) {
  std::lock_guard<std::mutex> lock(lookupMutex_);
  rate_ = std::max(perSecond, 1);
  tokens_ = std::min<double>(tokens_, rate_);
}

void WebSessions::SetLookupClock(SteadyNow clock) {
  std::lock_guard<std::mutex> lock(lookupMutex_);
  clock_ = std::move(clock);
  refilled_ = Now();
}

kel::SteadyClock::time_point WebSessions::Now() const {
  return clock_ ? clock_() : kel::SteadyClock::now();
}

std::size_t WebSessions::HeldLookups() {
  std::lock_guard<std::mutex> lock(lookupMutex_);
  return waiting_.size();
}

void WebSessions::StopWaiting(LookupTicket& ticket) {
  if (!ticket.held) return;
  ticket.held = false;
  waiting_.erase(&ticket);
  if (--heldByNet_[ticket.net] == 0) heldByNet_.erase(ticket.net);
  if (--heldByAddress_[ticket.address] == 0) heldByAddress_.erase(ticket.address);
}

bool WebSessions::TakePlace(LookupTicket& ticket, kel::SteadyClock::time_point now,
                            kel::SteadyClock::time_point& retryAt) {
  const kel::SteadyClock::time_point deadline = ticket.arrived + kMaxLookupWait;
  kel::SteadyClock::time_point turnAt = now;
  const auto turn = turns_.find(ticket.address);
  if (turn != turns_.end()) {
    if (turn->second <= now)
      turns_.erase(turn);
    else
      turnAt = turn->second;
  }
  if (now >= deadline || turnAt > deadline) return false;
  const auto eligible = [&](const LookupTicket& other) {
    const auto otherTurn = turns_.find(other.address);
    return runningFrom_.count(other.address) == 0 &&
           (otherTurn == turns_.end() || otherTurn->second <= now);
  };
  const auto key = [&](const LookupTicket& other) {
    const auto net = netServed_.find(other.net);
    const auto address = addressServed_.find(other.address);
    return std::make_tuple(net == netServed_.end() ? 0 : net->second,
                           address == addressServed_.end() ? 0 : address->second, other.order);
  };
  // The bucket refills at the rate, up to one second's worth.
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  if (elapsed > 0) {
    tokens_ = std::min<double>(rate_, tokens_ + elapsed * rate_);
    refilled_ = now;
  }
  bool first = eligible(ticket);
  for (const LookupTicket* other : waiting_) {
    if (!first) break;
    if (other != &ticket && eligible(*other) && key(*other) < key(ticket)) first = false;
  }
  if (!first || tokens_ < 1 || lookupsRunning_ >= kMaxSessionLookupsAtOnce) {
    // Asked again when a place ends (WakeHeldRequests), at its address's turn, or when the
    // bucket holds a token again.
    kel::SteadyClock::time_point next = std::max(turnAt, now + kLookupRetry);
    if (tokens_ < 1) {
      next = std::max(next, now + std::chrono::duration_cast<kel::SteadyClock::duration>(
                                      std::chrono::duration<double>((1 - tokens_) / rate_)));
    }
    retryAt = std::min(next, deadline);
    return true;
  }
  tokens_ -= 1;
  ++lookupsRunning_;
  runningFrom_.insert(ticket.address);
  ++granted_[ticket.address + '\n' + ticket.id];
  netServed_[ticket.net] = ++order_;
  addressServed_[ticket.address] = ++order_;
  ticket.granted = true;
  return true;
}

kel::HTTPd::Admission WebSessions::AdmitLookup(kel::HTTPd& server, kel::HTTPd::Request& request,
                                               const Judgement& judged,
                                               kel::SteadyClock::time_point& retryAt) {
  using Admission = kel::HTTPd::Admission;
  auto ticket = std::static_pointer_cast<LookupTicket>(request.admission);
  if (ticket == nullptr) {
    const AdminPath& target = judged.target;
    if (!target.hasSession || judged.isPublic || !IsSessionId(target.sessionId) ||
        Find(target.sessionId) != nullptr)
      return Admission::kGo;
    std::lock_guard<std::mutex> lock(lookupMutex_);
    server_ = &server;
    const kel::SteadyClock::time_point now = Now();
    if (IsRefused(target.sessionId, now) || lookingUp_.count(target.sessionId) != 0)
      return Admission::kGo;
    ticket = std::make_shared<LookupTicket>(*this, request.address, target.sessionId, now);
    request.admission = ticket;
    if (waiting_.size() >= kMaxHeldLookups || heldByNet_[ticket->net] >= kMaxHeldLookupsPerNet ||
        heldByAddress_[ticket->address] >= kMaxHeldLookupsPerAddress) {
      if (heldByNet_[ticket->net] == 0) heldByNet_.erase(ticket->net);
      if (heldByAddress_[ticket->address] == 0) heldByAddress_.erase(ticket->address);
      ticket->decided = true;  // served as a visitor: too many wait already
      return Admission::kGo;
    }
    ticket->order = ++order_;
    ticket->held = true;
    waiting_.insert(ticket.get());
    ++heldByNet_[ticket->net];
    ++heldByAddress_[ticket->address];
  }
  if (ticket->decided) return Admission::kGo;
  std::lock_guard<std::mutex> lock(lookupMutex_);
  const kel::SteadyClock::time_point now = Now();
  if (TakePlace(*ticket, now, retryAt) && !ticket->granted) return Admission::kHold;
  StopWaiting(*ticket);
  ticket->decided = true;
  return Admission::kGo;
}

void WebSessions::EndLookup(const std::string& address, bool refused) {
  kel::HTTPd* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(lookupMutex_);
    --lookupsRunning_;
    runningFrom_.erase(address);
    if (refused) {
      const kel::SteadyClock::time_point now = Now();
      if (turns_.size() >= kMaxLookupAddresses)
        std::erase_if(turns_, [now](const auto& turn) { return turn.second <= now; });
      if (turns_.size() < kMaxLookupAddresses) turns_[address] = now + turn_;
    }
    server = server_;
  }
  // A place came free, and perhaps another address's turn: held look-ups may go.
  if (server != nullptr) server->WakeHeldRequests();
}

std::shared_ptr<WebSession> WebSessions::FromPath(const Judgement& judged,
                                                  const std::string& address) {
  const AdminPath& target = judged.target;
  const std::string& id = target.sessionId;
  if (!target.hasSession || !IsSessionId(id)) return EmptySession();
  std::shared_ptr<WebSession> stored = Find(id);
  // A public page is served to anyone: the stored session only shapes it, so nobody is asked.
  if (judged.isPublic) return stored ? stored : EmptySession();
  bool refused = false;
  if (stored) {
    std::shared_ptr<WebSession> confirmed = Ask(id, refused);
    if (refused) {
      std::lock_guard<std::mutex> lock(lookupMutex_);
      RememberRefused(id, Now());
    }
    return confirmed;
  }

  {
    std::unique_lock<std::mutex> lock(lookupMutex_);
    const kel::SteadyClock::time_point now = Now();
    if (IsRefused(id, now)) return EmptySession();
    if (lookingUp_.count(id) != 0) {
      // The browser asked for two pages of a session at once: the answer of the first serves.
      lookupDone_.wait_for(lock, std::chrono::milliseconds(SharedCLI::kPageExchangeMs),
                           [&] { return lookingUp_.count(id) == 0; });
      lock.unlock();
      stored = Find(id);
      return stored ? stored : EmptySession();
    }
    // Only a request given a place on the reading loop asks (AdmitLookup).
    const auto grant = granted_.find(address + '\n' + id);
    if (grant == granted_.end()) return EmptySession();
    if (--grant->second <= 0) granted_.erase(grant);
    lookingUp_.insert(id);
  }
  struct Done {
    WebSessions& sessions;
    const std::string& id;
    const std::string& address;
    bool& refused;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(sessions.lookupMutex_);
        if (refused) sessions.RememberRefused(id, sessions.Now());
        sessions.lookingUp_.erase(id);
        sessions.lookupDone_.notify_all();
      }
      sessions.EndLookup(address, refused);
    }
  } done{*this, id, address, refused};
  const SharedCLI::Yielding yielding;
  return Ask(id, refused);
}

std::shared_ptr<WebSession> WebSessions::Ask(const std::string& id, bool& refused) {
  try {
    // The mail server is asked before the sessions lock is taken: a slow server must not
    // hold every other request.
    cgp::DataSet answer;
    try {
      answer = cli_.GetWebUserSession(id);
    } catch (const cgp::CLIException&) {
      refused = true;  // the server answered that it has no such session
      throw;
    }
    if (answer.IsNull() || answer->type != cgp::DataSet::DICTIONARY) return EmptySession();
    if (answer->dictionary.empty()) {
      refused = true;
      kel::MutexLock lock(sessionsMutex_);
      sessions_.erase(id);
      return EmptySession();
    }
    if (std::shared_ptr<WebSession> known = Find(id)) return known;

    // A session of the mail server's own Web interface, seen here for the first time.
    auto adopted = std::make_shared<WebSession>();
    adopted->id = id;
    adopted->fromWebUser = true;
    adopted->formToken = MakeFormToken();
    adopted->account = AccountOf(answer);
    if (adopted->account.empty()) return EmptySession();
    adopted->level = LevelFromRights(cli_.GetAccountRights(adopted->account));
    // A session of the mail server is let in on the same terms as a login of its account.
    const std::string gate = CheckLevelGates(adopted->level, adopted->account);
    if (!gate.empty()) {
      // Not remembered as refused: the settings may let it in on the next turn.
      kel::logline("Httpd") << "Session of " << adopted->account << " not taken over: " << gate;
      return EmptySession();
    }
    kel::MutexLock lock(sessionsMutex_);
    // Another request may have adopted the same session meanwhile: one entry wins.
    return sessions_.emplace(id, adopted).first->second;
  } catch (const cgp::CLIUnavailableException&) {
    throw;  // the page says so: the visitor may well be logged in
  } catch (const kel::Exception&) {
    // No CLI connection, or the server refused: not logged in.
    return EmptySession();
  }
}
