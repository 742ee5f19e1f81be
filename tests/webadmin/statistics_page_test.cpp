// The statistics page over loopback HTTP: both summaries and the series after messages were
// counted, the daily report on demand (a post of the page, mailed into the "Submitted" folder,
// paced for domain administrators; a GET mails nothing) and the reset with its confirmation, its
// log line and the file on disk.
#include "webadmin/statistics_page.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "cgp/dataset.h"
#include "kel/log.h"
#include "stats/statistics.h"
#include "webadmin/page_server.h"

namespace {

namespace fs = std::filesystem;
using pagetest::DataPages;
using FieldMap = std::map<std::string, std::string>;

std::size_t Mails(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
  return count;
}

// Three scanned messages (two of them spam, 95 and 75 hundredths) and one accepted unscanned.
void CountMessages() {
  SStatistics& stats = SStatistics::Instance();
  const cgp::Address ann{"ann", "example.test"}, bob{"bob", "example.test"};
  stats.RecordMessage(10, {ann}, 2048, 40, 8, "192.0.2.1");
  stats.RecordMessage(95, {ann, bob}, 4096, 60, 9, "192.0.2.2");
  stats.RecordMessage(75, {}, 1024, 20, 4, "192.0.2.2");
  stats.RecordMessage(-1, {bob}, 512, 1, 1, "");
}

TEST_F(DataPages, StatisticsShowBothSummariesAndTheSeries) {
  CountMessages();
  std::tm local{};
  const std::time_t now = pagetest::kNow;
  ::localtime_r(&now, &local);
  std::string byHour;
  for (int hour = 0; hour < 24; ++hour) byHour += hour == local.tm_hour ? "[2/35]" : "[0/1]";

  const FieldMap expected = {{"session.messagecount", "4"},
                             {"session.scannedcount", "3"},
                             {"session.spamcount", "2"},
                             {"session.avgscore", "0.60"},
                             {"session.uniquerecipients", "2"},
                             {"session.mesgperlocaluser", "2"},
                             {"totals.messagecount", "4"},
                             {"totals.scannedcount", "3"},
                             {"totals.spamcount", "2"},
                             {"totals.avgspamscore", "0.85"},
                             {"totals.overallspamratio", "66.67"},
                             {"totals.resettime", std::to_string(pagetest::kNow)},
                             {"totals.spamcountbyhour", byHour},
                             {"error", ""}};
  for (const char* session : {"domainadmin", "serveradmin"}) {
    const FieldMap page = Fields(Get(session, "statistics").body);
    for (const auto& [key, value] : expected)
      EXPECT_EQ(page.at(key), value) << session << " " << key;
  }
}

TEST_F(DataPages, TheReportIsMailedOnDemandAndPacedForDomainAdministrators) {
  DomainReportPacer().Reset();
  CountMessages();
  const std::string submitted = Path("Submitted");
  struct ReportCase {
    const char* session;
    bool json;
    bool enabled;
    const char* answer;  // the whole body for json, else a text it holds
    std::size_t mails;   // in the folder afterwards
  };
  const ReportCase cases[] = {
      {"domainadmin", true, true, "<!html>1", 1},
      {"domainadmin", true, true, "<!html>0", 1},  // again within the minute: not sent
      {"serveradmin", true, true, "<!html>1", 2},  // server administrators are not paced
      {"serveradmin", false, true, "Templates uncached.", 3},
      {"serveradmin", true, false, "<!html>1", 3},  // statistics off: the same answer, no mail
      {"domainadmin", false, true, "Templates uncached.", 3},
  };
  for (const ReportCase& c : cases) {
    SStatistics::Instance().SetEnabled(c.enabled);
    const testsupport::WebAnswer answer =
        Post(c.session, "statistics", std::string("getreport=1") + (c.json ? "&is_json=1" : ""));
    EXPECT_EQ(answer.code, 200) << c.session;
    if (c.json)
      EXPECT_EQ(answer.body, c.answer) << c.session;
    else
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
    EXPECT_EQ(answer.Header("Cache-Control"), "max-age=0, must-revalidate");
    EXPECT_EQ(Mails(submitted), c.mails) << c.session << " " << c.json;
  }
  for (const auto& entry : fs::directory_iterator(submitted)) {
    const std::string mail = base_.Read("Submitted/" + entry.path().filename().string());
    EXPECT_NE(mail.find("postmaster@mail.example.com"), std::string::npos);
  }
  // The report changed no counter.
  EXPECT_EQ(Fields(Get("serveradmin", "statistics").body).at("session.messagecount"), "4");
}

// A GET mails nothing, whoever links to it: the report is a post of one of our own pages, with
// the session's form token. Neither does a post from another site or without the token.
TEST_F(DataPages, OnlyTheOwnPagesPostMailsTheReport) {
  DomainReportPacer().Reset();
  const std::string submitted = Path("Submitted");
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    bool token;
    int code;
  };
  const Case cases[] = {
      {"GET", "/Session/serveradmin/statistics?getreport=1", "Referer: http://evil.example/\r\n",
       false, 200},
      {"GET", "/Session/domainadmin/statistics?getreport=1&is_json=1", "", false, 200},
      {"POST", "/Session/serveradmin/statistics", "Origin: http://evil.example\r\n", true, 403},
      {"POST", "/Session/domainadmin/statistics", "Referer: http://evil.example/statistics\r\n",
       true, 403},
      {"POST", "/Session/serveradmin/statistics", "", false, 403},
      {"POST", "/statistics", "", false, 307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
    const std::string body =
        c.method[0] == 'P'
            ? (c.token ? testsupport::WithFormToken(*server_, c.target, "getreport=1")
                       : "getreport=1")
            : "";
    const testsupport::WebAnswer answer =
        testsupport::WebRequest(port_, c.method, c.target, body, c.headers);
    EXPECT_EQ(answer.code, c.code);
    // The GET shows the page itself.
    if (c.code == 200) {
      EXPECT_EQ(Fields(answer.body).count("session.messagecount"), 1u);
    }
    EXPECT_EQ(Mails(submitted), 0u);
  }
  // The post of the page itself (its Origin) mails it; the domain administrator's was not
  // counted by the pacer above.
  const testsupport::WebAnswer posted = testsupport::WebRequest(
      port_, "POST", "/Session/domainadmin/statistics",
      testsupport::WithFormToken(*server_, "/Session/domainadmin/statistics",
                                 "getreport=1&is_json=1"),
      "Origin: " + own + "\r\n");
  EXPECT_EQ(posted.body, "<!html>1");
  EXPECT_EQ(Mails(submitted), 1u);
}

TEST(ReportPacer, LetsOneReportThroughPerMinute) {
  ReportPacer pacer;
  EXPECT_TRUE(pacer.Allow(1000));
  EXPECT_FALSE(pacer.Allow(1000));
  EXPECT_FALSE(pacer.Allow(1059));
  EXPECT_TRUE(pacer.Allow(1060));
  EXPECT_FALSE(pacer.Allow(1100));
  pacer.Reset();
  EXPECT_TRUE(pacer.Allow(1100));
}

TEST_F(DataPages, AConfirmedResetClearsEverythingAndWritesTheFile) {
  CountMessages();
  ASSERT_TRUE(SStatistics::Instance().Save());

  // Without both fields, or from a domain administrator, nothing changes.
  for (const char* body : {"reset=1", "resetconfirm=1", ""}) {
    const FieldMap page = PostAndShow("serveradmin", "statistics", body);
    EXPECT_EQ(page.at("message"), "") << body;
    EXPECT_EQ(page.at("error"), "") << body;
    EXPECT_EQ(page.at("totals.messagecount"), "4") << body;
  }
  FieldMap page = PostAndShow("domainadmin", "statistics", "reset=1&resetconfirm=1");
  EXPECT_EQ(page.at("error"), "You are not allowed to do this.");
  EXPECT_EQ(page.at("session.messagecount"), "4");

  // A line of the same module first: the log counts a repeated line instead of printing it.
  kel::logline("Statistics") << "reset test";
  testing::internal::CaptureStdout();
  page = PostAndShow("serveradmin", "statistics", "reset=1&resetconfirm=1");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("* Statistics: All statistics has been cleared\n"), std::string::npos) << log;
  EXPECT_EQ(page.at("message"), "All statistics have been cleared.");
  for (const char* key : {"session.messagecount", "session.scannedcount", "session.spamcount",
                          "totals.messagecount", "totals.scannedcount", "totals.spamcount"})
    EXPECT_EQ(page.at(key), "0") << key;
  EXPECT_EQ(page.at("session.uniquerecipients"), "0");
  EXPECT_EQ(page.at("totals.spamcountbyhour").find("[2/"), std::string::npos);

  const cgp::DataSet file = cgp::DataSet::FromFile(Path("data/tarnquill.statistics"));
  ASSERT_EQ(file->type, cgp::DataSet::DICTIONARY);
  EXPECT_EQ(file->dictionary.at("messagecount")->text, "0");
  EXPECT_EQ(file->dictionary.at("spamcount")->text, "0");
}

TEST_F(DataPages, AResetThatCannotBeSavedSaysSo) {
  CountMessages();
  fs::remove(Path("data/tarnquill.statistics"));
  fs::create_directories(Path("data/tarnquill.statistics"));  // a folder in the file's place
  const FieldMap page = PostAndShow("serveradmin", "statistics", "reset=1&resetconfirm=1");
  EXPECT_EQ(page.at("error").rfind("All statistics have been cleared, but the statistics file "
                                   "could not be written",
                                   0),
            0u)
      << page.at("error");
  EXPECT_EQ(page.at("totals.messagecount"), "0");
}

// The shipped template: tables and charts with the counted figures.
class ShippedStatisticsPage : public DataPages {
 protected:
  const std::map<std::string, std::string>& Templates() override { return NoTemplates(); }
};

TEST_F(ShippedStatisticsPage, RendersTablesAndCharts) {
  CountMessages();
  const std::string domain = Get("domainadmin", "statistics").body;
  EXPECT_NE(domain.find("<title>Tarnquill - Statistics</title>"), std::string::npos);
  EXPECT_NE(
      domain.find("<tr data-key=\"scannedcount\"><th>Messages scanned</th><td>3</td><td>3</td>"),
      std::string::npos)
      << domain;
  EXPECT_NE(domain.find("<rect x=\"0\" y=\"0\" width=\"0.8\" height=\"1\"><title>0</title></rect>"),
            std::string::npos);
  EXPECT_NE(domain.find("height=\"35\"><title>2</title>"), std::string::npos);
  EXPECT_NE(domain.find("id=\"tq-getreport\""), std::string::npos);
  // The report is a post of the page, with the session's form token.
  EXPECT_NE(
      domain.find(
          "<form method=\"post\" action=\"/Session/domainadmin/statistics\" target=\"_blank\" "
          "id=\"tq-report\">\n<input type=\"hidden\" name=\"formtoken\" value=\"" +
          server_->FindSession("domainadmin")->formToken +
          "\">\n<input type=\"hidden\" name=\"getreport\" value=\"1\">"),
      std::string::npos)
      << domain;
  EXPECT_EQ(domain.find("name=\"reset\""), std::string::npos);
  EXPECT_EQ(domain.find("[ERROR"), std::string::npos);
  EXPECT_NE(Get("serveradmin", "statistics").body.find("name=\"reset\""), std::string::npos);
}

// The figures as the page shows them: the true average size (not whole KiB), a 24-hour time of
// the last clearing, a total of nothing as 0 with its unit, an average of nothing as nothing.
TEST_F(ShippedStatisticsPage, ShowsTrueFiguresWithTheirUnits) {
  const auto row = [](const std::string& page, const std::string& key) {
    const std::size_t at = page.find("<tr data-key=\"" + key + "\">");
    if (at == std::string::npos) return std::string();
    const std::size_t cells = page.find("<td>", at);
    return page.substr(cells, page.find("</tr>", cells) - cells);
  };
  const std::string before = Get("domainadmin", "statistics").body;
  EXPECT_EQ(row(before, "totalsize"), "<td>0 KiB</td><td>0 KiB</td>");
  EXPECT_EQ(row(before, "ocrtime"), "<td>0 s</td><td>0 s</td>");
  EXPECT_EQ(row(before, "processcputime"), "<td>0 s</td><td>0 s</td>");
  for (const char* average : {"avgmessagesize", "avgprocesstime", "avgprocesscputime", "avgscore",
                              "avgspamscore", "avggoodscore", "avgocrscore", "avgocrtime"})
    EXPECT_EQ(row(before, average), "<td></td><td></td>") << average;

  std::tm local{};
  const std::time_t now = pagetest::kNow;
  ::localtime_r(&now, &local);
  char shown[64];
  ASSERT_GT(std::strftime(shown, sizeof shown, "%H:%M:%S %a %d-%b-%Y", &local), 0u);
  EXPECT_NE(before.find("<span id=\"tq-resettime\">" + std::string(shown) + "</span>"),
            std::string::npos)
      << before;

  CountMessages();  // 7680 bytes in 4 messages: 1.875 KiB each
  const std::string after = Get("domainadmin", "statistics").body;
  EXPECT_EQ(row(after, "avgmessagesize"), "<td>1.9 KiB</td><td>1.9 KiB</td>");
  EXPECT_EQ(row(after, "totalsize"), "<td>7.5 KiB</td><td>7.5 KiB</td>");
  // Times with the decimals they need: 121 ms of clock and 22 ms of processor time in all, for
  // the 4 recipients counted.
  EXPECT_EQ(row(after, "processtime"), "<td>0.12 s</td><td>0.12 s</td>");
  EXPECT_EQ(row(after, "avgprocesstime"), "<td>30.25 ms</td><td>30.25 ms</td>");
  EXPECT_EQ(row(after, "processcputime"), "<td>0.02 s</td><td>0.02 s</td>");
  EXPECT_EQ(row(after, "avgprocesscputime"), "<td>5.50 ms</td><td>5.50 ms</td>");
  // Two of the three scanned were spam: the good mail's average is the one left. No image was
  // read: its averages stay empty.
  EXPECT_EQ(row(after, "avggoodscore"), "<td>0.10</td><td>0.10</td>");
  EXPECT_EQ(row(after, "avgocrtime"), "<td></td><td></td>");
  EXPECT_EQ(row(after, "avgocrscore"), "<td></td><td></td>");

  // Nothing but spam: no good mail to average.
  SStatistics::Instance().ResetAll();
  SStatistics::Instance().RecordMessage(95, {{"ann", "example.test"}}, 2048, 40, 8, "192.0.2.1");
  const std::string spam = Get("domainadmin", "statistics").body;
  EXPECT_EQ(row(spam, "avggoodscore"), "<td></td><td></td>");
  EXPECT_EQ(row(spam, "avgspamscore"), "<td>0.95</td><td>0.95</td>");
}

TEST(StatisticsFigures, DecimalFigure) {
  struct Case {
    std::uint64_t amount;
    double divisor;
    int decimals;
    const char* shown;
  };
  const Case cases[] = {
      {0, 3, 2, "0"},       {5, 0, 2, "0"},       {7, 11, 2, "0.64"},
      {5, 1000, 2, "0.01"}, {4, 1000, 2, "0.00"}, {1290 * 1024, 1024, 1, "1290.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecimalFigure(c.amount, c.divisor, c.decimals), c.shown)
        << c.amount << "/" << c.divisor;
  }
}

// Sizes in the largest unit that leaves at least 1 of it, up to GiB.
TEST(StatisticsFigures, Sizes) {
  struct Case {
    double bytes;
    const char* shown;
  };
  const Case cases[] = {
      {0, "0 KiB"},
      {100, "0.1 KiB"},
      {1536, "1.5 KiB"},
      {1048525, "1.0 MiB"},  // 1023.95 KiB would read 1024.0 KiB
      {16741.5 * 1024, "16.3 MiB"},
      {1024.0 * 1024 * 1024, "1.0 GiB"},
      {5000.0 * 1024 * 1024 * 1024, "5000.0 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(SizeFigure(c.bytes), c.shown) << c.bytes;
}

TEST(StatisticsFigures, AverageMessageSize) {
  struct Case {
    std::uint64_t bytes, messages;
    const char* shown;
  };
  const Case cases[] = {
      {0, 0, ""},           {0, 5, "0 KiB"},         {34 * 1024, 81, "0.4 KiB"},
      {1536, 1, "1.5 KiB"}, {5000000, 3, "1.6 MiB"}, {100, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AverageMessageSize(c.bytes, c.messages), c.shown) << c.bytes << "/" << c.messages;
}

}  // namespace
