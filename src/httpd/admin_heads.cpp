// What the administration server decides on the reading loop, before a request reaches a worker:
// the share of the body a head may send (and whether its uploads may be stored), and the turn of
// each login post, paced per client address. Nothing here asks the mail server or waits.
#include <algorithm>

#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// What a login post holds while it waits for its turn and while it runs.
struct LoginTicket {
  LoginTicket(TarnquillHttpd* owner, std::string from, kel::SteadyClock::time_point at)
      : server(owner), address(std::move(from)), turn(at) {}
  ~LoginTicket() { server->ReleaseLogin(address, ran); }
  LoginTicket(const LoginTicket&) = delete;
  LoginTicket& operator=(const LoginTicket&) = delete;

  TarnquillHttpd* server;
  std::string address;
  kel::SteadyClock::time_point turn;
  bool ran = false;
};

}  // namespace

kel::HTTPd::HeadVerdict TarnquillHttpd::CheckHead(const Request& request) {
  HeadVerdict verdict;
  verdict.maxBody = kMaxAnonymousBodyBytes;
  verdict.storeFiles = false;
  if (request.get || !request.authorized) return verdict;  // a body that is read and dropped

  const Judgement judged = JudgeRequest(request.path, false);
  const std::string& id = judged.target.sessionId;
  std::shared_ptr<WebSession> session = IsSessionId(id) ? FindSession(id) : nullptr;
  if (session == nullptr && id.empty() && !judged.isPublic) {
    verdict.refuse = 307;
    verdict.answer = "/login";
    return verdict;
  }
  if (!IsOwnOrigin(request.variables)) {
    kel::logline("Httpd") << "Refused a post to " << judged.target.path << " from another site";
    verdict.refuse = 403;
    return verdict;
  }
  // A session the mail server has not confirmed here yet (one of its own Web interface) posts
  // as a visitor does: the page still asks the server, but its body is a visitor's.
  if (session == nullptr || JudgePost(session->level, judged) == PostAccess::kRefused)
    return verdict;
  verdict.maxBody = kel::kMaxFormBytes;
  if (session->level >= kLevelServer) {
    verdict.maxBody = kel::kMaxRequestBytes;
    verdict.storeFiles = true;
  }
  return verdict;
}

std::chrono::milliseconds TarnquillHttpd::LoginDelay(int count) {
  if (count <= 0) return std::chrono::milliseconds(0);
  const int doublings = std::min(count - 1, 16);
  return std::min(kLoginDelayStep * (std::int64_t{1} << doublings), kMaxLoginDelay);
}

bool TarnquillHttpd::AdmitRequest(Request& request, kel::SteadyClock::time_point& retryAt) {
  // Whatever its spelling, a request that can check a password is a login here as at its
  // dispatch: both ask JudgeRequest.
  if (request.get || JudgeRequest(request.path, false).kind != RequestKind::kLogin) return true;
  const kel::SteadyClock::time_point now = kel::SteadyClock::now();
  auto ticket = std::static_pointer_cast<LoginTicket>(request.admission);
  std::chrono::milliseconds paused{0};
  Pause pause;
  {
    kel::MutexLock lock(loginGateMutex_);
    if (ticket == nullptr) {
      // The turn of this try: after the address's latest one, by the pause its failures and its
      // other waiting tries earn.
      int failures = 0;
      {
        kel::MutexLock sessionsLock(sessionsMutex_);
        const auto found = loginFailures_.find(request.address);
        if (found != loginFailures_.end() &&
            found->second.last + kLoginFailureMemorySeconds >= kel::ClockNow(loginClock_))
          failures = found->second.count;
        pause = loginPause_;
      }
      if (loginGates_.size() >= kMaxLoginFailureAddresses) {
        std::erase_if(loginGates_, [now](const auto& entry) {
          return entry.second.waiting == 0 && entry.second.nextFree <= now;
        });
      }
      LoginGate& gate = loginGates_[request.address];
      const std::chrono::milliseconds delay = LoginDelay(failures + gate.waiting);
      kel::SteadyClock::time_point turn = std::max(now, gate.nextFree) + delay;
      if (pause) {
        // Tests see the pause instead of waiting it.
        paused = delay;
        turn = now;
      }
      gate.nextFree = turn;
      ++gate.waiting;
      ticket = std::make_shared<LoginTicket>(this, request.address, turn);
      request.admission = ticket;
    }
    if (now < ticket->turn) {
      retryAt = ticket->turn;
      return false;
    }
    if (loginChecks_ >= kMaxLoginChecksAtOnce) {
      retryAt = now + kLoginBusyRetry;
      return false;
    }
    ++loginChecks_;
    ticket->ran = true;
  }
  if (pause && paused.count() > 0) pause(paused);
  return true;
}

void TarnquillHttpd::ReleaseLogin(const std::string& address, bool ran) {
  {
    kel::MutexLock lock(loginGateMutex_);
    if (ran) --loginChecks_;
    const auto found = loginGates_.find(address);
    if (found != loginGates_.end() && --found->second.waiting <= 0 &&
        found->second.nextFree <= kel::SteadyClock::now())
      loginGates_.erase(found);
  }
  // A place among the login checks came free: held posts may go.
  if (ran) WakeHeldRequests();
}
