// The turns of login posts (login_gate.h).
#include "httpd/login_gate.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "httpd/request_judge.h"

// Its fields are read and written under the gate's lock only.
struct AdminLoginGate::Ticket {
  Ticket(AdminLoginGate* owner, kel::HTTPd* httpd, std::string from,
         kel::SteadyClock::time_point at, bool inFront, bool passed, std::uint64_t number)
      : gate(owner),
        server(httpd),
        address(std::move(from)),
        turn(at),
        front(inFront),
        pass(passed),
        order(number) {}
  ~Ticket() { gate->ReleaseLogin(*this); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  AdminLoginGate* gate;
  kel::HTTPd* server;
  std::string address;
  kel::SteadyClock::time_point turn;
  bool front;           // it went to the front line: it holds none of the places behind
  bool pass;            // behind, it took a place past the shared ones
  std::uint64_t order;  // the newest try has the highest
  bool ready = false;   // its turn came: it waits for a place
  bool ran = false;
  std::uint64_t checkTurn = 0;  // its turn on the CLI, once it got its place
  bool evicted = false;         // a newcomer took its place: it holds nothing more
};

namespace {

// The pick among the holders of tries: the one holding the most gives its newest waiting try, ties
// going to the newest try; a holder whose tries all run (newest null) is passed over.
template <class Try>
struct Fullest {
  Try* best = nullptr;
  int most = 0;
  void Offer(Try* newest, int held) {
    if (newest != nullptr &&
        (best == nullptr || held > most || (held == most && newest->order > best->order))) {
      best = newest;
      most = held;
    }
  }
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

int AdminLoginGate::TriesBehind() const {
  kel::MutexLock lock(loginGateMutex_);
  return behindTries_;
}

std::size_t AdminLoginGate::NetworksHeld() const {
  kel::MutexLock lock(loginGateMutex_);
  return networks_.size() + wideNetworks_.size() + widest_.size();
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

void AdminLoginGate::CountBehind(const std::string& address, int delta, bool pass) {
  const std::string net = NetworkOf(address);
  const std::string wideNet = WideNetworkOf(address);
  Network& network = networks_[net];
  Network& wide = wideNetworks_[wideNet];
  LoginGate& gate = loginGates_[address];
  widest_.erase({-wide.tries, wideNet});
  network.tries += delta;
  wide.tries += delta;
  if (pass) wide.passes += delta;
  gate.behind += delta;
  behindTries_ += delta;
  if (wide.tries > 0) widest_.insert({-wide.tries, wideNet});
  if (network.tries > 0)
    wide.holders.insert(net);
  else
    wide.holders.erase(net);
  if (gate.behind > 0)
    network.holders.insert(address);
  else
    network.holders.erase(address);
  ForgetNetworks(address);
}

AdminLoginGate::Ticket* AdminLoginGate::NewestOf(const std::string& address) {
  const auto found = loginGates_.find(address);
  if (found == loginGates_.end() || found->second.waitingBehind.empty()) return nullptr;
  const auto& waiting = found->second.waitingBehind;
  return *std::max_element(waiting.begin(), waiting.end(),
                           [](const Ticket* a, const Ticket* b) { return a->order < b->order; });
}

AdminLoginGate::Ticket* AdminLoginGate::FromNetwork(const Network& network,
                                                    const std::string& except, int above) {
  Fullest<Ticket> pick;
  for (const std::string& address : network.holders) {
    const auto found = loginGates_.find(address);
    if (address != except && found != loginGates_.end() && found->second.behind > above)
      pick.Offer(NewestOf(address), found->second.behind);
  }
  return pick.best;
}

AdminLoginGate::Ticket* AdminLoginGate::FromWideNetwork(const Network& wide,
                                                        const std::string& except, int above) {
  Fullest<Ticket> pick;
  for (const std::string& net : wide.holders) {
    const auto found = networks_.find(net);
    if (net != except && found != networks_.end() && found->second.tries > above)
      pick.Offer(FromNetwork(found->second, std::string(), 0), found->second.tries);
  }
  return pick.best;
}

AdminLoginGate::Ticket* AdminLoginGate::FindVictim(const std::string& address) {
  const std::string net = NetworkOf(address);
  const std::string wideNet = WideNetworkOf(address);
  const auto held = [](const auto& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? 0 : found->second.tries;
  };
  const int ownWide = held(wideNetworks_, wideNet);
  const int ownNet = held(networks_, net);
  // Another /16 holding more than the newcomer's will, the one holding the most first; each of
  // these holds at least two, so together they hold no more than the line, which bounds the walk.
  // Only its /24 networks holding two or more give a try.
  Fullest<Ticket> pick;
  for (const auto& [negative, other] : widest_) {
    const int tries = -negative;
    if (tries <= ownWide + 1 || (pick.best != nullptr && tries < pick.most)) break;
    if (other != wideNet)
      pick.Offer(FromWideNetwork(wideNetworks_.at(other), std::string(), 1), tries);
  }
  if (pick.best != nullptr) return pick.best;
  // Within its /16, another /24 holding more than its own will; within its /24, another address.
  if (const auto wide = wideNetworks_.find(wideNet); wide != wideNetworks_.end()) {
    if (Ticket* newest = FromWideNetwork(wide->second, net, ownNet + 1)) return newest;
  }
  if (const auto network = networks_.find(net); network != networks_.end()) {
    const auto gate = loginGates_.find(address);
    const int ownAddress = gate == loginGates_.end() ? 0 : gate->second.behind;
    return FromNetwork(network->second, address, ownAddress + 1);
  }
  return nullptr;
}

void AdminLoginGate::Evict(Ticket& victim) {
  victim.evicted = true;
  LoginGate& gate = loginGates_[victim.address];
  std::erase(gate.waitingBehind, &victim);
  if (victim.ready) {
    victim.ready = false;
    if (--gate.ready == 0) Dequeue(victim.address, gate);
  }
  CountBehind(victim.address, -1, victim.pass);
  if (--gate.waiting <= 0 && gate.nextFree <= Now()) loginGates_.erase(victim.address);
}

kel::HTTPd::Admission AdminLoginGate::AdmitLogin(kel::HTTPd& server, kel::HTTPd::Request& request,
                                                 kel::SteadyClock::time_point& retryAt,
                                                 const History& history) {
  using Admission = kel::HTTPd::Admission;
  auto ticket = std::static_pointer_cast<Ticket>(request.admission);
  std::chrono::milliseconds paused{0};
  Pause pause;
  bool evicted = false;
  const Admission admitted = [&] {
    kel::MutexLock lock(loginGateMutex_);
    const kel::SteadyClock::time_point now = Now();
    if (ticket != nullptr && ticket->evicted) return Admission::kRefuse;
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
        // The line behind has a few places, and each network a few of those; past them a
        // network that holds none gets one while its /16 has few such and the whole line is not
        // full. Any other try takes the place of a waiting try of a group that holds more than
        // its own will; a /16 that holds none always gets one (login_gate.h).
        Network& network = networks_[NetworkOf(request.address)];
        Network& wide = wideNetworks_[WideNetworkOf(request.address)];
        const bool shared =
            network.tries < maxNewTriesPerNet_ && behindTries_ < maxNewAddressTries_;
        pass = !shared && network.tries == 0 && wide.passes < maxTriesPerWideNet_ &&
               behindTries_ < std::max(maxTriesBehind_, maxNewAddressTries_);
        const bool wideHoldsNone = wide.tries == 0;
        if (!shared && !pass) {
          Ticket* victim = FindVictim(request.address);
          if (victim == nullptr && !wideHoldsNone) {
            ForgetNetworks(request.address);
            if (gate.waiting == 0 && gate.nextFree <= now) loginGates_.erase(request.address);
            return Admission::kRefuse;
          }
          if (victim != nullptr) {
            Evict(*victim);
            evicted = true;
          }
          pass = true;
        }
        CountBehind(request.address, 1, pass);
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
      ticket =
          std::make_shared<Ticket>(this, &server, request.address, turn, front, pass, ++tickets_);
      if (!front) gate.waitingBehind.push_back(ticket.get());
      request.admission = ticket;
    }
    LoginGate& gate = loginGates_[request.address];
    if (now < ticket->turn) {
      retryAt = ticket->turn;
      return Admission::kHold;
    }
    if (!ticket->ready) {
      ticket->ready = true;
      if (gate.ready++ == 0) {
        gate.readySince = ++order_;
        Enqueue(request.address, gate);
      }
    }
    // The free places go to the lines in turn while both wait, one to each address at a time:
    // however many tries an address holds, it takes its turn with the rest. While a check of
    // the front line runs, no check from behind starts: the front line's check then has only
    // the check on the CLI to wait for (login_gate.h), and the
    // line behind has its turn once it ends.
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
    if (!ticket->front) std::erase(gate.waitingBehind, ticket.get());
    // Its turn on the CLI comes after those of the places given before it.
    ticket->checkTurn = GiveTurn(ticket->front);
    request.variables[kCheckTurnVariable] = {std::to_string(ticket->checkTurn)};
    return Admission::kGo;
  }();
  // The post pushed out is answered when the loop asks it again.
  if (evicted) server.WakeHeldRequests();
  if (admitted == Admission::kGo && pause && paused.count() > 0) pause(paused);
  return admitted;
}

void AdminLoginGate::ReleaseLogin(Ticket& ticket) {
  kel::HTTPd& server = *ticket.server;
  bool ran = false;
  std::uint64_t turn = 0;
  {
    kel::MutexLock lock(loginGateMutex_);
    // A post pushed out gave its places back then.
    if (ticket.evicted) return;
    ran = ticket.ran;
    turn = ticket.checkTurn;
    if (ran) --loginChecks_;
    if (ran && ticket.front) --frontChecks_;
    if (!ticket.front) CountBehind(ticket.address, -1, ticket.pass);
    const auto found = loginGates_.find(ticket.address);
    if (found != loginGates_.end()) {
      LoginGate& gate = found->second;
      std::erase(gate.waitingBehind, &ticket);
      if (ticket.ready && --gate.ready == 0) Dequeue(ticket.address, gate);
      if (--gate.waiting <= 0 && gate.nextFree <= Now()) loginGates_.erase(found);
    }
  }
  // A check that ended before its turn came (or never took it) holds up none after it.
  if (turn != 0) EndTurn(turn);
  // A place among the login checks came free: held posts may go.
  if (ran) server.WakeHeldRequests();
}

std::uint64_t AdminLoginGate::GiveTurn(bool front) {
  std::lock_guard<std::mutex> lock(turnMutex_);
  turnsOpen_.emplace(!front, ++turnsGiven_);
  turnFront_[turnsGiven_] = front;
  return turnsGiven_;
}

void AdminLoginGate::EndTurn(std::uint64_t number) {
  {
    std::lock_guard<std::mutex> lock(turnMutex_);
    const auto found = turnFront_.find(number);
    if (found == turnFront_.end()) return;
    turnsOpen_.erase({!found->second, number});
    turnFront_.erase(found);
    if (turnOnCLI_ == number) turnOnCLI_ = 0;
  }
  turnEnded_.notify_all();
}

AdminLoginGate::CheckTurn::CheckTurn(AdminLoginGate& gate, const std::string& number)
    : gate_(gate), number_(0) {
  std::uint64_t given = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, given);
  {
    std::lock_guard<std::mutex> lock(gate_.turnMutex_);
    if (error == std::errc() && stop == end && gate_.turnFront_.count(given) != 0) number_ = given;
  }
  if (number_ == 0) number_ = gate_.GiveTurn(false);
}

AdminLoginGate::CheckTurn::~CheckTurn() { gate_.EndTurn(number_); }

bool AdminLoginGate::CheckTurn::WaitBy(kel::SteadyClock::time_point deadline) {
  std::unique_lock<std::mutex> lock(gate_.turnMutex_);
  if (!gate_.turnEnded_.wait_until(lock, deadline, [this] {
        return gate_.turnOnCLI_ == 0 &&
               (gate_.turnsOpen_.empty() || gate_.turnsOpen_.begin()->second == number_);
      }))
    return false;
  gate_.turnOnCLI_ = number_;
  return true;
}
