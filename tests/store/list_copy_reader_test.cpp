// The copy's reads while another program writes to the lists, on a real database file: a write
// is seen once the read interval lets the next read begin and not before, and a burst of writes
// costs at most one read beyond the one under way.
#include "store/list_copy_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "store/list_database.h"
#include "store/lists_fixture.h"

namespace {

using liststest::ListsTest;

class ListCopyReaderTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    // Every read on the reading thread, so that the interval and the hook govern them all.
    Lists().SetBackgroundReadFrom(0);
    server_ = Lists().GetEntityId(GlobalListAddress());
    ASSERT_TRUE(Lists().AddEntries({{"first.example", ""}}, ListDatabase::blacklist));
    other_ = std::make_unique<sqlite3x::sqlite3_connection>(base_ / "data/tarnquill.sqlite");
  }

  // A row of the server's black list, written on the other connection as another program would.
  void WriteElsewhere(const std::string& domain) {
    sqlite3x::sqlite3_command add(*other_, "INSERT INTO lists VALUES(?, ?, ?, '')");
    add.bind(1, server_);
    add.bind(2, static_cast<int>(ListDatabase::blacklist));
    add.bind(3, domain);
    add.run();
  }

  bool Listed(const std::string& domain) { return Lists().IsListed({"x", domain}, true); }

  // The copy as read at the start, whole.
  void FirstCopy() {
    Lists().SetReadInterval(std::chrono::milliseconds(0));
    EXPECT_TRUE(Listed("first.example"));
    Lists().WaitForCopy();
    ASSERT_TRUE(Listed("first.example"));
  }

  int server_ = 0;
  std::unique_ptr<sqlite3x::sqlite3_connection> other_;
};

// A write by another program waits for the next read's turn: with an interval far longer than
// the test, every look-up answers from the copy as it was and no read begins; once the interval
// is shortened the waiting read begins, and its copy shows the write.
TEST_F(ListCopyReaderTest, AnotherProgramsWriteIsSeenAtTheNextReadsTurn) {
  FirstCopy();
  const std::int64_t reads = Lists().CopyReads();
  Lists().SetReadInterval(std::chrono::hours(1));
  WriteElsewhere("later.example");
  for (int message = 0; message < 5; ++message) {
    const ListDatabase::CounterScope scope(&Lists());
    EXPECT_FALSE(Listed("later.example"));
    EXPECT_TRUE(Listed("first.example"));
  }
  EXPECT_EQ(Lists().CopyReads(), reads);
  // A change through the filter meanwhile is seen at once, and stays in the copy read later.
  ASSERT_TRUE(Lists().AddEntries({{"own.example", ""}}, ListDatabase::blacklist));
  EXPECT_TRUE(Listed("own.example"));
  Lists().SetReadInterval(std::chrono::milliseconds(0));
  Lists().WaitForCopy();
  EXPECT_EQ(Lists().CopyReads(), reads + 1);
  EXPECT_TRUE(Listed("later.example"));
  EXPECT_TRUE(Listed("own.example"));
}

// While one read runs (held at its beginning by the hook), another program's burst of writes and
// the look-ups after each start no other read: they answer from the old copy. Once it ends, one
// more read takes in every write it may have missed, and then no read follows.
TEST_F(ListCopyReaderTest, ABurstOfWritesCostsAtMostOneReadMore) {
  FirstCopy();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  bool holding = true;
  Lists().SetReadHook([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!holding) return;
    holding = false;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  const std::int64_t reads = Lists().CopyReads();
  constexpr int kWrites = 40;
  WriteElsewhere("burst0.example");
  EXPECT_FALSE(Listed("burst0.example"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  for (int i = 1; i < kWrites; ++i) {
    const std::string domain = "burst" + std::to_string(i) + ".example";
    WriteElsewhere(domain);
    for (int message = 0; message < 3; ++message) {
      const ListDatabase::CounterScope scope(&Lists());
      EXPECT_FALSE(Listed(domain));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  Lists().WaitForCopy();
  // The held read may have begun before the last writes: a look-up asks for one more.
  Listed("burst0.example");
  Lists().WaitForCopy();
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(Listed("burst" + std::to_string(i) + ".example")) << i;
  }
  EXPECT_LE(Lists().CopyReads() - reads, 2);
  EXPECT_GE(Lists().CopyReads() - reads, 1);
  // Nothing changed since: the look-ups start no read.
  const std::int64_t after = Lists().CopyReads();
  for (int message = 0; message < 5; ++message) {
    const ListDatabase::CounterScope scope(&Lists());
    EXPECT_TRUE(Listed("burst1.example"));
  }
  Lists().WaitForCopy();
  EXPECT_EQ(Lists().CopyReads(), after);
}

// Lists that this object's own writes made large (a page's save) are read again on the reading
// thread when another program writes: the look-up answers from the copy as it was at once, and
// the write shows once that read is done. Before, the size of the last read (small) sent that
// read to the look-up's thread.
TEST_F(ListCopyReaderTest, ListsAPageMadeLargeAreNeverReadOnALookUpsThread) {
  constexpr int kReadOnItsOwnFrom = 100;
  Lists().SetBackgroundReadFrom(kReadOnItsOwnFrom);
  ASSERT_TRUE(Listed("first.example"));  // small: read on this thread
  std::map<std::string, std::string> saved;
  for (int i = 0; i < 2 * kReadOnItsOwnFrom; ++i) saved["saved" + std::to_string(i) + ".example"];
  ASSERT_TRUE(Lists().AddEntries(saved, ListDatabase::blacklist));
  EXPECT_TRUE(Listed("saved7.example"));
  WriteElsewhere("later.example");
  EXPECT_FALSE(Listed("later.example"));
  Lists().WaitForCopy();
  EXPECT_TRUE(Listed("later.example"));
  EXPECT_TRUE(Listed("saved7.example"));
}

}  // namespace
