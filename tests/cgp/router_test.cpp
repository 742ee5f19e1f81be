#include "cgp/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "server_base.h"
#include "support/log_capture.h"

namespace {

using servertest::ServerBase;
using testing::HasSubstr;

struct RouteCase {
  const char* in;
  const char* out;
};

std::string Routed(const std::string& text) {
  const cgp::Address a = cgp::Route(cgp::SplitAddress(text));
  return a.user + "@" + a.domain;
}

TEST(Router, RoutesLikeTheServerTable) {
  ServerBase base;
  base.Load();
  const RouteCase cases[] = {
      {"Webmaster@mail.example.com",
       "john@mail.example.com"},  // <name> means the qualifying domain
      {"webmaster@example.org", "webmaster@example.org"},
      {"sales-team@old.example.com", "sales-team@example.org"},  // wildcard on both sides
      {"info@example.org", "dave@example.org"},                  // record kind dropped
      {"abuse@shop.test", "postmaster@mail.example.com"},        // GlobalAliases, every domain
      {"hostmaster@example.org", "postmaster@mail.example.com"},
      {"abuser@shop.test", "abuser@shop.test"},
      {"someone@old.example.com", "someone@example.org"},
      {"a@host.example.net", "a@example.net"},
      {"a@example.net.example.net", "a@example.net"},  // only the end must match the suffix
      {"a@example.net", "a@example.net"},
      {"x@legacy.test", "x@mail.example.com"},   // no right side: the main domain
      {"x@branch.test", "x@branch"},             // ".here" is cut at the end
      {"lp@mail.example.com", "lp@print.pipe"},  // handed to a program: routing stops
      {"x@relay.example.com", "x@gateway.smtp"},
      {"nobody@example.org", "mail.example.com@mail.example.com"},
      {"x@shared-alias.example", "x@shared.example"},  // from the shared router table
      {"x@blacklisted", "x@mail.example.com"},
      {"x@y@blacklisted", "x@y"},
      {"x@[192.0.2.11]", "x@mail.example.com"},
      {"@", "@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Routed(c.in), c.out) << c.in;
    // Written over an address that held another, or over the address routed itself, the
    // answer is the same.
    const cgp::Address split = cgp::SplitAddress(c.in);
    cgp::Address used{"previous.longer.user", "previous.longer.domain.example"};
    cgp::Route(split, used);
    EXPECT_EQ(used.user + "@" + used.domain, c.out) << c.in;
    cgp::Address same = split;
    cgp::Route(same, same);
    EXPECT_EQ(same, used) << c.in;
  }
}

TEST(Router, WritesItsWarningsEvenWithoutDebugLogging) {
  ServerBase base;
  base.Load();
  DebugLog = false;
  std::string routed;
  std::string log = testsupport::Captured([&] { routed = Routed("x@loop.test"); });
  EXPECT_EQ(routed, "x@loop.test");
  EXPECT_EQ(
      log,
      "* Internal loop into filter's router. If there's no internal loop into Communigate Pro "
      "router, please contact Dorvalune.\n");

  log = testsupport::Captured([&] { routed = Routed("x@[10.0.0.1]"); });
  EXPECT_EQ(routed, "x@example.org");
  EXPECT_EQ(log, "* No explicitely defined entry found, fallback to example.org\n");

  log = testsupport::Captured([&] { routed = Routed("help@example.org"); });
  EXPECT_EQ(routed, "support*@example.org");
  EXPECT_EQ(log,
            "* Invalid router entry (<help@example.org> = support*@example.org), check the Router "
            "webadmin page of CGPro\n");

  log = testsupport::Captured([&] { routed = Routed("webmaster@mail.example.com"); });
  EXPECT_EQ(log, "");
}

TEST(Router, WritesStepsWhileDebugLoggingIsOn) {
  ServerBase base;
  base.Load();
  DebugLog = true;
  const std::string log = testsupport::Captured([] { Routed("webmaster@mail.example.com"); });
  DebugLog = false;
  EXPECT_THAT(
      log, HasSubstr("* Entering Router Loop 1\n* Trying to route webmaster@mail.example.com\n"));
  EXPECT_THAT(log, HasSubstr("* Testing address entry webmaster@mail.example.com\n"));
  EXPECT_THAT(
      log, HasSubstr("* Matched. Replacing by john@mail.example.com\n* Entering Router Loop 2\n"));
}

TEST(Router, ReloadsOnlyWhenARouterFileChanges) {
  ServerBase base;
  EXPECT_TRUE(cgp::LoadRouter());
  EXPECT_FALSE(cgp::LoadRouter());
  base.Touch("SharedDomains/Settings/Router.data");
  EXPECT_TRUE(cgp::LoadRouter());
  EXPECT_FALSE(cgp::LoadRouter());

  // Without the main table the router in force stays.
  std::filesystem::remove("Settings/Router.data");
  EXPECT_FALSE(cgp::LoadRouter());
  EXPECT_EQ(Routed("x@old.example.com"), "x@example.org");
}

// A server whose settings folder has not changed for a while, without a main table: the table
// is still noticed when it appears, in any spelling of its name, and when a link to it comes
// to life.
TEST(Router, NoticesAMainTableThatAppearsInASettledFolder) {
  ServerBase base;
  EXPECT_TRUE(cgp::LoadRouter());
  std::filesystem::rename("Settings/Router.data", "Router.data.saved");
  const auto settle = [] {
    std::filesystem::last_write_time(
        "Settings", std::filesystem::last_write_time("Settings") - std::chrono::hours(1));
  };
  settle();
  EXPECT_FALSE(cgp::LoadRouter());
  EXPECT_FALSE(cgp::LoadRouter());
  std::filesystem::copy_file("Router.data.saved", "Settings/router.data");
  EXPECT_TRUE(cgp::LoadRouter());
  EXPECT_EQ(Routed("x@old.example.com"), "x@example.org");

  std::filesystem::remove("Settings/router.data");
  std::filesystem::create_symlink(std::filesystem::absolute("Router.data.link"),
                                  "Settings/Router.data");
  settle();
  EXPECT_FALSE(cgp::LoadRouter());
  std::filesystem::copy_file("Router.data.saved", "Router.data.link");
  base.Touch("Router.data.link");
  EXPECT_TRUE(cgp::LoadRouter());
}

TEST(Router, EmptiesTheTableWhenTheRouterSettingsCannotBeRead) {
  ServerBase base;
  base.Load();
  base.Write("Settings/Router.settings", "{ unterminated");
  base.Touch("Settings/Router.data");
  EXPECT_FALSE(cgp::LoadRouter());
  EXPECT_EQ(Routed("x@old.example.com"), "x@old.example.com");
}

TEST(Router, KeepsEntriesBeforeASyntaxError) {
  ServerBase base;
  base.Write("Settings/Router.data", "before.test = a.test\n=\nafter.test = b.test\n");
  std::string log = testsupport::Captured([] { EXPECT_TRUE(cgp::LoadRouter()); });
  EXPECT_THAT(log, HasSubstr("* while parsing \"Settings/Router.data\" file: syntax error"));
  EXPECT_EQ(Routed("x@before.test"), "x@a.test");
  EXPECT_EQ(Routed("x@after.test"), "x@after.test");
}

// A table without entries of one kind skips that kind's pass: the steps around it still hold.
TEST(Router, RoutesWithOnlyOneKindOfEntry) {
  struct TableCase {
    const char* table;
    RouteCase routes[4];
  };
  const TableCase tables[] = {
      {"",
       {{"a@b.here", "a@b"},
        {"x@y@blacklisted", "x@y"},
        {"A@Example.ORG", "a@example.org"},
        {"@", "@"}}},
      {"old.test = new.here\n",
       {{"x@old.test", "x@new"},
        {"x@old.test@blacklisted", "x@new"},
        {"x@new.here", "x@new"},
        {"x@other.test", "x@other.test"}}},
      {"<a@old.test> = b@new.here\n",
       {{"a@old.test", "b@new"},
        {"a@old.test@blacklisted", "b@new"},
        {"c@old.test", "c@old.test"},
        {"x@other.test", "x@other.test"}}},
  };
  for (const auto& t : tables) {
    ServerBase base;
    base.Write("Settings/Router.data", t.table);
    ASSERT_TRUE(cgp::LoadRouter()) << t.table;
    for (const auto& c : t.routes) EXPECT_EQ(Routed(c.in), c.out) << t.table << c.in;
  }
}

TEST(Router, QualifiesBareNamesFromTheRouterSettings) {
  ServerBase base;
  const char* settings[] = {
      "{DomainQualifier = Q.Example; ExtendNonQualifiedDomains = Yes;}",
      "{DomainQualifier = q.example;}",
      "{ExtendNonQualifiedDomains = YES;}",
  };
  const char* expected[] = {"Q.Example", "mail.example.com", "mail.example.com"};
  for (int i = 0; i < 3; ++i) {
    base.Write("Settings/Router.settings", settings[i]);
    base.Touch("Settings/Router.data");
    ASSERT_TRUE(cgp::LoadRouter());
    EXPECT_EQ(cgp::QualifyingDomain(), expected[i]) << settings[i];
    // <Webmaster> stands for the name in the qualifying domain, whatever its letter case.
    EXPECT_EQ(Routed(std::string("webmaster@") + expected[i]), "john@mail.example.com")
        << settings[i];
  }
}

TEST(RouterPattern, SplitsAtTheFirstUnescapedStar) {
  const cgp::RouterPattern plain("Abc.Example", false);
  EXPECT_EQ(plain.text, "abc.example");
  EXPECT_FALSE(plain.wildcard);

  const cgp::RouterPattern escaped("a\\*b*c", false);
  EXPECT_EQ(escaped.text, "a\\*b");
  EXPECT_EQ(escaped.suffix, "c");
  EXPECT_TRUE(escaped.wildcard);

  const cgp::RouterPattern leading("*.com", false);
  EXPECT_EQ(leading.text, "");
  EXPECT_EQ(leading.suffix, ".com");
  EXPECT_TRUE(cgp::RouterPattern("x (note)", false).comment);

  std::string value = "mail.company.com";
  EXPECT_TRUE(cgp::RouterPattern::Match(value, leading, cgp::RouterPattern("<*>.net", false)));
  EXPECT_EQ(value, "<mail.company>.net");
  value = ".co";
  EXPECT_FALSE(cgp::RouterPattern::Match(value, leading, plain));
  EXPECT_EQ(value, ".co");
}

TEST(Router, TellsPlainAddressTargets) {
  ServerBase base;
  base.Load();
  EXPECT_TRUE(cgp::IsRouterTarget({"john", "mail.example.com"}));
  EXPECT_TRUE(cgp::IsRouterTarget({"dave", "example.org"}));
  EXPECT_FALSE(cgp::IsRouterTarget({"postmaster", "mail.example.com"}));  // left side is a wildcard
  EXPECT_FALSE(cgp::IsRouterTarget({"sales", "example.org"}));
  EXPECT_FALSE(cgp::IsRouterTarget({"webmaster", "mail.example.com"}));
}

TEST(Router, ResolvesTheRealAccount) {
  ServerBase base;
  base.Load();
  const RouteCase cases[] = {
      {"box#john+tag@mail.example.com", "john@mail.example.com"},
      {"john+tag@Example.COM", "john@mail.example.com"},  // domain alias
      {"Jo@mail2.example.com", "john@mail.example.com"},  // account alias
      {"fwd@mail.example.com", "john@mail.example.com"},  // forwarder
      {"away@mail.example.com", "dave@mail.example.com"},
      {"orders@shop.test", "mike@shop.test"},
      {"sales-subscribe@mail.example.com", "salesdesk@mail.example.com"},
      {"sales-feed@mail.example.com", "sales@mail.example.com"},
      {"helpdesk@www.example.org", "support@example.org"},
      {"nobody@unknown.example", "nobody@unknown.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(cgp::GetRealAddress(c.in), c.out) << c.in;

  cgp::Address empty_domain{"x", ""};
  EXPECT_EQ(cgp::GetRealAccountName(empty_domain), (cgp::Address{"x", "mail.example.com"}));
}

TEST(Router, StopsAForwarderLoopAfterElevenSubstitutions) {
  ServerBase base;
  base.Load();
  std::string real;
  const std::string log =
      testsupport::Captured([&] { real = cgp::GetRealAddress("ping@mail.example.com"); });
  EXPECT_EQ(real, "pong@mail.example.com");
  EXPECT_EQ(log, "* Forwarder loop found, skipping: pong@mail.example.com\n");
}

}  // namespace

namespace {

// The router is loaded once per process state, so this runs in a fresh one. Exits with 0 when
// the first load happens although the two table times XOR to the initial stamp 0.
void FirstLoadWithZeroStampThenExit() {
  bool ok = false;
  {
    ServerBase base;
    ServerBase::SetTime(base.Root() / "Settings/Router.data", 1001);  // shared table: 1000
    ok = cgp::LoadRouter() && Routed("x@old.example.com") == "x@example.org" && !cgp::LoadRouter();
  }
  std::exit(ok ? 0 : 1);
}

TEST(RouterDeathTest, FirstLoadHappensWhateverTheFileTimes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstLoadWithZeroStampThenExit(), testing::ExitedWithCode(0), "");
}

// The first load of the router reads the main domain name for the first time while data loads
// run on another thread (as the Web server's workers do). A load holds the load mutex and waits
// for the parser mutex; the router parse must never wait for the load mutex in turn. Exits with 0
// when the router load finishes within a generous bound, 3 when it hangs.
void FirstRouterLoadBesideDataLoadsThenExit() {
  ServerBase base;
  // Qualified names keep the main domain unread until the table's entry without a right side
  // needs it; many lines keep the parse going while the other thread loads.
  base.Write("Settings/Router.settings",
             "{DomainQualifier = q.example; ExtendNonQualifiedDomains = YES;}");
  std::string table;
  for (int i = 0; i < 2000; ++i) table += "d" + std::to_string(i) + ".test = x.test\n";
  base.Write("Settings/Router.data", table + "legacy.test =\n");

  std::atomic<bool> loading{true};
  std::thread loader([&loading] {
    while (loading) cgp::DataSet::FromString("{a = (b, c);}");
  });
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread router([&] {
    cgp::LoadRouter();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&done] { return done; })) std::_Exit(3);
  }
  loading = false;
  loader.join();
  router.join();
  std::exit(Routed("x@legacy.test") == "x@mail.example.com" ? 0 : 1);
}

TEST(RouterDeathTest, FirstLoadBesideDataLoadsNeverDeadlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstRouterLoadBesideDataLoadsThenExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
