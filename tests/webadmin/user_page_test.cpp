// The page "user": what its view gives the template, the option flags it stores, the reset of
// a domain's users, the targets of its redirects, and the bypass rule and junk mailbox that the
// "ruledisabled" option sets up on the mail server (through the CLI stand-in).
#include "webadmin/user_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kel/mutex.h"
#include "support/web_client.h"
#include "webadmin/owner_lists.h"
#include "webadmin/page_server.h"

namespace {

using namespace pagetest;

// A second user of example.org and a user of another domain, shop.test; the reset test checks that
// a domain's reset reaches the first and not the second.
const cgp::Address kBob{"bob", "example.org"};
const cgp::Address kMike{"mike", "shop.test"};

// One GET of the page "user": the session, the query appended to "user", the expected status, and
// the values owner, kind and embed that the view hands the template.
struct ViewCase {
  const char* session;
  const char* query;
  int code;
  const char* owner;  // or, for a refusal, the message text shown in the page
  const char* kind;
  const char* embed;
};

// Expected in the refusal box both for a bare domain and for an address whose domain the mail
// server does not know.
constexpr char kUnknownDomain[] = "This domain is not a domain of the mail server.";
constexpr char kAccessDenied[] = "You are not allowed to do this.";

const ViewCase kViewCases[] = {
    {"serveradmin", "", 200, "", "YESYESYES", ""},
    {"serveradmin", "?listowner=example.org", 200, "example.org", "YESYES", ""},
    {"serveradmin", "?listowner=Mike%40Shop.test&embed=2", 200, "mike@shop.test", "YES", "2"},
    {"serveradmin", "?listowner=nowhere.test", 403, kUnknownDomain, "", ""},
    {"domainadmin", "?listowner=example.org&embed=abc", 200, "example.org", "YESYES", "0"},
    {"domainadmin", "?listowner=bob%40example.org&embed=-3", 200, "bob@example.org", "YES", "-3"},
    {"domainadmin", "", 403, kAccessDenied, "", ""},
    {"domainadmin", "?listowner=shop.test", 403, kAccessDenied, "", ""},
    {"user", "", 200, "dave@example.org", "YES", ""},
    {"user", "?listowner=mike%40shop.test", 200, "dave@example.org", "YES", ""},
    {"user", "?listowner=x%40nowhere.test", 403, kUnknownDomain, "", ""},
};

TEST_F(ListPages, ViewGivesTheOwnerAndItsRights) {
  for (const ViewCase& c : kViewCases) {
    const auto answer = Get(c.session, std::string("user") + c.query);
    // The session and query together name the failing row in each message.
    const std::string label = std::string(c.session) + c.query;
    ASSERT_EQ(answer.code, c.code) << label;
    // A refusal has no template fields to compare, so the row's owner text is looked for in the
    // failure box instead.
    if (c.code != 200) {
      // The text of the key inside the page, with the menu and a way back.
      EXPECT_NE(answer.body.find("<div class=\"tq-message tq-failure\">" + std::string(c.owner) +
                                 "</div>"),
                std::string::npos)
          << label;
      EXPECT_NE(answer.body.find("id=\"tq-menu\""), std::string::npos) << label;
      EXPECT_NE(answer.body.find("id=\"tq-back\""), std::string::npos) << label;
      continue;
    }
    // All three values are compared, so a row fails if the owner, its rights or the embed value
    // drift.
    EXPECT_EQ(Field(answer.body, "owner"), c.owner) << label;
    EXPECT_EQ(Field(answer.body, "kind"), c.kind) << label;
    EXPECT_EQ(Field(answer.body, "embed"), c.embed) << label;
  }
}

TEST_F(ListPages, OptionFlagsAreStoredAsFourBits) {
  // The owner's own word, else the domain's.
  Lists().SetFlags(kExampleOrg, ListDatabase::whitelistsent | 0x1000);
  EXPECT_EQ(Field(Get("user", "user").body, "flags"), "NO YES NO NO");

  // With "apply" and no option fields all four bits are written as off, so the owner now has its
  // own word 0 instead of falling back to the domain's.
  auto page = PostAndFollow("user", "user", "apply=1");
  EXPECT_EQ(Field(page.body, "msg"), "Your settings have been saved.");
  EXPECT_EQ(OwnFlags(kDave), 0);
  EXPECT_EQ(Field(page.body, "flags"), "NO NO NO NO");

  // Any non-zero value such as 7 ticks a box and 0 leaves it off; whitelistdrop and blacklistdrop
  // then show in the first and third places.
  page = PostAndFollow("user", "user", "apply=1&whitelistdrop=1&blacklistdrop=7&whitelistsent=0");
  EXPECT_EQ(OwnFlags(kDave), ListDatabase::whitelistdrop | ListDatabase::blacklistdrop);
  EXPECT_EQ(Field(page.body, "flags"), "YES NO YES NO");

  // Nothing to do: no "apply", no reset, no clearing.
  page = PostAndFollow("user", "user", "whitelistsent=1");
  // A post with an option but without "apply", reset or clear is refused and stores nothing.
  EXPECT_EQ(Field(page.body, "err"),
            "The request was not understood. Please use the form on the page.");
  EXPECT_EQ(OwnFlags(kDave), ListDatabase::whitelistdrop | ListDatabase::blacklistdrop);
}

struct TargetCase {
  const char* session;
  const char* body;
  const char* location;  // after "/Session/<id>/"
  // Looked for in the page's msg and err together.
  const char* message;
  const char* shownOn;  // the page that shows the message, when the target itself refuses
};

// The posted embed decodes to "1", CR LF, then a Set-Cookie line; the Location must carry it
// re-encoded with %0D%0A and the space as %20, so no header is split off. Likewise "%3F", "%3D"
// and "%23" stay encoded, so the owner cannot open a new query or fragment.
const TargetCase kTargetCases[] = {
    {"user", "apply=1", "user", "Your settings have been saved.", nullptr},
    {"user", "apply=1&listowner=&embed=1", "user?listowner=&embed=1",
     "Your settings have been saved.", nullptr},
    // The owner and embed values go into the target encoded, whatever was posted.
    {"domainadmin", "apply=1&listowner=shop.test&embed=1%0D%0ASet-Cookie%3A+x%3D1",
     "user?listowner=shop.test&embed=1%0D%0ASet-Cookie%3A%20x%3D1",
     "You are not allowed to do this.", "user?listowner=example.org"},
    {"serveradmin", "apply=1&listowner=x%40nowhere.test%3Fa%3Db%23c",
     "user?listowner=x%40nowhere.test%3Fa%3Db%23c",
     "This domain is not a domain of the mail server.", "user"},
    {"serveradmin", "listowner=example.org", "user?listowner=example.org",
     "The request was not understood. Please use the form on the page.", nullptr},
    // A refused reset or clearing goes to the bare page.
    {"user", "resetdefaults=1&resetdefaultssure=1&listowner=example.org", "user",
     "You are not allowed to do this.", nullptr},
    {"domainadmin", "resetdefaults=1&listowner=example.org&embed=4", "user",
     "Please tick the confirmation box to do this.", "user?listowner=example.org"},
    {"domainadmin", "clearblacklist=1&clearblacklistsure=2&listowner=example.org", "user",
     "Please tick the confirmation box to do this.", "user?listowner=example.org"},
};

TEST_F(ListPages, RedirectsKeepTheOwnerEncoded) {
  for (const TargetCase& c : kTargetCases) {
    const auto posted = Post(c.session, "user", c.body);
    // Each post, refused or not, answers with 303 and a target.
    ASSERT_EQ(posted.code, 303) << c.body;
    const std::string location = posted.Header("Location");
    EXPECT_EQ(location, std::string("/Session/") + c.session + "/" + c.location) << c.body;
    // An empty Set-Cookie shows that the CR LF in the embed value did not add a header.
    EXPECT_EQ(posted.Header("Set-Cookie"), "") << c.body;
    // When the target would itself refuse the session, the message is read from shownOn in the
    // same session; else the Location is fetched as given.
    const auto page = c.shownOn != nullptr ? Get(c.session, c.shownOn)
                                           : testsupport::WebRequest(port_, "GET", location);
    const std::string shown = Field(page.body, "msg") + Field(page.body, "err");
    EXPECT_NE(shown.find(c.message), std::string::npos) << c.body << ": " << page.body;
  }
}

TEST_F(ListPages, ResetDefaultsClearsTheUsersOwnDropAndSentBits) {
  // The four flags plus 0x1000, a bit outside them, so the test can see which bits a reset keeps.
  const int all = ListDatabase::whitelistdrop | ListDatabase::whitelistsent |
                  ListDatabase::blacklistdrop | ListDatabase::ruledisabled | 0x1000;
  Lists().SetFlags(kDave, all);
  Lists().SetFlags(kBob, ListDatabase::whitelistdrop);
  Lists().SetFlags(kMike, all);
  Lists().SetFlags(kExampleOrg, ListDatabase::whitelistdrop | 0x1000);

  // A domain administrator resets example.org and posts blacklistdrop alongside.
  auto page = PostAndFollow("domainadmin", "user",
                            "resetdefaults=1&resetdefaultssure=1&listowner=example.org"
                            "&blacklistdrop=1");
  EXPECT_EQ(Field(page.body, "msg"), "Your settings have been saved.");
  // Dave keeps ruledisabled and 0x1000 but loses both drop bits and whitelistsent; Bob, who had
  // only whitelistdrop, ends at 0.
  EXPECT_EQ(OwnFlags(kDave), ListDatabase::ruledisabled | 0x1000);
  EXPECT_EQ(OwnFlags(kBob), 0);
  EXPECT_EQ(OwnFlags(kMike), all);  // another domain
  // The domain's own word is the posted options, as for "apply".
  EXPECT_EQ(OwnFlags(kExampleOrg), ListDatabase::blacklistdrop);

  // The domain reset is the resolved owner's, also when the owner is one of its users.
  Lists().SetFlags(kDave, all);
  // The owner named is a user of example.org, yet the reset still clears the users of that whole
  // domain.
  PostAndFollow("serveradmin", "user",
                "resetdefaults=1&resetdefaultssure=1&listowner=bob%40example.org");
  EXPECT_EQ(OwnFlags(kDave), ListDatabase::ruledisabled | 0x1000);
}

// The stand-in's answers for the account rules and the junk mailbox of dave@example.org.
class BypassRuleTest : public ListPages {
 protected:
  // A junk rule at priority 5 and two rules with the bypass name, at priorities 1 and 7.
  static constexpr char kRules[] =
      "((5,\"Junk\",((\"Header Field\",is,\"X-Junk*\")),((\"Store in\",Junk))),"
      "(1,\"#User-Level Tarnquill Bypass\",(),((\"Stop Processing\"))),"
      "(7,\"#User-Level Tarnquill Bypass\",(),()))";

  void SetUp() override {
    ListPages::SetUp();
    cli_.Data("GetAccountRules dave@example.org", kRules);
    cli_.Data("GetAccountSubscription dave@example.org", "(INBOX)");
    // Each write the switch may send gets a 200 answer only when its text matches exactly, so the
    // expected commands are spelled out in full.
    for (const char* done : {
             "SetAccountRules dave@example.org ((5,Junk,((\"Header Field\",is,\"X-Junk*\")),"
             "((\"Store in\",Junk))),(7,\"#User-Level Tarnquill Bypass\",(),()),"
             "(1,\"#User-Level Tarnquill Bypass\",(),((\"Stop Processing\"))))",
             "SetAccountRules dave@example.org ((5,Junk,((\"Header Field\",is,\"X-Junk*\")),"
             "((\"Store in\",Junk))),(7,\"#User-Level Tarnquill Bypass\",(),()))",
             "CreateMailbox dave@example.org MAILBOX \"Junk Mail\"",
             "SetAccountSubscription dave@example.org (INBOX,\"Junk Mail\")",
             "UpdateMailboxInfo dave@example.org MAILBOX \"Junk Mail\" {Lock = YES;}",
             "UpdateMailboxInfo dave@example.org MAILBOX \"Junk Mail\" {Lock = Default;}",
         }) {
      cli_.Answer(done, "200 OK\r\n");
    }
  }

  // Compares msg and err joined, so the page must show exactly the expected text and no other.
  void Toggle(bool on, const char* expected = "Your settings have been saved.") {
    const auto page = PostAndFollow("user", "user", on ? "apply=1&ruledisabled=1" : "apply=1");
    const std::string shown = Field(page.body, "msg") + Field(page.body, "err");
    EXPECT_EQ(shown, expected);
  }

  // The commands sent after the session checks, in order.
  std::vector<std::string> Commands() {
    std::vector<std::string> commands;
    for (const std::string& line : cli_.Received()) {
      // GetWebUser lines are the session checks and are left out, so only the switch's own
      // commands are compared.
      if (line.find("dave@example.org") != std::string::npos && !line.starts_with("GetWebUser"))
        commands.push_back(line);
    }
    return commands;
  }
};

TEST_F(BypassRuleTest, SwitchingOnAppendsOneFreshRule) {
  Toggle(true);
  // Switching on reads the rules, drops the priority-1 bypass rule, keeps the one at 7 and appends
  // a fresh bypass rule with "Stop Processing" at the end, then unlocks "Junk Mail"; no mailbox is
  // created.
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                "GetAccountRules dave@example.org",
                "SetAccountRules dave@example.org ((5,Junk,((\"Header Field\",is,\"X-Junk*\")),"
                "((\"Store in\",Junk))),(7,\"#User-Level Tarnquill Bypass\",(),()),"
                "(1,\"#User-Level Tarnquill Bypass\",(),((\"Stop Processing\"))))",
                "UpdateMailboxInfo dave@example.org MAILBOX \"Junk Mail\" {Lock = Default;}",
            }));
  EXPECT_EQ(OwnFlags(kDave), ListDatabase::ruledisabled);
  // The stored bit is on already: the rules are left alone.
  Toggle(true);
  // With the bit already stored the second post reads no rules, so the count stays 1.
  EXPECT_EQ(cli_.Count("GetAccountRules dave@example.org"), 1);
}

// The switch asks the mail server without the settings lock: a CLI that holds its answer for
// the page's whole bound holds no scan, and the page then says the account was not updated.
TEST_F(BypassRuleTest, AMailServerThatHoldsItsAnswerHoldsNoScan) {
  // An empty answer leaves the command pending for good.
  cli_.Answer("GetAccountRules dave@example.org", "");  // never answered
  std::atomic<bool> done{false};
  // Toggle blocks on the pending CLI call, so it runs on its own thread.
  std::thread post([&] {
    Toggle(true, "The mail server refused to update the account.");
    done = true;
  });
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return cli_.Count("GetAccountRules dave@example.org") >= 1; }));
  // A writer can take the settings lock within 2 seconds while that call is still pending.
  EXPECT_TRUE(TheSettings().WaitForWriter(std::chrono::milliseconds(2000)));
  EXPECT_FALSE(done);  // still waiting for the mail server
  // Toggle returns only after the page gives up at its bound, and it checks the refusal message
  // itself.
  post.join();
}

TEST_F(BypassRuleTest, SwitchingOffRemovesTheFirstRuleAndLocksTheJunkMailbox) {
  Lists().SetFlags(kDave, ListDatabase::ruledisabled);
  Toggle(false);
  // Switching off reads the rules, creates "Junk Mail", adds it to the subscription list after
  // INBOX, writes the rules without the priority-1 bypass rule, and last locks the mailbox.
  EXPECT_EQ(
      Commands(),
      (std::vector<std::string>{
          "GetAccountRules dave@example.org",
          "CreateMailbox dave@example.org MAILBOX \"Junk Mail\"",
          "GetAccountSubscription dave@example.org",
          "SetAccountSubscription dave@example.org (INBOX,\"Junk Mail\")",
          R"cmd(SetAccountRules dave@example.org ((5,Junk,(("Header Field",is,"X-Junk*")),(("Store in",Junk))),(7,"#User-Level Tarnquill Bypass",(),())))cmd",
          "UpdateMailboxInfo dave@example.org MAILBOX \"Junk Mail\" {Lock = YES;}",
      }));
}

TEST_F(BypassRuleTest, JunkMailboxSettings) {
  // With w_lockmailbox NO the mailbox is set back to Default rather than locked.
  Set({{"w_lockmailbox", "NO"}});
  Lists().SetFlags(kDave, ListDatabase::ruledisabled);
  Toggle(false);
  ASSERT_FALSE(Commands().empty());
  EXPECT_EQ(Commands().back(),
            "UpdateMailboxInfo dave@example.org MAILBOX \"Junk Mail\" {Lock = Default;}");

  // The junk mailbox is not to be created from now on, and locking is asked for again.
  Set({{"user_neverevercreatethejunkmailbox", "YES"}, {"w_lockmailbox", "YES"}});
  Toggle(true);
  Toggle(false);
  const std::vector<std::string> commands = Commands();
  for (const std::string& line : commands) {
    EXPECT_FALSE(line.starts_with("UpdateMailboxInfo") &&
                 line.find("Lock=YES") != std::string::npos)
        << line;
  }
  // The only CreateMailbox is the one from the first switch-off, before the setting.
  EXPECT_EQ(cli_.Count("CreateMailbox dave@example.org MAILBOX \"Junk Mail\""), 1);
  ASSERT_FALSE(commands.empty());
  // With no mailbox created the rule write is the last command, so no mailbox update follows it.
  EXPECT_TRUE(commands.back().starts_with("SetAccountRules")) << commands.back();
}

TEST_F(BypassRuleTest, RefusedRulesKeepTheStoredOptionsAndLists) {
  // The read of the rules fails with code 512.
  cli_.Fail("GetAccountRules dave@example.org", 512, "Unknown account");
  const auto page =
      PostAndFollow("user", "user", "apply=1&ruledisabled=1&whitelist_add=pal%40outside.test");
  EXPECT_EQ(Field(page.body, "err"), "The mail server refused to update the account.");
  // The option bit and the whitelist entry are stored even though the mail server refused the
  // rules.
  EXPECT_EQ(OwnFlags(kDave), ListDatabase::ruledisabled);
  EXPECT_EQ(ListRows(kDave, ListDatabase::whitelist),
            (std::vector<std::string>{"pal@outside.test;"}));
}

TEST_F(BypassRuleTest, AnAccountThatIsNotOneCommandWordNeverReachesTheCli) {
  const auto page =
      PostAndFollow("serveradmin", "user", "apply=1&ruledisabled=1&listowner=x+dave%40example.org");
  EXPECT_EQ(Field(page.body, "err"), "The mail server refused to update the account.");
  // No command sent holds the spaced name.
  for (const std::string& line : cli_.Received())
    EXPECT_EQ(line.find("x dave"), std::string::npos) << line;
}

}  // namespace
