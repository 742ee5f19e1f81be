// File helpers on a real temporary tree: listing, making and removing trees, copies, safe
// writes and the dated-backup scheme.
#include "kel/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "kel/byte_room.h"
#include "kel/datetime.h"
#include "support/file_size_limit.h"
#include "support/temp_folder.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  testsupport::TempFolder dir_{"tq-kel"};
};

std::vector<std::string> ListAll(kel::DirIterator& it) {
  std::vector<std::string> names;
  while (it.Next()) names.push_back(it.Name());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, ListingSkipsDotNamesAndRecursiveRemoveStopsAtThem) {
  dir_.Write("Dir/.hidden", "h");
  dir_.Write("Dir/a", "a");
  dir_.Write("Dir/B.sub", "b");
  kel::DirIterator all(dir_ / "DIR");  // the directory text is lower-cased, then resolved
  EXPECT_EQ(ListAll(all), (std::vector<std::string>{"B.sub", "a"}));
  EXPECT_EQ(all.Name(), "");
  all.Rewind();
  EXPECT_EQ(ListAll(all).size(), 2u);
  kel::DirIterator subs(dir_ / "dir/", "*.SUB");
  EXPECT_EQ(ListAll(subs), (std::vector<std::string>{"B.sub"}));

  EXPECT_FALSE(kel::RemovePath(dir_ / "dir", true));  // .hidden keeps it
  EXPECT_TRUE(dir_.Has("Dir/.hidden"));
  EXPECT_FALSE(dir_.Has("Dir/a"));
  EXPECT_FALSE(dir_.Has("Dir/B.sub"));

  kel::DirIterator missing(dir_ / "nowhere");
  EXPECT_FALSE(missing.Next());
  EXPECT_EQ(missing.Name(), "");
}

TEST_F(FilesTest, RecursiveRemoveDeletesLinksNotWhatTheyPointAt) {
  dir_.Write("Outside/keep", "k");
  dir_.Write("Tree/sub/f", "f");
  std::filesystem::create_directory_symlink(dir_.Root() / "Outside", dir_.Root() / "Tree" / "link");
  EXPECT_TRUE(kel::RemovePath(dir_ / "tree", true));
  EXPECT_FALSE(dir_.Has("Tree"));
  EXPECT_EQ(dir_.Read("Outside/keep"), "k");
}

TEST_F(FilesTest, QueriesOnFilesDirectoriesAndMissingPaths) {
  dir_.Write("Data/File.TXT", "12345");
  EXPECT_TRUE(kel::FileExists(dir_ / "data/file.txt"));
  EXPECT_FALSE(kel::FileExists(dir_ / "data"));
  EXPECT_FALSE(kel::FileExists(dir_ / "data/none"));
  EXPECT_TRUE(kel::IsDirectory(dir_ / "DATA"));
  EXPECT_FALSE(kel::IsDirectory(dir_ / "data/file.txt"));
  EXPECT_TRUE(kel::IsReadable(dir_ / "data/file.txt"));
  EXPECT_TRUE(kel::IsWritable(dir_ / "data/file.txt"));
  EXPECT_FALSE(kel::IsWritable(dir_ / "data/none"));
  EXPECT_FALSE(dir_.Has("data/none"));  // the append test never creates a file
  EXPECT_EQ(kel::FileSize(dir_ / "data/file.txt"), 5);
  EXPECT_EQ(kel::FileSize(dir_ / "data/none"), -1);
  EXPECT_EQ(kel::FileTime(dir_ / "data/none"), -1);
  EXPECT_NEAR(static_cast<double>(kel::FileTime(dir_ / "data/file.txt")),
              static_cast<double>(std::time(nullptr)), 600.0);
  // Links, spelled as on disk or not, are described by what they lead to.
  std::filesystem::create_symlink(dir_.Root() / "Data" / "File.TXT", dir_.Root() / "FileLink");
  std::filesystem::create_directory_symlink(dir_.Root() / "Data", dir_.Root() / "DirLink");
  for (const char* link : {"FileLink", "filelink"}) {
    EXPECT_TRUE(kel::FileExists(dir_ / link)) << link;
    EXPECT_EQ(kel::FileSize(dir_ / link), 5) << link;
  }
  EXPECT_FALSE(kel::FileExists(dir_ / "DirLink"));
  EXPECT_TRUE(kel::IsDirectory(dir_ / "DirLink"));
}

TEST_F(FilesTest, PathTexts) {
  std::string p = "Data\\Tokens\\G.db72";
  EXPECT_EQ(kel::NormalizePath(p, false), "Data/Tokens/G.db72");
  EXPECT_EQ(kel::DirectoryOf("Data\\Tokens\\g.db72"), "data/tokens/");
  EXPECT_EQ(kel::DirectoryOf("g.db72"), "./");
  EXPECT_EQ(kel::FullPath("/a/./b//c/../D"), "/a/b/D");
  EXPECT_EQ(kel::FullPath("/" + std::string(kel::kMaxFullPath - 1, 'x')),
            "/" + std::string(kel::kMaxFullPath - 1, 'x'));
  EXPECT_EQ(kel::FullPath("/" + std::string(kel::kMaxFullPath, 'x')), "");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(kel::FullPath("x/y"), cwd + "/x/y");
}

TEST_F(FilesTest, MakePathClimbsFromTheRoot) {
  EXPECT_FALSE(kel::MakePath(dir_ / "a/b/c", false));
  EXPECT_TRUE(kel::MakePath(dir_ / "a/b/c/", true));
  EXPECT_TRUE(kel::IsDirectory(dir_ / "a/b/c"));
  EXPECT_TRUE(kel::MakePath(dir_ / "A/B", false));  // exists ignoring case
  EXPECT_TRUE(kel::MakePath("/", true));
  dir_.Write("file", "x");
  EXPECT_FALSE(kel::MakePath(dir_ / "file", true));
  EXPECT_FALSE(kel::MakePath(dir_ / "file/sub", true));

  {
    testsupport::WorkingDir cwd(dir_.Root());
    EXPECT_TRUE(kel::MakePath("x/y", true));
  }
  EXPECT_TRUE(dir_.Has("x/y"));
}

TEST_F(FilesTest, RenameNeverReplacesAndFileDescriptorsCreate) {
  dir_.Write("one", "1");
  dir_.Write("two", "2");
  EXPECT_FALSE(kel::RenameFile(dir_ / "one", dir_ / "TWO"));
  EXPECT_EQ(dir_.Read("two"), "2");
  EXPECT_TRUE(kel::RenameFile(dir_ / "ONE", dir_ / "three"));
  EXPECT_EQ(dir_.Read("three"), "1");
  EXPECT_TRUE(kel::RemoveFile(dir_ / "Three"));
  EXPECT_FALSE(kel::RemoveFile(dir_ / "three"));

  const int fd = kel::OpenFileDescriptor(dir_ / "New.dat");
  ASSERT_GE(fd, 0);
  kel::CloseFileDescriptor(fd);
  EXPECT_TRUE(dir_.Has("New.dat"));  // created with the spelling given
  EXPECT_LT(kel::OpenFileDescriptor(dir_ / "missing/x"), 0);
}

TEST_F(FilesTest, CopyTreeCopiesFilesAndFolders) {
  dir_.Write("Src/top.txt", "top");
  dir_.Write("Src/Sub/deep.bin", std::string("\0\x01\xff", 3) + std::string(10000, 'z'));
  dir_.Write("Src/.dot", "skipped");
  ::chmod((dir_.Root() / "Src/top.txt").c_str(), 0640);
  kel::CopyTree(dir_ / "src", dir_ / "copy");
  EXPECT_EQ(dir_.Read("copy/top.txt"), "top");
  EXPECT_EQ(dir_.Read("copy/Sub/deep.bin"), dir_.Read("Src/Sub/deep.bin"));
  EXPECT_FALSE(dir_.Has("copy/.dot"));
  struct stat st;
  ASSERT_EQ(::stat((dir_.Root() / "copy/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  kel::CopyTree(dir_ / "none", dir_ / "copy2");  // reports nothing
  EXPECT_TRUE(dir_.Has("copy2"));
}

TEST_F(FilesTest, CopyTreeCopiesLinksAsLinks) {
  dir_.Write("Src/file.txt", "f");
  dir_.Write("Outside/secret.txt", "s");
  // Two links back to the folder itself: followed, every level would double the walk.
  std::filesystem::create_directory_symlink(".", dir_.Root() / "Src/loop1");
  std::filesystem::create_directory_symlink(".", dir_.Root() / "Src/loop2");
  std::filesystem::create_symlink("../Outside/secret.txt", dir_.Root() / "Src/link.txt");
  dir_.Write("copy/link.txt", "replaced by the link");
  kel::CopyTree(dir_ / "src", dir_ / "copy");
  EXPECT_EQ(dir_.Read("copy/file.txt"), "f");
  for (const char* link : {"loop1", "loop2", "link.txt"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Root() / "copy" / link)) << link;
    EXPECT_EQ(std::filesystem::read_symlink(dir_.Root() / "copy" / link),
              std::filesystem::read_symlink(dir_.Root() / "Src" / link));
  }
  EXPECT_EQ(dir_.Entries("copy"), 4);
}

TEST_F(FilesTest, CopyTreeStopsAtItsDepthLimit) {
  std::string deep = "Src";
  for (int i = 0; i <= kel::kMaxCopyDepth; ++i) deep += "/d";
  dir_.Write(deep + "/leaf.txt", "x");
  kel::CopyTree(dir_ / "src", dir_ / "copy");
  std::string copied = "copy";
  for (int i = 0; i < kel::kMaxCopyDepth; ++i) copied += "/d";
  EXPECT_TRUE(dir_.Has(copied));       // the last level is made...
  EXPECT_EQ(dir_.Entries(copied), 0);  // ...but not filled
}

TEST_F(FilesTest, SafeWriteReplacesWholeFileOrNothing) {
  dir_.Write("Drop/Good/Mixed.TXT", "old");
  ::chmod((dir_.Root() / "Drop/Good/Mixed.TXT").c_str(), 0600);
  ASSERT_TRUE(kel::SafeWriteFile(dir_ / "drop/good/mixed.txt", "new content"));
  EXPECT_EQ(dir_.Read("Drop/Good/Mixed.TXT"), "new content");
  struct stat st;
  ASSERT_EQ(::stat((dir_.Root() / "Drop/Good/Mixed.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(kel::SafeWriteFile(dir_ / "drop/good/New.txt", ""));
  EXPECT_TRUE(dir_.Has("Drop/Good/New.txt"));
  // A directory in the way, or a missing folder, fails and leaves no temporary behind.
  EXPECT_FALSE(kel::SafeWriteFile(dir_ / "drop/good", "x"));
  EXPECT_FALSE(kel::SafeWriteFile(dir_ / "nowhere/f", "x"));
  EXPECT_EQ(dir_.Entries("Drop/Good"), 2);
}

TEST_F(FilesTest, SafeWriteFailureKeepsTheOldFile) {
  dir_.Write("Data/x.settings", "old");
  bool written;
  {
    testsupport::FileSizeLimit limit(16);  // the write itself fails, even for root
    written = kel::SafeWriteFile(dir_ / "data/x.settings", std::string(100, 'n'));
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(dir_.Read("Data/x.settings"), "old");
  EXPECT_EQ(dir_.Entries("Data"), 1);
}

// An append and a copy go through a temporary file: the old bytes, many blocks of them, are
// copied whole in front of the new ones, and a copy that cannot be finished leaves the file as it
// was.
TEST_F(FilesTest, AppendAndCopyKeepEveryByteOfTheOldFile) {
  std::string old;
  for (int i = 0; old.size() < 300000; ++i) old += std::to_string(i) + "\n";
  dir_.Write("data/list", old);
  EXPECT_TRUE(kel::SafeAppendFile(dir_ / "data/fresh", "first\n"));
  EXPECT_EQ(dir_.Read("data/fresh"), "first\n");
  ASSERT_TRUE(kel::SafeAppendFile(dir_ / "data/list", "new\n"));
  EXPECT_EQ(dir_.Read("data/list"), old + "new\n");
  const std::string added = kel::BackupFileCopy(dir_ / "data/list", "", 0600);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(dir_.Read("data/list" + added), old + "new\n");

  bool appended;
  {
    testsupport::FileSizeLimit limit(100000);  // the copy itself fails, even for root
    appended = kel::SafeAppendFile(dir_ / "data/list", "more\n");
  }
  EXPECT_FALSE(appended);
  EXPECT_EQ(dir_.Read("data/list"), old + "new\n");

  // Pieces follow the old bytes in their order; a maker that gives up half-way leaves the file
  // as it was.
  using Put = std::function<bool(std::string_view)>;
  ASSERT_TRUE(kel::SafeAppendFilePieces(
      dir_ / "data/list", [](const Put& put) { return put("one\n") && put("") && put("two\n"); }));
  EXPECT_EQ(dir_.Read("data/list"), old + "new\none\ntwo\n");
  EXPECT_FALSE(kel::SafeAppendFilePieces(dir_ / "data/list", [](const Put& put) {
    put("half a li");
    return false;
  }));
  EXPECT_EQ(dir_.Read("data/list"), old + "new\none\ntwo\n");
  EXPECT_EQ(dir_.Entries("data"), 3);
}

std::string Stamp(std::int64_t when) { return kel::DateTime(when).Format(".YYYYMMDD-hhmmss"); }

TEST_F(FilesTest, BackupAppendsOnesWhileTheDatedNameIsTaken) {
  EXPECT_EQ(kel::BackupFile(dir_ / "data/x.settings", ""), "");  // nothing to back up
  dir_.Write("Data/x.settings", "gen1");
  // Whatever second the backup runs in, its stamp and stamp.1 are taken already.
  const std::int64_t now = std::time(nullptr);
  for (std::int64_t t = now; t < now + 30; ++t) {
    dir_.Write("Data/x.settings" + Stamp(t), "taken");
    dir_.Write("Data/x.settings" + Stamp(t) + ".1", "taken");
  }
  const std::string added = kel::BackupFile(dir_ / "data/x.settings", "");
  ASSERT_EQ(added.size(), std::string(".20240131-235959.1.1").size()) << added;
  EXPECT_EQ(added.substr(added.size() - 4), ".1.1");
  EXPECT_EQ(dir_.Read("Data/x.settings" + added), "gen1");
  EXPECT_FALSE(dir_.Has("Data/x.settings"));

  dir_.Write("Data/x.settings", "gen2");
  const std::string manual = kel::BackupFile(dir_ / "data/x.settings", ".manual");
  EXPECT_EQ(manual.substr(0, 8), ".manual.");
  EXPECT_EQ(dir_.Read("Data/x.settings" + manual), "gen2");
}

TEST_F(FilesTest, PrivateFilesGetTheirModeWhateverTheUmask) {
  const mode_t old_umask = ::umask(022);
  const auto mode_of = [&](const char* relative) {
    struct stat st;
    return ::stat((dir_.Root() / relative).c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  EXPECT_TRUE(kel::MakePath(dir_ / "data", false, 0700));
  EXPECT_EQ(mode_of("data"), 0700u);
  ASSERT_TRUE(kel::SafeWriteFile(dir_ / "data/new", "secret", 0600));
  EXPECT_EQ(mode_of("data/new"), 0600u);
  dir_.Write("data/open", "old");
  ::chmod((dir_.Root() / "data/open").c_str(), 0644);
  ASSERT_TRUE(kel::SafeWriteFile(dir_ / "data/open", "secret", 0600));
  EXPECT_EQ(mode_of("data/open"), 0600u);

  // A copy to the dated name leaves the file where it is.
  ::chmod((dir_.Root() / "data/open").c_str(), 0644);
  const std::string added = kel::BackupFileCopy(dir_ / "data/open", "", 0600);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(dir_.Read("data/open" + added), "secret");
  EXPECT_EQ(dir_.Read("data/open"), "secret");
  EXPECT_EQ(mode_of(("data/open" + added).c_str()), 0600u);
  EXPECT_EQ(kel::BackupFileCopy(dir_ / "data/missing", "", 0600), "");
  ::umask(old_umask);
}

TEST_F(FilesTest, DatedCopiesAreListedAndPurgedByDay) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t day = 86400;
  dir_.Write("data/x.settings", "current");
  dir_.Write("data/x.settings" + Stamp(now - 4 * day), "old");
  dir_.Write("data/x.settings" + Stamp(now - 3 * day) + ".1", "kept");
  dir_.Write("data/x.settings" + Stamp(now), "today");
  dir_.Write("data/x.settings.manual" + Stamp(now - 9 * day), "manual");
  dir_.Write("data/x.settings.19991231-000000", "too early");
  dir_.Write("data/y.settings" + Stamp(now - 9 * day), "other file");

  std::set<std::string> copies;
  EXPECT_TRUE(kel::ListDatedCopies(dir_ / "data/x.settings", "", copies));
  EXPECT_EQ(copies, (std::set<std::string>{dir_ / "data/x.settings" + Stamp(now - 4 * day),
                                           dir_ / "data/x.settings" + Stamp(now - 3 * day) + ".1",
                                           dir_ / "data/x.settings" + Stamp(now)}));
  EXPECT_TRUE(kel::ListDatedCopies(dir_ / "data/x.settings", ".manual", copies));
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_FALSE(kel::ListDatedCopies(dir_ / "data/z", "", copies));
  EXPECT_TRUE(copies.empty());

  EXPECT_TRUE(kel::PurgeDatedCopies(dir_ / "data/x.settings", "", 3));
  EXPECT_FALSE(dir_.Has("data/x.settings" + Stamp(now - 4 * day)));
  EXPECT_TRUE(dir_.Has("data/x.settings" + Stamp(now - 3 * day) + ".1"));
  EXPECT_TRUE(dir_.Has("data/x.settings" + Stamp(now)));
  EXPECT_TRUE(dir_.Has("data/x.settings.manual" + Stamp(now - 9 * day)));
  EXPECT_TRUE(dir_.Has("data/x.settings"));
  EXPECT_FALSE(kel::PurgeDatedCopies(dir_ / "data/x.settings", "", 3));  // nothing left to go
  EXPECT_TRUE(kel::PurgeDatedCopies(dir_ / "data/x.settings", "", 0));   // all before today
  EXPECT_TRUE(dir_.Has("data/x.settings" + Stamp(now)));
}

TEST_F(FilesTest, DatedCopiesOfABareNameListTheCurrentDirectory) {
  const std::int64_t now = std::time(nullptr);
  dir_.Write("Log.txt" + Stamp(now), "x");
  testsupport::WorkingDir cwd(dir_.Root());
  std::set<std::string> copies;
  EXPECT_TRUE(kel::ListDatedCopies("Log.txt", "", copies));
  EXPECT_EQ(copies, (std::set<std::string>{"Log.txt" + Stamp(now)}));
}

}  // namespace

// A file read whole as it is opened: a regular file answers its first read short of the room and
// needs no other look; every other kind of file, and one that fills the room or reads as empty,
// is looked at, so that a FIFO, a device or a folder is refused as OpenRegularFileForReading
// refuses it, and the text is the file's whatever its size.
TEST_F(FilesTest, OpenAndReadTakesRegularFilesWholeAndRefusesTheRest) {
  const std::string large(200 * 1024 + 7, 'l');
  dir_.Write("small.msg", "Subject: hi\n\nbody\n");
  dir_.Write("empty.msg", "");
  dir_.Write("large.msg", large);
  dir_.Write("folder/.keep", "");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.msg").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t max_bytes;
    bool opens;
    bool whole;
    std::string text;  // when whole
    std::uint64_t size;
  };
  const Case cases[] = {
      {dir_ / "small.msg", 1 << 20, true, true, "Subject: hi\n\nbody\n", 18},
      {dir_ / "empty.msg", 1 << 20, true, true, "", 0},
      {dir_ / "large.msg", 1 << 20, true, true, large, large.size()},
      // Larger than the caller takes whole: left to be read in pieces.
      {dir_ / "large.msg", 100 * 1024, true, false, "", large.size()},
      {dir_ / "fifo.msg", 1 << 20, false, false, "", 0},
      {"/dev/null", 1 << 20, false, false, "", 0},
      {"/dev/zero", 1 << 20, false, false, "", 0},
      {dir_ / "folder", 1 << 20, false, false, "", 0},
      {dir_ / "missing.msg", 1 << 20, false, false, "", 0},
  };
  kel::ByteRoom room;
  for (const Case& c : cases) {
    std::uint64_t size = 99;
    bool whole = true;
    errno = 0;
    const int fd = kel::OpenAndReadRegularFile(c.path, room, &size, &whole, c.max_bytes);
    EXPECT_EQ(fd >= 0, c.opens) << c.path;
    if (fd < 0) {
      EXPECT_NE(errno, 0) << c.path;
      continue;
    }
    EXPECT_EQ(whole, c.whole) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
    if (c.whole) {
      EXPECT_EQ(room.View(size), c.text) << c.path;
    }
    kel::CloseFileDescriptor(fd);
  }
  // The room grew to the largest file read and serves the next one as it is.
  EXPECT_GE(room.size(), large.size());
}
