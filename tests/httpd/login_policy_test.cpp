// The login gate's decisions alone, without sockets or threads: each case is a table of login
// posts (address, failures, known level), held posts asking again and posts ending, at stepped
// times, with the answer the policy must give to each.
#include "httpd/login_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using V = LoginVerdict;
using TimePoint = LoginPolicy::TimePoint;
using std::chrono::milliseconds;

const TimePoint kStart = TimePoint{} + std::chrono::hours(1);

// A new post ('p', numbered from 0 in the order of the table's posts), a held post that asks again
// ('a') or a post that ends ('e'; want kGo when a check place came free, else kHold), at a time.
struct Event {
  char what;
  int post;  // 'a' and 'e': the number of the post
  const char* address;
  int failures;
  int level;  // the level the address logged in with lately, -1 none
  int atMs;
  V want;
};
constexpr int kNone = -1;
Event Post(const char* address, V want, int atMs = 0, int failures = 0, int level = kNone) {
  return {'p', 0, address, failures, level, atMs, want};
}
Event Ask(int post, V want, int atMs = 0) { return {'a', post, "", 0, kNone, atMs, want}; }
Event End(int post, bool freed, int atMs = 0) {
  return {'e', post, "", 0, kNone, atMs, freed ? V::kGo : V::kHold};
}

// Check places at once; places of the line behind and of one /24; past them, the /24s a /16 may
// add and the line's bound.
struct Limits {
  int checks, shared, perNet, perWide, behind;
};
constexpr Limits kDefaults = {4, 32, 16, 8, 256};
constexpr Limits kOneCheck = {1, 32, 16, 8, 256};
constexpr Limits kSmallLine = {1, 2, 2, 2, 5};

struct PolicyCase {
  const char* name;
  Limits limits;
  std::vector<Event> events;
};

const PolicyCase kCases[] = {
    {"an address's posts are paced by its failures and its waiting posts, four at most",
     kDefaults,
     {Post("192.0.2.1", V::kGo), Post("192.0.2.1", V::kHold), Ask(1, V::kHold, 99),
      Ask(1, V::kGo, 100),
      // Three failures and two waiting posts: 1.6 s after the turn before.
      Post("192.0.2.1", V::kHold, 100, 3), Ask(2, V::kHold, 1699), Ask(2, V::kGo, 1700),
      Post("192.0.2.1", V::kHold, 1700), Post("192.0.2.1", V::kRefuse, 1700), End(0, true, 1700),
      Post("192.0.2.1", V::kHold, 1700)}},
    {"the line behind leaves a place for a known address, which then holds the line behind",
     kDefaults,
     {Post("10.0.0.1", V::kGo), Post("10.0.1.1", V::kGo), Post("10.0.2.1", V::kGo),
      Post("10.0.3.1", V::kHold), Post("10.9.0.1", V::kGo, 0, 0, 3),
      Post("10.9.0.2", V::kHold, 0, 0, 1),
      // A place comes free, but no check from behind starts while the front line's runs, and
      // the front line's turn came last.
      End(0, true), Ask(3, V::kHold), Ask(5, V::kHold), End(4, true), Ask(3, V::kGo),
      Ask(5, V::kGo)}},
    {"the front line goes by level, and a failure sends an address behind",
     kOneCheck,
     {Post("10.0.0.1", V::kGo), Post("10.9.0.2", V::kHold, 0, 0, 1),
      Post("10.9.0.1", V::kHold, 0, 0, 3), Post("10.9.0.3", V::kHold, 0, 1, 3), End(0, true),
      Ask(1, V::kHold), Ask(3, V::kHold, 100), Ask(2, V::kGo, 100), End(2, true, 100),
      Ask(3, V::kGo, 100), End(3, true, 100), Ask(1, V::kGo, 100)}},
    {"a /24 network whose post ended is not new when it posts again",
     kOneCheck,
     {Post("10.1.0.1", V::kGo), Post("10.1.1.1", V::kHold), Post("10.1.2.1", V::kHold),
      End(0, true), Post("10.1.0.1", V::kHold), Ask(1, V::kGo), End(1, true),
      Post("10.1.1.1", V::kHold), Ask(2, V::kGo), End(2, true), Post("10.1.2.1", V::kHold),
      // A /24 of that /16 never served goes before every post that came back.
      Post("10.1.9.1", V::kGo), Ask(3, V::kHold), End(6, true), Ask(4, V::kHold), Ask(3, V::kGo)}},
    {"a /16 network whose post ended is not new when it posts again",
     kOneCheck,
     {Post("10.1.0.1", V::kGo), Post("10.2.0.1", V::kHold), End(0, true),
      Post("10.1.0.1", V::kHold), Ask(1, V::kGo), End(1, true), Post("10.2.0.1", V::kHold),
      Post("10.3.0.1", V::kGo), End(4, true), Ask(3, V::kHold), Ask(2, V::kGo)}},
    {"an address whose post ended is not new in its /24 when it posts again",
     kOneCheck,
     {Post("10.1.0.1", V::kGo), Post("10.1.0.2", V::kHold), End(0, true),
      Post("10.1.0.1", V::kHold), Ask(1, V::kGo), End(1, true), Post("10.1.0.2", V::kHold),
      Post("10.1.0.3", V::kGo)}},
    {"a network served longer ago than the memory ranks as new again",
     kOneCheck,
     {Post("10.1.0.1", V::kGo), End(0, true, 1), Post("10.2.0.1", V::kGo, 600001),
      Post("10.1.0.1", V::kHold, 600002), Post("10.3.0.1", V::kHold, 600003), End(1, true, 600004),
      Ask(3, V::kHold, 600004), Ask(2, V::kGo, 600004)}},
    {"a full line behind takes a place from the fullest group for a /16 that holds none",
     kSmallLine,
     {Post("127.1.0.1", V::kGo), Post("127.1.0.2", V::kHold), Post("127.1.1.1", V::kHold),
      Post("127.1.2.1", V::kHold), Post("127.2.0.1", V::kHold),
      Post("127.3.0.1", V::kHold),  // the newest post of the /24 holding two gives way
      Ask(1, V::kEvict), Post("127.1.3.1", V::kRefuse), End(1, false), Post("127.4.0.1", V::kHold),
      End(0, true), Ask(5, V::kHold), Ask(4, V::kGo)}},
    {"a new /24 of a full /16 takes the place of the post of its /16 served last",
     kSmallLine,
     {Post("127.1.0.1", V::kGo), Post("127.1.1.1", V::kHold), End(0, true), Ask(1, V::kGo),
      Post("127.1.0.1", V::kHold), Post("127.1.2.1", V::kHold), End(1, true),
      Post("127.1.1.1", V::kHold),
      // The line holds 127.1.0, 127.1.2 (new) and 127.1.1 (served last), its /16 no more.
      Post("127.1.3.1", V::kHold), Ask(4, V::kEvict), Post("127.1.4.1", V::kHold),
      Ask(2, V::kEvict), Post("127.1.5.1", V::kRefuse), Ask(3, V::kGo)}},
    {"a /24 refused for a full line ranks as answered, and gives way to a new one later",
     kSmallLine,
     {Post("127.1.0.1", V::kGo), Post("127.1.1.1", V::kHold), Post("127.1.2.1", V::kHold),
      Post("127.1.3.1", V::kHold), Post("127.1.4.1", V::kRefuse), End(2, false),
      Post("127.1.4.1", V::kHold), Post("127.1.5.1", V::kHold), Ask(5, V::kEvict),
      Post("127.1.6.1", V::kRefuse)}},
};

TEST(LoginPolicy, AnswersEachPostAsTheTableSays) {
  for (const PolicyCase& c : kCases) {
    LoginPolicy policy;
    policy.SetChecksAtOnce(c.limits.checks);
    policy.SetNewAddressLimits(c.limits.shared, c.limits.perNet);
    policy.SetBehindLimits(c.limits.perWide, c.limits.behind);
    std::vector<LoginPolicy::TryId> posts;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      const TimePoint now = kStart + milliseconds(e.atMs);
      SCOPED_TRACE(std::string(c.name) + ", event " + std::to_string(i));
      switch (e.what) {
        case 'p': {
          const LoginPolicy::Decision d = policy.Arrive(e.address, {e.failures, e.level}, now);
          EXPECT_EQ(d.verdict, e.want);
          EXPECT_EQ(d.id == 0, e.want == V::kRefuse);
          posts.push_back(d.id);
          break;
        }
        case 'a':
          EXPECT_EQ(policy.Ask(posts.at(e.post), now).verdict, e.want);
          break;
        default:
          EXPECT_EQ(policy.End(posts.at(e.post), now), e.want == V::kGo);
          break;
      }
    }
    // Every place comes back.
    for (const LoginPolicy::TryId id : posts) policy.End(id, kStart + std::chrono::hours(1));
    EXPECT_EQ(policy.TriesBehind(), 0) << c.name;
    EXPECT_EQ(policy.NetworksHeld(), 0u) << c.name;
  }
}

// The pause that a reported delay gives instead of a wait.
TEST(LoginPolicy, ReportsThePauseInsteadOfWaitingWhenAsked) {
  LoginPolicy policy;
  const LoginPolicy::Decision first = policy.Arrive("192.0.2.1", {2, kNone}, kStart, true);
  EXPECT_EQ(first.verdict, V::kGo);
  EXPECT_EQ(first.delay, milliseconds(200));
  const LoginPolicy::Decision second = policy.Arrive("192.0.2.1", {2, kNone}, kStart, true);
  EXPECT_EQ(second.verdict, V::kGo);
  EXPECT_EQ(second.delay, milliseconds(400));
}

// A flood from every /16 of 127/8 and beyond, each /24 and address once, leaves bounded tables;
// the networks served last are still remembered, so they go after a new one.
TEST(LoginPolicy, TheRememberedTurnsStayBounded) {
  LoginPolicy policy;
  policy.SetChecksAtOnce(1);
  TimePoint now = kStart;
  for (int i = 0; i < 3000; ++i) {
    const std::string address = std::to_string(1 + i / 256) + "." + std::to_string(i % 256) + "." +
                                std::to_string(i % 7) + ".1";
    const LoginPolicy::Decision d = policy.Arrive(address, {0, kNone}, now);
    ASSERT_EQ(d.verdict, V::kGo) << address;
    policy.End(d.id, now);
    now += milliseconds(10);
  }
  EXPECT_EQ(policy.WideNetworksRemembered(), LoginPolicy::kMaxRememberedWideNetworks);
  EXPECT_EQ(policy.AddressesRemembered(), 3000u);
  EXPECT_LE(policy.AddressesRemembered(), LoginPolicy::kMaxRememberedAddresses);
  // A network served before the line behind began to hold posts again ranks as a new one: the
  // last one served and a new network take their turns in the order they came.
  const LoginPolicy::Decision running = policy.Arrive("200.0.0.1", {0, kNone}, now);
  ASSERT_EQ(running.verdict, V::kGo);
  const LoginPolicy::Decision back = policy.Arrive("12.183.3.1", {0, kNone}, now);
  const LoginPolicy::Decision fresh = policy.Arrive("201.0.0.1", {0, kNone}, now);
  EXPECT_EQ(back.verdict, V::kHold);
  EXPECT_EQ(fresh.verdict, V::kHold);
  policy.End(running.id, now);
  EXPECT_EQ(policy.Ask(fresh.id, now).verdict, V::kHold);
  EXPECT_EQ(policy.Ask(back.id, now).verdict, V::kGo);
  // After the memory's time, nothing is kept.
  policy.End(back.id, now);
  policy.End(fresh.id, now);
  const LoginPolicy::Decision late =
      policy.Arrive("200.0.0.2", {0, kNone}, now + LoginPolicy::kTurnMemory + milliseconds(1));
  policy.End(late.id, now + LoginPolicy::kTurnMemory + milliseconds(1));
  EXPECT_EQ(policy.WideNetworksRemembered(), 1u);
  EXPECT_EQ(policy.AddressesRemembered(), 1u);
}

// Refused and evicted posts are counted by /24 network and reported once the minute ends: one
// line a network, those with most first, at most kMaxReportLines, then one for the rest.
TEST(LoginPolicy, ReportsRefusalsOnceAMinuteByNetwork) {
  LoginPolicy policy;
  policy.SetChecksAtOnce(1);
  policy.SetNewAddressLimits(4, 4);
  policy.SetBehindLimits(1, 4);
  // One address past its four, twice.
  for (int i = 0; i < 6; ++i) policy.Arrive("127.1.0.1", {0, kNone}, kStart);
  // The line behind is full: another /24 of that /16 takes two of those places, then is refused.
  for (const V want : {V::kHold, V::kHold, V::kRefuse})
    EXPECT_EQ(policy.Arrive("127.1.1.1", {0, kNone}, kStart).verdict, want);
  EXPECT_TRUE(policy.TakeReport(kStart + std::chrono::seconds(59)).empty());
  const std::vector<std::string> lines = policy.TakeReport(kStart + std::chrono::seconds(60));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "4 login posts from 127.1.0.0/24 answered 503 in the last minute: 2 came "
                       "while their address had 4 waiting, 2 gave their place to a newcomer",
                       "1 login post from 127.1.1.0/24 answered 503 in the last minute: 1 found "
                       "the line of logins full"}));
  EXPECT_TRUE(policy.TakeReport(kStart + std::chrono::seconds(200)).empty());

  // Many networks: a line each for the first, the rest in one. One place in all, held.
  LoginPolicy flood;
  flood.SetChecksAtOnce(1);
  flood.SetNewAddressLimits(1, 1);
  flood.SetBehindLimits(1, 1);
  ASSERT_EQ(flood.Arrive("127.9.0.1", {0, kNone}, kStart).verdict, V::kGo);
  for (std::size_t n = 1; n <= LoginPolicy::kMaxReportLines + 10; ++n) {
    const std::string address = "127.9." + std::to_string(n) + ".1";
    ASSERT_EQ(flood.Arrive(address, {0, kNone}, kStart).verdict, V::kRefuse) << address;
  }
  const std::vector<std::string> many = flood.TakeReport(kStart + std::chrono::minutes(1));
  ASSERT_EQ(many.size(), LoginPolicy::kMaxReportLines + 1);
  EXPECT_EQ(many.back(), "10 login posts from further networks answered 503 in the last minute");
}

// The rules login_gate.h states, asserted over many random rounds: posts from a few /16s, /24s
// and addresses (some known, some trusted, some with failures), held posts asking again in random
// order after every event, running posts ending and held ones dropped at random, under random
// limits. The seed is fixed and printed, so a failure can be run again.
class PolicyRounds {
 public:
  explicit PolicyRounds(std::mt19937& random) : random_(random) {
    limits_ = {Pick(1, 4), Pick(1, 8), Pick(1, 4), Pick(1, 3), Pick(1, 12)};
    policy_.SetChecksAtOnce(limits_.checks);
    policy_.SetNewAddressLimits(limits_.shared, limits_.perNet);
    policy_.SetBehindLimits(limits_.perWide, limits_.behind);
    // Each address keeps what the login knows of it for the round.
    for (int wide = 0; wide < 4; ++wide) {
      for (int net = 0; net < 4; ++net) {
        for (int host = 1; host <= 3; ++host) {
          const std::string address =
              "10." + std::to_string(wide) + "." + std::to_string(net) + "." + std::to_string(host);
          LoginPolicy::History history;
          history.failures = Pick(0, 3) == 0 ? Pick(1, 3) : 0;
          history.level = Pick(0, 5) == 0 ? Pick(0, 3) : -1;
          history.trusted = wide == 3 && net == 0;
          addresses_.push_back({address, history});
        }
      }
    }
  }

  void Run(int events) {
    for (int i = 0; i < events && !testing::Test::HasFatalFailure(); ++i) {
      now_ += milliseconds(Pick(0, 20));
      const int what = Pick(0, 9);
      if (what < 6) {
        Arrive();
      } else if (what < 9) {
        EndOne(true);
      } else {
        EndOne(false);
      }
      Sweep();
      CheckBounds();
    }
    // Every place comes back.
    for (const auto& [id, post] : posts_) policy_.End(id, now_);
    EXPECT_EQ(policy_.TriesBehind(), 0);
    EXPECT_EQ(policy_.NetworksHeld(), 0u);
  }

  int firsts = 0, firstsServed = 0, freshServed = 0, pushed = 0, refused = 0;
  std::size_t longestFirstWait = 0;

 private:
  struct Post {
    std::string address, wide;
    bool front = false, trusted = false, first = false, fresh = false, running = false;
    // First posts: the /16s served while it waited, before the pass it got its place in.
    std::map<std::string, int> servedAhead;
    std::map<std::string, int> servedThisPass;
    std::uint64_t pass = 0;
  };
  struct Address {
    std::string address;
    LoginPolicy::History history;
  };

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  static std::string WideOf(const std::string& address) {
    return address.substr(0, address.find('.', address.find('.') + 1));
  }
  // Posts behind of the /16 (of every /16 for "").
  int BehindOf(const std::string& wide) const {
    int held = 0;
    for (const auto& [id, post] : posts_)
      held += !post.front && (wide.empty() || post.wide == wide) ? 1 : 0;
    return held;
  }

  void Arrive() {
    const Address& chosen =
        addresses_[static_cast<std::size_t>(Pick(0, static_cast<int>(addresses_.size()) - 1))];
    Post post;
    post.address = chosen.address;
    post.wide = WideOf(chosen.address);
    post.trusted = chosen.history.trusted && chosen.history.failures == 0;
    post.front =
        (chosen.history.level >= 0 || chosen.history.trusted) && chosen.history.failures == 0;
    const bool held = policy_.Tries(chosen.address) >= LoginPolicy::kMaxLoginTriesPerAddress;
    post.first = !post.front && !held && BehindOf(post.wide) == 0;
    if (!post.front && !held && BehindOf("") == 0) lineSince_ = ++served_;
    // Its /16 not served since the line behind began to hold posts: it waits only for the /16s
    // that came before it.
    const auto last = lastServed_.find(post.wide);
    post.fresh = post.first && (last == lastServed_.end() || last->second < lineSince_);
    ++pass_;
    const LoginPolicy::Decision d = policy_.Arrive(chosen.address, chosen.history, now_, true);
    if (d.verdict == V::kRefuse) {
      ++refused;
      ASSERT_FALSE(post.first) << "a /16's first post was refused: " << chosen.address;
      return;
    }
    firsts += post.first ? 1 : 0;
    posts_[d.id] = post;
    Answered(d.id, d.verdict);
  }

  // Ends a running post (its check is over) or drops a held one.
  void EndOne(bool running) {
    std::vector<LoginPolicy::TryId> ids;
    for (const auto& [id, post] : posts_) {
      if (post.running == running) ids.push_back(id);
    }
    if (ids.empty()) return;
    const LoginPolicy::TryId id =
        ids[static_cast<std::size_t>(Pick(0, static_cast<int>(ids.size()) - 1))];
    posts_.erase(id);
    policy_.End(id, now_);
  }

  // Every held post asks again, in random order, as the server's wake-up makes them.
  void Sweep() {
    std::vector<LoginPolicy::TryId> held;
    for (const auto& [id, post] : posts_) {
      if (!post.running) held.push_back(id);
    }
    std::shuffle(held.begin(), held.end(), random_);
    ++pass_;
    bool outsiderServed = false;
    for (const LoginPolicy::TryId id : held) {
      if (posts_.count(id) == 0) continue;
      const bool outsider = !posts_[id].trusted;
      const V verdict = policy_.Ask(id, now_).verdict;
      outsiderServed = outsiderServed || (outsider && verdict == V::kGo);
      Answered(id, verdict);
      if (testing::Test::HasFatalFailure()) return;
    }
    // A trusted post still waiting: every place is taken, and none went to an outsider.
    for (const auto& [id, post] : posts_) {
      if (!post.trusted || post.running) continue;
      ASSERT_EQ(Running(false) + Running(true), limits_.checks) << "a trusted post waits";
      ASSERT_FALSE(outsiderServed) << "an outsider went before a trusted post";
    }
  }

  int Running(bool front) const {
    int running = 0;
    for (const auto& [id, post] : posts_) running += post.running && post.front == front ? 1 : 0;
    return running;
  }

  void Answered(LoginPolicy::TryId id, V verdict) {
    Post& post = posts_.at(id);
    if (verdict == V::kEvict) {
      ++pushed;
      ASSERT_FALSE(post.first) << "a /16's first post was pushed out: " << post.address;
      posts_.erase(id);
      policy_.End(id, now_);
      return;
    }
    ASSERT_NE(verdict, V::kRefuse);
    if (verdict != V::kGo) return;
    if (!post.front) {
      ASSERT_EQ(Running(true), 0) << "a check from behind started while a front one ran";
      ASSERT_LT(Running(false), std::max(limits_.checks - 1, 1)) << "the line behind took all";
    }
    ASSERT_LT(Running(true) + Running(false), limits_.checks) << "more checks than places";
    post.running = true;
    if (post.first) {
      ++firstsServed;
      freshServed += post.fresh ? 1 : 0;
      if (post.pass != pass_) Fold(post);
      std::size_t waited = 0;
      for (const auto& [wide, count] : post.servedAhead) {
        if (post.fresh) {
          ASSERT_LE(count, 1) << "/16 " << wide << " was served twice before the first post of "
                              << post.address;
        }
        waited += static_cast<std::size_t>(count);
      }
      longestFirstWait = std::max(longestFirstWait, waited + post.servedThisPass.size());
    }
    if (post.front) return;
    lastServed_[post.wide] = ++served_;
    // Every first post still waiting counts this check of the line behind. The places given in
    // one pass go in the order the posts ask, so within its own pass a first post may follow
    // the checks that got their places in it (at most the places, login_gate.h); before that
    // pass, at most one check of each other /16.
    for (auto& [otherId, other] : posts_) {
      if (!other.first || other.running || otherId == id) continue;
      if (other.pass != pass_) Fold(other);
      ++other.servedThisPass[post.wide];
      ASSERT_TRUE(post.wide != other.wide)
          << "a later post of its own /16 went before the first, " << other.address;
    }
  }

  // The checks counted in an earlier pass than the current one are before the post's own pass.
  void Fold(Post& post) const {
    for (const auto& [wide, count] : post.servedThisPass) post.servedAhead[wide] += count;
    post.servedThisPass.clear();
    post.pass = pass_;
  }

  void CheckBounds() {
    std::map<std::string, int> wides;
    int behind = 0;
    for (const auto& [id, post] : posts_) {
      if (post.front) continue;
      ++behind;
      ++wides[post.wide];
    }
    ASSERT_EQ(policy_.TriesBehind(), behind);
    ASSERT_LE(behind, std::max(limits_.behind, limits_.shared) + static_cast<int>(wides.size()));
  }

  struct Limits {
    int checks, shared, perNet, perWide, behind;
  };
  std::mt19937& random_;
  Limits limits_{};
  LoginPolicy policy_;
  std::vector<Address> addresses_;
  std::map<LoginPolicy::TryId, Post> posts_;
  TimePoint now_ = kStart;
  std::uint64_t pass_ = 0;  // each arrival and each sweep of the held posts is a pass
  // The checks behind in order: when each /16 had its last, and when the line behind began to
  // hold posts.
  std::uint64_t served_ = 0;
  std::map<std::string, std::uint64_t> lastServed_;
  std::uint64_t lineSince_ = 0;
};

TEST(LoginPolicy, KeepsItsStatedRulesOverRandomRounds) {
  constexpr std::uint32_t kSeed = 20261216;
  constexpr int kRounds = 300;
  constexpr int kEvents = 400;
  std::printf("random rounds of the login policy: seed %u, %d rounds of %d events\n", kSeed,
              kRounds, kEvents);
  std::mt19937 random(kSeed);
  int firsts = 0, served = 0, fresh = 0, pushed = 0, refused = 0;
  std::size_t longest = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(kSeed));
    PolicyRounds rounds(random);
    rounds.Run(kEvents);
    if (HasFatalFailure()) return;
    firsts += rounds.firsts;
    served += rounds.firstsServed;
    fresh += rounds.freshServed;
    pushed += rounds.pushed;
    refused += rounds.refused;
    longest = std::max(longest, rounds.longestFirstWait);
  }
  // The runs reached the cases they are about.
  EXPECT_GT(pushed, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, firsts / 2);
  EXPECT_GT(fresh, served / 4);
  std::printf(
      "%d first posts of a /16 (%d served in their round, %d of a /16 not served since the "
      "line began to hold posts), %d posts pushed out, %d refused, longest wait of a "
      "first post %zu checks behind\n",
      firsts, served, fresh, pushed, refused, longest);
}

}  // namespace
