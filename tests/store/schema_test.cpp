// The database schema on a real file: it is made once, running it again changes nothing, and
// the unique keys and the view behave as the lists code expects.
#include "store/schema.h"

#include <gtest/gtest.h>

#include "store/sqlite3x.h"
#include "support/temp_folder.h"

namespace {

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.open(dir_ / "tarnquill.sqlite");
    CreateSchema(db_);
  }
  int Count(const std::string& sql) { return db_.getint(sql); }

  testsupport::TempFolder dir_;
  sqlite3x::sqlite3_connection db_;
};

TEST_F(SchemaTest, MakesTheTablesViewAndIndexesOnce) {
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type='view' AND name='flags_view'"), 1);

  db_.execute("INSERT INTO entities (user,domain) VALUES('', '')");
  db_.execute("INSERT INTO entities_flags VALUES(1, 18)");
  db_.execute("INSERT INTO lists VALUES(1, 256, 'a@b.example', NULL)");
  db_.execute("INSERT INTO messageids VALUES('123', 7000)");
  CreateSchema(db_);
  CreateSchema(db_);
  for (const char* table : {"entities", "entities_flags", "lists", "messageids"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
}

// The statements run as one transaction: one that fails (here an index whose name a table of
// the database holds already) leaves none of the others behind, and the database as it was.
TEST(Schema, AFailureLeavesTheDatabaseAsItWas) {
  testsupport::TempFolder dir;
  sqlite3x::sqlite3_connection db;
  db.open(dir / "tarnquill.sqlite");
  db.execute("CREATE TABLE messageids_seen (x)");
  EXPECT_THROW(CreateSchema(db), sqlite3x::database_error);
  EXPECT_EQ(db.getint("SELECT COUNT(*) FROM sqlite_master"), 1);
  // The connection is free for what follows.
  db.execute("DROP TABLE messageids_seen");
  CreateSchema(db);
  EXPECT_EQ(db.getint("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 4);
}

TEST_F(SchemaTest, UniqueKeysKeepTheFirstRow) {
  db_.execute("INSERT INTO entities (user,domain) VALUES('joe', 'example.com')");
  EXPECT_THROW(db_.execute("INSERT INTO entities (user,domain) VALUES('joe', 'example.com')"),
               sqlite3x::database_error);
  sqlite3x::sqlite3_command ignore(
      db_, "INSERT OR IGNORE INTO entities (user,domain) VALUES(?001, ?002)");
  ignore.bind(1, std::string("joe"));
  ignore.bind(2, std::string("example.com"));
  ignore.run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM entities"), 1);
  EXPECT_EQ(Count("SELECT id FROM entities WHERE user='joe'"), 1);

  sqlite3x::sqlite3_command entry(db_,
                                  "INSERT OR IGNORE INTO lists VALUES(?001, ?002, ?003, ?004)");
  for (const char* comment : {"first", "second"}) {
    entry.bind(1, 1);
    entry.bind(2, 257);
    entry.bind(3, std::string("spam.example"));
    entry.bind(4, std::string(comment));
    entry.run();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lists"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lists WHERE comment='first'"), 1);

  db_.execute("INSERT INTO messageids VALUES('42', 1)");
  EXPECT_THROW(db_.execute("INSERT INTO messageids VALUES('42', 2)"), sqlite3x::database_error);
}

TEST_F(SchemaTest, FlagsViewShowsOnlyOwnersWithFlags) {
  db_.execute("INSERT INTO entities (user,domain) VALUES('', 'example.com')");
  db_.execute("INSERT INTO entities (user,domain) VALUES('joe', 'example.com')");
  db_.execute("INSERT INTO entities_flags VALUES(2, 257)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flags_view"), 1);
  EXPECT_EQ(Count("SELECT flags FROM flags_view WHERE user='joe' AND domain='example.com'"), 257);
}

}  // namespace
