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
              kel::SteadyClock::time_point at, bool inFront, bool passed)
      : gate(owner),
        server(httpd),
        address(std::move(from)),
        turn(at),
        front(inFront),
        pass(passed) {}
  ~LoginTicket() { gate->ReleaseLogin(*server, address, ran, ready, front, pass); }
  LoginTicket(const LoginTicket&) = delete;
  LoginTicket& operator=(const LoginTicket&) = delete;

  AdminLoginGate* gate;
  kel::HTTPd* server;
  std::string address;
  kel::SteadyClock::time_point turn;
  bool front;          // it went to the front line: it holds none of the places behind
  bool pass;           // behind, it took a place past the shared ones
  bool ready = false;  // its turn came: it waits for a place
  bool ran = false;
};

// The /16 network of an IPv4 address (its first two bytes); any other address is its own.
std::string WideNetworkOf(const std::string& address) {
  const std::string net = NetworkOf(address);
  return net == address ? address : net.substr(0, net.rfind('.'));
}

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

void AdminLoginGate::SetBehindLimits(int triesPerWideNet, int triesBehind) {
  kel::MutexLock lock(loginGateMutex_);
  maxTriesPerWideNet_ = std::max(triesPerWideNet, 1);
  maxTriesBehind_ = std::max(triesBehind, 1);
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

AdminLoginGate::Queued AdminLoginGate::KeyOf(const std::string& address, const LoginGate& gate) {
  std::uint64_t wideServed = 0;
  std::uint64_t netServed = 0;
  if (gate.rank == kBehind) {
    wideServed = wideNetworks_[WideNetworkOf(address)].served;
    netServed = networks_[NetworkOf(address)].served;
  }
  return {gate.rank, wideServed, netServed, gate.served, gate.readySince, address};
}

void AdminLoginGate::Enqueue(const std::string& address, LoginGate& gate) {
  gate.key = KeyOf(address, gate);
  queue_.insert(gate.key);
  if (gate.rank == kBehind) {
    networks_[NetworkOf(address)].queued.insert(address);
    wideNetworks_[WideNetworkOf(address)].queued.insert(address);
  }
}

void AdminLoginGate::Dequeue(const std::string& address, LoginGate& gate) {
  queue_.erase(gate.key);
  if (std::get<0>(gate.key) != kBehind) return;
  networks_[NetworkOf(address)].queued.erase(address);
  wideNetworks_[WideNetworkOf(address)].queued.erase(address);
  ForgetNetworks(address);
}

void AdminLoginGate::ForgetNetwork(std::unordered_map<std::string, Network>& networks,
                                   const std::string& net) {
  const auto found = networks.find(net);
  if (found != networks.end() && found->second.tries <= 0 && found->second.queued.empty())
    networks.erase(found);
}

void AdminLoginGate::ForgetNetworks(const std::string& address) {
  ForgetNetwork(networks_, NetworkOf(address));
  ForgetNetwork(wideNetworks_, WideNetworkOf(address));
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
      // A known address goes in front until a wrong password of it is remembered.
      const bool front = record.level >= 0 && record.failures == 0;
      bool pass = false;
      if (!front) {
        // The line behind has a few places, and each network a few of those: past them a try is
        // answered at once rather than queued; a network that holds none gets one while its /16
        // has few such and the whole line is not full, which bounds the line whatever number of
        // networks send.
        Network& network = networks_[NetworkOf(request.address)];
        Network& wide = wideNetworks_[WideNetworkOf(request.address)];
        const bool shared =
            network.tries < maxNewTriesPerNet_ && behindTries_ < maxNewAddressTries_;
        pass = !shared && network.tries == 0 && wide.passes < maxTriesPerWideNet_ &&
               behindTries_ < std::max(maxTriesBehind_, maxNewAddressTries_);
        if (!shared && !pass) {
          ForgetNetworks(request.address);
          if (gate.waiting == 0 && gate.nextFree <= now) loginGates_.erase(request.address);
          return Admission::kRefuse;
        }
        ++network.tries;
        ++wide.tries;
        if (pass) ++wide.passes;
        ++behindTries_;
      }
      // The address's line is that of its latest try.
      const int rank = front ? -record.level : kBehind;
      if (gate.rank != rank) {
        if (gate.ready > 0) Dequeue(request.address, gate);
        gate.rank = rank;
        if (gate.ready > 0) Enqueue(request.address, gate);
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
      ticket = std::make_shared<LoginTicket>(this, &server, request.address, turn, front, pass);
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
        Enqueue(request.address, gate);
      }
    }
    // The free places go to the lines in turn while both wait, one to each address at a time:
    // however many tries an address holds, it takes its turn with the rest. While a check of
    // the front line runs, no check from behind starts: the mail server's one CLI session then
    // has only the checks already running to finish before it (a session shared by threads
    // serves them in no fixed order), and the line behind has its turn once it ends.
    const int free = maxLoginChecks_ - loginChecks_;
    const auto behind = queue_.lower_bound(Queued{kBehind, 0, 0, 0, 0, std::string()});
    auto inFront = queue_.begin();
    auto inBack = behind;
    bool toFront = !lastToFront_;
    bool frontRuns = frontChecks_ > 0;
    bool found = false;
    for (int given = 0; given < free && !found; ++given) {
      const bool haveFront = inFront != behind;
      const bool haveBack = inBack != queue_.end();
      const bool pickFront = haveFront && (toFront || !haveBack);
      if (!pickFront && (!haveBack || frontRuns)) break;
      const auto picked = pickFront ? inFront++ : inBack++;
      found = std::get<5>(*picked) == request.address;
      if (found) lastToFront_ = pickFront;
      toFront = !pickFront;
      frontRuns = frontRuns || pickFront;
    }
    if (!found) {
      retryAt = now + kLoginBusyRetry;
      return Admission::kHold;
    }
    Dequeue(request.address, gate);
    gate.served = ++order_;
    if (gate.rank == kBehind) {
      // Its networks go behind every other waiting one: the waiting addresses of its /16 move
      // (a few, since the places of a /16 are few).
      networks_[NetworkOf(request.address)].served = ++order_;
      Network& wide = wideNetworks_[WideNetworkOf(request.address)];
      wide.served = order_;
      for (const std::string& other : wide.queued) {
        LoginGate& waiting = loginGates_[other];
        queue_.erase(waiting.key);
        waiting.key = KeyOf(other, waiting);
        queue_.insert(waiting.key);
      }
      ForgetNetworks(request.address);
    }
    ticket->ready = false;
    if (--gate.ready > 0) {
      gate.readySince = ++order_;
      Enqueue(request.address, gate);
    }
    ++loginChecks_;
    if (ticket->front) ++frontChecks_;
    ticket->ran = true;
  }
  if (pause && paused.count() > 0) pause(paused);
  return Admission::kGo;
}

void AdminLoginGate::ReleaseLogin(kel::HTTPd& server, const std::string& address, bool ran,
                                  bool ready, bool front, bool pass) {
  {
    kel::MutexLock lock(loginGateMutex_);
    if (ran) --loginChecks_;
    if (ran && front) --frontChecks_;
    if (!front) {
      --behindTries_;
      const auto net = networks_.find(NetworkOf(address));
      if (net != networks_.end()) --net->second.tries;
      const auto wide = wideNetworks_.find(WideNetworkOf(address));
      if (wide != wideNetworks_.end()) {
        --wide->second.tries;
        if (pass) --wide->second.passes;
      }
      ForgetNetworks(address);
    }
    const auto found = loginGates_.find(address);
    if (found != loginGates_.end()) {
      LoginGate& gate = found->second;
      if (ready && --gate.ready == 0) Dequeue(address, gate);
      if (--gate.waiting <= 0 && gate.nextFree <= Now()) loginGates_.erase(found);
    }
  }
  // A place among the login checks came free: held posts may go.
  if (ran) server.WakeHeldRequests();
}
