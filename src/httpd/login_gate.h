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
// first, then its /24 served longest ago, then its address served longest ago. When each was
// served is remembered past its last try (login_policy.h): a network whose try ended and that
// posts again is not new, and goes after the one that is. The places alternate between the lines
// while both wait, the line behind holds one place fewer than all (so a known address's try finds
// one at once), and no check from behind starts while one of the front line runs, so that a known
// address waits only for the check on the CLI, and a try behind waits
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
// 503. A try is never taken from a /24 network that holds only it, but for one: a /24 that holds
// none takes, when its /16 holds the most it may, the place of the newest waiting try of the /24
// of its /16 answered (served, or refused) last, when that was later than its own was. When none
// may be taken, a try of a /16 that holds none still gets a place; any other is refused at once.
// Hence a try from a /16 network that holds none is never refused nor later pushed out, and waits
// for at most one check of each /16 ahead of it (the order above); the line holds at most
// kMaxLoginTriesBehind tries plus one for each /16 that sends, since past the bound only a /16 that
// held none adds one; and a flood pushes out its own tries, a group always giving way to a smaller
// one. Nothing here asks the mail server, and only CheckTurn waits. Every decision above is
// LoginPolicy's (login_policy.h); the gate keeps it under its lock, carries out its answers, logs
// its report of refused posts, and keeps the turns on the CLI.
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
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/httpd.h"
#include "httpd/login_policy.h"
#include "kel/clock.h"
#include "kel/mutex.h"

class AdminLoginGate {
 public:
  // How a login post from an address with recent failures is held back.
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // The bounds of the turns (login_policy.h).
  static constexpr std::chrono::milliseconds kLoginDelayStep = LoginPolicy::kLoginDelayStep;
  static constexpr std::chrono::milliseconds kMaxLoginDelay = LoginPolicy::kMaxLoginDelay;
  static constexpr std::size_t kMaxLoginFailureAddresses = LoginPolicy::kMaxLoginFailureAddresses;
  static constexpr int kMaxLoginChecksAtOnce = LoginPolicy::kMaxLoginChecksAtOnce;
  static constexpr int kMaxLoginTriesPerAddress = LoginPolicy::kMaxLoginTriesPerAddress;
  static constexpr int kMaxNewAddressTries = LoginPolicy::kMaxNewAddressTries;
  static constexpr int kMaxNewAddressTriesPerNet = LoginPolicy::kMaxNewAddressTriesPerNet;
  static constexpr int kMaxTriesPerWideNet = LoginPolicy::kMaxTriesPerWideNet;
  static constexpr int kMaxLoginTriesBehind = LoginPolicy::kMaxLoginTriesBehind;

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
  using AddressRecord = LoginPolicy::History;
  // The record of an address, and the pause that tests give instead of a wait (empty: the turn
  // is waited for). Called under the gate's lock: it may take only locks that come after it.
  using History = std::function<AddressRecord(const std::string& address, Pause& pause)>;
  // The turn of a login post, as the policy answers it: kGo when it may go to a worker now, kHold
  // (retryAt set) to hold it, kRefuse when it is refused or evicted (the server is woken to ask
  // every held post again when a newcomer took a place). Its place is kept in request.admission
  // and given back when that is released. The policy's report of refused posts is logged here.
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
  // Posts of the line behind, and the networks it holds (both 0 once every post ended).
  int TriesBehind() const;
  std::size_t NetworksHeld() const;

 private:
  // What a login post holds while it waits for its turn and while it runs (login_gate.cpp).
  struct Ticket;
  kel::SteadyClock::time_point Now() const;
  // A login post's turn has ended (it ran, or it was dropped before it could).
  void ReleaseLogin(Ticket& ticket);
  // Writes the policy's lines about refused posts; called without the gate's lock.
  static void Log(const std::vector<std::string>& lines);

  // Gives the next turn number, of the front line or not; ends a turn (again: nothing).
  std::uint64_t GiveTurn(bool front);
  void EndTurn(std::uint64_t number);

  // Lock order: loginGateMutex_ before turnMutex_, which is a leaf.
  // Held only for a decision of the policy, on the reading loop and as a login post ends.
  mutable kel::MutexInterface loginGateMutex_;
  LoginPolicy policy_;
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
