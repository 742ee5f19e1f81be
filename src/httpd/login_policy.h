// The decisions of the login gate (login_gate.h), alone: for each login post, from its client
// address, what the login knows of that address (its failures, the level it logged in with
// lately), what the gate holds and the time, one answer: go to a worker now, hold until a time,
// refuse (503 at once), or, for a held post whose place a newcomer took, evict (503 as it asks
// again). It holds no socket, lock or thread, and waits for nothing: the gate keeps one under its
// lock and carries out each answer, and tests give it a table of posts and times.
//
// The order and the bounds are those that login_gate.h describes, and the randomized runs of the
// tests assert them. What a line behind's turn rests on, when each /16 network, each /24 network
// of it and each address was served last, is kept past the network's or address's last post (a
// post that comes back while the line is busy is not new), for kTurnMemory after that service,
// in bounded tables: at most kMaxRememberedWideNetworks /16 networks, each with the turns of all
// its 256 /24 networks, and kMaxRememberedAddresses addresses; past a bound, the one served
// longest ago is forgotten first. A forgotten network ranks as never served, beside a new one: it
// had been served before every one remembered, so it would have gone right after the new ones
// anyway, and pushing it out takes as many services of others (each a check of the mail server)
// as the table holds. Beside them, when each group began to hold posts, while it does: no
// group's turn is earlier than that of the group enclosing it. When a post of each /24 was last
// refused for a full line is kept beside its turn, for one choice only: a /24 that holds none
// takes the place of the newest waiting post of the /24 of its /16 answered (served or refused)
// last, when that was later than its own /24 was.
//
// Refused and evicted posts are counted by /24 network and reported as log lines once a minute,
// one a network (TakeReport), so that a flood writes a few lines rather than one a post.
//
// Failures: none; every answer is a decision.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kel/clock.h"

enum class LoginVerdict {
  kGo,      // to a worker now: the post has a place among the checks
  kHold,    // held without a worker until retryAt, or until the gate wakes the held posts
  kRefuse,  // answered 503 at once; no try was made
  kEvict,   // a held post whose place a newcomer took: answered 503 now
};

class LoginPolicy {
 public:
  using TimePoint = kel::SteadyClock::time_point;
  using TryId = std::uint64_t;

  // The first failure holds the next post back by kLoginDelayStep, each further one doubles it up
  // to kMaxLoginDelay. At most kMaxLoginFailureAddresses addresses are paced at once.
  static constexpr std::chrono::milliseconds kLoginDelayStep{100};
  static constexpr std::chrono::milliseconds kMaxLoginDelay{2000};
  static constexpr std::size_t kMaxLoginFailureAddresses = 4096;
  // Login checks handed to the workers at once over all addresses; of them, the line behind holds
  // at most one fewer (when there are two or more), so that a known address's post finds a place
  // at once and waits only for the check on the CLI.
  static constexpr int kMaxLoginChecksAtOnce = 4;
  // Login posts of one address waiting for their turn or running at once.
  static constexpr int kMaxLoginTriesPerAddress = 4;
  // How long a held post waits before it asks again, unless it is woken before.
  static constexpr std::chrono::milliseconds kLoginBusyRetry{200};
  // The places of the line behind (login_gate.h).
  static constexpr int kMaxNewAddressTries = 32;
  static constexpr int kMaxNewAddressTriesPerNet = 16;
  static constexpr int kMaxTriesPerWideNet = 8;
  static constexpr int kMaxLoginTriesBehind = 256;
  // What is remembered of the turns (above): for how long after a service, and how many /16
  // networks (each with two tables of its 256 /24 networks) and addresses at most. Worst case
  // about 4.2 KiB a /16 and 100 bytes an address: some 2.6 MiB in all, reached only when posts
  // come from more /16 networks than 127/8 holds, twice over.
  static constexpr std::chrono::minutes kTurnMemory{10};
  static constexpr std::size_t kMaxRememberedWideNetworks = 512;
  static constexpr std::size_t kMaxRememberedAddresses = 4096;
  // Refusals are reported once a minute, one line for each /24 network, at most
  // kMaxReportLines of them (those with the most), then one line for the rest; at most
  // kMaxReportNetworks networks are counted apart in a minute.
  static constexpr std::chrono::seconds kReportPeriod{60};
  static constexpr std::size_t kMaxReportLines = 100;
  static constexpr std::size_t kMaxReportNetworks = 1024;

  // The pause before a post of an address with that many failures and waiting posts.
  static std::chrono::milliseconds LoginDelay(int count);

  // What the login knows of an address: its failed logins still remembered, and the highest
  // level it logged in with lately (-1: it did not).
  struct History {
    int failures = 0;
    int level = -1;
    bool trusted = false;  // from a network of "httptrustednetworks"
  };
  struct Decision {
    LoginVerdict verdict = LoginVerdict::kRefuse;
    TryId id = 0;         // the post's try (0 when refused at once)
    TimePoint retryAt{};  // kHold: when to ask again
    bool front = false;   // kGo: it goes from the front line (its CLI turn goes first)
    bool wake = false;    // a held post was evicted: ask every held post again
    std::chrono::milliseconds delay{0};  // the pause its history earned (see Arrive)
  };

  // A new post from the address. When reportDelay is set, the pause it earned is given in
  // delay and not waited (tests): its turn is now.
  Decision Arrive(const std::string& address, const History& history, TimePoint now,
                  bool reportDelay = false);
  // A held post asks again.
  Decision Ask(TryId id, TimePoint now);
  // The post ended: it ran, was dropped, or was answered after its eviction. True when a place
  // among the checks came free (held posts may go now). An unknown id is nothing.
  bool End(TryId id, TimePoint now);
  // The lines about refused posts of every minute that has ended (each given once).
  std::vector<std::string> TakeReport(TimePoint now);

  // Tests set fewer places (each at least 1; the line behind at least the shared places).
  void SetNewAddressLimits(int tries, int triesPerNet);
  void SetBehindLimits(int triesPerWideNet, int triesBehind);
  void SetChecksAtOnce(int checks);

  // Posts of the address waiting or running; posts of the line behind; the networks the line
  // holds now (all 0 once every post ended); the /16 networks and addresses whose turns are
  // remembered.
  int Tries(const std::string& address) const;
  int TriesBehind() const { return behindTries_; }
  std::size_t NetworksHeld() const;
  std::size_t WideNetworksRemembered() const { return wideTurns_.size(); }
  std::size_t AddressesRemembered() const { return addressTurns_.size(); }

 private:
  struct Try {
    std::string address;
    TimePoint turn;
    bool front = false;    // it went to the front line: it holds none of the places behind
    bool pass = false;     // behind, it took a place past the shared ones
    bool ready = false;    // its turn came: it waits for a place
    bool ran = false;      // it got its place
    bool evicted = false;  // a newcomer took its place: it holds nothing more
    bool anchor = false;   // behind, it came while its /16 held none there: never pushed out
  };
  // The place of an address in the lines: its rank (the front line's by level, highest first;
  // kBehind for the line behind); behind only, the turn of its /16 network and when that began to
  // hold posts, the turn of its /24 network and when that began to hold posts (KeyOf); its own
  // turn; when it began to wait; and the address. The smallest goes first within a line.
  using Queued = std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t, std::uint64_t, std::string>;
  static constexpr std::size_t kQueuedAddress = 7;
  static constexpr int kBehind = 1;
  // The front line's ranks of the trusted networks' addresses lie below this (each level below
  // the one above it), before every known address of elsewhere.
  static constexpr int kTrustedRank = 1000;
  struct AddressState {
    TimePoint nextFree;                // the turn of the address's latest post
    int waiting = 0;                   // its posts that have not ended
    int ready = 0;                     // of those, the ones whose turn came, waiting for a place
    std::set<TryId> readyPosts;        // those, the oldest first
    std::uint64_t readySince = 0;      // when it began waiting for one
    int rank = kBehind;                // its line, from its latest post
    Queued key;                        // its place in queue_ while ready > 0
    int behind = 0;                    // its posts in the line behind, waiting or running
    std::vector<TryId> waitingBehind;  // of those, the ones not running: a newcomer may take one
  };
  // What the line behind holds of a /24 or /16 network while it holds a post or waits.
  struct Network {
    int tries = 0;                  // its posts in the line behind, waiting or running
    int passes = 0;                 // of those, the ones taken past the shared places (/16 only)
    std::set<std::string> queued;   // its addresses waiting in the line behind
    std::set<std::string> holders;  // its /24 networks (of a /16) or addresses holding a post
    std::uint64_t since = 0;        // when it began to hold posts behind (tries became positive)
  };
  // The remembered turns: when a /16 and each of its /24 networks (by third byte) were served, and
  // when an address was; the time of that service, to forget it after kTurnMemory.
  struct WideTurns {
    std::uint64_t served = 0;
    TimePoint at;
    std::array<std::uint64_t, 256> nets{};
    std::array<std::uint64_t, 256> refused{};  // when a post of each was refused for a full line
  };
  struct AddressTurn {
    std::uint64_t served = 0;
    TimePoint at;
  };
  // Counted refusals of a /24 network in the current minute.
  struct Refused {
    std::uint64_t full = 0;    // no place behind
    std::uint64_t many = 0;    // its address held kMaxLoginTriesPerAddress already
    std::uint64_t pushed = 0;  // evicted for a newcomer
  };
  enum class RefusalKind { kFull, kMany, kPushed };
  static std::uint64_t Total(const Refused& count) {
    return count.full + count.many + count.pushed;
  }

  Decision Admit(TryId id, TimePoint now);
  Queued KeyOf(const std::string& address, const AddressState& state) const;
  // When the group began to hold posts behind (0: it holds none).
  static std::uint64_t HoldingSince(const std::unordered_map<std::string, Network>& networks,
                                    const std::string& net);
  void Enqueue(const std::string& address, AddressState& state);
  void Dequeue(const std::string& address, AddressState& state);
  static void ForgetNetwork(std::unordered_map<std::string, Network>& networks,
                            const std::string& net);
  void ForgetNetworks(const std::string& address);
  void ForgetAddress(const std::string& address, TimePoint now);
  void CountBehind(const std::string& address, int delta, bool pass);
  TryId FindVictim(const std::string& address);
  TryId NewestOf(const std::string& address) const;
  TryId FromNetwork(const Network& network, const std::string& except, int above) const;
  TryId FromWideNetwork(const Network& wide, const std::string& except, int above) const;
  void Evict(TryId victim, TimePoint now);
  // The turns remembered: their readings, a service noted, the old ones forgotten.
  std::uint64_t WideServed(const std::string& address) const;
  std::uint64_t NetServed(const std::string& address) const;
  std::uint64_t AddressServed(const std::string& address) const;
  void NoteServed(const std::string& address, bool behind, TimePoint now);
  void NoteRefused(const std::string& address, TimePoint now);
  // When the address's /24 was served or refused for a full line last (0: neither).
  std::uint64_t NetAnswered(const std::string& address) const;
  void ForgetTurns(TimePoint now);
  // Counts a refusal; closes the minute when it ended.
  void CountRefusal(const std::string& address, RefusalKind kind, TimePoint now);
  void CloseMinute(TimePoint now);

  std::unordered_map<TryId, Try> tries_;
  std::unordered_map<std::string, AddressState> addresses_;
  std::unordered_map<std::string, Network> networks_;      // by /24 network
  std::unordered_map<std::string, Network> wideNetworks_;  // by /16 network
  std::set<Queued> queue_;                                 // both lines, the front one first
  // The /16 networks holding posts behind, the one holding the most first.
  std::set<std::pair<int, std::string>> widest_;
  std::unordered_map<std::string, WideTurns> wideTurns_;          // by /16 network
  std::set<std::pair<std::uint64_t, std::string>> wideByServed_;  // the oldest first
  std::unordered_map<std::string, AddressTurn> addressTurns_;
  std::set<std::pair<std::uint64_t, std::string>> addressesByServed_;
  TryId triesGiven_ = 0;           // the newest try has the highest id
  std::uint64_t order_ = 0;        // counts the services and the waits begun
  bool lastToFront_ = false;       // the latest place went to the front line
  int loginChecks_ = 0;            // posts on the workers
  int frontChecks_ = 0;            // of those, the front line's
  int behindTries_ = 0;            // posts of the line behind
  std::uint64_t behindSince_ = 0;  // when the line behind began to hold posts
  int maxLoginChecks_ = kMaxLoginChecksAtOnce;
  int maxNewAddressTries_ = kMaxNewAddressTries;
  int maxNewTriesPerNet_ = kMaxNewAddressTriesPerNet;
  int maxTriesPerWideNet_ = kMaxTriesPerWideNet;
  int maxTriesBehind_ = kMaxLoginTriesBehind;
  // The refusals of the current minute (begun at its first refusal), by /24 network, and of the
  // networks past kMaxReportNetworks; the lines of ended minutes not taken yet.
  std::map<std::string, Refused> refused_;
  Refused refusedElsewhere_;
  TimePoint minuteStart_;
  std::vector<std::string> report_;
};
