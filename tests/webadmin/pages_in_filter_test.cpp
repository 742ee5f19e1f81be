// The pages in the running tarnquill: a server administrator coming from the mail server's Web
// interface saves the Drop page, whose change check applies the file at once on the Web worker,
// and a rule on the rules page, which reaches the settings file the filter reads before its next
// message.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_table.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/page_server.h"

namespace {

using testsupport::RunningFilter;

TEST(PagesInTheFilter, SavedPagesReachTheRunningFilter) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");

  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const int port = running.port;

  // Posts carry the form token of the session, as the pages' own forms do.
  const std::string token = testsupport::FormTokenOnPage(
      testsupport::WebRequest(port, "GET", "/Session/serveradmin/drop").body);
  ASSERT_FALSE(token.empty());

  // The Drop page switched off: saved, and applied by the change check on the Web worker.
  testsupport::WebAnswer answer = testsupport::WebRequest(
      port, "POST", "/Session/serveradmin/drop",
      pagetest::Encode({{"apply", "1"}, {"drop_spambox", "Training/Spam"}, {"formtoken", token}}));
  EXPECT_EQ(answer.code, 303) << answer.head;
  EXPECT_TRUE(running.filter->WaitForLine("* Filter: Settings file changed, reloading"));
  EXPECT_NE(running.base.Read("data/tarnquill.settings").find("drop_spambox = \"Training/Spam\";"),
            std::string::npos);

  // A rule: saved for the change check in front of the next message.
  answer = testsupport::WebRequest(port, "POST", "/Session/serveradmin/regex",
                                   pagetest::Encode({{"apply", "1"},
                                                     {"num", "0"},
                                                     {"name_0", "Lunch"},
                                                     {"regex_0", "lunch on friday"},
                                                     {"nocase_0", "1"},
                                                     {"value_0", "9"},
                                                     {"formtoken", token}}));
  EXPECT_EQ(answer.code, 303) << answer.head;
  const std::string saved = running.base.Read("data/tarnquill.settings");
  EXPECT_NE(saved.find("regex = \"lunch on friday\";"), std::string::npos) << saved;
  EXPECT_NE(saved.find("value = 999;"), std::string::npos) << saved;
  EXPECT_NE(testsupport::WebRequest(port, "GET", "/Session/serveradmin/regex")
                .body.find("value=\"Lunch\""),
            std::string::npos);

  running.filter->CloseInput();
  EXPECT_EQ(running.filter->WaitForExit(), 0);
}

}  // namespace
