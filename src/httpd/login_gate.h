// The pacing of login posts, decided on the HTTP server's reading loop before a post reaches a
// worker: each client address's tries take turns, the first at once and each further one after
// the pause that the address's failures and its other waiting tries earn; an address may hold
// only a few tries at once, and only so many login checks run at once over all addresses, so
// that a flood from many addresses never reaches the mail server's CLI at full speed.
//
// Who gets a free check place. Tries wait in two lines. In front: first the tries of addresses
// of the trusted networks ("httptrustednetworks": where the administration is used from; none by
// default) that have no failure remembered, then those of addresses that logged in lately
// (login_state.h) and have no failure remembered; within each part the highest level they logged
// in with first (a never-seen trusted address last of its part), then the address served
// longest ago. Behind, every other try (a wrong password remembered of an address puts its next
// tries there), shared by /16 network, within it by /24 network, then by address. Each group's
// turn is when it was served last (remembered past its last try, login_policy.h), but never
// before its enclosing group began to hold tries (the line behind for a /16, its /16 for a /24,
// its /24 for an address): a group never served, or served before that, ranks as of that
// moment, ties going in the order the groups began to hold tries. So the /16s served since the
// line behind began to hold tries take their turns in rounds, the one served longest ago first,
// after every /16 not served since then, which go in the order they came; a network that posts
// again after its try ended is not new; and within a /16 a never-seen /24 goes before the /24s
// served since its /16 began to hold tries. A /16 gets one place at a time, for the first of its
// tries in that order, and an address's tries go in the order they came. The places alternate
// between the lines while both wait, except that a trusted address's try takes the next place
// whatever the line behind holds; the line behind holds one place fewer than all (so a front try
// finds one at once), and no check from behind starts while one of the front line runs.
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
//
// What follows, and what the randomized runs of the policy's tests assert:
// - A try that comes while its /16 holds no try behind (its "first") is never refused and never
//   pushed out, whatever comes after it, the /24 exception above included.
// - Such a first try of a /16 not served since the line behind began to hold tries waits for at
//   most one check of each other /16 that holds tries when it comes (and none of its own /16):
//   those not served since then that came before it go once each, every other one goes after
//   it, and one that comes later too. A first try of a /16 served since then (it posted, was
//   answered, and posts again while the line is still busy) goes after the /16s not served
//   since then, those that come later included, each once, then takes its turn in the round.
//   Between those checks the try waits for the front line's, which alternate with them, and at
//   last for the checks that got their places before its own in the same pass (at most the
//   places but one).
// - A try behind that is not its /16's first cannot be told from an attacker's of the same /16
//   (a never-seen address and /24 look alike, whoever posts them). A try of a never-seen /24 (or
//   one not served since its /16 began to hold tries) waits for one check of each such /24 of its
//   /16 that began to hold tries before it, each after at most one check of every other /16 that
//   waits; a try of a /24 already waiting waits in the same way for one turn of its /24 for each
//   address of it ahead. So the wait is bounded by the tries its /16 may hold (the shared places,
//   kMaxTriesPerWideNet past them, and those that take others' places) times the /16s that wait:
//   an attacker posting from a never-seen /24 of the administrator's /16 each time makes a
//   never-seen address there wait for every such post ahead of it (a few hundred posts spread
//   over the /16 can make that minutes). A trusted network, or a login once from the address
//   (known addresses go in front), takes the administrator out of that wait.
// - A trusted address's try with no failure remembered is given a place before every try of an
//   address outside the trusted networks that waits with it; it waits only for the checks that
//   run and the trusted tries ahead of it.
// - The line holds at most kMaxLoginTriesBehind tries plus one for each /16 that holds tries,
//   since past the bound only a /16 that held none adds one; and a flood pushes out its own
//   tries, a group always giving way to a smaller one.
// Nothing here asks the mail server, and only CheckTurn waits. Every decision above is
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
