// The login gate's decisions alone, without sockets or threads: each case is a table of login
// posts (address, failures, known level), held posts asking again and posts ending, at stepped
// times, with the answer the policy must give to each.
#include "httpd/login_policy.h"

#include <gtest/gtest.h>

#include <chrono>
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
  // The last one served comes back behind a new network.
  const LoginPolicy::Decision running = policy.Arrive("200.0.0.1", {0, kNone}, now);
  ASSERT_EQ(running.verdict, V::kGo);
  const LoginPolicy::Decision back = policy.Arrive("12.183.3.1", {0, kNone}, now);
  const LoginPolicy::Decision fresh = policy.Arrive("201.0.0.1", {0, kNone}, now);
  EXPECT_EQ(back.verdict, V::kHold);
  EXPECT_EQ(fresh.verdict, V::kHold);
  policy.End(running.id, now);
  EXPECT_EQ(policy.Ask(back.id, now).verdict, V::kHold);
  EXPECT_EQ(policy.Ask(fresh.id, now).verdict, V::kGo);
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

}  // namespace
