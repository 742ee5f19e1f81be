// The SQLite wrapper on real database files: queries and cursors, error messages, the retry
// rule against a second connection that keeps the database busy, and transactions that keep
// other threads' statements out.
#include "store/sqlite3x.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/change_watch.h"
#include "kel/path.h"
#include "support/temp_folder.h"

namespace {

using sqlite3x::database_error;
using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_connection;
using sqlite3x::sqlite3_cursor;
using sqlite3x::sqlite3_transaction;

// The message of the database_error that the call throws; "" when it throws none.
template <typename F>
std::string ErrorOf(F&& call) {
  try {
    call();
  } catch (const database_error& e) {
    return e.what();
  }
  return {};
}

class Sqlite3xTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "test.sqlite";
    db_.open(file_);
    db_.execute("CREATE TABLE t (a INTEGER, b TEXT)");
  }

  testsupport::TempFolder dir_;
  std::string file_;
  sqlite3_connection db_;
};

TEST_F(Sqlite3xTest, GetIntAnswersFirstColumnOrNothingToRead) {
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 0);
  db_.execute("INSERT INTO t VALUES (7, 'x')");
  EXPECT_EQ(db_.getint("SELECT a FROM t"), 7);
  EXPECT_EQ(ErrorOf([&] { db_.getint("SELECT a FROM t WHERE a = 8"); }), "nothing to read");
  // A statement without result columns still runs, and gives no row.
  EXPECT_EQ(ErrorOf([&] { db_.getint("DELETE FROM t"); }), "nothing to read");
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(Sqlite3xTest, CursorReadsColumnsAndChecksTheirNumbers) {
  sqlite3_command insert(db_, "INSERT INTO t VALUES (?, ?)");
  insert.bind(1, 5);
  insert.bind(2, std::string("a\0b", 3));
  insert.run();
  db_.execute("INSERT INTO t VALUES (NULL, NULL)");
  sqlite3_command command(db_, "SELECT a, b FROM t ORDER BY rowid");
  sqlite3_cursor cursor = command.reader();
  ASSERT_TRUE(cursor.step());
  EXPECT_EQ(cursor.getint(0), 5);
  EXPECT_EQ(cursor.getstring(1), std::string("a\0b", 3));
  EXPECT_EQ(ErrorOf([&] { cursor.getint(3); }), "sqlite3_cursor::getint(3): index out of range");
  EXPECT_EQ(ErrorOf([&] { cursor.getstring(2); }), "sqlite3_cursor::string(2): index out of range");
  ASSERT_TRUE(cursor.step());
  EXPECT_EQ(cursor.getint(0), 0);
  EXPECT_EQ(cursor.getstring(1), "");
  EXPECT_FALSE(cursor.step());
  cursor.close();
  EXPECT_EQ(ErrorOf([&] { cursor.step(); }), "sqlite3_cursor::step(): reader is closed");
  EXPECT_EQ(ErrorOf([&] { cursor.getint(1); }), "sqlite3_cursor::getint(1): reader is closed");
  EXPECT_EQ(ErrorOf([&] { cursor.getstring(0); }), "sqlite3_cursor::string(0): reader is closed");
}

TEST_F(Sqlite3xTest, CommandRunsAgainWithNewBindingsAfterItsCursorCloses) {
  sqlite3_command insert(db_, "INSERT INTO t VALUES (?001, ?002)");
  for (int i = 1; i <= 3; ++i) {
    insert.bind(1, i);
    insert.bind(2, "row" + std::to_string(i));
    insert.run();
  }
  insert.bind(1, 4LL);
  insert.bind(2);
  insert.run();
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t WHERE b IS NULL"), 1);

  sqlite3_command select(db_, "SELECT b FROM t WHERE a >= ?001 ORDER BY a");
  select.bind(1, 2);
  {
    sqlite3_cursor cursor = select.reader();
    ASSERT_TRUE(cursor.step());
    EXPECT_EQ(cursor.getstring(0), "row2");
    // A copy shares the command: closing the first cursor does not reset it under the copy.
    sqlite3_cursor copy = cursor;
    cursor.close();
    ASSERT_TRUE(copy.step());
    EXPECT_EQ(copy.getstring(0), "row3");
  }
  select.bind(1, 1);
  sqlite3_cursor again = select.reader();
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.getstring(0), "row1");
}

TEST_F(Sqlite3xTest, ExecuteRunsOnlyTheFirstStatement) {
  db_.execute("INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 1);
  // An empty text compiles to no statement and runs as nothing.
  db_.execute("");
  db_.execute("  -- only a comment");
}

TEST_F(Sqlite3xTest, ErrorsCarryTheirMessages) {
  EXPECT_EQ(ErrorOf([&] { sqlite3_command(db_, "SELEC nonsense"); }),
            "sqlite3_command::prepare([SELEC nonsense]) failed. Reason=[near \"SELEC\": syntax "
            "error]");
  db_.execute("CREATE UNIQUE INDEX t_a ON t (a)");
  db_.execute("INSERT INTO t VALUES (1, 'a')");
  EXPECT_EQ(ErrorOf([&] { db_.execute("INSERT INTO t VALUES (1, 'b')"); }),
            "sqlite3_connection[" + file_ + "]: UNIQUE constraint failed: t.a");
  // The failed statement leaves the connection usable.
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 1);

  const std::string missing = dir_ / "no/such/folder/x.sqlite";
  sqlite3_connection other;
  EXPECT_EQ(ErrorOf([&] { other.open(missing); }), "unable to open database " + missing);
  EXPECT_EQ(other.filename(), missing);
  EXPECT_EQ(other.errormessage(), "");
  for (auto call : {+[](sqlite3_connection& c) { c.execute("SELECT 1"); },
                    +[](sqlite3_connection& c) { c.getint("SELECT 1"); },
                    +[](sqlite3_connection& c) { c.busytimeout(); }}) {
    EXPECT_EQ(ErrorOf([&] { call(other); }), "database is not open");
  }
  EXPECT_EQ(ErrorOf([&] { sqlite3_command(other, "SELECT 1"); }),
            "sqlite3_command::prepare([SELECT 1]) failed. Reason=[]");
}

TEST(DatabaseError, LongMessagesAreCutAndEndInDots) {
  EXPECT_EQ(std::string(database_error("%s=%d", "short", 3).what()), "short=3");
  const std::string long_text(3000, 'x');
  const std::string cut = database_error("[%s]", long_text.c_str()).what();
  ASSERT_EQ(cut.size(), 2047u);
  EXPECT_EQ(cut.substr(0, 3), "[xx");
  EXPECT_EQ(cut.substr(cut.size() - 4), "x...");
}

// A second connection that holds an exclusive lock, and a busy handler on the first connection
// that counts each time SQLite meets the lock and gives up at once (so each attempt of the
// retry rule costs only its pause).
class BusyTest : public Sqlite3xTest {
 protected:
  void SetUp() override {
    Sqlite3xTest::SetUp();
    holder_.open(file_);
    holder_.execute("BEGIN EXCLUSIVE");
    sqlite3_busy_handler(db_.handle(), &BusyTest::OnBusy, this);
  }
  static int OnBusy(void* self, int) {
    auto* test = static_cast<BusyTest*>(self);
    if (++test->busyCalls_ == test->releaseAt_) test->holder_.execute("COMMIT");
    return 0;
  }

  sqlite3_connection holder_;
  int busyCalls_ = 0;
  int releaseAt_ = 0;
};

TEST_F(BusyTest, StepGivesUpAfterItsAttemptsWithTheConnectionError) {
  sqlite3_command select(db_, "SELECT COUNT(*) FROM t");
  EXPECT_EQ(ErrorOf([&] { select.getint(); }),
            "sqlite3_connection[" + file_ + "]: database is locked");
  EXPECT_EQ(busyCalls_, sqlite3x::kRetryAttempts);
  holder_.execute("COMMIT");
  EXPECT_EQ(select.getint(), 0);
}

TEST_F(BusyTest, StepSucceedsOnceTheLockGoesWithinTheAttempts) {
  releaseAt_ = 3;
  db_.execute("INSERT INTO t VALUES (1, 'after the wait')");
  EXPECT_EQ(busyCalls_, 3);
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(BusyTest, PrepareRetriesWhileTheSchemaCannotBeRead) {
  sqlite3_connection fresh(file_);
  sqlite3_busy_handler(fresh.handle(), &BusyTest::OnBusy, this);
  EXPECT_EQ(ErrorOf([&] { sqlite3_command(fresh, "SELECT a FROM t"); }),
            "sqlite3_command::prepare([SELECT a FROM t]) failed. Reason=[database is locked]");
  EXPECT_EQ(busyCalls_, sqlite3x::kRetryAttempts);
}

TEST_F(Sqlite3xTest, TransactionCommitsOrRollsBack) {
  {
    sqlite3_transaction transaction(db_);
    db_.execute("INSERT INTO t VALUES (1, 'kept')");
    transaction.commit();
  }
  {
    sqlite3_transaction transaction(db_);
    db_.execute("INSERT INTO t VALUES (2, 'dropped by the destructor')");
  }
  {
    sqlite3_transaction transaction(db_);
    db_.execute("INSERT INTO t VALUES (3, 'rolled back')");
    transaction.rollback();
  }
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(db_.getint("SELECT a FROM t"), 1);
}

TEST_F(Sqlite3xTest, TransactionKeepsOtherThreadsStatementsOut) {
  std::atomic<bool> started{false}, done{false};
  std::thread other;
  {
    sqlite3_transaction transaction(db_);
    db_.execute("INSERT INTO t VALUES (1, 'inside')");
    other = std::thread([&] {
      started = true;
      db_.execute("INSERT INTO t VALUES (2, 'outside')");
      done = true;
    });
    while (!started) std::this_thread::yield();
    // The other thread's statement must wait for the end of the transaction; were it let in, it
    // would finish here and be rolled back with the transaction.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(done);
    transaction.rollback();
  }
  other.join();
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(db_.getint("SELECT a FROM t"), 2);
}

TEST_F(Sqlite3xTest, ReopenedConnectionClosesTheOldDatabaseFirst) {
  sqlite3_command kept(db_, "SELECT COUNT(*) FROM t");
  const std::string second = dir_ / "second.sqlite";
  db_.open(second);
  EXPECT_EQ(db_.filename(), second);
  EXPECT_EQ(ErrorOf([&] { db_.getint("SELECT COUNT(*) FROM t"); }),
            "sqlite3_command::prepare([SELECT COUNT(*) FROM t]) failed. Reason=[no such table: t]");
  db_.close();
  db_.close();
  EXPECT_EQ(db_.handle(), nullptr);
}

// In write-ahead mode the connection leaves no log behind: not when it closes its file, and not
// when a restored file was renamed over it and it opens the name again, where a log with its pages
// would be played into the restored file.
TEST_F(Sqlite3xTest, WriteAheadLogIsNotLeftBehind) {
  const std::string wal = file_ + "-wal";
  const auto wal_pages = [&] {
    struct stat info {};
    return ::stat(wal.c_str(), &info) == 0 ? info.st_size : -1;
  };
  const auto write_rows = [&](const char* text) {
    for (int i = 0; i < 50; ++i) {
      sqlite3_command add(db_, "INSERT INTO t VALUES(?, ?)");
      add.bind(1, i);
      add.bind(2, std::string(text));
      add.run();
    }
  };
  db_.execute("PRAGMA journal_mode=WAL");
  write_rows("old");
  ASSERT_GT(wal_pages(), 0);
  db_.close();
  EXPECT_EQ(wal_pages(), -1);

  db_.open(file_);
  write_rows("old");
  ASSERT_GT(wal_pages(), 0);
  {
    sqlite3_connection restored(dir_ / "restored.sqlite");
    restored.execute("CREATE TABLE t (a INTEGER, b TEXT)");
    restored.execute("INSERT INTO t VALUES(1, 'restored')");
  }
  ASSERT_EQ(::rename((dir_ / "restored.sqlite").c_str(), file_.c_str()), 0);
  ASSERT_TRUE(db_.moved());
  db_.reopen();
  EXPECT_LE(wal_pages(), 0);
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t WHERE b='restored'"), 1);
  EXPECT_EQ(db_.getint("SELECT COUNT(*) FROM t"), 1);
  sqlite3_command check(db_, "PRAGMA integrity_check");
  sqlite3_cursor result = check.reader();
  ASSERT_TRUE(result.step());
  EXPECT_EQ(result.getstring(0), "ok");
}

}  // namespace

// The counter follows every commit, this connection's or another's, and after the connection
// opens another file it is that file's counter: the main file is looked up once per open.
TEST_F(Sqlite3xTest, ChangeCounterFollowsCommitsAndTheOpenFile) {
  const std::optional<std::uint32_t> first = db_.changecounter();
  ASSERT_TRUE(first.has_value());
  db_.execute("INSERT INTO t VALUES (1, 'a')");
  const std::optional<std::uint32_t> second = db_.changecounter();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  {
    sqlite3_connection other(file_);
    other.execute("INSERT INTO t VALUES (2, 'b')");
  }
  const std::optional<std::uint32_t> third = db_.changecounter();
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *second);

  const std::string fresh = dir_ / "fresh.sqlite";
  db_.open(fresh);
  // Nothing written yet: no header to read the counter from.
  EXPECT_FALSE(db_.changecounter().has_value());
  db_.execute("CREATE TABLE u (a INTEGER)");
  const std::optional<std::uint32_t> created = db_.changecounter();
  ASSERT_TRUE(created.has_value());
  db_.execute("INSERT INTO u VALUES (1)");
  EXPECT_NE(db_.changecounter(), created);
  db_.close();
  EXPECT_FALSE(db_.changecounter().has_value());
}

namespace {

// Raises the file's change counter through a shared mapping: the one write that raises no
// watch event, so a counter answered without a read of the file shows as the old value.
void RaiseCounterUnseen(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto* header = static_cast<unsigned char*>(map);
  header[27] = static_cast<unsigned char>(header[27] + 1);
  ::munmap(map, 4096);
}

class WatchedCounterTest : public Sqlite3xTest {
 protected:
  void SetUp() override {
    Sqlite3xTest::SetUp();
    db_.execute("INSERT INTO t VALUES (0, 'x')");
    content_ = kel::ResolvePath(file_);
    ASSERT_TRUE(watch_.MayHaveChanged({}, {}, content_));
    if (!watch_.Content()) GTEST_SKIP() << "the temporary folder's file system is not watched";
  }

  // The state of a request's check: a read of the watch.
  std::optional<kel::ChangeWatch::ContentState> Check() {
    watch_.MayHaveChanged({}, {}, content_);
    return watch_.Content();
  }

  std::string content_;
  kel::ChangeWatch watch_;
};

// Under a watch that saw no write, the counter read before is the answer; every way the file
// or the connection can change between two checks makes the next ask read it.
TEST_F(WatchedCounterTest, CounterIsReadAgainAfterEveryChangeTheWatchOrTheConnectionSees) {
  const std::string other_file = dir_ / "other.sqlite";
  sqlite3_connection other_db(other_file);
  other_db.execute("CREATE TABLE u (a INTEGER)");
  std::optional<kel::ChangeWatch::ContentState> state;
  const sqlite3_connection* scope_of = &db_;
  struct Case {
    const char* what;
    std::function<void()> act;
    // Whether a request's check reads the watch after the act.
    bool checked;
    // What the scope of the next ask is given instead of that check's state, when not empty.
    std::function<void()> instead;
    // Whether the next ask may answer with the counter read before.
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [] {}, true, {}, true},
      {"a read of another connection",
       [&] { sqlite3_connection(file_).getint("SELECT count(*) FROM t"); },
       true,
       {},
       true},
      {"another connection's insert",
       [&] { sqlite3_connection(file_).execute("INSERT INTO t VALUES (1, 'a')"); },
       true,
       {},
       false},
      {"this connection's insert, with no check after it",
       [&] { db_.execute("INSERT INTO t VALUES (2, 'b')"); },
       false,
       {},
       false},
      {"this connection's delete",
       [&] { db_.execute("DELETE FROM t WHERE a = 2"); },
       true,
       {},
       false},
      {"the file's mode set", [&] { ASSERT_EQ(::chmod(file_.c_str(), 0600), 0); }, true, {}, false},
      {"no watch state", [] {}, true, [&] { state.reset(); }, false},
      {"the state of a watch over another file", [] {}, true,
       [&] {
         kel::ChangeWatch elsewhere;
         elsewhere.MayHaveChanged({}, {}, kel::ResolvePath(other_file));
         const std::uint64_t stamp = state->stamp;
         state = elsewhere.Content();
         ASSERT_TRUE(state.has_value());
         state->stamp = stamp;
       },
       false},
      {"a scope for another connection", [] {}, true, [&] { scope_of = &other_db; }, false},
  };
  for (const Case& c : cases) {
    state = Check();
    scope_of = &db_;
    std::optional<std::uint32_t> before;
    {
      const sqlite3_connection::WatchedCounter scope(&db_, state);
      before = db_.changecounter();
      ASSERT_TRUE(before.has_value()) << c.what;
    }
    // The file now holds a counter that a kept answer does not show.
    RaiseCounterUnseen(file_);
    c.act();
    if (c.checked) state = Check();
    if (c.instead) c.instead();
    const std::optional<std::uint32_t> now = db_.changecounter();
    ASSERT_NE(now, before) << c.what;
    const sqlite3_connection::WatchedCounter scope(scope_of, state);
    EXPECT_EQ(db_.changecounter(), c.kept ? before : now) << c.what;
  }
}

}  // namespace
