// The pacing of login posts, decided on the HTTP server's reading loop before a post reaches a
// worker: each client address's tries take turns, the first at once and each further one after
// the pause that the address's failures and its other waiting tries earn; an address may hold
// only a few tries at once, and only so many login checks run at once over all addresses, so
// that a flood from many addresses never reaches the mail server's CLI at full speed.
//
// Who gets a free check place. Tries wait in two lines. In front, those of addresses that logged in
// lately (login_state.h) and have no failure remembered, the highest level they logged in with
// first (an administrator's address before a user's), then the address served longest ago. Behind,
// every other try (a known address's wrong password puts its next tries there), shared by /16
// network round by round and within it by /24 network: the /16 served longest ago (or never)
// first, then its /24 served longest ago, then its address served longest ago. The places alternate
// between the lines while both wait, and no check from behind starts while one of the front line
// runs, so that a known address waits only for the checks already running, and a try behind waits
// for at most one check of the front line for each check of its own line: whatever known addresses
// send, a new address's try waits for at most one check of each /16 network ahead of it and as many
// of the front line.
//
// The line behind is bounded by taking places from those who hold most. Its tries share a few
// places, and a few for each /24 network; past them a try of a /24 network that holds none gets a
// place while its /16 holds fewer than a few such and the line fewer than kMaxLoginTriesBehind.
// Any other try takes the place of a waiting try (never a running one) of a group that holds more
// than the newcomer's will, the first found of: the /16 that holds the most, then within the
// newcomer's /16 the /24 that holds the most, then within its /24 the address that holds the most;
// in that group the /24 and address that hold the most, and their newest try, which is answered
// 503. A try is never taken from a /24 network that holds only it. When none may be taken, a try of
// a /16 that holds none still gets a place; any other is refused at once. Hence a try from a /16
// network that holds none is never refused nor later pushed out, and waits for at most one check
// of each /16 ahead of it (the order above); the line holds at most kMaxLoginTriesBehind tries
// plus one for each /16 that sends, since past the bound only a /16 that held none adds one; and a
// flood pushes out its own tries, a group always giving way to a smaller one. Nothing here asks
// the mail server, and only CheckTurn waits.
//
// The turns on the CLI. The checks that run share the mail server's one CLI session, whose lock
// serves its waiters in no fixed order: a check waiting before each of its calls could wait for
// every other running check each time. So a check takes its turn on the session for all of its
// calls at once, one check at a time, in the order the checks got their places, except that the
// front line's go before those behind that have not begun: each place gets the next turn number
// (in the request's variable kCheckTurnVariable), and a check's calls start once the check on
// the CLI has ended and no open turn goes before its own. A try then waits for each check ahead
// of it once, and a known address for the one check on the CLI and those of the front line. The
// places go to the workers first in first out as they are given, so an earlier turn is never left
// waiting for a worker that a later one holds.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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

  // Login tries (waiting or running) of the line behind, at once over all networks, and from one
  // /24 network (an IPv4 address's first three bytes).
  static constexpr int kMaxNewAddressTries = 32;
  static constexpr int kMaxNewAddressTriesPerNet = 16;
  // Past those, a /24 network that holds none still gets a place while its /16 network (an IPv4
  // address's first two bytes) holds fewer than kMaxTriesPerWideNet tries that came past them, and
  // the line behind fewer than kMaxLoginTriesBehind in all; past that a try takes the place of
  // another or is refused (see above).
  static constexpr int kMaxTriesPerWideNet = 8;
  static constexpr int kMaxLoginTriesBehind = 256;

  // The pause before a login try of an address with that many failures and waiting tries.
  static std::chrono::milliseconds LoginDelay(int count);

  // The request variable that carries the turn number of a login post given its place. Set by the
  // server over anything of that name; posted names are lower-case and so never it.
  static constexpr char kCheckTurnVariable[] = "LOGIN_CHECK_TURN";
  // A login check's turn on the CLI (see above): the turn of the number (kCheckTurnVariable's
  // text), or a new last one when the text names no turn that is open. Ends with the object.
  class CheckTurn : private kel::noncopyable {
   public:
    CheckTurn(AdminLoginGate& gate, const std::string& number);
    ~CheckTurn();
    // Waits until every earlier turn has ended; false when the deadline passed first.
    bool WaitBy(kel::SteadyClock::time_point deadline);

   private:
    AdminLoginGate& gate_;
    std::uint64_t number_;
  };

  // What the login remembers of an address: its failed logins, and the highest level it logged
  // in with lately (-1: it did not).
  struct AddressRecord {
    int failures = 0;
    int level = -1;
  };
  // The record of an address, and the pause that tests give instead of a wait (empty: the turn
  // is waited for). Called under the gate's lock: it may take only locks that come after it.
  using History = std::function<AddressRecord(const std::string& address, Pause& pause)>;
  // The turn of a login post: kGo when it may go to a worker now, kHold (retryAt set) to hold it,
  // kRefuse when its address holds kMaxLoginTriesPerAddress already, when it goes behind and
  // finds no place there, or when a newcomer took its place (the server is woken to ask every
  // held post again). Its place is kept in request.admission and given back when that is released.
  kel::HTTPd::Admission AdmitLogin(kel::HTTPd& server, kel::HTTPd::Request& request,
                                   kel::SteadyClock::time_point& retryAt, const History& history);
  // Tests set fewer places than kMaxNewAddressTries and kMaxNewAddressTriesPerNet, than
  // kMaxTriesPerWideNet and kMaxLoginTriesBehind (at least the shared places), and fewer checks
  // at once than kMaxLoginChecksAtOnce (each at least 1).
  void SetNewAddressLimits(int tries, int triesPerNet);
  void SetBehindLimits(int triesPerWideNet, int triesBehind);
  void SetChecksAtOnce(int checks);

  // The clock of the turns; tests give their own to step time. Empty: the steady clock.
  using SteadyNow = std::function<kel::SteadyClock::time_point()>;
  void SetClock(SteadyNow clock);
  // Login posts of the address waiting for their turn or running.
  int Tries(const std::string& address) const;
  // Tries of the line behind, and the networks it remembers (both 0 once every try ended).
  int TriesBehind() const;
  std::size_t NetworksHeld() const;

 private:
  // What a login post holds while it waits for its turn and while it runs (login_gate.cpp).
  struct Ticket;
  kel::SteadyClock::time_point Now() const;
  // A login post's turn has ended (it ran, or it was dropped before it could); a post whose place
  // a newcomer took gave it back then.
  void ReleaseLogin(Ticket& ticket);

  // Gives the next turn number, of the front line or not; ends a turn (again: nothing).
  std::uint64_t GiveTurn(bool front);
  void EndTurn(std::uint64_t number);

  // Lock order: loginGateMutex_ before turnMutex_, which is a leaf.
  // Held only for a few map operations, on the reading loop and as a login post ends.
  // Guards every member below up to the turns.
  mutable kel::MutexInterface loginGateMutex_;
  // The place of an address in the lines: its rank (the front line's by level, highest first;
  // kBehind for the line behind), when its /16 and its /24 network were served (behind only),
  // when it was served, when it began to wait, and the address. The smallest goes first within a
  // line.
  using Queued =
      std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string>;
  static constexpr int kBehind = 1;
  struct LoginGate {
    kel::SteadyClock::time_point nextFree;  // the turn of the address's latest try
    int waiting = 0;                        // its tries with a turn that have not ended
    int ready = 0;                       // of those, the ones whose turn came, waiting for a place
    std::uint64_t served = 0;            // when the address last got a place (0: not yet)
    std::uint64_t readySince = 0;        // when it began waiting for one
    int rank = kBehind;                  // its line, from its latest try
    Queued key;                          // its place in queue_ while ready > 0
    int behind = 0;                      // its tries in the line behind, waiting or running
    std::vector<Ticket*> waitingBehind;  // of those, the ones not running: a newcomer may take one
  };
  // What the line behind keeps of a /24 or /16 network while it holds a try or waits.
  struct Network {
    int tries = 0;                  // its tries in the line behind, waiting or running
    int passes = 0;                 // of those, the ones taken past the shared places (/16 only)
    std::uint64_t served = 0;       // when one of its addresses last got a place (0: not yet)
    std::set<std::string> queued;   // its addresses waiting in the line behind
    std::set<std::string> holders;  // its /24 networks (of a /16) or addresses holding a try
  };
  // The address's place from what is known of it now; puts it in the lines, or takes it out.
  Queued KeyOf(const std::string& address, const LoginGate& gate);
  void Enqueue(const std::string& address, LoginGate& gate);
  void Dequeue(const std::string& address, LoginGate& gate);
  // Forgets the networks of an address (in the map) that hold nothing more.
  static void ForgetNetwork(std::unordered_map<std::string, Network>& networks,
                            const std::string& net);
  void ForgetNetworks(const std::string& address);
  // Counts a try of the line behind in (delta 1) or out (-1) of its address, /24 and /16.
  void CountBehind(const std::string& address, int delta, bool pass);
  // The waiting try whose place a try behind from the address takes (see above), or null; and the
  // newest waiting try of an address, of a /24 network's addresses holding more than above (but
  // except), of a /16's /24 networks so, each from the one holding the most.
  Ticket* FindVictim(const std::string& address);
  Ticket* NewestOf(const std::string& address);
  Ticket* FromNetwork(const Network& network, const std::string& except, int above);
  Ticket* FromWideNetwork(const Network& wide, const std::string& except, int above);
  // Gives the places of a waiting try back at once; its post is refused when next asked.
  void Evict(Ticket& victim);
  std::unordered_map<std::string, LoginGate> loginGates_;  // by client address
  std::unordered_map<std::string, Network> networks_;      // by /24 network
  std::unordered_map<std::string, Network> wideNetworks_;  // by /16 network
  std::set<Queued> queue_;                                 // both lines, the front one first
  // The /16 networks holding tries behind, the one holding the most first.
  std::set<std::pair<int, std::string>> widest_;
  std::uint64_t tickets_ = 0;  // counts the tries: the newest has the highest
  std::uint64_t order_ = 0;    // counts the places given and the waits begun
  bool lastToFront_ = false;   // the latest place went to the front line
  int loginChecks_ = 0;        // login posts on the workers
  int frontChecks_ = 0;        // of those, the front line's
  int behindTries_ = 0;        // tries of the line behind
  int maxLoginChecks_ = kMaxLoginChecksAtOnce;
  int maxNewAddressTries_ = kMaxNewAddressTries;
  int maxNewTriesPerNet_ = kMaxNewAddressTriesPerNet;
  int maxTriesPerWideNet_ = kMaxTriesPerWideNet;
  int maxTriesBehind_ = kMaxLoginTriesBehind;
  SteadyNow clock_;

  // Guards the turn numbers given, those still open (at most one for each running check) in the
  // order they go, the front line's first, and the one on the CLI (0: none); turnEnded_ tells
  // the waiting checks that one ended.
  std::mutex turnMutex_;
  std::condition_variable turnEnded_;
  std::uint64_t turnsGiven_ = 0;
  std::set<std::pair<bool, std::uint64_t>> turnsOpen_;  // (behind, number)
  std::unordered_map<std::uint64_t, bool> turnFront_;   // whether an open turn is in front
  std::uint64_t turnOnCLI_ = 0;
};
