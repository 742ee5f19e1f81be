// Whose lists a session may edit, and the lists' road through the pages: the posted list text,
// additions with comments, deletions, clearing, the display's cap of 5000 entries with the count
// above it, the token lists of the server owner, and comments shown as text in the real pages.
#include "webadmin/owner_lists.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kel/strings.h"
#include "webadmin/page_server.h"

namespace {

using namespace pagetest;

struct ResolveCase {
  int level;
  const char* account;
  const char* listowner;
  int kind;
  const char* owner;  // user "@" domain
  const char* key;
};

const ResolveCase kResolveCases[] = {
    // The server's administrator: any scanned user, any local domain, the server.
    {kLevelServer, pagetest::kServerAdminAccount, "", kListOwnerServer, "@", ""},
    {kLevelServer, pagetest::kServerAdminAccount, "example.org", kListOwnerDomain, "@example.org",
     ""},
    {kLevelServer, pagetest::kServerAdminAccount, "Dave@Example.ORG", kListOwnerUser,
     "dave@example.org", ""},
    {kLevelServer, pagetest::kServerAdminAccount, "mike@shop.test", kListOwnerUser,
     "mike@shop.test", ""},
    {kLevelServer, pagetest::kServerAdminAccount, "@", kListOwnerServer, "@", ""},
    {kLevelServer, pagetest::kServerAdminAccount, "nowhere.test", kListOwnerRefused, "",
     "UnknownDomain"},
    {kLevelServer, pagetest::kServerAdminAccount, "x@nowhere.test", kListOwnerRefused, "",
     "UnknownDomain"},
    // A domain named without "@" is taken as typed; the server's domains are lower-case.
    {kLevelServer, pagetest::kServerAdminAccount, "Example.ORG", kListOwnerRefused, "",
     "UnknownDomain"},
    {kLevelServer, pagetest::kServerAdminAccount, "someone@", kListOwnerRefused, "",
     "UnscannedUser"},
    // A domain administrator stays in the own domain.
    {kLevelDomain, pagetest::kDomainAdminAccount, "", kListOwnerRefused, "", "AccessDenied"},
    {kLevelDomain, pagetest::kDomainAdminAccount, "example.org", kListOwnerDomain, "@example.org",
     ""},
    {kLevelDomain, pagetest::kDomainAdminAccount, "bob@example.org", kListOwnerUser,
     "bob@example.org", ""},
    {kLevelDomain, pagetest::kDomainAdminAccount, "shop.test", kListOwnerRefused, "",
     "AccessDenied"},
    {kLevelDomain, pagetest::kDomainAdminAccount, "mike@shop.test", kListOwnerRefused, "",
     "AccessDenied"},
    {kLevelDomain, pagetest::kDomainAdminAccount, "x@nowhere.test", kListOwnerRefused, "",
     "UnknownDomain"},
    // A user always gets the own account, but what was asked is still checked.
    {kLevelUser, pagetest::kUserAccount, "", kListOwnerUser, "dave@example.org", ""},
    {kLevelUser, pagetest::kUserAccount, "mike@shop.test", kListOwnerUser, "dave@example.org", ""},
    {kLevelUser, pagetest::kUserAccount, "example.org", kListOwnerUser, "dave@example.org", ""},
    {kLevelUser, pagetest::kUserAccount, "x@nowhere.test", kListOwnerRefused, "", "UnknownDomain"},
    // A session without an account names nobody (never the server's empty owner).
    {kLevelNone, "", "", kListOwnerRefused, "", "AccessDenied"},
};

TEST_F(ListPages, ResolveListOwnerByLevel) {
  for (const ResolveCase& c : kResolveCases) {
    const WebSession session{c.account, "id", c.level, false, nullptr};
    cgp::Address owner{"left", "over"};
    std::string key;
    const int kind =
        session.ResolveListOwner(*app_.GetSettings().Snapshot(), c.listowner, owner, key);
    const std::string label = std::to_string(c.level) + " " + c.listowner;
    EXPECT_EQ(kind, c.kind) << label;
    EXPECT_EQ(key, c.key) << label;
    if (kind != kListOwnerRefused) {
      EXPECT_EQ(owner.user + "@" + owner.domain, c.owner) << label;
    }
  }

  // Only example.org scanned: a user elsewhere is refused, even when a user asks for it.
  Set({{"filter_scanalllocaldomains", "NO"}, {"filter_scan", "(example.org)"}});
  for (const int level : {kLevelUser, kLevelServer}) {
    const WebSession session{pagetest::kUserAccount, "id", level, false, nullptr};
    cgp::Address owner;
    std::string key;
    EXPECT_EQ(
        session.ResolveListOwner(*app_.GetSettings().Snapshot(), "mike@shop.test", owner, key),
        kListOwnerRefused)
        << level;
    EXPECT_EQ(key, "UnscannedUser");
    EXPECT_EQ(session.ResolveListOwner(*app_.GetSettings().Snapshot(), "shop.test", owner, key),
              level == kLevelServer ? kListOwnerDomain : kListOwnerUser);
  }
}

struct ParseCase {
  const char* text;
  std::map<std::string, std::string> entries;
};

TEST(ParseListText, LinesOfEntryAndComment) {
  const ParseCase cases[] = {
      {"a@x.test; good friend\r\n\r\n  b@y.test  ",
       {{"a@x.test", "good friend"}, {"b@y.test", ""}}},
      {";c@z.test;note", {{"c@z.test", "note"}}},
      {"   \n\t\n\r\n", {}},
      {"d@x.test;first\nd@x.test;second", {{"d@x.test", "first"}}},
      {"e@x.test;;; comment ;extra", {{"e@x.test", "comment"}}},
      {"f@x.test;\t", {{"f@x.test", ""}}},
      {"g@x.test ; <b>\"quoted\" & more</b>", {{"g@x.test", "<b>\"quoted\" & more</b>"}}},
      {"", {}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(ParseListText(c.text), c.entries) << c.text;
}

TEST_F(ListPages, ListsRoundTripThroughThePage) {
  // Additions: comments, blank lines, CR LF, blanks around entries, capitals folded.
  auto page = PostAndFollow("user", "user",
                            "apply=1&whitelist_add=friend%40outside.test%3B+pal%0D%0A%0D%0A"
                            "++other%40outside.test++%0D%0AMixed%40Outside.test%3Bx"
                            "&blacklist_add=spam%40bad.test");
  EXPECT_EQ(Field(page.body, "msg"), "Your settings have been saved.");
  EXPECT_EQ(ListRows(kDave, ListDatabase::whitelist),
            (std::vector<std::string>{"friend@outside.test;pal", "mixed@outside.test;x",
                                      "other@outside.test;"}));
  // Shown in the order the database keeps them (here: as added, by the posted text).
  EXPECT_EQ(Field(page.body, "white"),
            "mixed@outside.test;x\nfriend@outside.test;pal\nother@outside.test");
  EXPECT_EQ(Field(page.body, "black"), "spam@bad.test");
  EXPECT_EQ(Field(page.body, "whitecount"), "");

  // Deletions run before additions: a deleted entry named again comes back with its new comment.
  page = PostAndFollow("user", "user",
                       "apply=1&whitelist_del=friend%40outside.test&whitelist_del=other%40outside."
                       "test&whitelist_del=mixed%40outside.test"
                       "&whitelist_add=other%40outside.test%3Bback%0Amixed%40outside.test%3Bnew");
  EXPECT_EQ(Field(page.body, "white"), "mixed@outside.test;new\nother@outside.test;back");
  // An entry already listed keeps its comment.
  PostAndFollow("user", "user", "apply=1&whitelist_add=other%40outside.test%3Bchanged");
  EXPECT_EQ(ListRows(kDave, ListDatabase::whitelist)[1], "other@outside.test;back");
}

// A clear needs its confirmation, each of two posted clears its own; both confirmed clear the
// black list only, then the page goes on as for "apply".
TEST_F(ListPages, BothClearsConfirmedClearTheBlackListOnly) {
  struct ClearCase {
    const char* session;
    const char* page;
    cgp::Address owner;
    const char* message;
  };
  const ClearCase cases[] = {
      {"user", "user", kDave, "Your settings have been saved."},
      {"serveradmin", "whiteblacklists", kServer, "List cleared"},
  };
  for (const ClearCase& c : cases) {
    ASSERT_TRUE(Lists().AddEntries({{"friend.test", ""}}, ListDatabase::whitelist, c.owner));
    ASSERT_TRUE(Lists().AddEntries({{"spam.test", ""}}, ListDatabase::blacklist, c.owner));
    for (const char* unconfirmed : {"clearwhitelist=1&clearwhitelistsure=0",
                                    "clearwhitelist=1&clearblacklist=1&clearblacklistsure=1",
                                    "clearwhitelist=1&clearwhitelistsure=1&clearblacklist=1"}) {
      const auto page = PostAndFollow(c.session, c.page, unconfirmed);
      EXPECT_EQ(Field(page.body, "err"), "Please tick the confirmation box to do this.")
          << c.page << " " << unconfirmed;
    }
    EXPECT_EQ(ListRows(c.owner, ListDatabase::blacklist).size(), 1u) << c.page;
    const auto page = PostAndFollow(c.session, c.page,
                                    "clearwhitelist=1&clearwhitelistsure=1&clearblacklist=1"
                                    "&clearblacklistsure=1");
    EXPECT_EQ(Field(page.body, "msg"), c.message) << c.page;
    EXPECT_TRUE(ListRows(c.owner, ListDatabase::blacklist).empty()) << c.page;
    EXPECT_EQ(ListRows(c.owner, ListDatabase::whitelist).size(), 1u) << c.page;
  }
}

TEST_F(ListPages, TokenListsBelongToTheServerOnly) {
  PostAndFollow("domainadmin", "user",
                "apply=1&listowner=example.org&tokenwhitelist_add=DomainToken"
                "&whitelist_add=partner.test");
  EXPECT_TRUE(ListRows(kExampleOrg, ListDatabase::tokenwhitelist).empty());
  EXPECT_EQ(ListRows(kExampleOrg, ListDatabase::whitelist),
            (std::vector<std::string>{"partner.test;"}));
  auto page = Get("domainadmin", "user?listowner=example.org");
  EXPECT_EQ(Field(page.body, "tokens"), "|");
  EXPECT_EQ(Field(page.body, "white"), "partner.test");

  PostAndFollow("serveradmin", "user",
                "apply=1&listowner=&tokenwhitelist_add=CamelToken%3Bkept&itokenwhitelist_add="
                "CamelToken");
  EXPECT_EQ(ListRows(kServer, ListDatabase::tokenwhitelist),
            (std::vector<std::string>{"CamelToken;kept"}));
  EXPECT_EQ(ListRows(kServer, ListDatabase::itokenwhitelist),
            (std::vector<std::string>{"cameltoken;"}));
  page = Get("serveradmin", "user");
  EXPECT_EQ(Field(page.body, "tokens"), "CamelToken;kept|cameltoken");
  page = Get("serveradmin", "whiteblacklists");
  EXPECT_EQ(Field(page.body, "tokens"), "CamelToken;kept|cameltoken");
}

TEST_F(ListPages, DisplayShowsAtMost5000EntriesAndTheCountAbove) {
  std::map<std::string, std::string> entries;
  for (int i = 0; i < kMaxShownEntries; ++i) entries["s" + std::to_string(10000 + i) + "@x.test"];
  ASSERT_TRUE(Lists().AddEntries(entries, ListDatabase::whitelist, kDave));
  auto page = Get("user", "user");
  EXPECT_EQ(kel::Split(Field(page.body, "white"), "\n").size(), 5000u);
  EXPECT_EQ(Field(page.body, "whitecount"), "");

  ASSERT_TRUE(Lists().AddEntries({{"zz@x.test", ""}}, ListDatabase::whitelist, kDave));
  page = Get("user", "user");
  EXPECT_EQ(kel::Split(Field(page.body, "white"), "\n").size(), 5000u);
  EXPECT_EQ(Field(page.body, "whitecount"), "5001");
  EXPECT_EQ(Field(page.body, "blackcount"), "");
}

TEST_F(ListPages, DisplayReportsADatabaseFailureAndStillRenders) {
  ASSERT_TRUE(Lists().AddEntries({{"pal@outside.test", ""}}, ListDatabase::whitelist, kDave));
  db_->execute("DROP TABLE lists");
  const auto page = Get("user", "user");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(Field(page.body, "err"), "Error accessing the database");
  EXPECT_EQ(Field(page.body, "white"), "");
  EXPECT_EQ(Field(page.body, "owner"), "dave@example.org");
}

// The shipped templates themselves.
class ShippedPagesTest : public ListPages {
 protected:
  const std::map<std::string, std::string>& Templates() override { return NoTemplates(); }
};

TEST_F(ShippedPagesTest, CommentsAreShownAsText) {
  const std::string comment = "<script>alert(1)</script> & \"x\"";
  ASSERT_TRUE(Lists().AddEntries({{"pal@outside.test", comment}}, ListDatabase::whitelist, kDave));
  ASSERT_TRUE(Lists().AddEntries({{"friend.test", comment}}, ListDatabase::blacklist, kServer));
  const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;";
  for (const auto& [session, page] :
       {std::pair{"serveradmin", "user?listowner=dave%40example.org"}, std::pair{"user", "user"},
        std::pair{"serveradmin", "whiteblacklists"}}) {
    const auto answer = Get(session, page);
    EXPECT_EQ(answer.code, 200) << page;
    EXPECT_NE(answer.body.find(escaped), std::string::npos) << page;
    EXPECT_EQ(answer.body.find("<script>alert"), std::string::npos) << page;
  }
  // A domain administrator's own lists are the own account's (the bare page names the server).
  EXPECT_NE(Get("domainadmin", "user?listowner=example.org")
                .body.find("href=\"/Session/domainadmin/user?listowner=admin@example.org\""),
            std::string::npos);
  EXPECT_NE(Get("serveradmin", "user").body.find("href=\"/Session/serveradmin/user\""),
            std::string::npos);

  // What was stored is the text as typed.
  EXPECT_EQ(ListRows(kDave, ListDatabase::whitelist),
            (std::vector<std::string>{"pal@outside.test;" + comment}));
}

}  // namespace
