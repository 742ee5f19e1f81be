// The turns of login posts (login_gate.h).
#include "httpd/login_gate.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// What a login post holds while it waits for its turn and while it runs.
struct LoginTicket {
  LoginTicket(AdminLoginGate* owner, kel::HTTPd* httpd, std::string from,
              kel::SteadyClock::time_point at)
      : gate(owner), server(httpd), address(std::move(from)), turn(at) {}
  ~LoginTicket() { gate->ReleaseLogin(*server, address, ran); }
  LoginTicket(const LoginTicket&) = delete;
  LoginTicket& operator=(const LoginTicket&) = delete;

  AdminLoginGate* gate;
  kel::HTTPd* server;
  std::string address;
  kel::SteadyClock::time_point turn;
  bool ran = false;
};

}  // namespace

std::chrono::milliseconds AdminLoginGate::LoginDelay(int count) {
  if (count <= 0) return std::chrono::milliseconds(0);
  const int doublings = std::min(count - 1, 16);
  return std::min(kLoginDelayStep * (std::int64_t{1} << doublings), kMaxLoginDelay);
}

bool AdminLoginGate::AdmitLogin(kel::HTTPd& server, kel::HTTPd::Request& request,
                                kel::SteadyClock::time_point& retryAt, const Failures& failures) {
  const kel::SteadyClock::time_point now = kel::SteadyClock::now();
  auto ticket = std::static_pointer_cast<LoginTicket>(request.admission);
  std::chrono::milliseconds paused{0};
  Pause pause;
  {
    kel::MutexLock lock(loginGateMutex_);
    if (ticket == nullptr) {
      // The turn of this try: after the address's latest one, by the pause its failures and its
      // other waiting tries earn.
      const int failed = failures(request.address, pause);
      if (loginGates_.size() >= kMaxLoginFailureAddresses) {
        std::erase_if(loginGates_, [now](const auto& entry) {
          return entry.second.waiting == 0 && entry.second.nextFree <= now;
        });
      }
      LoginGate& gate = loginGates_[request.address];
      const std::chrono::milliseconds delay = LoginDelay(failed + gate.waiting);
      kel::SteadyClock::time_point turn = std::max(now, gate.nextFree) + delay;
      if (pause) {
        // Tests see the pause instead of waiting it.
        paused = delay;
        turn = now;
      }
      gate.nextFree = turn;
      ++gate.waiting;
      ticket = std::make_shared<LoginTicket>(this, &server, request.address, turn);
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

void AdminLoginGate::ReleaseLogin(kel::HTTPd& server, const std::string& address, bool ran) {
  {
    kel::MutexLock lock(loginGateMutex_);
    if (ran) --loginChecks_;
    const auto found = loginGates_.find(address);
    if (found != loginGates_.end() && --found->second.waiting <= 0 &&
        found->second.nextFree <= kel::SteadyClock::now())
      loginGates_.erase(found);
  }
  // A place among the login checks came free: held posts may go.
  if (ran) server.WakeHeldRequests();
}
