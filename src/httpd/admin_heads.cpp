// What the administration server decides on the reading loop, before a request reaches a worker:
// the share of the body a head may send (and whether its uploads may be stored), and the turn of
// each login post, paced per client address. Nothing here asks the mail server or waits.
#include <algorithm>

#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/strings.h"

kel::HTTPd::HeadVerdict TarnquillHttpd::CheckHead(const Request& request) {
  HeadVerdict verdict;
  verdict.maxBody = kMaxAnonymousBodyBytes;
  verdict.storeFiles = false;
  if (request.get || !request.authorized) return verdict;  // a body that is read and dropped

  const Judgement judged = JudgeRequest(request.path, false);
  const std::string& id = judged.target.sessionId;
  std::shared_ptr<WebSession> session = WebSessions::IsSessionId(id) ? sessions_.Find(id) : nullptr;
  if (session == nullptr && id.empty() && !judged.isPublic) {
    verdict.refuse = 307;
    verdict.answer = "/login";
    return verdict;
  }
  if (!WebSessions::IsOwnOrigin(request.variables)) {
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

kel::HTTPd::Admission TarnquillHttpd::AdmitRequest(Request& request,
                                                   kel::SteadyClock::time_point& retryAt) {
  // Whatever its spelling, a request that can check a password is a login here as at its
  // dispatch: both ask JudgeRequest. Any other may have to wait for a look-up of its session id.
  const Judgement judged = JudgeRequest(request.path, request.get);
  if (judged.kind != RequestKind::kLogin)
    return sessions_.AdmitLookup(*this, request, judged, retryAt);
  // Read before the gate's lock is taken: the settings are no business of the gate's.
  const bool trusted = login_.IsTrustedAddress(settings_, request.address);
  return loginGate_.AdmitLogin(
      *this, request, retryAt, [this, trusted](const std::string& address, Pause& pause) {
        return AdminLoginGate::AddressRecord{login_.Failures(address, pause),
                                             login_.KnownLevel(address), trusted};
      });
}
