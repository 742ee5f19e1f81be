// The decisions of the login gate (login_policy.h).
#include "httpd/login_policy.h"

#include <arpa/inet.h>

#include <algorithm>

#include "httpd/request_judge.h"

namespace {

using TryId = LoginPolicy::TryId;

// The pick among the holders of posts: the one holding the most gives its newest waiting post,
// ties going to the newest post; a holder whose posts all run (newest 0) is passed over.
struct Fullest {
  TryId best = 0;
  int most = 0;
  void Offer(TryId newest, int held) {
    if (newest != 0 && (best == 0 || held > most || (held == most && newest > best))) {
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

// The place of an address's /24 network within its /16: the third byte (0 for any other text).
std::size_t NetIndex(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 0;
  return reinterpret_cast<const unsigned char*>(&parsed.s_addr)[2];
}

// The /24 network as a log line names it.
std::string NetworkText(const std::string& address) {
  const std::string net = NetworkOf(address);
  return net == address ? address : net + ".0/24";
}

}  // namespace

std::chrono::milliseconds LoginPolicy::LoginDelay(int count) {
  if (count <= 0) return std::chrono::milliseconds(0);
  const int doublings = std::min(count - 1, 16);
  return std::min(kLoginDelayStep * (std::int64_t{1} << doublings), kMaxLoginDelay);
}

void LoginPolicy::SetNewAddressLimits(int tries, int triesPerNet) {
  maxNewAddressTries_ = std::max(tries, 1);
  maxNewTriesPerNet_ = std::max(triesPerNet, 1);
}

void LoginPolicy::SetBehindLimits(int triesPerWideNet, int triesBehind) {
  maxTriesPerWideNet_ = std::max(triesPerWideNet, 1);
  maxTriesBehind_ = std::max(triesBehind, 1);
}

void LoginPolicy::SetChecksAtOnce(int checks) { maxLoginChecks_ = std::max(checks, 1); }

int LoginPolicy::Tries(const std::string& address) const {
  const auto found = addresses_.find(address);
  return found == addresses_.end() ? 0 : found->second.waiting;
}

std::size_t LoginPolicy::NetworksHeld() const {
  return networks_.size() + wideNetworks_.size() + widest_.size();
}

// ---- The remembered turns ----------------------------------------------------------------------

std::uint64_t LoginPolicy::WideServed(const std::string& address) const {
  const auto found = wideTurns_.find(WideNetworkOf(address));
  return found == wideTurns_.end() ? 0 : found->second.served;
}

std::uint64_t LoginPolicy::NetServed(const std::string& address) const {
  const auto found = wideTurns_.find(WideNetworkOf(address));
  return found == wideTurns_.end() ? 0 : found->second.nets[NetIndex(address)];
}

std::uint64_t LoginPolicy::AddressServed(const std::string& address) const {
  const auto found = addressTurns_.find(address);
  return found == addressTurns_.end() ? 0 : found->second.served;
}

void LoginPolicy::NoteServed(const std::string& address, bool behind, TimePoint now) {
  AddressTurn& turn = addressTurns_[address];
  addressesByServed_.erase({turn.served, address});
  turn.served = ++order_;
  turn.at = now;
  addressesByServed_.insert({turn.served, address});
  if (behind) {
    // Its networks go behind every other waiting one: the waiting addresses of its /16 move (a
    // few, since the places of a /16 are few).
    const std::string wideNet = WideNetworkOf(address);
    WideTurns& wide = wideTurns_[wideNet];
    wideByServed_.erase({wide.served, wideNet});
    wide.served = ++order_;
    wide.at = now;
    wide.nets[NetIndex(address)] = wide.served;
    wideByServed_.insert({wide.served, wideNet});
    if (const auto held = wideNetworks_.find(wideNet); held != wideNetworks_.end()) {
      for (const std::string& other : held->second.queued) {
        AddressState& waiting = addresses_[other];
        queue_.erase(waiting.key);
        waiting.key = KeyOf(other, waiting);
        queue_.insert(waiting.key);
      }
    }
    ForgetNetworks(address);
  }
  ForgetTurns(now);
}

void LoginPolicy::NoteRefused(const std::string& address, TimePoint now) {
  // Only the choice of a post to push out reads it: the turns keep their order.
  const std::string wideNet = WideNetworkOf(address);
  WideTurns& wide = wideTurns_[wideNet];
  wideByServed_.insert({wide.served, wideNet});
  wide.at = now;
  wide.refused[NetIndex(address)] = ++order_;
  ForgetTurns(now);
}

std::uint64_t LoginPolicy::NetAnswered(const std::string& address) const {
  const auto found = wideTurns_.find(WideNetworkOf(address));
  if (found == wideTurns_.end()) return 0;
  const std::size_t index = NetIndex(address);
  return std::max(found->second.nets[index], found->second.refused[index]);
}

void LoginPolicy::ForgetTurns(TimePoint now) {
  // The oldest service first: past the bound, or older than the memory. A queued address keeps
  // the place it has until it is put in the line again.
  while (!wideByServed_.empty()) {
    const auto oldest = wideByServed_.begin();
    const auto found = wideTurns_.find(oldest->second);
    if (wideTurns_.size() <= kMaxRememberedWideNetworks && found->second.at + kTurnMemory > now)
      break;
    wideTurns_.erase(found);
    wideByServed_.erase(oldest);
  }
  while (!addressesByServed_.empty()) {
    const auto oldest = addressesByServed_.begin();
    const auto found = addressTurns_.find(oldest->second);
    if (addressTurns_.size() <= kMaxRememberedAddresses && found->second.at + kTurnMemory > now)
      break;
    addressTurns_.erase(found);
    addressesByServed_.erase(oldest);
  }
}

// ---- The lines and the networks ----------------------------------------------------------------

std::uint64_t LoginPolicy::HoldingSince(const std::unordered_map<std::string, Network>& networks,
                                        const std::string& net) {
  const auto found = networks.find(net);
  return found == networks.end() ? 0 : found->second.since;
}

LoginPolicy::Queued LoginPolicy::KeyOf(const std::string& address,
                                       const AddressState& state) const {
  if (state.rank != kBehind)
    return {state.rank, 0, 0, 0, 0, AddressServed(address), state.readySince, address};
  // Behind, each group's turn is when it was served last, but never before its enclosing group
  // began to hold posts (the line behind for a /16, its /16 for a /24, its /24 for an address):
  // one never served, or served before that, ranks as of that moment, ties going in the order
  // the groups began to hold posts. So the /16s served since the line began to hold posts take
  // their turns in rounds, the one served longest ago first, after every /16 not served since
  // then (those in the order they came); a /16 that holds none goes after those that came
  // before it and before every one that comes later; and within a /16 and a /24 the same.
  const std::uint64_t wideSince = HoldingSince(wideNetworks_, WideNetworkOf(address));
  const std::uint64_t netSince = HoldingSince(networks_, NetworkOf(address));
  return {state.rank,       std::max(WideServed(address), behindSince_),
          wideSince,        std::max(NetServed(address), wideSince),
          netSince,         std::max(AddressServed(address), netSince),
          state.readySince, address};
}

void LoginPolicy::Enqueue(const std::string& address, AddressState& state) {
  state.key = KeyOf(address, state);
  queue_.insert(state.key);
  if (state.rank == kBehind) {
    networks_[NetworkOf(address)].queued.insert(address);
    wideNetworks_[WideNetworkOf(address)].queued.insert(address);
  }
}

void LoginPolicy::Dequeue(const std::string& address, AddressState& state) {
  queue_.erase(state.key);
  if (std::get<0>(state.key) != kBehind) return;
  networks_[NetworkOf(address)].queued.erase(address);
  wideNetworks_[WideNetworkOf(address)].queued.erase(address);
  ForgetNetworks(address);
}

void LoginPolicy::ForgetNetwork(std::unordered_map<std::string, Network>& networks,
                                const std::string& net) {
  const auto found = networks.find(net);
  if (found != networks.end() && found->second.tries <= 0 && found->second.queued.empty())
    networks.erase(found);
}

void LoginPolicy::ForgetNetworks(const std::string& address) {
  ForgetNetwork(networks_, NetworkOf(address));
  ForgetNetwork(wideNetworks_, WideNetworkOf(address));
}

void LoginPolicy::ForgetAddress(const std::string& address, TimePoint now) {
  const auto found = addresses_.find(address);
  if (found != addresses_.end() && found->second.waiting <= 0 && found->second.nextFree <= now)
    addresses_.erase(found);
}

void LoginPolicy::CountBehind(const std::string& address, int delta, bool pass) {
  const std::string net = NetworkOf(address);
  const std::string wideNet = WideNetworkOf(address);
  Network& network = networks_[net];
  Network& wide = wideNetworks_[wideNet];
  AddressState& state = addresses_[address];
  widest_.erase({-wide.tries, wideNet});
  // A group's holding begins: its place in the round (KeyOf).
  if (behindTries_ == 0 && delta > 0) behindSince_ = ++order_;
  if (wide.tries == 0 && delta > 0) wide.since = ++order_;
  if (network.tries == 0 && delta > 0) network.since = ++order_;
  network.tries += delta;
  wide.tries += delta;
  if (pass) wide.passes += delta;
  state.behind += delta;
  behindTries_ += delta;
  if (wide.tries > 0) widest_.insert({-wide.tries, wideNet});
  if (network.tries > 0)
    wide.holders.insert(net);
  else
    wide.holders.erase(net);
  if (state.behind > 0)
    network.holders.insert(address);
  else
    network.holders.erase(address);
  ForgetNetworks(address);
}

TryId LoginPolicy::NewestOf(const std::string& address) const {
  const auto found = addresses_.find(address);
  if (found == addresses_.end()) return 0;
  // A post that came while its /16 held none behind keeps its place (login_gate.h).
  TryId newest = 0;
  for (const TryId id : found->second.waitingBehind) {
    if (id > newest && !tries_.at(id).anchor) newest = id;
  }
  return newest;
}

TryId LoginPolicy::FromNetwork(const Network& network, const std::string& except, int above) const {
  Fullest pick;
  for (const std::string& address : network.holders) {
    const auto found = addresses_.find(address);
    if (address != except && found != addresses_.end() && found->second.behind > above)
      pick.Offer(NewestOf(address), found->second.behind);
  }
  return pick.best;
}

TryId LoginPolicy::FromWideNetwork(const Network& wide, const std::string& except,
                                   int above) const {
  Fullest pick;
  for (const std::string& net : wide.holders) {
    const auto found = networks_.find(net);
    if (net != except && found != networks_.end() && found->second.tries > above)
      pick.Offer(FromNetwork(found->second, std::string(), 0), found->second.tries);
  }
  return pick.best;
}

TryId LoginPolicy::FindVictim(const std::string& address) {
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
  // Only its /24 networks holding two or more give a post.
  Fullest pick;
  for (const auto& [negative, other] : widest_) {
    const int tries = -negative;
    if (tries <= ownWide + 1 || (pick.best != 0 && tries < pick.most)) break;
    if (other != wideNet)
      pick.Offer(FromWideNetwork(wideNetworks_.at(other), std::string(), 1), tries);
  }
  if (pick.best != 0) return pick.best;
  // Within its /16, another /24 holding more than its own will; within its /24, another address.
  if (const auto wide = wideNetworks_.find(wideNet); wide != wideNetworks_.end()) {
    if (const TryId newest = FromWideNetwork(wide->second, net, ownNet + 1)) return newest;
    // A /24 that holds none takes the place of a post that came back: the newest waiting post of
    // the /24 of its /16 answered last (served, or refused for a full line), when that was later
    // than its own /24 was. So a flood of /24s holding one post each cannot shut a new /24 of
    // their /16 out, and a /24 waiting for its first answer is never pushed out this way.
    if (ownNet == 0) {
      std::uint64_t latest = NetAnswered(address);
      TryId newest = 0;
      for (const std::string& other : wide->second.holders) {
        const auto found = networks_.find(other);
        if (found == networks_.end() || found->second.holders.empty()) continue;
        const std::uint64_t answered = NetAnswered(*found->second.holders.begin());
        if (answered <= latest) continue;
        if (const TryId waiting = FromNetwork(found->second, std::string(), 0)) {
          latest = answered;
          newest = waiting;
        }
      }
      if (newest != 0) return newest;
    }
  }
  if (const auto network = networks_.find(net); network != networks_.end()) {
    const auto state = addresses_.find(address);
    const int ownAddress = state == addresses_.end() ? 0 : state->second.behind;
    return FromNetwork(network->second, address, ownAddress + 1);
  }
  return 0;
}

void LoginPolicy::Evict(TryId victim, TimePoint now) {
  Try& evicted = tries_.at(victim);
  evicted.evicted = true;
  const std::string address = evicted.address;
  AddressState& state = addresses_[address];
  std::erase(state.waitingBehind, victim);
  if (evicted.ready) {
    evicted.ready = false;
    state.readyPosts.erase(victim);
    if (--state.ready == 0) Dequeue(address, state);
  }
  CountBehind(address, -1, evicted.pass);
  CountRefusal(address, RefusalKind::kPushed, now);
  --state.waiting;
  ForgetAddress(address, now);
}

// ---- The answers -------------------------------------------------------------------------------

LoginPolicy::Decision LoginPolicy::Arrive(const std::string& address, const History& history,
                                          TimePoint now, bool reportDelay) {
  CloseMinute(now);
  ForgetTurns(now);
  Decision decision;
  if (addresses_.size() >= kMaxLoginFailureAddresses) {
    std::erase_if(addresses_, [now](const auto& entry) {
      return entry.second.waiting == 0 && entry.second.nextFree <= now;
    });
  }
  // Held posts cost the loop a connection each: past a few, the address waits outside.
  if (Tries(address) >= kMaxLoginTriesPerAddress) {
    CountRefusal(address, RefusalKind::kMany, now);
    return decision;
  }
  // A known address goes in front until a wrong password of it is remembered.
  const bool front = (history.level >= 0 || history.trusted) && history.failures == 0;
  bool pass = false;
  bool wideHoldsNone = false;
  if (!front) {
    // The line behind has a few places, and each network a few of those; past them a network
    // that holds none gets one while its /16 has few such and the whole line is not full. Any
    // other post takes the place of a waiting post of a group that holds more than its own will;
    // a /16 that holds none always gets one (login_gate.h).
    const Network& network = networks_[NetworkOf(address)];
    const Network& wide = wideNetworks_[WideNetworkOf(address)];
    const bool shared = network.tries < maxNewTriesPerNet_ && behindTries_ < maxNewAddressTries_;
    pass = !shared && network.tries == 0 && wide.passes < maxTriesPerWideNet_ &&
           behindTries_ < std::max(maxTriesBehind_, maxNewAddressTries_);
    wideHoldsNone = wide.tries == 0;
    if (!shared && !pass) {
      const TryId victim = FindVictim(address);
      if (victim == 0 && !wideHoldsNone) {
        ForgetNetworks(address);
        CountRefusal(address, RefusalKind::kFull, now);
        NoteRefused(address, now);
        return decision;
      }
      if (victim != 0) {
        Evict(victim, now);
        decision.wake = true;
      }
      pass = true;
    }
    CountBehind(address, 1, pass);
  }
  AddressState& state = addresses_[address];
  // The address's line is that of its latest post: in front, the trusted networks' addresses
  // before all others, each part by level (a never-seen one last).
  const int rank = !front            ? kBehind
                   : history.trusted ? -(kTrustedRank + std::max(history.level, -1) + 1)
                                     : -history.level;
  if (state.rank != rank) {
    if (state.ready > 0) Dequeue(address, state);
    state.rank = rank;
    if (state.ready > 0) Enqueue(address, state);
  }
  // Its turn: after the address's latest post, by the pause its failures and its other waiting
  // posts earn.
  const std::chrono::milliseconds delay = LoginDelay(history.failures + state.waiting);
  TimePoint turn = std::max(now, state.nextFree) + delay;
  if (reportDelay) {
    decision.delay = delay;
    turn = now;
  }
  state.nextFree = turn;
  ++state.waiting;
  const TryId id = ++triesGiven_;
  Try& made = tries_[id];
  made.address = address;
  made.turn = turn;
  made.front = front;
  made.pass = pass;
  made.anchor = !front && wideHoldsNone;
  if (!front) state.waitingBehind.push_back(id);
  const Decision admitted = Admit(id, now);
  decision.verdict = admitted.verdict;
  decision.id = id;
  decision.retryAt = admitted.retryAt;
  decision.front = admitted.front;
  return decision;
}

LoginPolicy::Decision LoginPolicy::Ask(TryId id, TimePoint now) {
  CloseMinute(now);
  if (tries_.count(id) == 0) return Decision{};
  return Admit(id, now);
}

LoginPolicy::Decision LoginPolicy::Admit(TryId id, TimePoint now) {
  Decision decision;
  decision.id = id;
  Try& post = tries_.at(id);
  if (post.evicted) {
    decision.verdict = LoginVerdict::kEvict;
    return decision;
  }
  if (post.ran) {
    decision.verdict = LoginVerdict::kGo;
    decision.front = post.front;
    return decision;
  }
  const std::string& address = post.address;
  AddressState& state = addresses_[address];
  decision.verdict = LoginVerdict::kHold;
  if (now < post.turn) {
    decision.retryAt = post.turn;
    return decision;
  }
  if (!post.ready) {
    post.ready = true;
    state.readyPosts.insert(id);
    if (state.ready++ == 0) {
      state.readySince = ++order_;
      Enqueue(address, state);
    }
  }
  // The free places go to the lines in turn while both wait, one to each address at a time:
  // however many posts an address holds, it takes its turn with the rest. While a check of the
  // front line runs, no check from behind starts, and the line behind holds one place fewer than
  // all: the front line's check then has only the check on the CLI to wait for (login_gate.h),
  // and the line behind has its turn once it ends. The trusted networks' addresses take the
  // places before either. Behind, a /16 network gets one place at a time, for the first of its
  // addresses in the line: a later one that asks first would use its network's turn and send
  // the one before it to the end of the round.
  const int free = maxLoginChecks_ - loginChecks_;
  int freeBehind = (maxLoginChecks_ > 1 ? maxLoginChecks_ - 1 : 1) - (loginChecks_ - frontChecks_);
  const auto behind = queue_.lower_bound(Queued{kBehind, 0, 0, 0, 0, 0, 0, std::string()});
  auto inFront = queue_.begin();
  auto inBack = behind;
  bool toFront = !lastToFront_;
  bool frontRuns = frontChecks_ > 0;
  bool found = false;
  std::vector<std::string> widePicked;  // the /16 networks given a place in this pass
  for (int given = 0; given < free && !found; ++given) {
    while (inBack != queue_.end() &&
           std::find(widePicked.begin(), widePicked.end(),
                     WideNetworkOf(std::get<kQueuedAddress>(*inBack))) != widePicked.end())
      ++inBack;
    const bool haveFront = inFront != behind;
    const bool haveBack = inBack != queue_.end() && freeBehind > 0;
    const bool trustedFirst = haveFront && std::get<0>(*inFront) <= -kTrustedRank;
    const bool pickFront = haveFront && (toFront || !haveBack || trustedFirst);
    if (!pickFront && (!haveBack || frontRuns)) break;
    const auto picked = pickFront ? inFront++ : inBack++;
    if (!pickFront) {
      --freeBehind;
      widePicked.push_back(WideNetworkOf(std::get<kQueuedAddress>(*picked)));
    }
    // The address's place goes to its oldest post whose turn came: a later one that asks first
    // waits for it, so that no post of an address overtakes another.
    found = std::get<kQueuedAddress>(*picked) == address;
    if (found && *state.readyPosts.begin() != id) {
      found = false;
      break;
    }
    if (found) lastToFront_ = pickFront;
    toFront = !pickFront;
    frontRuns = frontRuns || pickFront;
  }
  if (!found) {
    decision.retryAt = now + kLoginBusyRetry;
    return decision;
  }
  Dequeue(address, state);
  NoteServed(address, state.rank == kBehind, now);
  post.ready = false;
  state.readyPosts.erase(id);
  if (--state.ready > 0) {
    state.readySince = ++order_;
    Enqueue(address, state);
  }
  ++loginChecks_;
  if (post.front) ++frontChecks_;
  post.ran = true;
  if (!post.front) std::erase(state.waitingBehind, id);
  decision.verdict = LoginVerdict::kGo;
  decision.front = post.front;
  return decision;
}

bool LoginPolicy::End(TryId id, TimePoint now) {
  CloseMinute(now);
  const auto found = tries_.find(id);
  if (found == tries_.end()) return false;
  const Try post = std::move(found->second);
  tries_.erase(found);
  // A post pushed out gave its places back then.
  if (post.evicted) return false;
  if (post.ran) --loginChecks_;
  if (post.ran && post.front) --frontChecks_;
  if (!post.front) CountBehind(post.address, -1, post.pass);
  const auto state = addresses_.find(post.address);
  if (state != addresses_.end()) {
    std::erase(state->second.waitingBehind, id);
    if (post.ready) state->second.readyPosts.erase(id);
    if (post.ready && --state->second.ready == 0) Dequeue(post.address, state->second);
    --state->second.waiting;
    ForgetAddress(post.address, now);
  }
  return post.ran;
}

// ---- The report --------------------------------------------------------------------------------

void LoginPolicy::CountRefusal(const std::string& address, RefusalKind kind, TimePoint now) {
  if (refused_.empty() && Total(refusedElsewhere_) == 0) minuteStart_ = now;
  const std::string net = NetworkText(address);
  Refused* count = &refusedElsewhere_;
  if (const auto found = refused_.find(net); found != refused_.end())
    count = &found->second;
  else if (refused_.size() < kMaxReportNetworks)
    count = &refused_[net];
  switch (kind) {
    case RefusalKind::kFull:
      ++count->full;
      break;
    case RefusalKind::kMany:
      ++count->many;
      break;
    case RefusalKind::kPushed:
      ++count->pushed;
      break;
  }
}

void LoginPolicy::CloseMinute(TimePoint now) {
  if ((refused_.empty() && Total(refusedElsewhere_) == 0) || now < minuteStart_ + kReportPeriod)
    return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(refused_.size());
  for (const auto& [net, count] : refused_) order.emplace_back(Total(count), net);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  std::uint64_t rest = Total(refusedElsewhere_);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i >= kMaxReportLines) {
      rest += order[i].first;
      continue;
    }
    const Refused& count = refused_.at(order[i].second);
    std::string line = std::to_string(order[i].first) +
                       (order[i].first == 1 ? " login post from " : " login posts from ") +
                       order[i].second + " answered 503 in the last minute:";
    const char* separator = " ";
    if (count.full > 0) {
      line += separator + std::to_string(count.full) + " found the line of logins full";
      separator = ", ";
    }
    if (count.many > 0) {
      line += separator + std::to_string(count.many) + " came while their address had " +
              std::to_string(kMaxLoginTriesPerAddress) + " waiting";
      separator = ", ";
    }
    if (count.pushed > 0)
      line += separator + std::to_string(count.pushed) + " gave their place to a newcomer";
    report_.push_back(line);
  }
  if (rest > 0)
    report_.push_back(std::to_string(rest) + " login posts from further networks answered 503 " +
                      "in the last minute");
  refused_.clear();
  refusedElsewhere_ = Refused{};
}

std::vector<std::string> LoginPolicy::TakeReport(TimePoint now) {
  CloseMinute(now);
  std::vector<std::string> lines;
  lines.swap(report_);
  return lines;
}
