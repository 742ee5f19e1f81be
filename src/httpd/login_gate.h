// The pacing of login posts, decided on the HTTP server's reading loop before a post reaches a
// worker: each client address's tries take turns, the first at once and each further one after
// the pause that the address's failures and its other waiting tries earn; an address may hold
// only a few tries at once, and only so many login checks run on the workers at once over all
// addresses, their places going to the waiting addresses in turn, so that a flood from many
// addresses never reaches the mail server's CLI at full speed nor keeps another address's login
// from its check. Addresses that logged in lately (login_state.h) go before all others; the
// tries of every other address share a few places, and a few for each /24 network, past which
// a try is refused at once: a flood from addresses never seen before keeps an administrator
// waiting for one check at most. Nothing here asks the mail server or waits.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "httpd/httpd.h"
#include "kel/clock.h"
#include "kel/mutex.h"

class AdminLoginGate {
 public:
  // How a login post from an address with recent failures is held back.
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // The first failure holds the next post back by kLoginDelayStep, each further one doubles it up
  // to kMaxLoginDelay. At most kMaxLoginFailureAddresses addresses are remembered.
  static constexpr std::chrono::milliseconds kLoginDelayStep{100};
  static constexpr std::chrono::milliseconds kMaxLoginDelay{2000};
  static constexpr std::size_t kMaxLoginFailureAddresses = 4096;
  // Login checks (posts of the login form) handed to the workers at once over all addresses.
  static constexpr int kMaxLoginChecksAtOnce = 4;
  // Login posts of one address waiting for their turn or running at once; a further one is
  // answered 503 at once rather than held.
  static constexpr int kMaxLoginTriesPerAddress = 4;
  // How long a login post waits before it asks again for one of those places, unless one comes
  // free before.
  static constexpr std::chrono::milliseconds kLoginBusyRetry{200};

  // Login tries (waiting or running) of addresses that have not logged in lately, at once over
  // all of them, and from one /24 network (an IPv4 address's first three bytes).
  static constexpr int kMaxNewAddressTries = 32;
  static constexpr int kMaxNewAddressTriesPerNet = 16;

  // The pause before a login try of an address with that many failures and waiting tries.
  static std::chrono::milliseconds LoginDelay(int count);

  // What the login remembers of an address: its failed logins, and whether it logged in lately.
  struct AddressRecord {
    int failures = 0;
    bool known = false;
  };
  // The record of an address, and the pause that tests give instead of a wait (empty: the turn
  // is waited for). Called under the gate's lock: it may take only locks that come after it.
  using History = std::function<AddressRecord(const std::string& address, Pause& pause)>;
  // The turn of a login post: kGo when it may go to a worker now, kHold (retryAt set) to hold it,
  // kRefuse when its address holds kMaxLoginTriesPerAddress already, or when it is not known and
  // the places of such addresses (or of its network) are all taken. Its place is kept in
  // request.admission and given back when that is released.
  kel::HTTPd::Admission AdmitLogin(kel::HTTPd& server, kel::HTTPd::Request& request,
                                   kel::SteadyClock::time_point& retryAt, const History& history);
  // A login post's turn has ended (it ran, or it was dropped before it could).
  void ReleaseLogin(kel::HTTPd& server, const std::string& address, bool ran, bool ready,
                    bool known);
  // Tests set fewer places than kMaxNewAddressTries and kMaxNewAddressTriesPerNet, and fewer
  // checks at once than kMaxLoginChecksAtOnce (each at least 1).
  void SetNewAddressLimits(int tries, int triesPerNet);
  void SetChecksAtOnce(int checks);

  // The clock of the turns; tests give their own to step time. Empty: the steady clock.
  using SteadyNow = std::function<kel::SteadyClock::time_point()>;
  void SetClock(SteadyNow clock);
  // Login posts of the address waiting for their turn or running.
  int Tries(const std::string& address) const;

 private:
  kel::SteadyClock::time_point Now() const;

  // Held only for a few map operations, on the reading loop and as a login post ends.
  // Guards every member below.
  mutable kel::MutexInterface loginGateMutex_;
  struct LoginGate {
    kel::SteadyClock::time_point nextFree;  // the turn of the address's latest try
    int waiting = 0;                        // its tries with a turn that have not ended
    int ready = 0;                 // of those, the ones whose turn came, waiting for a place
    std::uint64_t served = 0;      // when the address last got a place (0: not yet)
    std::uint64_t readySince = 0;  // when it began waiting for one
    bool known = false;            // it logged in lately (set while none of its tries waits)
  };
  // The addresses waiting for a place: those that logged in lately first, then the one served
  // longest ago (or never).
  using Queued = std::tuple<bool, std::uint64_t, std::uint64_t, std::string>;
  static Queued QueueKey(const std::string& address, const LoginGate& gate) {
    return {!gate.known, gate.served, gate.readySince, address};
  }
  std::unordered_map<std::string, LoginGate> loginGates_;  // by client address
  std::set<Queued> queue_;
  std::uint64_t order_ = 0;  // counts the places given and the waits begun
  int loginChecks_ = 0;      // login posts on the workers
  int knownTries_ = 0;       // tries of addresses that logged in lately
  // The tries of addresses not known, in all and by network.
  int newAddressTries_ = 0;
  std::unordered_map<std::string, int> newTriesByNet_;
  int maxLoginChecks_ = kMaxLoginChecksAtOnce;
  int maxNewAddressTries_ = kMaxNewAddressTries;
  int maxNewTriesPerNet_ = kMaxNewAddressTriesPerNet;
  SteadyNow clock_;
};
