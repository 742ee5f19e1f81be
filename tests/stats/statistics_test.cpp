// The statistics object: counters and their resets, the series, the statistics file and the
// derived figures of a summary.
#include "stats/statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cgp/core_values.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "support/temp_folder.h"

namespace {

using cgp::DataSet;

// Reaches the distinct-recipient set, which only message recording fills.
class Statistics : public SStatistics {
 public:
  // Fills recipients_ with the numbers 0 to count-1, so UniqueRecipients reports count without any
  // message being recorded; a second call with the same or a smaller count adds nothing, since
  // those numbers are already in the set.
  void AddRecipients(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) recipients_.insert(static_cast<std::uint32_t>(i));
  }
  // Raises one source's spam count; SpamSources gives the number of distinct sources, which shows
  // whether a reset cleared the day's tables.
  void AddSpamSource(const std::string& source) { ++spamPerSource_[source]; }
  std::size_t SpamSources() const { return spamPerSource_.size(); }
};

// An absent key reads as "(missing)", so checks can tell a key that a reset or summary never wrote
// from one holding an empty text.
std::string Text(const DataSet& set, const std::string& key) {
  const auto it = set->dictionary.find(key);
  return it == set->dictionary.end() ? "(missing)" : it->second->text;
}

// Assigns a fresh string DataSet to the slot, replacing whatever the key held, of whatever type.
void Put(const DataSet& set, const std::string& key, const std::string& value) {
  set->dictionary[key] = DataSet(value);
}

// A file that cannot be opened reads as an empty string, so a search in a file not yet written
// finds nothing instead of failing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Taken just before a reset or load, so resettime and the hourly save can be checked against it
// with at-least comparisons.
std::int64_t Now() { return kel::SystemTime(); }

// ReadCounterText skips leading blanks and reads digits up to the first other character, so "3x"
// gives 3; a sign, no digits, or a value above 18446744073709551615 gives 0.
TEST(Statistics, CountersReadAsUnsignedNumbersAndAddRaisesAllThreeSets) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  const Case kCases[] = {
      {"12", 12},
      {" 7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // does not fit: not a number
      {"abc", 0},
      {"", 0},
      {"-5", 0},
      {"3x", 3},
  };
  for (const auto& c : kCases) EXPECT_EQ(ReadCounterText(c.text), c.value) << c.text;

  Statistics stats;
  // An unknown key reads as 0, and reading it adds no entry to the set.
  EXPECT_EQ(stats.Get("nosuchkey", SStatistics::kTotals), 0u);
  EXPECT_EQ(stats.Counters(SStatistics::kTotals)->dictionary.count("nosuchkey"), 0u);

  // Each set starts from a different text: "abc" reads as 0, so the totals become "5"; the
  // session's 10 becomes 15; the daily 4294967296, which is 2^32, becomes 4294967301, so the sum
  // is not cut to 32 bits.
  Put(stats.Counters(SStatistics::kTotals), "whitelistedcount", "abc");
  Put(stats.Counters(SStatistics::kSession), "whitelistedcount", "10");
  Put(stats.Counters(SStatistics::kDaily), "whitelistedcount", "4294967296");
  stats.Add("whitelistedcount", 5);
  EXPECT_EQ(Text(stats.Counters(SStatistics::kTotals), "whitelistedcount"), "5");
  EXPECT_EQ(stats.Get("whitelistedcount", SStatistics::kSession), 15u);
  EXPECT_EQ(stats.Get("whitelistedcount", SStatistics::kDaily), 4294967301u);
}

// A counter changes for every message; a handle to its old value that someone took out before
// (a page, the report) keeps that value, and a counter that is no plain text becomes one.
TEST(Statistics, AddLeavesHandlesTakenEarlierAlone) {
  Statistics stats;
  stats.Add("spamcount", 2);
  // taken refers to the object the totals hold after the first add; the later adds must not write
  // into it, so it keeps "2" while the counter reads 5 and then 6.
  const DataSet taken = stats.Counters(SStatistics::kTotals)->dictionary["spamcount"];
  stats.Add("spamcount", 3);
  EXPECT_EQ(taken->text, "2");
  EXPECT_EQ(Text(stats.Counters(SStatistics::kTotals), "spamcount"), "5");
  stats.Add("spamcount", 1);
  EXPECT_EQ(Text(stats.Counters(SStatistics::kTotals), "spamcount"), "6");
  EXPECT_EQ(taken->text, "2");

  // A dictionary in the counter's place is not added to: it is replaced by a plain string holding
  // just the amount, 0 plus 4, with no entries left.
  stats.Counters(SStatistics::kSession)->dictionary["hamcount"] = DataSet(DataSet::DICTIONARY);
  stats.Add("hamcount", 4);
  const DataSet& replaced = stats.Counters(SStatistics::kSession)->dictionary["hamcount"];
  EXPECT_EQ(replaced->type, DataSet::STRING);
  EXPECT_EQ(replaced->text, "4");
  EXPECT_TRUE(replaced->dictionary.empty());
}

TEST(Statistics, ResetAllGivesEachSetItsKeys) {
  Statistics stats;
  stats.Add("messagecount", 3);
  stats.AddRecipients(2);
  stats.AddSpamSource("");
  stats.Reset(SStatistics::kSession);
  EXPECT_EQ(stats.SpamSources(), 1u);  // the day's tables go with the daily set only
  const std::int64_t before = Now();
  // ResetAll clears both the distinct recipients and the spam source that the session reset kept.
  stats.ResetAll();
  EXPECT_EQ(stats.UniqueRecipients(), 0u);
  EXPECT_EQ(stats.SpamSources(), 0u);

  // After ResetAll all three sets hold these counters as "0", version "2801", a resettime no
  // earlier than the time taken before, and a regexusage dictionary.
  for (int set : {SStatistics::kTotals, SStatistics::kSession, SStatistics::kDaily}) {
    const DataSet counters = stats.Counters(set);
    for (const char* key : {"messagecount", "avgscore", "ocrspam", "uniquerecipients",
                            "messageprocessingcputime", "regexusagecount"})
      EXPECT_EQ(Text(counters, key), "0") << set << " " << key;
    EXPECT_EQ(Text(counters, "version"), "2801");
    EXPECT_GE(static_cast<std::int64_t>(stats.Get("resettime", set)), before);
    EXPECT_EQ(counters->dictionary["regexusage"]->type, DataSet::DICTIONARY);
    // Derived values that a reset leaves to the next summary.
    EXPECT_EQ(Text(counters, "avgocrtime"), "(missing)");
    // Only the daily set keeps scan-time extremes, its minima starting at 18446744073709551615 and
    // its maxima at 0 so the first message sets both; only the other two sets hold the report
    // counts.
    const bool daily = set == SStatistics::kDaily;
    EXPECT_EQ(Text(counters, "scannedcount_report"), daily ? "(missing)" : "0") << set;
    EXPECT_EQ(Text(counters, "minscantime"), daily ? "18446744073709551615" : "(missing)");
    EXPECT_EQ(Text(counters, "maxscantime"), daily ? "0" : "(missing)");
    EXPECT_EQ(Text(counters, "minscancputime"), daily ? "18446744073709551615" : "(missing)");
    // count gives 0 or 1 and the bool converts to the same, so the day and hour series live in the
    // totals alone.
    EXPECT_EQ(counters->dictionary.count("messagecountbyday"), set == SStatistics::kTotals);
  }

  const DataSet totals = stats.Counters(SStatistics::kTotals);
  EXPECT_EQ(totals->dictionary["regexusage_report"]->type, DataSet::DICTIONARY);
  // Each day series has seven entries and each hour series 24, every entry a dictionary with value
  // and norm of "0".
  const std::pair<const char*, std::size_t> kShapes[] = {
      {"messagecountbyday", 7},   {"scannedcountbyday", 7},   {"spamcountbyday", 7},
      {"messagecountbyhour", 24}, {"scannedcountbyhour", 24}, {"spamcountbyhour", 24}};
  for (const auto& [key, length] : kShapes) {
    const DataSet series = totals->dictionary[key];
    ASSERT_EQ(series->array.size(), length) << key;
    for (const auto& element : series->array) {
      EXPECT_EQ(Text(element, "value"), "0");
      EXPECT_EQ(Text(element, "norm"), "0");
    }
  }
}

TEST(Statistics, EnsureSeriesKeepsValuesAndRepairsWhatIsNotASeries) {
  Statistics stats;
  const DataSet totals = stats.Counters(SStatistics::kTotals);
  // Nine days valued 0, 10, ... 80 with a string at index 2: EnsureSeries cuts the array to seven,
  // keeping indexes 1 and 6 (10 and 60), and turns the string into a zeroed entry; a string in
  // place of the hour series becomes a 24-entry array.
  DataSet days(DataSet::ARRAY);
  for (int i = 0; i < 9; ++i) {
    DataSet element(DataSet::DICTIONARY);
    Put(element, "value", std::to_string(i * 10));
    Put(element, "norm", "1");
    days->array.push_back(element);
  }
  days->array[2] = DataSet("not a dictionary");
  totals->dictionary["messagecountbyday"] = days;
  Put(totals, "spamcountbyhour", "garbage");
  stats.EnsureSeries();

  const DataSet kept = totals->dictionary["messagecountbyday"];
  ASSERT_EQ(kept->array.size(), 7u);
  EXPECT_EQ(Text(kept->array[1], "value"), "10");
  EXPECT_EQ(Text(kept->array[2], "value"), "0");
  EXPECT_EQ(Text(kept->array[6], "value"), "60");
  const DataSet hours = totals->dictionary["spamcountbyhour"];
  EXPECT_EQ(hours->type, DataSet::ARRAY);
  EXPECT_EQ(hours->array.size(), 24u);
}

// TearDown clears the global ClientMode, so a test that sets it and stops early does not leave
// later tests running as a client.
class StatisticsFile : public testing::Test {
 protected:
  void TearDown() override { ClientMode = false; }

  // Load takes a folder, and the file lives at data/tarnquill.statistics beneath it.
  std::string FilePath() const { return dir_ / "data/tarnquill.statistics"; }
  void WriteStatisticsFile(const std::string& content) const {
    dir_.Write("data/tarnquill.statistics", content);
  }

  testsupport::TempFolder dir_;
};

TEST_F(StatisticsFile, MissingFileStartsFromZeroAndSavesRoundTrip) {
  Statistics stats;
  stats.Add("messagecount", 4);
  // Save returns false while no Load has run, even with a counter raised.
  EXPECT_FALSE(stats.Save());  // nothing before the load
  std::filesystem::create_directories(dir_ / "data");
  const std::int64_t before = Now();
  // The trailing slash gives the same file path as the bare folder used below; the missing file
  // resets the sets, dropping the 4 added before, and the load does not create it.
  stats.Load(dir_.Path() + "/");
  EXPECT_EQ(stats.Path(), FilePath());
  EXPECT_EQ(stats.Get("messagecount", SStatistics::kTotals), 0u);
  EXPECT_EQ(stats.Get("version", SStatistics::kTotals), 2801u);
  EXPECT_GE(static_cast<std::int64_t>(stats.Get("resettime", SStatistics::kTotals)), before);
  EXPECT_EQ(stats.Counters(SStatistics::kTotals)->dictionary["spamcountbyhour"]->array.size(), 24u);
  EXPECT_FALSE(std::filesystem::exists(FilePath()));

  stats.Add("spamcount", 2);
  EXPECT_TRUE(stats.Save());

  // A second object reads the saved totals back text for text; the session set is not taken from
  // the file and starts at 0.
  Statistics again;
  again.Load(dir_.Path());
  EXPECT_EQ(again.Get("spamcount", SStatistics::kTotals), 2u);
  EXPECT_EQ(again.Get("spamcount", SStatistics::kSession), 0u);
  EXPECT_EQ(DataSet::ToString(again.Counters(SStatistics::kTotals), false),
            DataSet::ToString(stats.Counters(SStatistics::kTotals), false));
}

TEST_F(StatisticsFile, AnotherVersionResetsEverythingAndTheNextSaveWritesTheCurrentOne) {
  // Version 2800 is not the current 2801, so the file's counts and the 3 added before the load are
  // all dropped, in every set.
  WriteStatisticsFile("{ version = 2800; messagecount = 77; minscancputime = 5; }\n");
  Statistics stats;
  stats.Add("messagecount", 3);
  stats.Load(dir_.Path());
  for (int set : {SStatistics::kTotals, SStatistics::kSession, SStatistics::kDaily})
    EXPECT_EQ(stats.Get("messagecount", set), 0u) << set;
  EXPECT_TRUE(stats.Save());
  Statistics again;
  again.Load(dir_.Path());
  EXPECT_EQ(again.Get("version", SStatistics::kTotals), 2801u);
  EXPECT_NE(ReadFile(FilePath()).find("version = 2801;"), std::string::npos);
}

TEST_F(StatisticsFile, MissingCpuMinimumIsAddedAndBrokenFilesStartFromZero) {
  // A current-version file without minscancputime keeps its counts and gains minscancputime at
  // 18446744073709551615 and maxscancputime at 0 in the totals and the session set.
  WriteStatisticsFile("{ version = 2801; messagecount = 77; }\n");
  Statistics stats;
  stats.Load(dir_.Path());
  EXPECT_EQ(stats.Get("messagecount", SStatistics::kTotals), 77u);
  for (int set : {SStatistics::kTotals, SStatistics::kSession}) {
    EXPECT_EQ(Text(stats.Counters(set), "minscancputime"), "18446744073709551615") << set;
    EXPECT_EQ(Text(stats.Counters(set), "maxscancputime"), "0") << set;
  }

  // The hourly save comes an hour after the load, not before.
  EXPECT_FALSE(stats.SaveWhenDue(Now()));
  EXPECT_FALSE(ReadFile(FilePath()).find("minscancputime") != std::string::npos);
  // One interval and a second after the load the save is due, and the file now holds the added
  // minimum.
  EXPECT_TRUE(stats.SaveWhenDue(Now() + SStatistics::kSaveInterval + 1));
  EXPECT_TRUE(ReadFile(FilePath()).find("minscancputime") != std::string::npos);
  // Half an interval after the load, and so before the save just made, is not due.
  EXPECT_FALSE(stats.SaveWhenDue(Now() + SStatistics::kSaveInterval / 2));

  // A truncated file, an array and a bare string each give zeroed sets at the current version.
  for (const char* broken : {"{ version = 2801; messagecount = ", "(1, 2, 3)", "\"text\""}) {
    WriteStatisticsFile(broken);
    Statistics fresh;
    fresh.Load(dir_.Path());
    EXPECT_EQ(fresh.Get("messagecount", SStatistics::kTotals), 0u) << broken;
    EXPECT_EQ(fresh.Get("version", SStatistics::kTotals), 2801u) << broken;
  }
}

TEST_F(StatisticsFile, ClientModeNeverWritesAndAFailedWriteIsReported) {
  WriteStatisticsFile("{ version = 2801; messagecount = 9; }\n");
  const std::string original = ReadFile(FilePath());
  Statistics stats;
  stats.Load(dir_.Path());
  stats.Add("messagecount", 1);
  // In client mode both saves return false, even two intervals after the load, and the file keeps
  // its bytes.
  ClientMode = true;
  EXPECT_FALSE(stats.Save());
  EXPECT_FALSE(stats.SaveWhenDue(Now() + 2 * SStatistics::kSaveInterval));
  EXPECT_EQ(ReadFile(FilePath()), original);
  ClientMode = false;

  // A folder in the file's place: the save fails, says so, and the counters stay.
  std::filesystem::remove(FilePath());
  // A folder at the file's path makes the write fail; the loaded 9 plus the added 1 stay in memory
  // as 10.
  std::filesystem::create_directories(FilePath());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(stats.Save());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("* Statistics: Unable to save statistics to " + FilePath()), std::string::npos)
      << log;
  EXPECT_EQ(stats.Get("messagecount", SStatistics::kTotals), 10u);
}

// Counters of one summary case and the derived texts expected from it.
struct SummaryCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> counters;
  // Fills the distinct-recipient set with this many numbers, the divisor of the per-user figures.
  std::size_t recipients;
  // True puts the counters into and summarises the session set, false the totals.
  bool session;
  std::vector<std::pair<const char*, const char*>> expected;
};

TEST(StatisticsSummary, DerivedFigures) {
  // In the first case avgscore is 248 over 4 scans, printed "0.62"; avggoodscore is 158 over the 3
  // scans that were not spam, 0.5267 printed "0.53"; avgmessagesize and totalsize are 51200 bytes
  // over 5 messages and in all, in kB, 10 and 50; avgprocesstime is 12345 ms over the 8 recipient
  // scans, 1543, and processtime 12345 ms in whole seconds, 12; ratiofalsepos is 1 of 8, 12.5000.
  const SummaryCase kCases[] = {
      {"averages and ratios",
       {{"scannedcount", "4"},
        {"spamcount", "1"},
        {"sumscore", "248"},
        {"sumspamscore", "90"},
        {"sumgoodscore", "158"},
        {"recipientsplittedscancount", "8"},
        {"recipientsplittedspamcount", "2"},
        {"messagecount", "5"},
        {"summessagesize", "51200"},
        {"messageprocessingtime", "12345"},
        {"messageprocessingcputime", "4000"},
        {"falsepositivecount", "1"},
        {"falsenegativecount", "2"}},
       4,
       true,
       {{"avgscore", "0.62"},
        {"avgspamscore", "0.90"},
        {"avggoodscore", "0.53"},
        {"overallspamratio", "25.00"},
        {"splitspamratio", "25.00"},
        {"avgmessagesize", "10"},
        {"avgprocesstime", "1543"},
        {"avgprocesscputime", "500"},
        {"processcputime", "4"},
        {"processtime", "12"},
        {"totalsize", "50"},
        {"ratiofalsepos", "12.5000"},
        {"ratiofalseneg", "25.0000"},
        {"uniquerecipients", "4"},
        {"spamperlocaluser", "0"},
        {"mesgperlocaluser", "2"},
        {"goodperlocaluser", "2"},
        {"avgocrscore", "(missing)"}}},
      {"OCR only",
       {{"ocrcount", "2"}, {"ocrscore", "130"}, {"ocrprocessingtime", "2500"}},
       0,
       false,
       {{"avgocrscore", "0.65"}, {"avgocrtime", "1250"}, {"ocrtime", "2"}, {"avgscore", "0"}}},
      {"no recipients and no recipient counts give empty texts",
       {{"scannedcount", "2"}, {"sumscore", "100"}},
       0,
       true,
       {{"avgscore", "0.50"},
        {"spamperlocaluser", ""},
        {"mesgperlocaluser", ""},
        {"goodperlocaluser", ""},
        {"avgprocesstime", ""},
        {"splitspamratio", ""},
        {"ratiofalsepos", ""},
        {"overallspamratio", "0.00"}}},
      {"the totals set has no per-user figures",
       {{"scannedcount", "1"}, {"recipientsplittedscancount", "1"}},
       1,
       false,
       {{"spamperlocaluser", "0"}, {"uniquerecipients", "1"}, {"avggoodscore", "0.00"}}},
      // 9.99999999 kB in double precision is 10 in single precision, where it is truncated.
      {"the average size is narrowed before it is truncated",
       {{"scannedcount", "1"}, {"messagecount", "100000"}, {"summessagesize", "1023999999"}},
       0,
       false,
       {{"avgmessagesize", "10"}}},
  };
  // In the OCR case 130 over 2 passes prints "0.65" and 2500 ms over 2 is 1250, 2 whole seconds;
  // the last case divides 1023999999 bytes by 100000 messages and by 1024.
  for (const auto& c : kCases) {
    Statistics stats;
    // With 0 recipients, as in the third case, the per-user figures come out as empty texts.
    stats.AddRecipients(c.recipients);
    const DataSet set = stats.Counters(c.session ? SStatistics::kSession : SStatistics::kTotals);
    for (const auto& [key, value] : c.counters) Put(set, key, value);
    DataSet out;
    stats.GetSummary(out, c.session);
    // GetSummary hands back the very set it summarised, so the derived texts are written into the
    // counters themselves.
    EXPECT_EQ(out.Get(), set.Get()) << c.name;
    for (const auto& [key, value] : c.expected)
      EXPECT_EQ(Text(out, key), value) << c.name << ": " << key;
  }
}

TEST(StatisticsSummary, NothingScannedLeavesTheSetAsItIs) {
  Statistics stats;
  const DataSet totals = stats.Counters(SStatistics::kTotals);
  Put(totals, "avgscore", "0.77");  // from an earlier summary
  const std::string before = DataSet::ToString(totals, false);
  DataSet out;
  // With nothing scanned GetSummary writes nothing, so the figure left by an earlier summary stays
  // and the set prints exactly as before.
  stats.GetSummary(out, false);
  EXPECT_EQ(DataSet::ToString(out, false), before);
}

TEST(StatisticsSummary, SeriesBarsRunFromOneToThirtyFive) {
  Statistics stats;
  const DataSet totals = stats.Counters(SStatistics::kTotals);
  Put(totals, "scannedcount", "1");
  const DataSet days = totals->dictionary["messagecountbyday"];
  Put(days->array[0], "value", "0");
  Put(days->array[1], "value", "10");
  Put(days->array[2], "value", "20");
  Put(days->array[3], "value", "18446744073709551615");  // an edited file
  DataSet out;
  stats.GetSummary(out, false);
  // The largest value gets bar 35 even at 18446744073709551615, and 0 gets bar 1.
  EXPECT_EQ(Text(days->array[0], "norm"), "1");
  EXPECT_EQ(Text(days->array[3], "norm"), "35");
  Put(days->array[3], "value", "0");
  stats.GetSummary(out, false);
  // With the largest now 20, the 10 that is half of it gets 18 of 35, and an all-zero series sets
  // every bar to 1.
  EXPECT_EQ(Text(days->array[1], "norm"), "18");
  EXPECT_EQ(Text(days->array[2], "norm"), "35");
  for (const auto& element : totals->dictionary["spamcountbyhour"]->array)
    EXPECT_EQ(Text(element, "norm"), "1");
}

TEST(StatisticsSummary, CpuFiguresStayOnceClusterClientsWereServed) {
  Statistics stats;
  const DataSet session = stats.Counters(SStatistics::kSession);
  Put(session, "scannedcount", "1");
  Put(session, "recipientsplittedscancount", "2");
  Put(session, "messageprocessingcputime", "3000");
  DataSet out;
  stats.GetSummary(out, true);
  EXPECT_EQ(Text(out, "avgprocesscputime"), "1500");
  // Once clients were served, the CPU figures of the earlier summary are kept: 3000 ms over 2
  // recipient scans stays 1500, and 3 seconds, though the time is raised to 9000.
  SStatistics::SetClientsServed(true);
  Put(session, "messageprocessingcputime", "9000");
  stats.GetSummary(out, true);
  // The flag is set through the class rather than this object, so it is cleared again before the
  // checks.
  SStatistics::SetClientsServed(false);
  EXPECT_EQ(Text(out, "avgprocesscputime"), "1500");
  EXPECT_EQ(Text(out, "processcputime"), "3");
}

TEST(StatisticsSummary, RuleUsageIsCopiedAndClearedWithoutTheReportCounts) {
  Statistics stats;
  const DataSet totals = stats.Counters(SStatistics::kTotals);
  Put(totals->dictionary["regexusage"], "Rule A", "3");
  Put(totals->dictionary["regexusage_report"], "Rule A", "3");
  Put(totals, "regexusagecount", "3");
  Put(stats.Counters(SStatistics::kSession)->dictionary["regexusage"], "Rule A", "1");

  // GetRegexUsage gives a separate copy of the totals' rule counts, so the reset below leaves it
  // holding "Rule A" = 3.
  const DataSet usage = stats.GetRegexUsage();
  EXPECT_EQ(DataSet::ToString(usage, false), "{\"Rule A\" = 3;}");
  EXPECT_NE(usage.Get(), totals->dictionary["regexusage"].Get());

  // ResetRegexUsage empties the totals and session rule dictionaries but keeps the report
  // dictionary and regexusagecount.
  stats.ResetRegexUsage();
  EXPECT_TRUE(totals->dictionary["regexusage"]->dictionary.empty());
  EXPECT_TRUE(stats.Counters(SStatistics::kSession)->dictionary["regexusage"]->dictionary.empty());
  EXPECT_EQ(Text(totals->dictionary["regexusage_report"], "Rule A"), "3");
  EXPECT_EQ(Text(totals, "regexusagecount"), "3");
  EXPECT_EQ(Text(usage, "Rule A"), "3");
}

}  // namespace
