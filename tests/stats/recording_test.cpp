// Message recording: scores into counters and buckets, recipients, sources and targets, sizes
// and times, the timing slot and its log lines, OCR, rules, the event counters, and what a
// cluster client sends to its controller instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kel/exception.h"
#include "mail_base.h"
#include "stats/statistics_link.h"
#include "support/temp_folder.h"

namespace {

using cgp::Address;
using cgp::DataSet;
using statstest::Statistics;
using testing::HasSubstr;

const Address kJoe{"joe", "example.com"};
const Address kAnn{"ann", "example.com"};
const Address kBob{"bob", "example.org"};

std::string Text(const DataSet& set, const std::string& key) {
  const auto it = set->dictionary.find(key);
  return it == set->dictionary.end() ? "(missing)" : it->second->text;
}

std::string SeriesValue(const Statistics& stats, const char* key, std::size_t index) {
  return Text(stats.Counters(SStatistics::kTotals)->dictionary[key]->array.at(index), "value");
}

const char* const kBuckets[] = {"scores_0",     "scores_1_19",  "scores_20_39", "scores_40_59",
                                "scores_60_79", "scores_80_99", "scores_100"};

TEST(Recording, ScoresCountByTheirTruncatedHundredths) {
  struct Case {
    double score;
    std::uint64_t scanned;
    std::uint64_t spam;
    std::uint64_t sum;  // "sumscore"
    const char* bucket;
  };
  const Case kCases[] = {
      {-1, 0, 0, 0, nullptr},           {0, 1, 0, 0, "scores_0"},
      {0.58, 1, 0, 57, "scores_40_59"},  // 0.58 * 100 falls just short of 58
      {0.59, 1, 0, 59, "scores_40_59"}, {0.60, 1, 1, 60, "scores_60_79"},
      {1.00, 1, 1, 100, "scores_100"},
  };
  for (const auto& c : kCases) {
    Statistics stats;
    StatisticsOptions quiet;
    quiet.log_miscellaneous = false;
    stats.SetOptions(quiet);
    stats.StartMessage(2000);
    stats.EndMessage(1, c.score, {kJoe}, "192.0.2.1");
    EXPECT_EQ(stats.Get("messagecount", SStatistics::kDaily), 1u) << c.score;
    EXPECT_EQ(stats.Get("summessagesize", SStatistics::kTotals), 2000u) << c.score;
    EXPECT_EQ(stats.Get("scannedcount", SStatistics::kSession), c.scanned) << c.score;
    EXPECT_EQ(stats.Get("spamcount", SStatistics::kTotals), c.spam) << c.score;
    EXPECT_EQ(stats.Get("sumscore", SStatistics::kDaily), c.sum) << c.score;
    EXPECT_EQ(stats.Get(c.spam ? "sumspamscore" : "sumgoodscore", SStatistics::kDaily),
              c.scanned ? c.sum : 0)
        << c.score;
    EXPECT_EQ(stats.UniqueRecipients(), c.scanned) << c.score;
    EXPECT_EQ(stats.SpamFromSource("192.0.2.1"), c.spam) << c.score;
    for (const char* bucket : kBuckets) {
      const bool counted = c.bucket && std::string(bucket) == c.bucket;
      EXPECT_EQ(stats.Get(bucket, SStatistics::kDaily), counted ? 1u : 0u)
          << c.score << " " << bucket;
    }
  }
}

class RecordingOnAClock : public statstest::MailBase {};

// The hash of the last recipient is kept for the next message: each recipient counts once as a
// distinct one, whether it repeats the last, follows another or differs in one part only.
TEST_F(RecordingOnAClock, EachDistinctRecipientCountsOnceWhateverCameBefore) {
  const Address joe_elsewhere{"joe", "example.org"};
  const Address bob_here{"bob", "example.com"};
  const struct {
    std::set<Address> recipients;
    std::size_t distinct;
  } kMessages[] = {
      {{kJoe}, 1},          {{kJoe}, 1},          {{kAnn}, 2},           {{kAnn, kJoe}, 2},
      {{joe_elsewhere}, 3}, {{joe_elsewhere}, 3}, {{bob_here, kBob}, 5}, {{kJoe, kBob}, 5},
  };
  for (const auto& m : kMessages) {
    stats_.RecordMessage(20, m.recipients, 1000, 10, 1, "");
    EXPECT_EQ(stats_.UniqueRecipients(), m.distinct) << m.recipients.size();
  }
}

// The counts of the last spam source and recipient are found again without a look-up: spam from
// sources and to recipients that repeat, alternate and change in one part only, across a reset
// of the day's tables, counts as a fresh count of each message would.
TEST_F(RecordingOnAClock, SpamSourcesAndTargetsCountWhateverCameBefore) {
  const Address joe_elsewhere{"joe", "example.org"};
  const struct {
    const char* source;
    std::set<Address> recipients;
    bool reset_before;
  } kMessages[] = {
      {"192.0.2.1", {kJoe}, false},
      {"192.0.2.1", {kJoe}, false},
      {"192.0.2.2", {kJoe, kAnn}, false},
      {"192.0.2.1", {kAnn}, false},
      {"192.0.2.1", {joe_elsewhere}, false},
      {"192.0.2.1", {joe_elsewhere}, true},
      {"192.0.2.1", {kJoe}, false},
      {"", {kJoe, kBob}, true},
      {"", {kBob}, false},
  };
  std::map<std::string, std::uint32_t> sources;
  std::map<std::string, std::uint32_t> targets;
  for (const auto& m : kMessages) {
    if (m.reset_before) {
      stats_.Reset(SStatistics::kDaily);
      sources.clear();
      targets.clear();
    }
    stats_.RecordMessage(90, m.recipients, 1000, 10, 1, m.source);
    ++sources[m.source];
    for (const Address& recipient : m.recipients)
      ++targets[recipient.user + "@" + recipient.domain];
    for (const auto& [source, count] : sources)
      EXPECT_EQ(stats_.SpamFromSource(source), count) << source;
    for (const auto& [target, count] : targets)
      EXPECT_EQ(stats_.SpamToTarget(target), count) << target;
    EXPECT_EQ(stats_.SpamSources(), sources.size());
  }
}

TEST_F(RecordingOnAClock, RecipientsSourcesTargetsSeriesAndDailyExtremes) {
  // Tuesday (weekday 2), 15:20 local time.
  stats_.RecordMessage(30, {}, 1000, 40, 8, "192.0.2.1");
  stats_.RecordMessage(75, {kJoe, kAnn, kBob}, 3000, 900, 5, "");
  stats_.RecordMessage(60, {kJoe}, 2000, 20, 70, "");
  stats_.RecordMessage(-100, {kAnn}, 500, 10, 1, "192.0.2.7");

  const auto get = [this](const char* key, int set = SStatistics::kDaily) {
    return stats_.Get(key, set);
  };
  EXPECT_EQ(get("messagecount"), 4u);
  EXPECT_EQ(get("summessagesize"), 6500u);
  EXPECT_EQ(get("messageprocessingtime"), 970u);
  EXPECT_EQ(get("messageprocessingcputime"), 84u);
  // No recipient counts as one; three count as three.
  EXPECT_EQ(get("recipientsplittedscancount"), 5u);
  EXPECT_EQ(get("recipientsplittedspamcount"), 4u);
  EXPECT_EQ(get("sumspamscore"), 135u);
  EXPECT_EQ(get("sumgoodscore"), 30u);
  EXPECT_EQ(stats_.UniqueRecipients(), 3u);  // the unscanned message's recipient is not counted
  EXPECT_EQ(stats_.SpamFromSource(""), 2u);
  EXPECT_EQ(stats_.SpamFromSource("192.0.2.1"), 0u);
  EXPECT_EQ(stats_.SpamToTarget("joe@example.com"), 2u);
  EXPECT_EQ(stats_.SpamToTarget("bob@example.org"), 1u);
  EXPECT_EQ(get("minscantime"), 10u);
  EXPECT_EQ(get("maxscantime"), 900u);
  EXPECT_EQ(get("minscancputime"), 1u);
  EXPECT_EQ(get("maxscancputime"), 70u);
  EXPECT_EQ(get("maxscantime", SStatistics::kTotals), 0u);  // extremes are the day's only

  // The rule-usage report counts only in the totals.
  EXPECT_EQ(get("scannedcount_report", SStatistics::kTotals), 3u);
  EXPECT_EQ(get("spamcount_report", SStatistics::kTotals), 2u);
  EXPECT_EQ(get("scannedcount_report", SStatistics::kSession), 0u);

  EXPECT_EQ(SeriesValue(stats_, "messagecountbyday", 2), "4");
  EXPECT_EQ(SeriesValue(stats_, "scannedcountbyday", 2), "3");
  EXPECT_EQ(SeriesValue(stats_, "spamcountbyday", 2), "2");
  EXPECT_EQ(SeriesValue(stats_, "messagecountbyhour", 15), "4");
  EXPECT_EQ(SeriesValue(stats_, "spamcountbyhour", 15), "2");
  EXPECT_EQ(SeriesValue(stats_, "messagecountbyhour", 13), "0");  // not the UTC hour
}

// Messages are summed as numbers and written into the counter texts when the sets are next read.
// Whatever the texts held before (an edited or older file), the sets must come out as if each
// message had been written at once: one object is read after every message, the other only at
// the end, and both, saved and loaded again, must hold the same texts.
TEST_F(RecordingOnAClock, CountersSummedBetweenReadsMatchCountingEachMessage) {
  struct Message {
    int hundredths;
    std::vector<Address> recipients;
    std::uint32_t size, clockMs, cpuMs;
  };
  const std::vector<Message> kMessages = {
      {0, {kJoe}, 0, 0, 0},        {75, {kJoe, kAnn}, 900, 30, 0}, {-100, {}, 10, 5, 0},
      {59, {}, 4000000000u, 7, 0}, {100, {kBob}, 1, 0, 0},         {0, {kAnn}, 0, 3, 0},
  };
  // Starting texts of the counters, series values and extremes the messages raise.
  const std::pair<const char*, const char*> kTotals[] = {
      {"sumscore", "abc"},                         // no number: becomes one even when 0 is added
      {"summessagesize", "18446744073709551615"},  // wraps as a single add would
      {"scannedcount", " 7"},
      {"spamcount_report", "-3"},
  };
  const std::pair<const char*, const char*> kDaily[] = {
      {"minscantime", "4"},  // lower than every message's time
      {"maxscancputime", "x"},
      {"scores_0", "2"},
  };
  const auto prepare = [&](statstest::Statistics& stats) {
    stats.SetClock([this] { return now_.load(); });
    stats.ResetAll();
    const DataSet totals = stats.Counters(SStatistics::kTotals);
    for (const auto& [key, text] : kTotals) totals->dictionary[key] = DataSet(text);
    // Missing, and every message adds 0: still made by the first add.
    totals->dictionary.erase("messageprocessingcputime");
    const DataSet daily = stats.Counters(SStatistics::kDaily);
    for (const auto& [key, text] : kDaily) daily->dictionary[key] = DataSet(text);
    daily->dictionary.erase("sumgoodscore");
    auto& days = totals->dictionary["messagecountbyday"]->array;
    days[2]->dictionary["value"] = DataSet("-5");
    auto& hours = totals->dictionary["scannedcountbyhour"]->array;
    hours[15]->dictionary["value"] = DataSet("9223372036854775805");  // saturates
    totals->dictionary["spamcountbyday"]->array[2] = DataSet("not a dictionary");
    totals->dictionary["spamcountbyhour"]->array[15]->dictionary.erase("value");
  };
  const auto sets = [](const SStatistics& stats) {
    std::string all;
    for (int set : {SStatistics::kTotals, SStatistics::kSession, SStatistics::kDaily})
      all += DataSet::ToString(stats.Counters(set), false) + "\n";
    return all;
  };

  statstest::Statistics each;
  statstest::Statistics summed;
  prepare(each);
  prepare(summed);
  // A handle taken out before keeps its text in both.
  const DataSet taken = each.Counters(SStatistics::kSession)->dictionary["messagecount"];
  const DataSet takenSummed = summed.Counters(SStatistics::kSession)->dictionary["messagecount"];
  for (const Message& m : kMessages) {
    each.RecordMessage(m.hundredths, {m.recipients.begin(), m.recipients.end()}, m.size, m.clockMs,
                       m.cpuMs, "");
    sets(each);
    summed.RecordMessage(m.hundredths, {m.recipients.begin(), m.recipients.end()}, m.size,
                         m.clockMs, m.cpuMs, "");
  }
  const std::string expected = sets(each);
  EXPECT_EQ(sets(summed), expected);
  EXPECT_EQ(taken->text, "0");
  EXPECT_EQ(takenSummed->text, "0");
  EXPECT_EQ(summed.Get("sumscore", SStatistics::kTotals), 234u);
  EXPECT_EQ(summed.Get("summessagesize", SStatistics::kTotals), 4000000910u);
  EXPECT_EQ(summed.Get("minscantime", SStatistics::kDaily), 0u);
  EXPECT_EQ(Text(summed.Counters(SStatistics::kTotals), "messageprocessingcputime"), "0");
  EXPECT_EQ(SeriesValue(summed, "scannedcountbyhour", 15), "9223372036854775807");
  EXPECT_EQ(SeriesValue(summed, "messagecountbyday", 2), "1");
  EXPECT_EQ(SeriesValue(summed, "spamcountbyhour", 15), "2");

  // The file holds the same texts, and reads back to them.
  std::filesystem::create_directories(base_ / "data");
  summed.LoadValue(base_ / "data/tarnquill.statistics", summed.Counters(SStatistics::kTotals));
  each.LoadValue(base_ / "data/unused.statistics", each.Counters(SStatistics::kTotals));
  summed.RecordMessage(80, {kJoe}, 5, 6, 7, "");
  each.RecordMessage(80, {kJoe}, 5, 6, 7, "");
  ASSERT_TRUE(summed.Save());
  statstest::Statistics again;
  again.SetClock([this] { return now_.load(); });
  again.Load(base_.Path());
  EXPECT_EQ(DataSet::ToString(again.Counters(SStatistics::kTotals), false),
            DataSet::ToString(each.Counters(SStatistics::kTotals), false));
}

TEST_F(RecordingOnAClock, TimingLogsTheTimesAndSavesOnTheHour) {
  stats_.LoadValue(base_ / "data/tarnquill.statistics", DataSet::FromString("{version = 2801;}"));
  std::filesystem::create_directories(base_ / "data");
  SetOptions([](StatisticsOptions& o) { o.log_miscellaneous = true; });
  statstest::ForgetLastLogLine("Statistics");
  testing::internal::CaptureStdout();
  stats_.StartMessage(4096);
  stats_.EndMessage(7, 0.2, {kJoe}, "");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, testing::ContainsRegex("\\* \\[7\\] Statistics: Processing time \\(clock\\): "
                                          "[0-9]+ms\n\\* \\[7\\] Statistics: Processing time "
                                          "\\(CPU usr\\+sys\\): [0-9]+ms\n"));
  EXPECT_EQ(stats_.Get("summessagesize", SStatistics::kTotals), 4096u);
  EXPECT_FALSE(std::filesystem::exists(base_ / "data/tarnquill.statistics"));

  // An end without a start records nothing, but an hour after the load it saves.
  SetOptions([](StatisticsOptions& o) { o.log_miscellaneous = false; });
  now_ += SStatistics::kSaveInterval + 1;
  stats_.EndMessage(8, 0.2, {kJoe}, "");
  EXPECT_EQ(stats_.Get("messagecount", SStatistics::kTotals), 1u);
  EXPECT_THAT(statstest::ReadFile(base_ / "data/tarnquill.statistics"),
              HasSubstr("summessagesize = 4096;"));
}

// The timing lines of one message after another are each whole: the kept buffers hold their
// words once, whatever number the message before wrote after them.
TEST_F(RecordingOnAClock, TimingLinesOfMessageAfterMessageAreWhole) {
  SetOptions([](StatisticsOptions& o) { o.log_miscellaneous = true; });
  statstest::ForgetLastLogLine("Statistics");
  testing::internal::CaptureStdout();
  for (const int seq : {11, 12, 13}) {
    stats_.StartMessage(100);
    stats_.EndMessage(seq, 0.2, {kJoe}, "");
  }
  const std::string log = testing::internal::GetCapturedStdout();
  std::string expected;
  for (const char* seq : {"11", "12", "13"}) {
    expected +=
        std::string("\\* \\[") + seq + "\\] Statistics: Processing time \\(clock\\): [0-9]+ms\n";
    expected += std::string("\\* \\[") + seq +
                "\\] Statistics: Processing time \\(CPU usr\\+sys\\): [0-9]+ms\n";
  }
  EXPECT_THAT(log, testing::MatchesRegex(expected));
}

TEST_F(RecordingOnAClock, OcrRulesAndEventCounters) {
  stats_.StartMessage(100);
  stats_.EndOcr(0.9);  // no OCR pass started
  stats_.StartOcr();
  stats_.EndOcr(0.65);
  stats_.StartOcr();
  stats_.EndOcr(0.2);
  stats_.EndMessage(1, 0.1, {}, "");
  stats_.StartOcr();  // outside a message's timing
  stats_.EndOcr(0.9);
  EXPECT_EQ(stats_.Get("ocrcount", SStatistics::kSession), 2u);
  EXPECT_EQ(stats_.Get("ocrspam", SStatistics::kDaily), 1u);
  EXPECT_EQ(stats_.Get("ocrscore", SStatistics::kTotals), 85u);
  stats_.RecordOcr(70, 1500);
  EXPECT_GE(stats_.Get("ocrprocessingtime", SStatistics::kTotals), 1500u);
  EXPECT_EQ(stats_.Get("ocrspam", SStatistics::kTotals), 2u);

  stats_.RecordRegexMatches({});
  stats_.RecordRegexMatches({"Rule A", "Rule B"});
  stats_.RecordRegexMatches({"Rule A"});
  const DataSet totals = stats_.Counters(SStatistics::kTotals);
  EXPECT_EQ(DataSet::ToString(totals->dictionary["regexusage"], false),
            DataSet::ToString(DataSet::FromString("{\"Rule A\" = 2; \"Rule B\" = 1;}"), false));
  EXPECT_EQ(Text(totals->dictionary["regexusage_report"], "Rule A"), "2");
  EXPECT_EQ(Text(stats_.Counters(SStatistics::kSession)->dictionary["regexusage"], "Rule B"), "1");
  EXPECT_TRUE(stats_.Counters(SStatistics::kDaily)->dictionary["regexusage"]->dictionary.empty());
  EXPECT_EQ(stats_.Get("regexusagecount", SStatistics::kDaily), 2u);

  const std::pair<void (SStatistics::*)(), const char*> kEvents[] = {
      {&SStatistics::AddFalsePositive, "falsepositivecount"},
      {&SStatistics::AddFalseNegative, "falsenegativecount"},
      {&SStatistics::AddWhitelisted, "whitelistedcount"},
      {&SStatistics::AddBlacklisted, "blacklistedcount"},
      {&SStatistics::AddDirectReply, "directreplycount"},
  };
  for (const auto& [add, key] : kEvents) {
    (stats_.*add)();
    for (int set : {SStatistics::kTotals, SStatistics::kSession, SStatistics::kDaily})
      EXPECT_EQ(stats_.Get(key, set), 1u) << key << " " << set;
  }
  stats_.AddReportCount(5);
  stats_.AddReportCount(-1);
  for (const auto& [add, key] : kEvents) EXPECT_EQ(stats_.Get(key, SStatistics::kDaily), 1u);
}

TEST_F(RecordingOnAClock, SwitchedOffOnlyTheEventCountersCount) {
  stats_.SetEnabled(false);
  stats_.StartMessage(100);
  stats_.StartOcr();
  stats_.EndOcr(0.9);
  stats_.EndMessage(1, 0.9, {kJoe}, "");
  stats_.AddWhitelisted();
  stats_.SetEnabled(true);
  stats_.EndMessage(2, 0.9, {kJoe}, "");  // the timing never began
  EXPECT_EQ(stats_.Get("messagecount", SStatistics::kTotals), 0u);
  EXPECT_EQ(stats_.Get("ocrcount", SStatistics::kTotals), 0u);
  EXPECT_EQ(stats_.Get("whitelistedcount", SStatistics::kTotals), 1u);
}

class ClientRecording : public RecordingOnAClock {
 protected:
  ClientRecording() {
    ClientMode = true;
    StatisticsLink link;
    link.message_complete = [this](int h, const std::set<Address>& recipients, std::uint32_t size,
                                   std::uint32_t, const std::string& source) {
      sent_.push_back("message " + std::to_string(h) + " " + std::to_string(recipients.size()) +
                      " " + std::to_string(size) + " [" + source + "]");
    };
    link.ocr_complete = [this](int h, std::uint32_t) {
      sent_.push_back("ocr " + std::to_string(h));
    };
    link.report_mail = [this](int type) { sent_.push_back("event " + std::to_string(type)); };
    link.report_outbound = [this](const std::string& account, int count, double score) {
      sent_.push_back("outbound " + account + " " + std::to_string(count) + " " +
                      std::to_string(static_cast<int>(score * 100)));
    };
    SetStatisticsLink(link);
  }
  ~ClientRecording() override {
    SetStatisticsLink(StatisticsLink{});
    ClientMode = false;
  }

  std::vector<std::string> sent_;
};

TEST_F(ClientRecording, EverythingGoesToTheControllerAndNothingCountsHere) {
  stats_.StartMessage(700);
  stats_.StartOcr();
  stats_.EndOcr(0.58);
  stats_.AddBlacklisted();
  stats_.AddFalseNegative();
  stats_.MonitorOutbound("joe@example.com", 3, 0.75);
  stats_.EndMessage(1, 0.6, {kJoe, kAnn}, "192.0.2.4");
  stats_.RecordRegexMatches({"Rule A"});  // the filter sends rule names itself
  EXPECT_EQ(sent_, (std::vector<std::string>{"ocr 57", "event 3", "event 1",
                                             "outbound joe@example.com 3 75",
                                             "message 60 2 700 [192.0.2.4]"}));
  for (const char* key : {"messagecount", "ocrcount", "blacklistedcount", "falsenegativecount"})
    EXPECT_EQ(stats_.Get(key, SStatistics::kTotals), 0u) << key;
  EXPECT_EQ(stats_.Get("regexusagecount", SStatistics::kTotals), 1u);

  // Without a link to the controller, the request fails as the controller's other requests do.
  SetStatisticsLink(StatisticsLink{});
  EXPECT_THROW(stats_.AddWhitelisted(), ControllerException);
}

}  // namespace
