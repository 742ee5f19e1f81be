// Damaged and left-over data files met at the start of the real program: a database file that is
// empty or missing is named with the good dated copy to restore (and an empty one is not backed
// up over the good copies), temporary files of a killed process are removed, and a learning
// request for files outside the base directory is refused before anything is written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/filter_process.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;

constexpr char kReady[] = "* Ready to receive INTF command.";

// A real SQLite database with one table.
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept (x INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// A process id that no process has: a child that has already ended and been reaped.
pid_t EndedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(DataFiles, EmptyDatabaseAndLeftOverTemporariesAtTheStart) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  const std::string data = base / "data/";
  std::filesystem::create_directories(data);
  MakeDatabase(data + "tarnquill.sqlite.20240101-000000");
  base.Write("data/tarnquill.sqlite.20240301-000000", "damaged copy, not a database");
  base.Write("data/tarnquill.sqlite", "");
  const std::string stale = ".tarnquill.settings.tmp" + std::to_string(EndedProcessId()) + "-3";
  const std::string live = ".tarnquill.settings.tmp" + std::to_string(::getpid()) + "-1";
  base.Write("data/" + stale, "half written");
  base.Write("data/" + live, "being written by a process that runs");

  FilterProcess filter(TQ_TARNQUILL, base,
                       testsupport::StandardOptions(base, {"--sqlite-backup", "--httpd", "0"}));
  ASSERT_TRUE(filter.WaitForLine(kReady)) << testing::PrintToString(filter.Output());
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_TRUE(filter.HasLine("* Database: The database file " + data +
                             "tarnquill.sqlite is empty (0 bytes): it starts as a new database "
                             "without any list entries; a good dated copy exists: " +
                             data +
                             "tarnquill.sqlite.20240101-000000 (restore it in place of the file)"))
      << testing::PrintToString(filter.Output());
  EXPECT_TRUE(filter.HasLine("* Settings: Removed " + data.substr(0, data.size() - 1) + "/" +
                             stale +
                             ", a temporary file left by a process that ended while writing"));
  EXPECT_FALSE(base.Exists("data/" + stale));
  EXPECT_TRUE(base.Exists("data/" + live));
  // The empty file was not backed up: the good copy is still the newest database copy.
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tarnquill.sqlite.", 0) == 0) copies.push_back(name);
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"tarnquill.sqlite.20240101-000000",
                                              "tarnquill.sqlite.20240301-000000"}));
}

// While a filter holds the data, a learn run only writes a request; one for files outside the
// base directory is refused then and there, with an error and a failing exit code.
TEST(DataFiles, LearnRequestOutsideTheBaseIsRefusedUpFront) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, testsupport::StandardOptions(base, {"--httpd", "0"}));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  BaseDirectory elsewhere;
  elsewhere.Write("Spam/1", "Subject: buy\n\nbuy now\n");
  base.Write("Mail/Spam/1", "Subject: buy\n\nbuy now\n");

  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {{elsewhere / "Spam", 1}, {base / "Mail/Spam", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FilterProcess learn(TQ_TARNQUILL, base,
                        testsupport::StandardOptions(base, {"--mode", "l", "-s", c.path}));
    learn.CloseInput();
    EXPECT_EQ(learn.WaitForExit(), c.code) << testing::PrintToString(learn.Output());
    const bool refused = learn.HasLine("* Training: Error: " + c.path +
                                       " is not inside the base directory " + base.Path() +
                                       "/ (or does not exist): the filter learns only files there. "
                                       "Nothing was requested.");
    EXPECT_EQ(refused, c.code != 0) << testing::PrintToString(learn.Output());
    EXPECT_EQ(learn.HasLine("* Training: Adding to Learn request: " + c.path + "/1"), c.code == 0)
        << testing::PrintToString(learn.Output());
  }
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
}

}  // namespace
