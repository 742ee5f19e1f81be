// The message-identifier history on a real database file, with a clock the test moves: direct
// replies, the first day of a repeated identifier, the purge by age and its 12-hour rhythm, and
// a locked database that loses a recording without a word.
#include "store/messageid_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kel/hash.h"
#include "kel/strings.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/temp_folder.h"

namespace {

// Local noon of a calendar day, so that day numbers do not depend on the zone.
std::int64_t LocalNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

constexpr std::int64_t kDay = 86400;

TEST(DayNumber, CountsEveryYearAs366Days) {
  struct Case {
    int year, month, day;
    unsigned expected;
  };
  const Case cases[] = {
      {2004, 1, 1, 0},           {2004, 12, 31, 365}, {2005, 1, 1, 366},
      {2005, 12, 31, 366 + 364}, {2006, 1, 1, 732},   {2024, 3, 1, 20 * 366 + 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayNumber(LocalNoon(c.year, c.month, c.day)), c.expected) << c.year << "-" << c.month;
  }
}

TEST(NormalizeMessageId, CutsBetweenTheBracketsAndLowerCases) {
  struct Case {
    const char* text;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"<ABC@Example.COM>", true, "abc@example.com"},
      {"junk <X@Y> <z@w>", true, "x@y"},
      {"No-Brackets@Example", false, "No-Brackets@Example"},
      {"<Open@Only", false, "Open@Only"},
      {"<>", true, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(NormalizeMessageId(text), c.ok) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(ReferencedIds, HashesEachBracketedPieceOfBothHeaders) {
  const HeaderValues headers = {
      {"references", {"<A@x> <b@X>,<c@x>  plain@x <open@x"}},
      {"in-reply-to", {"<C@X>", "Re: <d@x> (comment)"}},
      {"subject", {"<e@x>"}},
  };
  const std::set<std::uint64_t> expected = {kel::Hash40("a@x"), kel::Hash40("b@x"),
                                            kel::Hash40("c@x"), kel::Hash40("d@x")};
  EXPECT_EQ(ReferencedIds(headers), expected);
  EXPECT_TRUE(ReferencedIds({}).empty());
}

// The identifiers as a plain walk finds them: the pieces between the commas and blanks, each the
// text between its first "<" and the next ">", lower-cased.
std::set<std::uint64_t> PlainReferencedIds(const std::vector<std::string>& values) {
  std::set<std::uint64_t> ids;
  for (const std::string& value : values) {
    for (std::size_t start = 0; start < value.size();) {
      const std::size_t end = std::min(value.find_first_of(", ", start), value.size());
      const std::string piece = value.substr(start, end - start);
      start = end + 1;
      const std::size_t open = piece.find('<');
      const std::size_t close = open == std::string::npos ? open : piece.find('>', open + 1);
      if (close == std::string::npos) continue;
      ids.insert(kel::Hash40(kel::ToLowerCopy(piece.substr(open + 1, close - open - 1))));
    }
  }
  return ids;
}

// Identifiers of every length around the sixteen bytes looked at together, with separators of
// each kind before, between and after them, capitals and bytes above 0x7F: found as the plain
// walk finds them, and the same when written over the hashes of another message.
TEST(ReferencedIds, EveryPieceLengthAndSeparatorAsThePlainWalk) {
  const std::string kSeparators[] = {" ", ",", ", ", "  ,, ", ""};
  const std::string kBytes =
      "AbC\xC9"
      "d.E@x-Y_1";
  std::vector<std::string> values;
  for (const std::size_t length : {0, 1, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 47, 48, 49}) {
    std::string id;
    for (std::size_t i = 0; i < length; ++i) id += kBytes[i % kBytes.size()];
    for (const std::string& separator : kSeparators) {
      values.push_back("<" + id + ">");
      values.push_back(separator + "<" + id + ">" + separator + "<" + id + "Q>" + separator);
      values.push_back("x" + id + "<" + id + separator + ">" + separator + "<" + id);
      values.push_back(id + separator + "<" + id.substr(0, length / 2) + ">" + id);
    }
  }
  for (std::size_t first = 0; first < values.size(); first += 7) {
    const std::vector<std::string> some(
        values.begin() + static_cast<std::ptrdiff_t>(first),
        values.begin() + static_cast<std::ptrdiff_t>(std::min(first + 7, values.size())));
    const HeaderValues headers = {{"references", some}};
    const std::set<std::uint64_t> expected = PlainReferencedIds(some);
    EXPECT_EQ(ReferencedIds(headers), expected) << some.front();
    std::set<std::uint64_t> kept = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    ReferencedIds(headers, kept);
    EXPECT_EQ(kept, expected) << some.front();
    kept = {1};
    ReferencedIds(headers, kept);
    EXPECT_EQ(kept, expected) << some.front();
  }
}

class MessageIdHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.open(dir_ / "tarnquill.sqlite");
    CreateSchema(db_);
  }
  std::unique_ptr<MessageIdHistory> MakeHistory(int days = kDefaultHistoryDays) {
    return std::make_unique<MessageIdHistory>(&db_, days, [this] { return now_; });
  }
  int Rows() { return db_.getint("SELECT COUNT(*) FROM messageids"); }
  int SeenOf(const std::string& id) {
    return db_.getint("SELECT seen FROM messageids WHERE id='" + std::to_string(kel::Hash40(id)) +
                      "'");
  }
  void InsertSeen(const std::string& id, int seen) {
    db_.execute("INSERT INTO messageids VALUES('" + std::to_string(kel::Hash40(id)) + "', " +
                std::to_string(seen) + ")");
  }

  testsupport::TempFolder dir_;
  sqlite3x::sqlite3_connection db_;
  std::int64_t now_ = LocalNoon(2024, 5, 10);
};

TEST_F(MessageIdHistoryTest, RecognisesRepliesAndRefreshesTheirDay) {
  auto history = MakeHistory();
  const int first_day = DayNumber(now_);
  history->Record("<Orig@Sender.Example>");
  history->Record("<orig@sender.example>");
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(SeenOf("orig@sender.example"), first_day);

  // Days go by; the purge refreshes the day the history counts in.
  now_ += 3 * kDay;
  history->UpdateDay();
  history->Record("<orig@SENDER.example>");
  EXPECT_EQ(SeenOf("orig@sender.example"), first_day) << "a repeated identifier keeps its day";

  const HeaderValues reply = {{"in-reply-to", {"<ORIG@sender.EXAMPLE>"}}};
  EXPECT_TRUE(history->IsDirectReply(ReferencedIds(reply)));
  EXPECT_EQ(SeenOf("orig@sender.example"), first_day + 3);

  const HeaderValues other = {{"references", {"<x@y> <z@w>"}}};
  EXPECT_FALSE(history->IsDirectReply(ReferencedIds(other)));
  EXPECT_FALSE(history->IsDirectReply({}));

  // A deep thread: the recorded parent among many unknown ancestors, in any group of the look-up.
  now_ += kDay;
  history->UpdateDay();
  std::set<std::uint64_t> deep;
  for (int i = 0; i < 3 * static_cast<int>(kIdsPerStatement); ++i) {
    deep.insert(kel::Hash40("ancestor" + std::to_string(i)));
  }
  EXPECT_FALSE(history->IsDirectReply(deep));
  deep.insert(kel::Hash40("orig@sender.example"));
  EXPECT_TRUE(history->IsDirectReply(deep));
  EXPECT_EQ(SeenOf("orig@sender.example"), first_day + 4);
}

TEST_F(MessageIdHistoryTest, StoresTheHashAsUnsignedDecimalText) {
  auto history = MakeHistory();
  // A last byte of 0x80 or above sets the high bits of the hash.
  const std::string id = "x@caf\xc3\xa9";
  history->Record("<" + id + ">");
  const std::string text = std::to_string(kel::Hash40(id));
  ASSERT_GE(kel::Hash40(id), std::uint64_t{1} << 63);
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM messageids WHERE id='" + text + "'"), 1);
  EXPECT_TRUE(history->IsDirectReply({kel::Hash40(id)}));
}

TEST_F(MessageIdHistoryTest, AnEmptyHistorySeesWhatAnotherConnectionAdds) {
  auto history = MakeHistory();
  const std::uint64_t id = kel::Hash40("late@x");
  EXPECT_FALSE(history->IsDirectReply({id}));
  EXPECT_FALSE(history->IsDirectReply({id}));  // answered from the empty record
  // Another connection to the file stands for another process writing it.
  sqlite3x::sqlite3_connection other(dir_ / "tarnquill.sqlite");
  other.execute("INSERT INTO messageids VALUES('" + std::to_string(id) + "', 1)");
  EXPECT_TRUE(history->IsDirectReply({id}));
  other.execute("DELETE FROM messageids");
  EXPECT_FALSE(history->IsDirectReply({id}));
}

TEST_F(MessageIdHistoryTest, IdentifierWithoutBracketsIsHashedAsItCame) {
  auto history = MakeHistory();
  history->Record("Plain@Example");
  history->Record("<Open@Example");
  EXPECT_TRUE(history->IsDirectReply({kel::Hash40("Plain@Example")}));
  EXPECT_TRUE(history->IsDirectReply({kel::Hash40("Open@Example")}));
  EXPECT_FALSE(history->IsDirectReply({kel::Hash40("plain@example")}));
}

TEST_F(MessageIdHistoryTest, PurgesByAgeOnceEvery12Hours) {
  const int today = DayNumber(now_);
  InsertSeen("edge", today - 122);
  InsertSeen("old", today - 123);
  auto history = MakeHistory(122);
  history->Record("<new@x>");  // the first recording always purges
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(SeenOf("edge"), today - 122);

  // The next day, but within 12 hours of the last purge: nothing is purged yet.
  now_ += 12 * 3600;
  InsertSeen("older", today - 200);
  history->Record("<second@x>");
  EXPECT_EQ(Rows(), 4);
  now_ += 1;
  history->Record("<third@x>");
  // Just past 12 hours, on the next day: "edge" is now 123 day numbers old.
  EXPECT_EQ(Rows(), 3);
  EXPECT_FALSE(history->IsDirectReply({kel::Hash40("edge")}));

  // The setting takes effect at the next purge. A recording carries the day of the last purge,
  // so "fourth" is dated the day after the start and the three others the start day.
  history->SetHistoryDays(2);
  now_ += 2 * kDay;
  history->Record("<fourth@x>");
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(SeenOf("fourth@x"), today + 1);
}

TEST_F(MessageIdHistoryTest, LockedDatabaseLosesTheRecordingSilently) {
  auto history = MakeHistory();
  history->Record("<before@x>");
  sqlite3x::sqlite3_connection holder(db_.filename());
  holder.execute("BEGIN EXCLUSIVE");
  // No waiting inside SQLite: each attempt of the retry rule costs only its pause.
  sqlite3_busy_timeout(db_.handle(), 0);
  history->Record("<during@x>");
  EXPECT_FALSE(history->IsDirectReply({kel::Hash40("before@x")}));
  holder.execute("COMMIT");
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(history->IsDirectReply({kel::Hash40("before@x")}));
  EXPECT_FALSE(history->IsDirectReply({kel::Hash40("during@x")}));
}

TEST_F(MessageIdHistoryTest, WorksAcrossAReopenedConnection) {
  sqlite3x::sqlite3_connection later;
  MessageIdHistory history(&later, kDefaultHistoryDays, [this] { return now_; });
  history.Record("<lost@x>");  // the connection is not open yet
  later.open(db_.filename());
  history.Record("<first@x>");
  later.close();
  later.open(db_.filename());
  EXPECT_TRUE(history.IsDirectReply({kel::Hash40("first@x")}));
  EXPECT_FALSE(history.IsDirectReply({kel::Hash40("lost@x")}));
}

}  // namespace
