// Rows another program writes with odd values (reals, big integers, texts, blobs) answer as the
// lists' own queries answer them, whether the copy of the lists in memory answers (a rollback
// journal; read on the look-up's thread or on its own) or the statements do (a write-ahead log).
// The expected answers come from the queries themselves, run on another connection: SQLite's
// comparison rules decide, not this test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/list_database.h"
#include "store/lists_fixture.h"

namespace {

using liststest::ListsTest;

// The value of a row's type as another program's INSERT writes it (SQL text), or of its owner.
const char* const kOddValues[] = {
    "257",
    "257.0",
    "257.5",
    "256.5",
    "256.0",
    "4294967553",
    "4294967552",
    "-257",
    "'257'",
    "' 257'",
    "'257 '",
    "'0x101'",
    "'257x'",
    "x'323537'",
    "2.57e2",
    "0x101",
    "'256'",
    "528",
    "528.0",
    "'528'",
    "528.25",
    "512.0",
    "'512'",
    "512.5",
    "'2.57e2'",
    "-4294967039",
    "1e300",
    "'257.0'",
    "9223372036854775807",
};

struct Question {
  const char* what;
  int type;
  bool any_owner;
};

// The lists' look-ups with the type as they bind it.
bool QueryAnswers(sqlite3x::sqlite3_connection& other, const std::string& entry, int type,
                  bool any_owner) {
  sqlite3x::sqlite3_command query(
      other, any_owner
                 ? "SELECT EXISTS(SELECT 1 FROM lists WHERE lists.entry IN (?002) AND "
                   "lists.type=?001)"
                 : "SELECT EXISTS(SELECT 1 FROM lists,entities WHERE lists.entity=entities.id AND "
                   "entities.user='' AND entities.domain='' AND lists.entry IN (?002) AND "
                   "lists.type=?001)");
  query.bind(1, type);
  query.bind(2, entry);
  sqlite3x::sqlite3_cursor row = query.reader();
  return row.step() && row.getint(0) != 0;
}

TEST_F(ListsTest, OddRowsAnswerAsTheListsQueriesInBothJournalModes) {
  const int server = Lists().GetEntityId(GlobalListAddress());
  ASSERT_NE(server, 0);
  sqlite3x::sqlite3_connection other(base_ / "data/tarnquill.sqlite");
  // Owner ids another program may write: the server's as a real, a text, and out of range.
  const std::string owners[] = {std::to_string(server), std::to_string(server) + ".0",
                                "'" + std::to_string(server) + "'",
                                std::to_string(server + 4294967296LL)};
  std::vector<std::string> entries;
  for (const char* value : kOddValues) {
    for (const std::string& owner : owners) {
      const std::string entry = "r" + std::to_string(entries.size()) + ".example";
      other.execute("INSERT INTO lists VALUES(" + owner + ", " + value + ", '" + entry + "', '')");
      entries.push_back(entry);
    }
  }
  const Question questions[] = {{"black", ListDatabase::blacklist, false},
                                {"white", ListDatabase::whitelist, false},
                                {"black of any owner", ListDatabase::blacklist, true},
                                {"white of any owner", ListDatabase::whitelist, true}};
  int listed = 0;
  for (const char* mode : {"DELETE", "WAL"}) {
    other.execute(std::string("PRAGMA journal_mode=") + mode);
    for (const bool background : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (background ? ", read on its own thread" : ""));
      Lists().SetBackgroundReadFrom(background ? 0 : ListDatabase::kBackgroundReadFrom);
      // A change the copy must read again for (a comment that differs each time).
      other.execute("UPDATE lists SET comment=IFNULL(comment, '') || 'x' WHERE rowid=1");
      const std::int64_t reads = Lists().CopyReads();
      Lists().IsListed({"x", "start.example"}, true);
      Lists().WaitForCopy();
      EXPECT_EQ(Lists().CopyReads() > reads, std::string(mode) == "DELETE");
      for (const Question& q : questions) {
        Set({{"m_globalblack", q.any_owner ? "YES" : "NO"},
             {"m_globalwhite", q.any_owner ? "YES" : "NO"}});
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const bool expected = QueryAnswers(other, entries[i], q.type, q.any_owner);
          listed += expected ? 1 : 0;
          EXPECT_EQ(Lists().IsListed({"x", entries[i]}, q.type == ListDatabase::blacklist),
                    expected)
              << q.what << ": type " << kOddValues[i / std::size(owners)] << ", owner "
              << owners[i % std::size(owners)];
        }
      }
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // The token list's entries are words: the row's entry stands for one here.
        EXPECT_EQ(Lists().IsWhitelistedToken(entries[i]),
                  QueryAnswers(other, entries[i], ListDatabase::tokenwhitelist, false) ||
                      QueryAnswers(other, entries[i], ListDatabase::itokenwhitelist, false))
            << "token: type " << kOddValues[i / std::size(owners)] << ", owner "
            << owners[i % std::size(owners)];
      }
    }
  }
  // The table holds rows of every kind: some are listed, most are not.
  EXPECT_GT(listed, 0);
}

}  // namespace
