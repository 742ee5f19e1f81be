// The page "whiteblacklists": the list options it stores, its clears, the server's lists, and
// the address tester with its bare answer, against the router and domains of the mail-server
// fixture (plus one relayed address) and lists of every kind of owner.
#include "webadmin/whiteblacklists_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "webadmin/owner_lists.h"
#include "webadmin/page_server.h"

namespace {

using namespace pagetest;

class WhiteBlackListsTest : public ListPages {
 protected:
  void SetUp() override {
    // An address of an outside domain that the server relays to one named account.
    base_.Write("Settings/Router.data", base_.Read("Settings/Router.data") +
                                            "\n<partner@relay.test> = partner@outside.test\n");
    // The router is reloaded when its file time differs from the one loaded last (in this
    // process, by other tests too).
    const std::filesystem::path router = base_ / "Settings/Router.data";
    std::filesystem::last_write_time(
        router, std::filesystem::last_write_time(router) + std::chrono::hours(1));
    ListPages::SetUp();
  }

  std::string Settings(const std::string& key) { return app_.GetSettings().GetString(key); }
};

TEST_F(WhiteBlackListsTest, OptionsAreStoredAndAClearRewritesThem) {
  auto page = PostAndFollow("serveradmin", "whiteblacklists",
                            "apply=1&m_globalwhite=1&m_implysubdomains=1&m_tokenwhitematch=3"
                            "&whitelist_add=friend.test%3Bour+partner");
  EXPECT_EQ(Field(page.body, "msg"), "Your settings have been saved.");
  EXPECT_EQ(Settings("m_globalwhite"), "YES");
  EXPECT_EQ(Settings("m_implysubdomains"), "YES");
  EXPECT_EQ(Settings("m_usewhiteandblacklist"), "NO");  // unticked
  EXPECT_EQ(Settings("m_tokenwhitematch"), "3");
  EXPECT_EQ(Field(page.body, "white"), "friend.test;our partner");
  // Saved for the filter: its next settings check reads the file.
  EXPECT_NE(base_.Read("data/tarnquill.settings").find("m_globalwhite"), std::string::npos);

  page =
      PostAndFollow("serveradmin", "whiteblacklists", "clearwhitelist=1&m_usewhiteandblacklist=1");
  EXPECT_EQ(Field(page.body, "err"), "Please tick the confirmation box to do this.");
  EXPECT_EQ(Settings("m_usewhiteandblacklist"), "NO");

  page = PostAndFollow("serveradmin", "whiteblacklists",
                       "clearwhitelist=1&clearwhitelistsure=1&m_usewhiteandblacklist=1");
  EXPECT_EQ(Field(page.body, "msg"), "List cleared");
  EXPECT_TRUE(ListRows(kServer, ListDatabase::whitelist).empty());
  EXPECT_EQ(Settings("m_usewhiteandblacklist"), "YES");
  EXPECT_EQ(Settings("m_globalwhite"), "NO");

  page = PostAndFollow("serveradmin", "whiteblacklists", "m_globalwhite=1");
  EXPECT_EQ(Field(page.body, "err"),
            "The request was not understood. Please use the form on the page.");
}

// The matches needed are a count: a typo would read as 0 or as another number. Refused and named,
// with nothing of the post stored and no list cleared.
TEST_F(WhiteBlackListsTest, ATokenMatchCountThatIsNoCountIsRefused) {
  ASSERT_TRUE(Lists().AddEntries({{"friend.test", ""}}, ListDatabase::whitelist, kServer));
  // As the page's message shows it, escaped (the test's template has no label for the field).
  const std::string refused =
      "Your settings have not been saved.&lt;br&gt;&lt;b&gt;Error&lt;/b&gt;: This value is not "
      "accepted for the field &amp;quot;m_tokenwhitematch&amp;quot; (allowed: whole numbers from "
      "0 to 999999999)";
  for (const char* value : {"-2", "abc", "", "1e3", "2.5", "3%25", "1234567890"}) {
    SCOPED_TRACE(value);
    for (const std::string& post :
         {std::string("apply=1&m_globalwhite=1&whitelist_add=other.test&m_tokenwhitematch="),
          std::string(
              "clearwhitelist=1&clearwhitelistsure=1&m_globalwhite=1&m_tokenwhitematch=")}) {
      const auto page = PostAndFollow("serveradmin", "whiteblacklists", post + value);
      EXPECT_EQ(Field(page.body, "err"), refused) << post;
      EXPECT_EQ(Settings("m_globalwhite"), "NO");
      EXPECT_EQ(Settings("m_tokenwhitematch"), "0");
      EXPECT_EQ(Field(page.body, "white"), "friend.test");
    }
  }
  // In bounds: stored.
  PostAndFollow("serveradmin", "whiteblacklists", "apply=1&m_tokenwhitematch=2");
  EXPECT_EQ(Settings("m_tokenwhitematch"), "2");
}

struct TesterCase {
  const char* input;  // URL-encoded
  const char* answer;
};

const TesterCase kTesterCases[] = {
    {"ab", "ab is not a valid address"},
    {"example.org", "example.org is a local domain"},
    // A user of a local domain gives the domain's line only; capitals are folded.
    {"Dave%40Example.ORG", "example.org is a local domain"},
    {"friend.test", "friend.test is whitelisted by the global whitelist"},
    {"Pal%40Outside.test", "pal@outside.test is whitelisted by dave@example.org"},
    {"someone%40partner.test", "partner.test is whitelisted by the example.org whitelist"},
    {"o'brien%40irish.test", "o'brien@irish.test is blacklisted by the global blacklist"},
    {"x%40shop-spam.test", "shop-spam.test is blacklisted by the shop.test blacklist"},
    // Lines of a text area end in CR LF; the answer is sorted.
    {"spam%40bad.test%0D%0A%0D%0Afriend.test%0D%0A",
     "friend.test is whitelisted by the global whitelist\n"
     "spam@bad.test is blacklisted by the global blacklist"},
    {"nobody%40unknown.test", "These entries were not found"},
    // An "@" without two characters after it makes a domain entry.
    {"foo%40x", "These entries were not found"},
    {"a%40sub.example.net", "a@sub.example.net is routed to a@example.net"},
    {"partner%40relay.test", "partner@relay.test is routed to partner@outside.test"},
    {"anyone%40old.example.com", "anyone@old.example.com is a local address"},
    // Entries are bound, not written into the statement.
    {"x'%29+OR+1%3D1+--%40evil.test", "These entries were not found"},
};

TEST_F(WhiteBlackListsTest, TesterAnswersItsLines) {
  ASSERT_TRUE(Lists().AddEntries({{"friend.test", ""}}, ListDatabase::whitelist, kServer));
  ASSERT_TRUE(Lists().AddEntries({{"spam@bad.test", ""}, {"o'brien@irish.test", ""}},
                                 ListDatabase::blacklist, kServer));
  ASSERT_TRUE(Lists().AddEntries({{"pal@outside.test", "a friend"}}, ListDatabase::whitelist,
                                 {"dave", "example.org"}));
  ASSERT_TRUE(
      Lists().AddEntries({{"partner.test", ""}}, ListDatabase::whitelist, {"", "example.org"}));
  ASSERT_TRUE(
      Lists().AddEntries({{"shop-spam.test", ""}}, ListDatabase::blacklist, {"", "shop.test"}));
  for (const TesterCase& c : kTesterCases) {
    const auto answer = Post("serveradmin", "whiteblacklists",
                             std::string("test_senders=1&json=1&test_address=") + c.input);
    EXPECT_EQ(answer.code, 200) << c.input;
    EXPECT_EQ(answer.body, std::string("<!html>") + c.answer) << c.input;
    EXPECT_EQ(answer.Header("Content-type").find("text/plain"), 0u) << c.input;
  }

  // With scanexplicitrelayedusers, an address the router names exactly is one the filter scans.
  Set({{"scanexplicitrelayedusers", "YES"}});
  auto answer = Post("serveradmin", "whiteblacklists",
                     "test_senders=1&json=1&test_address=partner%40relay.test");
  EXPECT_EQ(answer.body, "<!html>partner@relay.test is a local address");

  // Without "json" the page is shown in place with the answer.
  answer = Post("serveradmin", "whiteblacklists", "test_senders=1&test_address=friend.test");
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(Field(answer.body, "result"), "friend.test is whitelisted by the global whitelist");
  EXPECT_EQ(Field(answer.body, "senders"), "");
  EXPECT_EQ(Field(answer.body, "err"), "");
}

TEST_F(WhiteBlackListsTest, OnlyTheServersAdministratorUsesThePage) {
  EXPECT_EQ(Get("domainadmin", "whiteblacklists").code, 403);
  EXPECT_EQ(Post("domainadmin", "whiteblacklists", "test_senders=1&json=1&test_address=x").code,
            403);
  EXPECT_EQ(Get("serveradmin", "whiteblacklists").code, 200);
}

}  // namespace
