// The daily report: mailed by the first message after local midnight, before that message is
// counted; its text against a golden file; the switches that stop it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "mail_base.h"

namespace {

using cgp::Address;
using statstest::LocalMoment;
using statstest::ReadFile;
using testing::HasSubstr;
using testing::Not;

const Address kJoe{"joe", "example.com"};
const Address kAnn{"ann", "example.com"};
const Address kBob{"bob", "example.com"};
const Address kCarl{"carl", "example.com"};
const Address kDave{"dave", "example.com"};

// The report with its two values of the moment (Message-ID and Date) replaced by placeholders,
// once they were checked.
std::string Normalised(std::string mail, const std::string& id) {
  const std::string idLine = "Message-ID: " + id + "\n";
  const std::size_t at = mail.find(idLine);
  EXPECT_NE(at, std::string::npos) << mail;
  if (at != std::string::npos) mail.replace(at, idLine.size(), "Message-ID: {id}\n");
  const std::regex date(
      R"(\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0200\n)");
  EXPECT_TRUE(std::regex_search(mail, date)) << mail;
  return std::regex_replace(mail, date, "\nDate: {date}\n");
}

class DailyReport : public statstest::MailBase {
 protected:
  // A day's worth of messages: spam from three sources and one ignored source, to a target with
  // six, one with exactly five and one with one spam message; good messages in each bucket; one
  // message passed unscanned; the event counters.
  void RecordTheDay() {
    struct Message {
      int hundredths;
      Recipients recipients;
      const char* source;
      std::uint32_t clockMs;
      std::uint32_t cpuMs;
    };
    const Message kDay[] = {
        {95, {kJoe, kAnn}, "192.0.2.1", 120, 40}, {100, {kJoe, kAnn}, "192.0.2.1", 80, 30},
        {60, {kJoe, kAnn}, "192.0.2.1", 95, 31},  {79, {kJoe, kAnn}, "192.0.2.1", 210, 70},
        {80, {kJoe, kAnn}, "192.0.2.1", 66, 20},  {99, {kJoe}, "192.0.2.2", 950, 400},
        {61, {kBob}, "192.0.2.3", 45, 12},        {100, {}, "", 30, 9},
        {0, {kCarl}, "192.0.2.9", 12, 3},         {15, {kCarl}, "192.0.2.9", 40, 10},
        {25, {kDave}, "192.0.2.9", 77, 25},       {57, {kDave}, "192.0.2.9", 150, 50},
        {-100, {}, "192.0.2.9", 20, 5},
    };
    for (const auto& m : kDay) {
      now_ += 600;
      stats_.RecordMessage(m.hundredths, m.recipients, 5000, m.clockMs, m.cpuMs, m.source);
    }
    stats_.AddWhitelisted();
    stats_.AddBlacklisted();
    stats_.AddBlacklisted();
    stats_.AddDirectReply();
    stats_.RecordRegexMatches({"Rule A", "Rule B"});
    stats_.RecordRegexMatches({"Rule A"});
    stats_.AddFalsePositive();
    stats_.AddFalseNegative();
  }

  using Recipients = SStatistics::Recipients;
};

TEST_F(DailyReport, FirstMessageAfterMidnightMailsTheLastDay) {
  // Loaded at 15:20:05: the day's counting began then.
  stats_.LoadValue(base_ / "data/tarnquill.statistics", cgp::DataSet());
  RecordTheDay();
  now_ = LocalMoment("3 Mar 2026 23:59:59");
  stats_.RecordMessage(10, {kCarl}, 5000, 50, 10, "192.0.2.9");
  EXPECT_TRUE(Mails().empty());

  now_ = LocalMoment("4 Mar 2026 00:00:10");
  stats_.RecordMessage(10, {kCarl}, 4000, 33, 11, "192.0.2.9");
  const auto ids = Ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].second, 0u) << "the Message-ID is marked before the mail is handed over";
  const std::string expected = ReadFile(std::string(TQ_FIXTURES) + "/daily_report.expected");
  EXPECT_EQ(Normalised(OnlyMail(), ids[0].first), expected);

  // Counted into a fresh daily set, after the report.
  EXPECT_EQ(stats_.Get("messagecount", SStatistics::kDaily), 1u);
  EXPECT_EQ(stats_.Get("minscantime", SStatistics::kDaily), 33u);
  EXPECT_EQ(stats_.Get("messagecount", SStatistics::kTotals), 15u);
  EXPECT_EQ(stats_.SpamSources(), 0u);

  // The next day began at midnight while running: a whole day, from 00:00:00.
  RemoveMails();
  now_ = LocalMoment("5 Mar 2026 08:00:00");
  stats_.RecordMessage(10, {kCarl}, 4000, 33, 11, "192.0.2.9");
  const std::string next = OnlyMail();
  EXPECT_THAT(next, HasSubstr("Subject: Tarnquill daily report for Wed, Mar 4, 2026\n"));
  EXPECT_THAT(next, HasSubstr("\nFrom: Wednesday, March 4, 2026 00:00:00 (server time)\n"
                              "To: Thursday, March 5, 2026 00:00:00\n\n"
                              "- Tarnquill is running since Tuesday, March 3, 2026 15:20:05\n"
                              "- Tarnquill processed 1 unique messages, for a total of 3 kB (3 kB "
                              "per message).\n"));
  EXPECT_THAT(next, Not(HasSubstr("reset during the day")));
}

TEST_F(DailyReport, OnlyTheDayOfTheMonthMarksANewDay) {
  stats_.LoadValue(base_ / "data/tarnquill.statistics", cgp::DataSet());
  stats_.RecordMessage(10, {kCarl}, 4000, 33, 11, "");
  // The same day of the next month, with no message in between, is still the same day.
  now_ = LocalMoment("3 Apr 2026 09:00:00");
  stats_.RecordMessage(10, {kCarl}, 4000, 33, 11, "");
  EXPECT_TRUE(Mails().empty());
  EXPECT_EQ(stats_.Get("messagecount", SStatistics::kDaily), 2u);
}

TEST_F(DailyReport, SwitchedOffTheDayChangeStillStartsANewDailySet) {
  stats_.LoadValue(base_ / "data/tarnquill.statistics", cgp::DataSet());
  SetOptions([](StatisticsOptions& o) { o.enabledailyreport = false; });
  RecordTheDay();
  now_ = LocalMoment("4 Mar 2026 00:00:10");
  stats_.RecordMessage(10, {kCarl}, 4000, 33, 11, "192.0.2.9");
  EXPECT_TRUE(Mails().empty());
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(stats_.Get("messagecount", SStatistics::kDaily), 1u);
  EXPECT_EQ(stats_.SpamSources(), 0u);

  // Statistics off: not even the page's request writes a report.
  SetOptions([](StatisticsOptions& o) { o.enabledailyreport = true; });
  stats_.SetEnabled(false);
  stats_.SendDailyReport();
  EXPECT_TRUE(Mails().empty());
}

TEST_F(DailyReport, AskedForBeforeAnyMessageShowsZeroes) {
  stats_.LoadValue(base_ / "data/tarnquill.statistics", cgp::DataSet());
  SStatistics::SetClientsServed(true);
  stats_.SendDailyReport();
  SStatistics::SetClientsServed(false);
  const std::string mail = OnlyMail();
  EXPECT_THAT(mail, HasSubstr("- Tarnquill took a total of 0 (clock) seconds to scan these "
                              "messages (min: 0ms, avg: 0ms, max: 0ms per message)\n"
                              "- 0 messages (0.00% of scanned messages) matched the Whitelist.\n"));
  EXPECT_THAT(mail,
              HasSubstr("- 0 messages (0.00% of scanned messages) have been tagged as spam\n"));
  EXPECT_THAT(mail, HasSubstr(" Count    Spam%  IP\n**********************************\n"
                              "Total: 0 distinct sources.\n"));
  // A controller that served cluster clients has no CPU figures to show.
  EXPECT_THAT(mail, Not(HasSubstr("(CPU)")));
  // The page's report resets nothing.
  EXPECT_EQ(stats_.Get("minscantime", SStatistics::kDaily), SStatistics::kNotTimed);
}

}  // namespace
