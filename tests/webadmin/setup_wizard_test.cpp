// The setup wizard over loopback HTTP against a CLI stand-in that records every command: each
// step's commands in order, what a second run changes, the refusals before the server is
// touched, the failure reports, the training sources, and the filtering switch.
#include "webadmin/setup_wizard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cgp/dataset.h"
#include "core/command_line.h"
#include "kel/files.h"
#include "kel/mutex.h"
#include "kel/strings.h"
#include "store/list_database.h"
#include "support/web_client.h"
#include "webadmin/page_server.h"

namespace {

using pagetest::Form;
using pagetest::MessageOf;

// The canned success reply for commands whose answer carries no data; answers with data are
// written as "201 " plus the data, each ending in CR LF.
constexpr char kOk[] = "200 OK\r\n";

// Dictionaries are written with or without blanks around "=" depending on the command; the
// tests compare the compact form.
std::string Compact(std::string line) {
  // Each pass searches from the start again, so every " = " goes, and the loop ends because each
  // replacement shortens the line by two. For example "{a = b; c = d;}" becomes "{a=b; c=d;}".
  // Only the blank-equals-blank form is touched: "a =b" stays as it is, and a quoted value holding
  // " = " is compacted too.
  for (std::size_t at; (at = line.find(" = ")) != std::string::npos;) line.replace(at, 3, "=");
  return line;
}

// A command line as the CLI writes it: the words, then the data in its one-line written form.
std::string Line(const std::string& words, const std::string& data) {
  // The data is parsed and written again rather than pasted, so the expected line gets the same
  // quoting and key order as a line the wizard writes with the same writer. The result is then
  // compacted like the received commands it is compared with.
  return Compact(words + " " + cgp::DataSet::ToString(cgp::DataSet::FromString(data), false));
}

// On the lists database, for the owners' flags the junk step reads.
class SetupWizard : public pagetest::ListPages {
 protected:
  // The base fixture is set up first, because the Drop path below is built from its base
  // directory.
  void SetUp() override {
    ListPages::SetUp();
    // A copy of the command-line values is kept, because the training step writes the spam and
    // good paths into them. Without the restore in TearDown, those paths would leak into later
    // tests.
    saved_ = CommandLine();
    // The training test expects request files in this folder after the step, so it must exist
    // before any post.
    kel::MakePath(base_.Path() + "/Drop", false);  // as the program makes it at start
  }
  void TearDown() override {
    // Restored before the base fixture is torn down, which reverses the order of SetUp.
    CommandLine() = saved_;
    ListPages::TearDown();
  }

  // The mail server's answers to step 4 for the domain shop.test with one account, mike, who
  // has the given mailbox aliases; the account template's update answers templateUpdate.
  void AnswerDropSteps(const std::string& aliases, const std::string& templateUpdate) {
    // An answer given by prefix serves every command that starts with it. The exact-command answer
    // in DropMailboxesBehindTheProtectionLayer overrides such a prefix answer for one mailbox.
    cli_.AnswerPrefix("CreateMailbox ", kOk);
    // An empty rights list, so the wizard sees no existing rights to take away from any Drop box.
    cli_.AnswerPrefix("GetMailboxACL ", "201 {}\r\n");
    cli_.AnswerPrefix("SetMailboxACL ", kOk);
    // The domain's only account is mike, so the subscription and alias commands below are sent
    // once each.
    cli_.Data("ListAccounts shop.test", "{mike=macnt;}");
    cli_.Data("GetAccountSubscription mike@shop.test", "(INBOX)");
    cli_.AnswerPrefix("SetAccountSubscription ", kOk);
    // The existing aliases come back from the wizard merged with its own Drop alias; for example
    // "{Old=\"~x/y\";}" ends up beside Drop in the written line.
    cli_.Data("GetMailboxAliases mike@shop.test", aliases);
    // The lower-case "set" is deliberate, since it is the command word the wizard sends, as the
    // expected lines show.
    cli_.AnswerPrefix("setMailboxAliases ", kOk);
    cli_.Data("GetAccountTemplate shop.test", "{}");
    // The raw reply for the template update, so that a test can make it fail (for example "500
    // refused") and check that the step still succeeds.
    cli_.AnswerPrefix("UpdateAccountTemplate ", templateUpdate);
  }

  // The commands the stand-in received since the last call, without the session's own lines.
  std::vector<std::string> Commands() {
    // Received() holds the whole history. Only the part from seen_ on is new.
    const std::vector<std::string> all = cli_.Received();
    std::vector<std::string> commands;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const std::string& line = all[i];
      // Login, session and quit lines come from each connection the wizard opens, not from a step,
      // so they are dropped. Otherwise the expected lists would depend on how often the wizard
      // reconnects.
      if (line == "inline" || line == "Quit" || kel::StartsWith(line, "user ") ||
          kel::StartsWith(line, "pass ") || kel::StartsWith(line, "APOP ") ||
          kel::StartsWith(line, "GetWebUserSession "))
        continue;
      commands.push_back(Compact(line));
    }
    // Advancing seen_ means every call consumes what it returns. A second call with nothing new in
    // between gives an empty vector, which is what the "nothing was sent" checks rely on.
    seen_ = all.size();
    return commands;
  }

  // Posts a step and follows the answer: the page it was sent to and the message shown there.
  std::pair<std::string, std::string> Step(const std::string& page, const Form& form) {
    // The result is thrown away on purpose, to move seen_ past commands from earlier posts and
    // page loads.
    Commands();  // only what this post sends counts
    // Posted under the "serveradmin" session of the list-pages fixture.
    const testsupport::WebAnswer answer = PostForm("serveradmin", page, form);
    // Any answer other than a redirect means the step rendered its page in place, for example with
    // the list of invalid training entries. The marker string stands in for a page name there.
    if (answer.code != 303) return {"(shown in place)", MessageOf(answer.body)};
    std::string target = answer.Header("Location");
    const std::string prefix = "/Session/serveradmin/";
    // The target keeps the whole Location when it lacks the session prefix. When the Location is
    // exactly the prefix, the page name is "", as in the last step's switch-off case.
    if (kel::StartsWith(target, prefix)) target = target.substr(prefix.size());
    // The message is read from the page the redirect leads to, because the step's own answer
    // carries none.
    return {target, MessageOf(Get("serveradmin", target).body)};
  }

  std::size_t seen_ = 0;
  CommandLineValues saved_;
};

TEST(SetupWizardChain, NextStep) {
  // "wizard" and each "setupN" lead to the next step. Both the bare "setup" and a name with no
  // number, such as "setupx", fall back to the first step.
  const std::pair<const char*, const char*> kCases[] = {
      {"wizard", "setup1"}, {"setup1", "setup2"}, {"setup2", "setup3"},
      {"setup6", "setup7"}, {"setup", "setup1"},  {"setupx", "setup1"},
  };
  for (const auto& [page, next] : kCases) EXPECT_EQ(NextSetupStep(page), next) << page;
}

TEST_F(SetupWizard, AStepPostedWithoutApplyChangesNothing) {
  // Every step page is posted without "apply", together with fields that would change settings if
  // they were applied.
  for (const char* page : {"setup1", "setup2", "setup3", "setup4", "setup5", "setup6"}) {
    const auto [target, message] = Step(page, {{"w_junkmbxname", "Spam"}, {"learn_prefix", "x"}});
    // A skipped step still moves on, to the same page NextSetupStep names.
    EXPECT_EQ(target, NextSetupStep(page));
    EXPECT_EQ(message, "ok: This step was skipped.");
    // Skipping must not touch the mail server; Commands() being empty proves that no command was
    // sent after the post.
    EXPECT_TRUE(Commands().empty()) << page;
  }
  // The values posted with the skipped steps were not stored, so the defaults remain.
  EXPECT_EQ(TheSettings().GetString("w_junkmbxname"), "Junk Mail");
  EXPECT_EQ(TheSettings().GetString("learn_prefix"), "tarnquill");
}

TEST_F(SetupWizard, StartAndLastStepSwitchFiltering) {
  // The start page stays on "wizard" when it saves the bypass switch, instead of moving to a step.
  EXPECT_EQ(
      Step("wizard", {{"w_bypassall", "1"}}),
      std::make_pair(std::string("wizard"), std::string("ok: Your settings have been saved.")));
  EXPECT_TRUE(app_.State().IsBypassAll());
  // The switch must reach the settings file as well as the running state.
  EXPECT_NE(base_.Read("data/tarnquill.settings").find("w_bypassall = YES"), std::string::npos);
  // Finishing the last step leaves bypass on, because only the explicit stop field switches it
  // off.
  Step("setup7", {{"finish", "1"}});
  EXPECT_TRUE(app_.State().IsBypassAll());
  const auto [target, message] = Step("setup7", {{"w_stopbypassall", "1"}});
  // The switch-off redirect goes to the session root itself, which leaves an empty page name after
  // the prefix is cut.
  EXPECT_EQ(target, "");
  EXPECT_FALSE(app_.State().IsBypassAll());
  // Bypass ends in the running state and in the stored setting alike.
  EXPECT_EQ(TheSettings().GetString("w_bypassall"), "NO");
}

TEST_F(SetupWizard, ServerRuleIsMadeOnceAndKeepsAHandMadePriority) {
  // The rule the wizard writes: priority 5, named Tarnquill, with no conditions and a single
  // external-filter action.
  const std::string kRule = "(5,Tarnquill,(),((ExternalFilter,Tarnquill)))";
  cli_.Data("GetServerRules", "()");
  cli_.AnswerPrefix("SetServerRules ", kOk);
  // With no server rules at all, the rule list becomes just the wizard's rule.
  EXPECT_EQ(Step("setup1", {{"apply", "1"}}).second, "ok: The rule has been created.");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"GetServerRules",
                                                  Line("SetServerRules", "(" + kRule + ")")}));

  // A second run finds the rule (here made by hand, in capitals, with its own priority).
  cli_.Data("GetServerRules", "((1,Other,(),((Discard))),(7,TARNQUILL,((Any,is,x)),((Discard))))");
  // The second run ends with a redirect to setup2, like the first, although it replaced a rule
  // rather than adding one.
  EXPECT_EQ(Step("setup1", {{"apply", "1"}}).first, "setup2");
  // The hand-made rule is found by name regardless of case. It is rewritten with the wizard's
  // spelling, conditions and action, but keeps priority 7, and the unrelated rule before it is
  // kept unchanged.
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                "GetServerRules",
                Line("SetServerRules",
                     "((1,Other,(),((Discard))),(7,Tarnquill,(),((ExternalFilter,Tarnquill))))")}));

  // A failing read stops the step before any write.
  cli_.Fail("GetServerRules", 512, "Access denied");
  // The step stays on setup1, and the server's text is shown with its quotes escaped for the page.
  EXPECT_EQ(Step("setup1", {{"apply", "1"}}),
            std::make_pair(std::string("setup1"),
                           std::string("failed: Error: the mail server reported: &quot;Access "
                                       "denied&quot;")));
}

TEST_F(SetupWizard, JunkRulePerDomainAndMailboxesForItsAccounts) {
  // Two accounts; carol has switched the filter off for herself.
  app_.GetListDatabase()->SetFlags({"carol", "example.org"}, ListDatabase::ruledisabled);
  cli_.Data("GetDomainRules example.org", "((3,Mine,(),((Discard))))");
  cli_.AnswerPrefix("SetDomainRules ", kOk);
  cli_.Data("GetAccountTemplate example.org",
            "{InitialSubscription=(Sent,INBOX,Sent);Language=English;}");
  cli_.AnswerPrefix("UpdateAccountTemplate ", kOk);
  // Of these four accounts, news is a group and carol has the filter off. That leaves admin and
  // dave, which the expected list handles in that order.
  cli_.Data("ListAccounts example.org", "{dave=macnt;carol=macnt;news=group;admin=aacnt;}");
  // The "exists" failure must not stop the step: the mailbox is still locked and subscribed next.
  cli_.AnswerPrefix("CreateMailbox ", "500 mailbox exists\r\n");
  cli_.AnswerPrefix("UpdateMailboxInfo ", kOk);
  cli_.Data("GetAccountSubscription admin@example.org", "()");
  cli_.Data("GetAccountSubscription dave@example.org", "(INBOX)");
  cli_.AnswerPrefix("SetAccountSubscription ", kOk);

  const Form form = {{"apply", "1"},
                     {"w_junkmbxname", "Spam Box"},
                     {"w_markread", "1"},
                     {"w_selecteddomains", "Example.org"}};
  EXPECT_EQ(Step("setup2", form),
            std::make_pair(std::string("setup3"),
                           std::string("ok: The rules and mailboxes have been created.")));
  // The conditions of the junk rule: the diagnostic header and the existence of the junk mailbox.
  const std::string kConditions =
      "((\"Header Field\",is,\"X-Tarnquill-Diagnostic: ######*\"),(\"Existing Mailbox\",is,"
      "\"Spam Box\"))";
  // The existing rule Mine keeps its place, and the new rule gets priority 10 with a Mark Read
  // action because w_markread was posted. The template's subscriptions lose the duplicate "Sent"
  // and gain the junk box. Each account then gets its box created, locked and added to its
  // subscriptions.
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                "GetDomainRules example.org",
                Line("SetDomainRules example.org",
                     "((3,Mine,(),((Discard))),(10,Tarnquill," + kConditions +
                         ",((Mark,Read),(\"Store in\",\"Spam Box\"),(Discard))))"),
                "GetAccountTemplate example.org",
                std::string("UpdateAccountTemplate example.org {InitialMailboxes={\"Spam Box\"=") +
                    "\"\";};InitialSubscription=(INBOX,Sent,\"Spam Box\");Language=English;}",
                "ListAccounts example.org",
                "CreateMailbox admin@example.org MAILBOX \"Spam Box\"",
                "UpdateMailboxInfo admin@example.org MAILBOX \"Spam Box\" {Lock=YES;}",
                "GetAccountSubscription admin@example.org",
                Line("SetAccountSubscription admin@example.org", "(\"Spam Box\")"),
                "CreateMailbox dave@example.org MAILBOX \"Spam Box\"",
                "UpdateMailboxInfo dave@example.org MAILBOX \"Spam Box\" {Lock=YES;}",
                "GetAccountSubscription dave@example.org",
                Line("SetAccountSubscription dave@example.org", "(INBOX,\"Spam Box\")"),
            }));
  EXPECT_EQ(TheSettings().GetString("w_junkmbxname"), "Spam Box");
  // The stored domain list holds the lower-cased name, "(example.org)".
  EXPECT_EQ(Stored("w_selecteddomains"), "(example.org)");

  // Mark read off and overrides allowed: two actions, priority 5. A failing subscription stops
  // the step with the server's report (the rule is made by then).
  cli_.Fail("GetAccountSubscription admin@example.org", 500, "no such account");
  const Form second = {{"apply", "1"},
                       {"w_junkmbxname", "Spam Box"},
                       {"w_allowoverride", "1"},
                       {"w_selecteddomains", "example.org"}};
  EXPECT_EQ(Step("setup2", second).second,
            "failed: Error: the mail server reported: &quot;no such account&quot;");
  // The run stops at the failing subscription read, so only the first commands and that read are
  // checked.
  const std::vector<std::string> commands = Commands();
  ASSERT_GE(commands.size(), 2u);
  // Without w_markread the rule has two actions. With w_allowoverride posted its priority is 5
  // instead of 10.
  EXPECT_EQ(commands[1], Line("SetDomainRules example.org",
                              "((3,Mine,(),((Discard))),(5,Tarnquill," + kConditions +
                                  ",((\"Store in\",\"Spam Box\"),(Discard))))"));
  // Nothing is sent after the failing read, which shows the step stopped there.
  EXPECT_EQ(commands.back(), "GetAccountSubscription admin@example.org");
}

TEST_F(SetupWizard, JunkStepRefusalsAndEmptyChoices) {
  // No domain chosen: nothing to do, and still done.
  EXPECT_EQ(Step("setup2", {{"apply", "1"}, {"w_junkmbxname", "Junk"}}).second,
            "ok: The rules and mailboxes have been created.");
  EXPECT_TRUE(Commands().empty());
  // Both the empty name and a name containing ".." are refused before the mail server is asked
  // anything, even with every domain chosen.
  for (const char* name : {"", "../other/INBOX"}) {
    EXPECT_EQ(
        Step("setup2", {{"apply", "1"}, {"w_junkmbxname", name}, {"w_alldomains", "1"}}).second,
        "failed: Invalid mailbox name: it may be neither empty nor contain \"..\".")
        << name;
    EXPECT_TRUE(Commands().empty());
  }
}

// A refused junk mailbox name is neither stored nor sent: markup and quotes are no part of one.
TEST_F(SetupWizard, ARefusedJunkMailboxNameIsNotStored) {
  // The last two names carry markup and a quote, which the step refuses along with the empty and
  // ".." names.
  for (const char* name : {"", "../other/INBOX", "\"><img src=x>", "Junk\"Mail"}) {
    const auto [target, message] =
        Step("setup2", {{"apply", "1"}, {"w_junkmbxname", name}, {"w_alldomains", "1"}});
    // A refusal keeps the browser on the same step rather than moving on.
    EXPECT_EQ(target, "setup2") << name;
    EXPECT_EQ(message.rfind("failed: ", 0), 0u) << message;
    // The name is left at its default "Junk Mail", so a refused name is never stored.
    EXPECT_EQ(TheSettings().GetString("w_junkmbxname"), "Junk Mail") << name;
    // The step stored nothing at all: w_allowoverride keeps its default YES although the post left
    // it out.
    EXPECT_TRUE(TheSettings().GetBool("w_allowoverride")) << name;  // not posted: NO if stored
    EXPECT_TRUE(Commands().empty()) << name;
  }
}

TEST_F(SetupWizard, LearningAliases) {
  struct Case {
    const char* prefix;
    const char* router;
    const char* written;
  };
  // Each case gives the router settings as read and the line the wizard must write back. Other
  // keys and existing global aliases survive, and the keys of the written line are in sorted
  // order.
  const Case kCases[] = {
      // The filter's account is filter@mail.example.com: its own name needs no alias.
      {"filter", "{GlobalAliases={postmaster=root;};Other=1;}",
       "{GlobalAliases={\"filter-good\"=\"filter@mail.example.com\";\"filter-spam\"=\"filter@"
       "mail.example.com\";postmaster=root;};Other=1;}"},
      {"learn", "{}",
       "{GlobalAliases={learn=\"filter@mail.example.com\";\"learn-good\"=\"filter@mail.example."
       "com\";\"learn-spam\"=\"filter@mail.example.com\";};}"},
  };
  // One prefix answer serves the writes of both cases.
  cli_.AnswerPrefix("SetRouterSettings ", kOk);
  for (const Case& c : kCases) {
    cli_.Data("GetRouterSettings", c.router);
    EXPECT_EQ(
        Step("setup3", {{"apply", "1"}, {"learn_prefix", c.prefix}}),
        std::make_pair(std::string("setup4"), std::string("ok: Your settings have been saved.")));
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"GetRouterSettings", Line("SetRouterSettings", c.written)}))
        << c.prefix;
    // The prefix is stored once the router has been written.
    EXPECT_EQ(TheSettings().GetString("learn_prefix"), c.prefix);
  }
  // The empty prefix has its own message and sends nothing.
  EXPECT_EQ(Step("setup3", {{"apply", "1"}, {"learn_prefix", ""}}).second,
            "failed: The prefix of the learn addresses may not be empty.");
  EXPECT_TRUE(Commands().empty());
  // Markup, quotes and blanks are no part of an address: nothing reaches the mail server.
  for (const char* prefix : {"\"><img src=x>", "a b", "tq\"", "a@b", "x;y"}) {
    EXPECT_EQ(
        Step("setup3", {{"apply", "1"}, {"learn_prefix", prefix}}),
        std::make_pair(std::string("setup3"),
                       std::string("failed: Your settings have not been saved.<br><b>Error</b>: "
                                   "This value is not accepted for the field &quot;Prefix of the "
                                   "learning addresses&quot;")))
        << prefix;
    EXPECT_TRUE(Commands().empty()) << prefix;
    // The stored prefix is still "learn", from the last accepted case, so a refused value changes
    // nothing.
    EXPECT_EQ(TheSettings().GetString("learn_prefix"), "learn") << prefix;
  }
}

TEST_F(SetupWizard, DropMailboxesRightsAliasesAndSubscriptions) {
  // The refused template update still lets the step report success.
  AnswerDropSteps("{Old=\"~x/y\";}", "500 refused\r\n");  // the refused update is ignored

  const Form form = {{"apply", "1"},
                     {"drop_spambox", "Drop/Spam"},
                     {"drop_goodbox", "Drop/Good"},
                     {"drop_movespambox", "Kept/Spam"},
                     {"drop_movegoodbox", "Kept/Good"},
                     {"drop_movespam", "1"},
                     {"w_selecteddomains", "shop.test"}};
  EXPECT_EQ(
      Step("setup4", form),
      std::make_pair(std::string("setup5"), std::string("ok: Your settings have been saved.")));
  const std::string k = "filter@mail.example.com";
  // The parent folder Drop is made first, then both Drop boxes and the spam move target. The
  // parent gets "lr" for the chosen domain and each Drop box gets "lri". mike's subscriptions gain
  // the three Drop names, in sorted order with INBOX. The Drop alias is added to his existing one,
  // and new accounts get the same alias through the template.
  EXPECT_EQ(
      Commands(),
      (std::vector<std::string>{
          "CreateMailbox " + k + " MAILBOX \"Drop\"",
          "CreateMailbox " + k + " MAILBOX \"Drop/Spam\"",
          "CreateMailbox " + k + " MAILBOX \"Drop/Good\"",
          "CreateMailbox " + k + " MAILBOX \"Kept/Spam\"",
          "GetMailboxACL " + k + " MAILBOX \"Drop\"",
          Line("SetMailboxACL " + k + " MAILBOX \"Drop\"", "{\"anyone@shop.test\"=lr;}"),
          "GetMailboxACL " + k + " MAILBOX \"Drop/Spam\"",
          Line("SetMailboxACL " + k + " MAILBOX \"Drop/Spam\"", "{\"anyone@shop.test\"=lri;}"),
          "GetMailboxACL " + k + " MAILBOX \"Drop/Good\"",
          Line("SetMailboxACL " + k + " MAILBOX \"Drop/Good\"", "{\"anyone@shop.test\"=lri;}"),
          "ListAccounts shop.test",
          "GetAccountSubscription mike@shop.test",
          Line("SetAccountSubscription mike@shop.test", "(Drop,\"Drop/Good\",\"Drop/Spam\",INBOX)"),
          "GetMailboxAliases mike@shop.test",
          Line("setMailboxAliases mike@shop.test",
               "{Drop=\"~filter@mail.example.com/Drop\";Old=\"~x/y\";}"),
          "GetAccountTemplate shop.test",
          Line("UpdateAccountTemplate shop.test",
               "{InitialMailboxAliases={Drop=\"~filter@mail.example.com/Drop\";};}"),
      }));
  EXPECT_EQ(TheSettings().GetString("drop_movespam"), "1");
  // Posted empty: "no", its default, which is not written.
  EXPECT_EQ(TheSettings().GetString("drop_movegood"), "NO");
}

TEST_F(SetupWizard, DropMailboxesBehindTheProtectionLayer) {
  cli_.AnswerPrefix("CreateMailbox ", kOk);
  cli_.AnswerPrefix("GetMailboxACL ", "201 {}\r\n");
  cli_.AnswerPrefix("SetMailboxACL ", kOk);
  // No accounts in any domain, so no subscription or alias commands come after the rights.
  cli_.AnswerPrefix("ListAccounts ", "201 {}\r\n");
  cli_.AnswerPrefix("GetAccountTemplate ", "201 {}\r\n");
  cli_.AnswerPrefix("UpdateAccountTemplate ", kOk);
  // Only this box has existing rights. TrainGood keeps the empty prefix answer.
  cli_.Data("GetMailboxACL filter@mail.example.com MAILBOX \"TrainSpam\"", "{anyone=lr;}");
  const Form form = {{"apply", "1"},
                     {"drop_spambox", "TrainSpam"},
                     {"drop_goodbox", "TrainGood"},
                     {"w_protectionlayer", "1"},
                     {"w_denyselect", "1"},
                     {"w_alldomains", "1"}};
  ASSERT_EQ(
      Step("setup4", form),
      std::make_pair(std::string("setup5"), std::string("ok: Your settings have been saved.")));
  std::vector<std::string> acls;
  // Only the creates and the rights writes are compared. The reads around them depend on the
  // wizard's order of lookups.
  for (const std::string& line : Commands())
    if (kel::StartsWith(line, "SetMailboxACL ") || kel::StartsWith(line, "CreateMailbox "))
      acls.push_back(line);
  const std::string k = "filter@mail.example.com";
  // With w_alldomains and w_denyselect posted, the rights given are "li", both for "anyone" and
  // for the main domain.
  const std::string rights = "{anyone=li;\"anyone@mail.example.com\"=li;}";
  // The "user-" boxes are created after the Drop boxes and get the rights. The TrainSpam rights
  // are then emptied, while TrainGood, which had none, gets no write.
  EXPECT_EQ(acls, (std::vector<std::string>{
                      "CreateMailbox " + k + " MAILBOX \"TrainSpam\"",
                      "CreateMailbox " + k + " MAILBOX \"TrainGood\"",
                      "CreateMailbox " + k + " MAILBOX \"user-TrainSpam\"",
                      "CreateMailbox " + k + " MAILBOX \"user-TrainGood\"",
                      Line("SetMailboxACL " + k + " MAILBOX \"user-TrainSpam\"", rights),
                      Line("SetMailboxACL " + k + " MAILBOX \"user-TrainGood\"", rights),
                      // Rights taken away; a box without any keeps none without a write.
                      Line("SetMailboxACL " + k + " MAILBOX \"TrainSpam\"", "{anyone=\"\";}"),
                  }));
}

// With a parent folder the users' alias leads to "user-" + the folder: the boxes inside that one
// get the rights, and those of the Drop boxes themselves are taken away afterwards, so the users
// end with "lri" on the boxes their alias shows them.
TEST_F(SetupWizard, DropFolderBehindTheProtectionLayer) {
  AnswerDropSteps("{}", kOk);
  // Drop/Spam begins with "lri" for the domain, so the step must take those rights away. Drop/Good
  // begins with none.
  cli_.Data("GetMailboxACL filter@mail.example.com MAILBOX \"Drop/Spam\"",
            "{\"anyone@shop.test\"=lri;}");
  const Form form = {{"apply", "1"},
                     {"drop_spambox", "Drop/Spam"},
                     {"drop_goodbox", "Drop/Good"},
                     {"w_protectionlayer", "1"},
                     {"w_selecteddomains", "shop.test"}};
  ASSERT_EQ(
      Step("setup4", form),
      std::make_pair(std::string("setup5"), std::string("ok: Your settings have been saved.")));
  std::vector<std::string> changes;
  // Only commands that change something are kept. Every read, and every account listing, is
  // dropped.
  for (const std::string& line : Commands()) {
    if (!kel::StartsWith(line, "GetMailboxACL ") && !kel::StartsWith(line, "Get") &&
        !kel::StartsWith(line, "ListAccounts"))
      changes.push_back(line);
  }
  const std::string k = "filter@mail.example.com";
  // The parent folder and its "user-" twin are created before the boxes inside them. The twin gets
  // "lr" and the boxes inside it "lri". Drop/Spam alone loses its existing rights. The alias, both
  // the account's and the template's, leads to "user-Drop".
  EXPECT_EQ(
      changes,
      (std::vector<std::string>{
          "CreateMailbox " + k + " MAILBOX \"Drop\"",
          "CreateMailbox " + k + " MAILBOX \"user-Drop\"",
          "CreateMailbox " + k + " MAILBOX \"Drop/Spam\"",
          "CreateMailbox " + k + " MAILBOX \"Drop/Good\"",
          "CreateMailbox " + k + " MAILBOX \"user-Drop/Spam\"",
          "CreateMailbox " + k + " MAILBOX \"user-Drop/Good\"",
          Line("SetMailboxACL " + k + " MAILBOX \"user-Drop\"", "{\"anyone@shop.test\"=lr;}"),
          Line("SetMailboxACL " + k + " MAILBOX \"user-Drop/Spam\"", "{\"anyone@shop.test\"=lri;}"),
          Line("SetMailboxACL " + k + " MAILBOX \"user-Drop/Good\"", "{\"anyone@shop.test\"=lri;}"),
          Line("SetMailboxACL " + k + " MAILBOX \"Drop/Spam\"", "{\"anyone@shop.test\"=\"\";}"),
          Line("SetAccountSubscription mike@shop.test", "(Drop,\"Drop/Good\",\"Drop/Spam\",INBOX)"),
          Line("setMailboxAliases mike@shop.test",
               "{Drop=\"~filter@mail.example.com/user-Drop\";}"),
          Line("UpdateAccountTemplate shop.test",
               "{InitialMailboxAliases={Drop=\"~filter@mail.example.com/user-Drop\";};}"),
      }));
}

TEST_F(SetupWizard, DropMailboxLayoutsTheWizardRefuses) {
  struct Case {
    const char* spam;
    const char* good;
    std::string message;
  };
  const std::string kComplex =
      "failed: The configuration is too complex for the wizard; please use the settings pages.";
  // Two folder levels are too deep for the wizard, and so are boxes in two different top-level
  // folders. A ".." anywhere in a name is refused with the mailbox-name message instead.
  const Case kCases[] = {
      {"A/B/Spam", "A/B/Good", kComplex},
      {"Drop/Spam", "Other/Good",
       kComplex + " The two Drop mailboxes must both be top-level mailboxes or lie in one "
                  "top-level folder."},
      {"Drop/../Spam", "Drop/Good",
       "failed: Invalid mailbox name: it may be neither empty nor contain \"..\"."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Step("setup4", {{"apply", "1"}, {"drop_spambox", c.spam}, {"drop_goodbox", c.good}}),
              std::make_pair(std::string("setup4"), c.message))
        << c.spam;
    // Each refusal comes before any command reaches the mail server.
    EXPECT_TRUE(Commands().empty());
  }
  // A Drop account that would add words to the server's commands is refused as it stands.
  EXPECT_EQ(Step("setup4", {{"apply", "1"}, {"drop_imapaccount", "a@b.test FILTER x"}}).second,
            "failed: This account does not exist on the mail server");
  EXPECT_TRUE(Commands().empty());
  // A Drop account the server does not know is refused before anything is made.
  cli_.Fail("ListMailboxes nobody@shop.test FILTER \"INBOX\"", 512, "Unknown account");
  EXPECT_EQ(Step("setup4", {{"apply", "1"}, {"drop_imapaccount", "nobody@shop.test"}}).second,
            "failed: Error: the mail server reported: &quot;Unknown account&quot;");
  // That check is the only command sent, so nothing was created before the refusal.
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(SetupWizard, SourceTrustChoices) {
  // The field name in the refusal is the page's label for the local-sender field.
  const std::string kRefusedLocal =
      "<br><b>Error</b>: This value is not accepted for the field &quot;Subtracted for a local "
      "sender&quot;";
  // An index outside the list is refused and named; nothing of the step is stored.
  EXPECT_EQ(Step("setup5", {{"apply", "1"},
                            {"m_trustedsourcesub", "2"},
                            {"m_localsourcesub", "99"},
                            {"m_pipeistrustable", "1"}}),
            std::make_pair(std::string("setup5"),
                           "failed: Your settings have not been saved." + kRefusedLocal));
  // The values stay as they were: "0.20" and false.
  EXPECT_EQ(TheSettings().GetString("m_localsourcesub"), "0.20");
  EXPECT_FALSE(TheSettings().GetBool("m_pipeistrustable"));
  // With both indexes in the list the step saves and moves on to setup6.
  EXPECT_EQ(
      Step("setup5", {{"apply", "1"},
                      {"m_trustedsourcesub", "2"},
                      {"m_localsourcesub", "4"},
                      {"m_pipeistrustable", "1"}}),
      std::make_pair(std::string("setup6"), std::string("ok: Your settings have been saved.")));
  // The posted index is stored as the value of that choice: index 2 is stored as "0.10", and index
  // 4 as "0.20".
  EXPECT_EQ(TheSettings().GetString("m_trustedsourcesub"), "0.10");
  EXPECT_EQ(TheSettings().GetString("m_localsourcesub"), "0.20");
  EXPECT_TRUE(TheSettings().GetBool("m_pipeistrustable"));
  // A field the step does not post keeps its default.
  EXPECT_FALSE(TheSettings().GetBool("m_experimentalfeaturesenabled"));
  // Text that is no index would read as the first choice: the step is refused and stays.
  EXPECT_EQ(
      Step("setup5", {{"apply", "1"}, {"m_trustedsourcesub", "abc"}, {"m_pipeistrustable", "0"}}),
      std::make_pair(std::string("setup5"),
                     std::string("failed: Your settings have not been saved.<br><b>Error</b>: "
                                 "This value is not accepted for the field &quot;Subtracted for a "
                                 "trusted source&quot;")));
  EXPECT_EQ(TheSettings().GetString("m_trustedsourcesub"), "0.10");
  EXPECT_TRUE(TheSettings().GetBool("m_pipeistrustable"));
}

TEST_F(SetupWizard, TrainingSources) {
  // Expected paths are full paths, built from the base directory as given by kel::FullPath.
  const std::string base = kel::FullPath(base_.Path());
  struct Case {
    const char* line;
    std::vector<std::string> paths;  // below the base folder; empty: invalid
  };
  // Each valid line names one or two folders below the base. Each case with no paths must come
  // back as invalid, exactly as written.
  const Case kCases[] = {
      {"Example.ORG", {"/Domains/example.org"}},
      {"~dave@example.org", {"/Domains/example.org/dave.macnt"}},
      {"example.org/dave", {"/Domains/example.org/dave.macnt"}},
      // A folder-style account brings its sub-folders.
      {"~alice", {"/Accounts/alice.mdir", "/Accounts/alice.folder"}},
      {"nowhere.test", {}},
      {"~ghost@example.org", {}},
      {"example.org/dave/../../../../etc", {}},
      {"~dave@example.org/../x", {}},
  };
  for (const Case& c : kCases) {
    std::set<std::string> paths;
    std::vector<std::string> invalid;
    // The CR and the blank line after the entry must add nothing, neither a path nor an invalid
    // entry.
    ParseTrainingSources(std::string(c.line) + "\r\n\n", paths, invalid);
    std::set<std::string> expected;
    for (const std::string& path : c.paths) expected.insert(base + path);
    EXPECT_EQ(paths, expected) << c.line;
    // An invalid line comes back unchanged, with neither its case folded nor its line ending.
    EXPECT_EQ(invalid,
              c.paths.empty() ? std::vector<std::string>{c.line} : std::vector<std::string>{})
        << c.line;
  }
}

TEST_F(SetupWizard, TrainingStepHandsTheSourcesOverOrShowsTheInvalidOnes) {
  const auto [target, message] =
      Step("setup6", {{"apply", "1"},
                      {"w_traingood", "example.org/dave\n<b>bad</b>.test"},
                      {"w_trainspam", "~nobody@shop.test"},
                      {"w_trainignore", ""}});
  EXPECT_EQ(target, "(shown in place)");
  // The invalid entries are listed after "<br>", with their markup escaped for the page.
  EXPECT_EQ(
      message,
      "failed: Some entries are invalid<br>~nobody@shop.test<br>\n&lt;b&gt;bad&lt;/b&gt;.test");
  // A second post, with only the unknown spam entry, checks the rerendered page.
  const std::string page =
      PostForm("serveradmin", "setup6", {{"apply", "1"}, {"w_trainspam", "~nobody@shop.test"}})
          .body;
  // The posted text is shown again in its text area, so the entries can be corrected there.
  EXPECT_NE(page.find(">~nobody@shop.test</textarea>"), std::string::npos);

  // The answer says what went to the filter, also when that is nothing.
  EXPECT_EQ(Step("setup6", {{"apply", "1"}}),
            std::make_pair(std::string("setup7"),
                           std::string("ok: The lists name no message file that can be learned: "
                                       "nothing was handed over for training.")));
  // One valid spam source hands over one message file, counted as spam.
  EXPECT_EQ(Step("setup6", {{"apply", "1"}, {"w_trainspam", "~dave@example.org"}}),
            std::make_pair(std::string("setup7"),
                           std::string("ok: Training is in progress; it continues in the "
                                       "background. Message files handed over: 1 (1 as spam, 0 "
                                       "as good).")));
  // The handed-over file shows up in the command-line values that SetUp saved and TearDown
  // restores.
  EXPECT_EQ(CommandLine().spam_paths.size(), 1u);
  EXPECT_TRUE(CommandLine().good_paths.empty());
  // The running filter learns from the request files the step left in "Drop/".
  const std::filesystem::path drop = base_.Path() + "/Drop";
  ASSERT_TRUE(std::filesystem::is_directory(drop));
  // The request files left for the filter make the Drop folder non-empty.
  EXPECT_NE(std::filesystem::directory_iterator(drop), std::filesystem::directory_iterator());
}

}  // namespace

// The steps that ask the mail server do it without the settings lock: a CLI that holds its
// answer for the page's whole bound must not hold the scans, which take that lock too.
TEST_F(SetupWizard, AMailServerThatHoldsItsAnswerHoldsNoScan) {
  // The two steps whose first command to the mail server is a read.
  const struct {
    const char* page;
    const char* command;
  } kSteps[] = {{"setup1", "GetServerRules"}, {"setup3", "GetRouterSettings"}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.page);
    // An empty answer here means the command gets no reply at all, so the post waits until the
    // page's time limit runs out.
    cli_.Answer(step.command, "");  // never answered
    std::atomic<bool> done{false};
    std::pair<std::string, std::string> answer;
    // The post runs on its own thread so that the test can look at the settings while the CLI
    // command is still waiting.
    std::thread post([&] {
      answer = Step(step.page, {{"apply", "1"}, {"learn_prefix", "train"}});
      done = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return cli_.Count(step.command) >= 1; }));
    // The settings can be written within two seconds while the step waits, so the step is not
    // holding the settings lock.
    EXPECT_TRUE(TheSettings().WaitForWriter(std::chrono::milliseconds(2000)));
    // The post is still waiting at this point, so the lock was checked while the CLI command was
    // pending.
    EXPECT_FALSE(done);  // still waiting for the mail server
    // The step ends when its time limit runs out, and only then is the answer read.
    post.join();
    // A step whose server read never got an answer must not move on as if it had succeeded.
    EXPECT_NE(answer.first, NextSetupStep(step.page)) << answer.second;  // not taken as done
    // A real answer replaces the silent one, so later commands of this kind are answered again.
    cli_.Data(step.command, "{}");
  }
}
