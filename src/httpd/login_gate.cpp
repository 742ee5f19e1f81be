// The turns of login posts (login_gate.h).
#include "httpd/login_gate.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "httpd/request_judge.h"

namespace {

// What a login post holds while it waits for its turn and while it runs.
struct LoginTicket {
  LoginTicket(AdminLoginGate* owner, kel::HTTPd* httpd, std::string from,
              kel::SteadyClock::time_point at, bool knownAddress)
      : gate(owner), server(httpd), address(std::move(from)), turn(at), known(knownAddress) {}
  ~LoginTicket() { gate->ReleaseLogin(*server, address, ran, ready, known); }
  LoginTicket(const LoginTicket&) = delete;
  LoginTicket& operator=(const LoginTicket&) = delete;

  AdminLoginGate* gate;
  kel::HTTPd* server;
  std::string address;
  kel::SteadyClock::time_point turn;
  bool known;          // its address logged in lately: it holds none of the new addresses' places
  bool ready = false;  // its turn came: it waits for a place
  bool ran = false;
};

}  // namespace

std::chrono::milliseconds AdminLoginGate::LoginDelay(int count) {
  if (count <= 0) return std::chrono::milliseconds(0);
  const int doublings = std::min(count - 1, 16);
  return std::min(kLoginDelayStep * (std::int64_t{1} << doublings), kMaxLoginDelay);
}

void AdminLoginGate::SetNewAddressLimits(int tries, int triesPerNet) {
  kel::MutexLock lock(loginGateMutex_);
  maxNewAddressTries_ = std::max(tries, 1);
  maxNewTriesPerNet_ = std::max(triesPerNet, 1);
}

void AdminLoginGate::SetChecksAtOnce(int checks) {
  kel::MutexLock lock(loginGateMutex_);
  maxLoginChecks_ = std::max(checks, 1);
}

void AdminLoginGate::SetClock(SteadyNow clock) {
  kel::MutexLock lock(loginGateMutex_);
  clock_ = std::move(clock);
}

kel::SteadyClock::time_point AdminLoginGate::Now() const {
  return clock_ ? clock_() : kel::SteadyClock::now();
}

int AdminLoginGate::Tries(const std::string& address) const {
  kel::MutexLock lock(loginGateMutex_);
  const auto found = loginGates_.find(address);
  return found == loginGates_.end() ? 0 : found->second.waiting;
}

kel::HTTPd::Admission AdminLoginGate::AdmitLogin(kel::HTTPd& server, kel::HTTPd::Request& request,
                                                 kel::SteadyClock::time_point& retryAt,
                                                 const History& history) {
  using Admission = kel::HTTPd::Admission;
  auto ticket = std::static_pointer_cast<LoginTicket>(request.admission);
  std::chrono::milliseconds paused{0};
  Pause pause;
  {
    kel::MutexLock lock(loginGateMutex_);
    const kel::SteadyClock::time_point now = Now();
    if (ticket == nullptr) {
      // The turn of this try: after the address's latest one, by the pause its failures and its
      // other waiting tries earn.
      const AddressRecord record = history(request.address, pause);
      if (loginGates_.size() >= kMaxLoginFailureAddresses) {
        std::erase_if(loginGates_, [now](const auto& entry) {
          return entry.second.waiting == 0 && entry.second.nextFree <= now;
        });
      }
      LoginGate& gate = loginGates_[request.address];
      // Held tries cost the loop a connection each: past a few, the address waits outside.
      if (gate.waiting >= kMaxLoginTriesPerAddress) return Admission::kRefuse;
      if (gate.waiting == 0) gate.known = record.known;
      if (record.known) ++knownTries_;
      if (!record.known) {
        // Addresses never seen share a few places, and each network a few of those: a flood
        // from many of them is answered at once rather than queued ahead of a new visitor.
        int& ofNet = newTriesByNet_[NetworkOf(request.address)];
        if (newAddressTries_ >= maxNewAddressTries_ || ofNet >= maxNewTriesPerNet_) {
          if (ofNet == 0) newTriesByNet_.erase(NetworkOf(request.address));
          if (gate.waiting == 0 && gate.nextFree <= now) loginGates_.erase(request.address);
          return Admission::kRefuse;
        }
        ++ofNet;
        ++newAddressTries_;
      }
      const std::chrono::milliseconds delay = LoginDelay(record.failures + gate.waiting);
      kel::SteadyClock::time_point turn = std::max(now, gate.nextFree) + delay;
      if (pause) {
        // Tests see the pause instead of waiting it.
        paused = delay;
        turn = now;
      }
      gate.nextFree = turn;
      ++gate.waiting;
      ticket = std::make_shared<LoginTicket>(this, &server, request.address, turn, record.known);
      request.admission = ticket;
    }
    if (now < ticket->turn) {
      retryAt = ticket->turn;
      return Admission::kHold;
    }
    LoginGate& gate = loginGates_[request.address];
    if (!ticket->ready) {
      ticket->ready = true;
      if (gate.ready++ == 0) {
        gate.readySince = ++order_;
        queue_.insert(QueueKey(request.address, gate));
      }
    }
    // The free places go to the waiting addresses that were served longest ago (a new one
    // first), one each: however many tries an address holds, it takes its turn with the rest.
    int ahead = 0;
    const int free = maxLoginChecks_ - loginChecks_;
    auto at = queue_.begin();
    for (; at != queue_.end() && ahead < free && std::get<3>(*at) != request.address; ++at) ++ahead;
    // While an address that logged in lately has a try, no other address starts a check: the
    // mail server's one CLI session then has only the checks already running to finish first.
    if (at == queue_.end() || ahead >= free || (!ticket->known && knownTries_ > 0)) {
      retryAt = now + kLoginBusyRetry;
      return Admission::kHold;
    }
    queue_.erase(at);
    gate.served = ++order_;
    ticket->ready = false;
    if (--gate.ready > 0) {
      gate.readySince = ++order_;
      queue_.insert(QueueKey(request.address, gate));
    }
    ++loginChecks_;
    ticket->ran = true;
  }
  if (pause && paused.count() > 0) pause(paused);
  return Admission::kGo;
}

void AdminLoginGate::ReleaseLogin(kel::HTTPd& server, const std::string& address, bool ran,
                                  bool ready, bool known) {
  bool wake = ran;
  {
    kel::MutexLock lock(loginGateMutex_);
    if (ran) --loginChecks_;
    if (known && --knownTries_ == 0) wake = true;
    if (!known) {
      --newAddressTries_;
      const auto net = newTriesByNet_.find(NetworkOf(address));
      if (net != newTriesByNet_.end() && --net->second <= 0) newTriesByNet_.erase(net);
    }
    const auto found = loginGates_.find(address);
    if (found != loginGates_.end()) {
      LoginGate& gate = found->second;
      if (ready && --gate.ready == 0) queue_.erase(QueueKey(address, gate));
      if (--gate.waiting <= 0 && gate.nextFree <= Now()) loginGates_.erase(found);
    }
  }
  // A place among the login checks came free, or the last try of a known address ended: held
  // posts may go.
  if (wake) server.WakeHeldRequests();
}
