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
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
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

// A training message of its own words: each message adds words no other has.
std::string TrainingMessage(int number) {
  std::string text =
      "From: someone@example.org\nSubject: message " + std::to_string(number) + "\n\n";
  for (int word = 0; word < 60; ++word)
    text +=
        "w" + std::to_string(number) + "x" + std::to_string(word) + (word % 10 == 9 ? "\n" : " ");
  return text;
}

std::string Output(FilterProcess& process) { return testing::PrintToString(process.Output()); }

// A learn run whose token sets and token list cannot be written (a full disk: writes past a
// size fail) ends with the data files' code and a last line that says what was not kept; the
// files stay as they were, never cut.
TEST(DataFiles, TrainingIntoAFullDiskEndsWithCode10AndWholeFiles) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("Mail/First/1", TrainingMessage(0));
  for (int i = 1; i <= 100; ++i) base.Write("Mail/Spam/" + std::to_string(i), TrainingMessage(i));
  {
    FilterProcess learn(
        TQ_TARNQUILL, base,
        testsupport::StandardOptions(base, {"--mode", "l", "-s", base / "Mail/First"}));
    learn.CloseInput();
    ASSERT_EQ(learn.WaitForExit(), 0) << Output(learn);
  }
  const std::string spam_set = base.Read("data/s.db72");
  const std::string list = base.Read("data/tokens.list");
  ASSERT_FALSE(spam_set.empty());
  ASSERT_TRUE(list.ends_with("\n"));
  // The new set and list would be several times larger than the limit; every file of the start
  // is smaller, and the SQLite database is not written by a learn run.
  constexpr rlim_t kLimit = 8192;
  ASSERT_LT(spam_set.size() + list.size(), kLimit);
  std::unique_ptr<FilterProcess> learn;
  {
    const testsupport::FileSizeLimit full(kLimit);  // the program inherits it
    learn = std::make_unique<FilterProcess>(
        TQ_TARNQUILL, base,
        testsupport::StandardOptions(base, {"--mode", "l", "-s", base / "Mail/Spam"}));
  }
  learn->CloseInput();
  EXPECT_EQ(learn->WaitForExit(), 10) << Output(*learn);
  const std::string not_kept = "* Training: Not kept: " + base / "data/s.db72" + ", " +
                               base / "data/tokens.list" +
                               " could not be written, so what this run learned is lost (exit "
                               "code 10)";
  EXPECT_TRUE(learn->HasLine(not_kept)) << Output(*learn);
  // It follows the run's summary; only the shutdown's own lines come after it.
  const std::vector<std::string> lines = learn->Output();
  const auto at = std::find(lines.begin(), lines.end(), not_kept);
  ASSERT_NE(at, lines.end());
  EXPECT_TRUE(std::prev(at)->starts_with("* Training: Learned 100 files")) << *std::prev(at);
  EXPECT_EQ(base.Read("data/s.db72"), spam_set);
  EXPECT_EQ(base.Read("data/tokens.list"), list);
}

// A base folder the program may not write (root's, run as another user) is named with the
// system's reason and ends the run with the data files' code; it is no second instance. A
// settings file it may not read is named so too, and ends the run with the settings' code.
TEST(DataFiles, FoldersAndFilesThatCannotBeUsedNameTheirReason) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  namespace fs = std::filesystem;
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("tmp/.keep", "");
  fs::permissions(base.Path(), fs::perms(0755));
  fs::permissions(base / "tmp", fs::perms(01777));  // the pid files
  const testsupport::ProcessOptions options{
      {"--httpd", "0"}, {{"TMPDIR", base / "tmp/"}}, testsupport::kNobody};
  const auto run = [&](int code, const std::string& line) {
    FilterProcess filter(TQ_TARNQUILL, base, options);
    filter.CloseInput();
    EXPECT_EQ(filter.WaitForExit(), code) << Output(filter);
    EXPECT_TRUE(filter.HasLine(line)) << Output(filter);
    EXPECT_FALSE(
        filter.HasLine("* Filter: Cannot run two instances of Tarnquill on the same "
                       "database."));
  };
  run(10, "* Filter: Unable to make the data folder " + base / "data/" + ": Permission denied");
  fs::create_directory(base / "data");
  run(10,
      "* Filter: Unable to write into the data folder " + base / "data/" + ": Permission denied");
  // The data folder is the program's user's, the settings file root's alone.
  ASSERT_EQ(::chown((base / "data").c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  base.Write("data/tarnquill.settings", "{ spamlevel = 0.70; }\n");
  fs::permissions(base / "data/tarnquill.settings", fs::perms(0600));
  run(12, "* Settings: Unable to read the settings file " + base / "data/tarnquill.settings" +
              ": Permission denied");
  // Nothing took the settings' place.
  EXPECT_EQ(base.Read("data/tarnquill.settings"), "{ spamlevel = 0.70; }\n");
}

// A filter whose data folder can no longer be written when it ends says which files it did not
// save, and does not claim it saved everything.
TEST(DataFiles, AShutdownThatCannotSaveSaysWhatWasNotSaved) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  namespace fs = std::filesystem;
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("tmp/.keep", "");
  fs::create_directory(base / "data");
  fs::permissions(base.Path(), fs::perms(0755));
  fs::permissions(base / "tmp", fs::perms(01777));
  ASSERT_EQ(::chown((base / "data").c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  FilterProcess filter(TQ_TARNQUILL, base,
                       {{"--httpd", "0"}, {{"TMPDIR", base / "tmp/"}}, testsupport::kNobody});
  ASSERT_TRUE(filter.WaitForLine(kReady)) << Output(filter);
  filter.Send("1 FILE Queue/1.msg");
  EXPECT_TRUE(filter.NextAnswer().starts_with("1 ADDHEADER")) << Output(filter);
  fs::permissions(base / "data", fs::perms(0500));  // its user may no longer write there
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0) << Output(filter);
  fs::permissions(base / "data", fs::perms(0700));
  EXPECT_FALSE(filter.HasLine("* Filter: Done saving everything")) << Output(filter);
  // The first such line is the end of the filter mode's saves; the shutdown after it tries the
  // statistics once more and says so again.
  std::string not_saved;
  for (const std::string& line : filter.Output()) {
    if (!line.starts_with("* Filter: Not saved: ")) continue;
    not_saved = line;
    break;
  }
  EXPECT_NE(not_saved.find(base / "data/tarnquill.settings"), std::string::npos) << Output(filter);
  EXPECT_NE(not_saved.find("tarnquill.statistics"), std::string::npos) << not_saved;
  EXPECT_TRUE(not_saved.ends_with(" (see the lines above for why)")) << not_saved;
}

}  // namespace
