// The pages in the running tarnquill: a server administrator coming from the mail server's Web
// interface saves the Drop page, whose commit applies it at once on the Web worker, and a rule on
// the rules page, which reaches the settings file the filter reads before its next message. A save
// takes effect at once: the very next test on the page "Test a message" and the next message use
// what the Advanced scoring page or the rules page stored.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/cli_table.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/page_server.h"

namespace {

using testsupport::RunningFilter;

// The rules page posted with one rule (value: the index of its amount) and both its switches on.
testsupport::WebAnswer PostRule(int port, const std::string& token, const char* name,
                                const char* pattern, const char* value) {
  return testsupport::WebRequest(port, "POST", "/Session/serveradmin/regex",
                                 pagetest::Encode({{"apply", "1"},
                                                   {"num", "0"},
                                                   {"name_0", name},
                                                   {"regex_0", pattern},
                                                   {"nocase_0", "1"},
                                                   {"value_0", value},
                                                   {"m_useregex", "1"},
                                                   {"m_logregex", "1"},
                                                   {"formtoken", token}}));
}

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

  // The Drop page switched off: saved and applied by its commit on the Web worker, which reads
  // nothing back from the file it wrote.
  testsupport::WebAnswer answer = testsupport::WebRequest(
      port, "POST", "/Session/serveradmin/drop",
      pagetest::Encode({{"apply", "1"}, {"drop_spambox", "Training/Spam"}, {"formtoken", token}}));
  EXPECT_EQ(answer.code, 303) << answer.head;
  EXPECT_NE(testsupport::WebRequest(port, "GET", "/Session/serveradmin/drop")
                .body.find("value=\"Training/Spam\""),
            std::string::npos);
  EXPECT_FALSE(running.filter->HasLine("* Filter: Settings file changed, reloading"));
  EXPECT_NE(running.base.Read("data/tarnquill.settings").find("drop_spambox = \"Training/Spam\";"),
            std::string::npos);

  // A rule: saved for the change check in front of the next message.
  answer = PostRule(port, token, "Lunch", "lunch on friday", "9");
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

// A short message that names the budget, for the page "Test a message".
const char kBudgetMessage[] =
    "Return-Path: <alice@example.org>\n"
    "From: Alice <alice@example.org>\n"
    "To: postmaster@example.test\n"
    "Subject: The budget\n"
    "Date: Mon, 02 Jun 2025 10:15:00 +0200\n"
    "Message-ID: <budget@example.org>\n"
    "\n"
    "Here is the budget for Friday.\n";

// The page "Test a message" after it explained kBudgetMessage.
std::string TestPage(int port, const std::string& token) {
  const testsupport::WebAnswer answer = testsupport::WebRequest(
      port, "POST", "/Session/serveradmin/testmessage",
      pagetest::Encode(
          {{"message", kBudgetMessage}, {"explain", "Test the message"}, {"formtoken", token}}));
  EXPECT_EQ(answer.code, 200) << answer.head;
  return answer.body;
}

// The amount of the page's row for the very short message, "" without one.
std::string VeryShortAmount(const std::string& page) {
  static const std::regex kRow(
      R"(<td>Very short email[^<]*</td>\s*<td class="tq-num">([^<]*)</td>)");
  std::smatch found;
  return std::regex_search(page, found, kRow) ? found[1].str() : "";
}

TEST(PagesInTheFilter, ASaveIsWhatTheNextTestAndTheNextMessageUse) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const int port = running.port;
  running.base.Write("Queue/budget.msg", std::string("P I 20250602101500 <alice@example.org>\n"
                                                     "R W 1 <bob@mail.example.test>\n"
                                                     "S SMTP [192.0.2.10]\n\n") +
                                             kBudgetMessage);
  running.filter->Send("1 INTF 3");
  ASSERT_EQ(running.filter->NextAnswer(), "1 INTF 3");

  const testsupport::WebAnswer advanced =
      testsupport::WebRequest(port, "GET", "/Session/serveradmin/advanced");
  ASSERT_EQ(advanced.code, 200) << advanced.head;
  const std::string token = testsupport::FormTokenOnPage(advanced.body);
  ASSERT_FALSE(token.empty());
  std::string page = TestPage(port, token);
  EXPECT_EQ(VeryShortAmount(page), "+0.30") << page;
  EXPECT_EQ(page.find("Regex rules matched: Budget"), std::string::npos);

  // The Advanced scoring page saved with "Very short email" at 0.50 (the eleventh of its
  // amounts): no message comes between.
  testsupport::WebAnswer answer = testsupport::WebRequest(
      port, "POST", "/Session/serveradmin/advanced",
      pagetest::Encode(pagetest::Changed(pagetest::FormOf(advanced.body),
                                         {{"apply", "Save"}, {"m_veryshortemailadd", "10"}})));
  EXPECT_EQ(answer.code, 303) << answer.head;
  ASSERT_NE(running.base.Read("data/tarnquill.settings").find("m_veryshortemailadd = 0.50;"),
            std::string::npos)
      << running.base.Read("data/tarnquill.settings");
  page = TestPage(port, token);
  EXPECT_EQ(VeryShortAmount(page), "+0.50") << page;

  // A rule added on the rules page (+0.5 is the eighth of its amounts) is in the very next test,
  // and in the next message's answer.
  answer = PostRule(port, token, "Budget", "budget", "7");
  EXPECT_EQ(answer.code, 303) << answer.head;
  page = TestPage(port, token);
  EXPECT_NE(page.find("Regex rules matched: Budget"), std::string::npos) << page;
  EXPECT_EQ(VeryShortAmount(page), "+0.50") << page;

  running.filter->Send("2 FILE Queue/budget.msg");
  const std::string scanned = running.filter->NextAnswer();
  EXPECT_EQ(scanned.rfind("2 ADDHEADER ", 0), 0u) << scanned;
  EXPECT_NE(scanned.find("X-Tarnquill-Regex-Match: Budget"), std::string::npos) << scanned;
}

}  // namespace
