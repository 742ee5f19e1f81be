// The change watch on a real temporary tree: every way a watched file can change (written in
// place and closed, replaced by a rename, its time set, removed, made in a folder that was missing,
// made under another spelling) is seen at the next call, things that happen to other files are not,
// and a watch it cannot rely on answers "may have changed" every time.
#include "kel/change_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace {

// Each case runs twice: with the watch read at every call, and with the kernel signalling this
// thread of each event, where a call reads the watch only after a signal.
class ChangeWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_.Write("data/tarnquill.settings", "{}");
    dir_.Write("data/processing", "1 Queue/1.msg\n");
    paths_ = {dir_ / "data/tarnquill.settings", dir_ / "Settings/Router.data",
              dir_ / "SharedDomains/Settings/Router.data"};
    if (GetParam()) watch_.SignalCallingThread();
    // The first call always says yes, and sets the watch up.
    ASSERT_TRUE(watch_.MayHaveChanged(paths_));
    if (!watch_.Watching()) GTEST_SKIP() << "the temporary folder's file system is not watched";
    ASSERT_FALSE(watch_.MayHaveChanged(paths_));
    // Nothing happened: a signalled call had no cause to read.
    EXPECT_EQ(watch_.LastCallRead(), !GetParam());
  }

  testsupport::TempFolder dir_{"tq-kel"};
  std::vector<std::string> paths_;
  kel::ChangeWatch watch_;
};

TEST_P(ChangeWatchTest, SeesEveryChangeOfAWatchedFileOnce) {
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const std::string settings = dir_ / "data/tarnquill.settings";
  const Step steps[] = {
      {"written in place", [&] { dir_.Write("data/tarnquill.settings", "{ a = 1; }"); }},
      {"replaced by a rename",
       [&] {
         const std::string temporary = dir_.Write("data/.settings.tmp", "{ a = 2; }");
         ASSERT_EQ(std::rename(temporary.c_str(), settings.c_str()), 0);
       }},
      {"time set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, settings.c_str(), nullptr, 0), 0); }},
      {"removed", [&] { ASSERT_EQ(::unlink(settings.c_str()), 0); }},
      {"made again", [&] { dir_.Write("data/tarnquill.settings", "{}"); }},
      {"folder of a missing file made",
       [&] { ASSERT_EQ(::mkdir((dir_ / "Settings").c_str(), 0700), 0); }},
      {"missing file made", [&] { dir_.Write("Settings/Router.data", "x"); }},
      {"made two folders down", [&] { dir_.Write("SharedDomains/Settings/Router.data", "y"); }},
      {"shared file written", [&] { dir_.Write("SharedDomains/Settings/Router.data", "z"); }},
      {"made under another spelling", [&] { dir_.Write("data/TARNQUILL.settings", "{}"); }},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_TRUE(watch_.MayHaveChanged(paths_)) << step.what;
    EXPECT_FALSE(watch_.MayHaveChanged(paths_)) << "after " << step.what;
  }
}

TEST_P(ChangeWatchTest, OtherFilesOfTheFoldersPassUnseen) {
  dir_.Write("data/processing", "\n");
  dir_.Write("data/tarnquill.settings.20261214-084108", "{}");
  dir_.Write("data/g.db72", "tokens");
  dir_.Write("other.txt", "x");
  EXPECT_FALSE(watch_.MayHaveChanged(paths_));
  // Other paths are other files: the first call for them says yes.
  paths_.pop_back();
  EXPECT_TRUE(watch_.MayHaveChanged(paths_));
  EXPECT_FALSE(watch_.MayHaveChanged(paths_));
}

// A writer that keeps the file open is seen when it closes it, when the file is whole.
TEST_P(ChangeWatchTest, WriterThatKeepsTheFileOpenIsSeenAtItsClose) {
  const int fd = ::open((dir_ / "data/tarnquill.settings").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const char* text : {"{ a", " = 1; }"}) {
    ASSERT_GT(::pwrite(fd, text, std::char_traits<char>::length(text), 0), 0);
    EXPECT_FALSE(watch_.MayHaveChanged(paths_)) << text;
  }
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(watch_.MayHaveChanged(paths_));
  EXPECT_FALSE(watch_.MayHaveChanged(paths_));
}

// Events about the others, and writes and cuts of their files by any means but a shared mapping,
// move their stamp and never count as a change of the watched paths.
TEST_P(ChangeWatchTest, OthersAreToldApart) {
  const std::string record = dir_ / "data/processing";
  const std::vector<std::string> others = {record};
  ASSERT_TRUE(watch_.MayHaveChanged(paths_, others));
  std::optional<std::uint64_t> stamp = watch_.OthersStamp();
  ASSERT_TRUE(stamp.has_value());
  const int fd = ::open(record.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 14, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool moves;
  };
  const Step steps[] = {
      {"stored through a shared mapping", [&] { std::memcpy(map, "3", 1); }, false},
      {"written through a kept descriptor",
       [&] { ASSERT_EQ(::pwrite(fd, "2 Queue/1.msg\n", 14, 0), 14); }, true},
      {"cut through it", [&] { ASSERT_EQ(::ftruncate(fd, 5), 0); }, true},
      {"cut by name", [&] { ASSERT_EQ(::truncate(record.c_str(), 2), 0); }, true},
      {"that descriptor closed",
       [&] {
         ASSERT_EQ(::munmap(map, 14), 0);
         ASSERT_EQ(::close(fd), 0);
       },
       true},
      {"written by another", [&] { dir_.Write("data/processing", "\n"); }, true},
      {"replaced by a rename",
       [&] {
         const std::string temporary = dir_.Write("data/processing.tmp", "2 Queue/2.msg\n");
         ASSERT_EQ(std::rename(temporary.c_str(), record.c_str()), 0);
       },
       true},
      {"time set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), nullptr, 0), 0); }, true},
      {"removed", [&] { ASSERT_EQ(::unlink(record.c_str()), 0); }, true},
      {"made under another spelling", [&] { dir_.Write("data/PROCESSING", "\n"); }, true},
      {"another file of the folder written", [&] { dir_.Write("data/g.db72", "t"); }, false},
      {"made again", [&] { dir_.Write("data/processing", "1 Queue/3.msg\n"); }, true},
      // The file the name leads to now is watched itself.
      {"the new file cut by name", [&] { ASSERT_EQ(::truncate(record.c_str(), 0), 0); }, true},
      {"the new file written", [&] { ASSERT_EQ(::truncate(record.c_str(), 4), 0); }, true},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_FALSE(watch_.MayHaveChanged(paths_, others)) << step.what;
    EXPECT_EQ(watch_.OthersStamp() != stamp, step.moves) << step.what;
    stamp = watch_.OthersStamp();
    EXPECT_FALSE(watch_.MayHaveChanged(paths_, others)) << "after " << step.what;
    EXPECT_EQ(watch_.OthersStamp(), stamp) << "after " << step.what;
  }
  // A change of a watched path sets the watch up again, which the others' stamp tells too.
  dir_.Write("data/tarnquill.settings", "{ a = 1; }");
  EXPECT_TRUE(watch_.MayHaveChanged(paths_, others));
  EXPECT_NE(watch_.OthersStamp(), stamp);
}

// The content is watched itself: every write moves its stamp, through any descriptor and before
// any close, and nothing else does; a removal or a rename over it sets the watch up again for
// the file the name then leads to, whose identity the state gives.
TEST_P(ChangeWatchTest, ContentIsWatchedForEveryWrite) {
  const std::string database = dir_.Write("data/tarnquill.db", "header");
  const std::vector<std::string> others = {dir_ / "data/processing"};
  ASSERT_TRUE(watch_.MayHaveChanged(paths_, others, database));
  std::optional<kel::ChangeWatch::ContentState> state = watch_.Content();
  ASSERT_TRUE(state.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(database.c_str(), &info), 0);
  EXPECT_EQ(state->device, info.st_dev);
  EXPECT_EQ(state->inode, info.st_ino);
  const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool moves;
  };
  char byte = 0;
  const Step steps[] = {
      {"read", [&] { ASSERT_EQ(::pread(fd, &byte, 1, 0), 1); }, false},
      {"written through a kept descriptor", [&] { ASSERT_EQ(::pwrite(fd, "H", 1, 0), 1); }, true},
      {"cut through it", [&] { ASSERT_EQ(::ftruncate(fd, 3), 0); }, true},
      {"mode set", [&] { ASSERT_EQ(::fchmod(fd, 0600), 0); }, true},
      {"time set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, database.c_str(), nullptr, 0), 0); },
       true},
      {"the crash record written", [&] { dir_.Write("data/processing", "\n"); }, false},
      {"another file of the folder written", [&] { dir_.Write("data/g.db72", "t"); }, false},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database)) << step.what;
    ASSERT_TRUE(watch_.Content().has_value()) << step.what;
    EXPECT_EQ(watch_.Content()->stamp != state->stamp, step.moves) << step.what;
    state = watch_.Content();
  }
  ASSERT_EQ(::close(fd), 0);
  EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database));
  state = watch_.Content();

  // Replaced by a rename: the new file is watched from then on.
  const std::string temporary = dir_.Write("data/tarnquill.db.tmp", "new");
  ASSERT_EQ(std::rename(temporary.c_str(), database.c_str()), 0);
  EXPECT_TRUE(watch_.MayHaveChanged(paths_, others, database));
  ASSERT_TRUE(watch_.Content().has_value());
  EXPECT_NE(watch_.Content()->stamp, state->stamp);
  ASSERT_EQ(::stat(database.c_str(), &info), 0);
  EXPECT_EQ(watch_.Content()->inode, info.st_ino);
  EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database));
  state = watch_.Content();
  dir_.Write("data/tarnquill.db", "again");
  EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database));
  EXPECT_NE(watch_.Content()->stamp, state->stamp);

  // Removed: nothing to vouch for until the watch is set up again with a file there.
  ASSERT_EQ(::unlink(database.c_str()), 0);
  EXPECT_TRUE(watch_.MayHaveChanged(paths_, others, database));
  EXPECT_FALSE(watch_.Content().has_value());
  // A linked content is not watched either.
  ASSERT_EQ(::symlink((dir_ / "data/g.db72").c_str(), database.c_str()), 0);
  EXPECT_TRUE(watch_.MayHaveChanged(paths_, others, {}));
  EXPECT_TRUE(watch_.MayHaveChanged(paths_, others, database));
  EXPECT_FALSE(watch_.Content().has_value());
  EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database));
}

// A content file that someone keeps open (SQLite keeps its database open) is not freed when its
// name is taken by another file or removed, so its watch is never lost: the name is looked at
// after such an event all the same, and the watch is set up again for what it leads to.
TEST_P(ChangeWatchTest, ContentKeptOpenAndReplacedIsSeen) {
  const std::string database = dir_.Write("data/tarnquill.db", "header");
  const std::vector<std::string> others = {dir_ / "data/processing"};
  const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(watch_.MayHaveChanged(paths_, others, database));
  ASSERT_TRUE(watch_.Content().has_value());
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(watch_.Content()->inode, info.st_ino);
  // Its mode changed: the name still leads to it.
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database));

  struct Way {
    const char* what;
    std::function<void()> replace;
    bool watched_after;  // a file is there to watch
  };
  const Way ways[] = {
      {"renamed over",
       [&] {
         const std::string temporary = dir_.Write("data/tarnquill.db.tmp", "restored");
         ASSERT_EQ(std::rename(temporary.c_str(), database.c_str()), 0);
       },
       true},
      {"removed", [&] { ASSERT_EQ(::unlink(database.c_str()), 0); }, false},
  };
  for (const Way& way : ways) {
    watch_.MayHaveChanged(paths_, others, database);
    const int kept = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_FALSE(watch_.MayHaveChanged(paths_, others, database)) << way.what;
    way.replace();
    EXPECT_TRUE(watch_.MayHaveChanged(paths_, others, database)) << way.what;
    EXPECT_EQ(watch_.Content().has_value(), way.watched_after) << way.what;
    if (way.watched_after) {
      ASSERT_EQ(::stat(database.c_str(), &info), 0);
      EXPECT_EQ(watch_.Content()->inode, info.st_ino) << way.what;
      EXPECT_FALSE(watch_.MayHaveChanged(paths_, others, database)) << way.what;
    }
    ASSERT_EQ(::close(kept), 0);
  }
  ASSERT_EQ(::close(fd), 0);
}

TEST_P(ChangeWatchTest, FolderMovedAwayIsAChange) {
  ASSERT_EQ(std::rename((dir_ / "data").c_str(), (dir_ / "old-data").c_str()), 0);
  EXPECT_TRUE(watch_.MayHaveChanged(paths_));
  dir_.Write("data/tarnquill.settings", "{}");
  EXPECT_TRUE(watch_.MayHaveChanged(paths_));
  EXPECT_FALSE(watch_.MayHaveChanged(paths_));
}

// A link can change where no watched folder sees it: such a file is never taken as unchanged.
INSTANTIATE_TEST_SUITE_P(ReadOrSignalled, ChangeWatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Signalled" : "ReadEveryTime";
                         });

// With a signalled thread, a change another thread makes is seen at that thread's next call, and
// calls on other threads read the watch as ever.
TEST(ChangeWatch, SignalledThreadSeesChangesMadeElsewhere) {
  testsupport::TempFolder dir("tq-kel");
  dir.Write("data/tarnquill.settings", "{}");
  const std::string database = dir.Write("data/tarnquill.db", "header");
  const std::vector<std::string> paths = {dir / "data/tarnquill.settings"};
  const std::vector<std::string> others = {dir / "data/processing"};
  kel::ChangeWatch watch;
  watch.SignalCallingThread();
  ASSERT_TRUE(watch.MayHaveChanged(paths, others, database));
  if (!watch.Watching()) GTEST_SKIP() << "the temporary folder's file system is not watched";
  ASSERT_FALSE(watch.MayHaveChanged(paths, others, database));
  const auto on_other_thread = [](const std::function<void()>& act) { std::thread(act).join(); };

  bool read_elsewhere = false;
  on_other_thread([&] {
    EXPECT_FALSE(watch.MayHaveChanged(paths, others, database));
    read_elsewhere = watch.LastCallRead();
  });
  EXPECT_TRUE(read_elsewhere);

  on_other_thread([&] { dir.Write("data/tarnquill.settings", "{ a = 1; }"); });
  EXPECT_TRUE(watch.MayHaveChanged(paths, others, database));
  EXPECT_FALSE(watch.MayHaveChanged(paths, others, database));
  EXPECT_FALSE(watch.LastCallRead());

  const std::uint64_t record = watch.OthersStamp().value_or(0);
  const std::uint64_t content = watch.Content().has_value() ? watch.Content()->stamp : 0;
  on_other_thread([&] {
    dir.Write("data/processing", "2 Queue/1.msg\n");
    const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "H", 1, 0), 1);
    ::close(fd);
  });
  EXPECT_FALSE(watch.MayHaveChanged(paths, others, database));
  EXPECT_TRUE(watch.LastCallRead());
  EXPECT_NE(watch.OthersStamp().value_or(0), record);
  ASSERT_TRUE(watch.Content().has_value());
  EXPECT_NE(watch.Content()->stamp, content);
}

// Only the main thread can be named: a thread that ends would leave the kernel signalling an id
// that someone else may take. On another thread every call reads the watch.
TEST(ChangeWatch, OnlyTheMainThreadIsSignalled) {
  testsupport::TempFolder dir("tq-kel");
  const std::vector<std::string> paths = {dir.Write("data/tarnquill.settings", "{}")};
  kel::ChangeWatch watch;
  std::thread([&] {
    watch.SignalCallingThread();
    EXPECT_TRUE(watch.MayHaveChanged(paths));
    if (!watch.Watching()) return;
    EXPECT_FALSE(watch.MayHaveChanged(paths));
    EXPECT_TRUE(watch.LastCallRead());
  }).join();
}

// The signal set up on a watch already in use: what came before it is still seen.
TEST(ChangeWatch, SignalSetUpLaterSeesWhatCameBefore) {
  testsupport::TempFolder dir("tq-kel");
  const std::vector<std::string> paths = {dir.Write("data/tarnquill.settings", "{}")};
  kel::ChangeWatch watch;
  ASSERT_TRUE(watch.MayHaveChanged(paths));
  if (!watch.Watching()) GTEST_SKIP() << "the temporary folder's file system is not watched";
  dir.Write("data/tarnquill.settings", "{ a = 1; }");
  watch.SignalCallingThread();
  EXPECT_TRUE(watch.MayHaveChanged(paths));
  EXPECT_FALSE(watch.MayHaveChanged(paths));
  EXPECT_FALSE(watch.LastCallRead());
}

TEST(ChangeWatch, LinkedFileIsLookedAtEveryTime) {
  testsupport::TempFolder dir("tq-kel");
  const std::string target = dir.Write("elsewhere/settings", "{}");
  dir.Write("data/keep", "");
  const std::string link = dir / "data/tarnquill.settings";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  kel::ChangeWatch watch;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.MayHaveChanged({link}));
  EXPECT_FALSE(watch.Watching());
  // As an other, it leaves the watch of the paths whole but gets no stamp.
  const std::vector<std::string> paths = {dir / "data/keep"};
  EXPECT_TRUE(watch.MayHaveChanged(paths, {link}));
  if (!watch.Watching()) GTEST_SKIP() << "the temporary folder's file system is not watched";
  EXPECT_FALSE(watch.MayHaveChanged(paths, {link}));
  EXPECT_FALSE(watch.OthersStamp().has_value());
}

}  // namespace
