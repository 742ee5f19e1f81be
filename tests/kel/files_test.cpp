// File helpers on a real temporary tree: listing, making and removing trees, copies, safe
// writes and the dated-backup scheme.
#include "kel/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "kel/datetime.h"
#include "kel/temp_tree.h"
#include "support/file_size_limit.h"

namespace {

using FilesTest = TempTree;

std::vector<std::string> ListAll(kel::DirIterator& it) {
  std::vector<std::string> names;
  while (it.Next()) names.push_back(it.Name());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, ListingSkipsDotNamesAndRecursiveRemoveStopsAtThem) {
  Put("Dir/.hidden", "h");
  Put("Dir/a", "a");
  Put("Dir/B.sub", "b");
  kel::DirIterator all(r_ + "/DIR");  // the directory text is lower-cased, then resolved
  EXPECT_EQ(ListAll(all), (std::vector<std::string>{"B.sub", "a"}));
  EXPECT_EQ(all.Name(), "");
  all.Rewind();
  EXPECT_EQ(ListAll(all).size(), 2u);
  kel::DirIterator subs(r_ + "/dir/", "*.SUB");
  EXPECT_EQ(ListAll(subs), (std::vector<std::string>{"B.sub"}));

  EXPECT_FALSE(kel::RemovePath(r_ + "/dir", true));  // .hidden keeps it
  EXPECT_TRUE(Has("Dir/.hidden"));
  EXPECT_FALSE(Has("Dir/a"));
  EXPECT_FALSE(Has("Dir/B.sub"));

  kel::DirIterator missing(r_ + "/nowhere");
  EXPECT_FALSE(missing.Next());
  EXPECT_EQ(missing.Name(), "");
}

TEST_F(FilesTest, RecursiveRemoveDeletesLinksNotWhatTheyPointAt) {
  Put("Outside/keep", "k");
  Put("Tree/sub/f", "f");
  std::filesystem::create_directory_symlink(root_ / "Outside", root_ / "Tree" / "link");
  EXPECT_TRUE(kel::RemovePath(r_ + "/tree", true));
  EXPECT_FALSE(Has("Tree"));
  EXPECT_EQ(Read("Outside/keep"), "k");
}

TEST_F(FilesTest, QueriesOnFilesDirectoriesAndMissingPaths) {
  Put("Data/File.TXT", "12345");
  EXPECT_TRUE(kel::FileExists(r_ + "/data/file.txt"));
  EXPECT_FALSE(kel::FileExists(r_ + "/data"));
  EXPECT_FALSE(kel::FileExists(r_ + "/data/none"));
  EXPECT_TRUE(kel::IsDirectory(r_ + "/DATA"));
  EXPECT_FALSE(kel::IsDirectory(r_ + "/data/file.txt"));
  EXPECT_TRUE(kel::IsReadable(r_ + "/data/file.txt"));
  EXPECT_TRUE(kel::IsWritable(r_ + "/data/file.txt"));
  EXPECT_FALSE(kel::IsWritable(r_ + "/data/none"));
  EXPECT_FALSE(Has("data/none"));  // the append test never creates a file
  EXPECT_EQ(kel::FileSize(r_ + "/data/file.txt"), 5);
  EXPECT_EQ(kel::FileSize(r_ + "/data/none"), -1);
  EXPECT_EQ(kel::FileTime(r_ + "/data/none"), -1);
  EXPECT_NEAR(static_cast<double>(kel::FileTime(r_ + "/data/file.txt")),
              static_cast<double>(std::time(nullptr)), 600.0);
}

TEST_F(FilesTest, PathTexts) {
  std::string p = "Data\\Tokens\\G.db72";
  EXPECT_EQ(kel::NormalizePath(p, false), "Data/Tokens/G.db72");
  EXPECT_EQ(kel::DirectoryOf("Data\\Tokens\\g.db72"), "data/tokens/");
  EXPECT_EQ(kel::DirectoryOf("g.db72"), "./");
  EXPECT_EQ(kel::FullPath("/a/./b//c/../D"), "/a/b/D");
  EXPECT_EQ(kel::FullPath(std::string(300, 'x')), "");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(kel::FullPath("x/y"), cwd + "/x/y");
}

TEST_F(FilesTest, MakePathClimbsFromTheRoot) {
  EXPECT_FALSE(kel::MakePath(r_ + "/a/b/c", false));
  EXPECT_TRUE(kel::MakePath(r_ + "/a/b/c/", true));
  EXPECT_TRUE(kel::IsDirectory(r_ + "/a/b/c"));
  EXPECT_TRUE(kel::MakePath(r_ + "/A/B", false));  // exists ignoring case
  EXPECT_TRUE(kel::MakePath("/", true));
  Put("file", "x");
  EXPECT_FALSE(kel::MakePath(r_ + "/file", true));
  EXPECT_FALSE(kel::MakePath(r_ + "/file/sub", true));

  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  EXPECT_TRUE(kel::MakePath("x/y", true));
  std::filesystem::current_path(old);
  EXPECT_TRUE(Has("x/y"));
}

TEST_F(FilesTest, RenameNeverReplacesAndFileDescriptorsCreate) {
  Put("one", "1");
  Put("two", "2");
  EXPECT_FALSE(kel::RenameFile(r_ + "/one", r_ + "/TWO"));
  EXPECT_EQ(Read("two"), "2");
  EXPECT_TRUE(kel::RenameFile(r_ + "/ONE", r_ + "/three"));
  EXPECT_EQ(Read("three"), "1");
  EXPECT_TRUE(kel::RemoveFile(r_ + "/Three"));
  EXPECT_FALSE(kel::RemoveFile(r_ + "/three"));

  const int fd = kel::OpenFileDescriptor(r_ + "/New.dat");
  ASSERT_GE(fd, 0);
  kel::CloseFileDescriptor(fd);
  EXPECT_TRUE(Has("New.dat"));  // created with the spelling given
  EXPECT_LT(kel::OpenFileDescriptor(r_ + "/missing/x"), 0);
}

TEST_F(FilesTest, CopyTreeCopiesFilesAndFolders) {
  Put("Src/top.txt", "top");
  Put("Src/Sub/deep.bin", std::string("\0\x01\xff", 3) + std::string(10000, 'z'));
  Put("Src/.dot", "skipped");
  ::chmod((root_ / "Src/top.txt").c_str(), 0640);
  kel::CopyTree(r_ + "/src", r_ + "/copy");
  EXPECT_EQ(Read("copy/top.txt"), "top");
  EXPECT_EQ(Read("copy/Sub/deep.bin"), Read("Src/Sub/deep.bin"));
  EXPECT_FALSE(Has("copy/.dot"));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "copy/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  kel::CopyTree(r_ + "/none", r_ + "/copy2");  // reports nothing
  EXPECT_TRUE(Has("copy2"));
}

TEST_F(FilesTest, SafeWriteReplacesWholeFileOrNothing) {
  Put("Drop/Good/Mixed.TXT", "old");
  ::chmod((root_ / "Drop/Good/Mixed.TXT").c_str(), 0600);
  ASSERT_TRUE(kel::SafeWriteFile(r_ + "/drop/good/mixed.txt", "new content"));
  EXPECT_EQ(Read("Drop/Good/Mixed.TXT"), "new content");
  struct stat st;
  ASSERT_EQ(::stat((root_ / "Drop/Good/Mixed.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(kel::SafeWriteFile(r_ + "/drop/good/New.txt", ""));
  EXPECT_TRUE(Has("Drop/Good/New.txt"));
  // A directory in the way, or a missing folder, fails and leaves no temporary behind.
  EXPECT_FALSE(kel::SafeWriteFile(r_ + "/drop/good", "x"));
  EXPECT_FALSE(kel::SafeWriteFile(r_ + "/nowhere/f", "x"));
  EXPECT_EQ(Entries("Drop/Good"), 2);
}

TEST_F(FilesTest, SafeWriteFailureKeepsTheOldFile) {
  Put("Data/x.settings", "old");
  bool written;
  {
    testsupport::FileSizeLimit limit(16);  // the write itself fails, even for root
    written = kel::SafeWriteFile(r_ + "/data/x.settings", std::string(100, 'n'));
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(Read("Data/x.settings"), "old");
  EXPECT_EQ(Entries("Data"), 1);
}

std::string Stamp(std::int64_t when) { return kel::DateTime(when).Format(".YYYYMMDD-hhmmss"); }

TEST_F(FilesTest, BackupAppendsOnesWhileTheDatedNameIsTaken) {
  EXPECT_EQ(kel::BackupFile(r_ + "/data/x.settings", ""), "");  // nothing to back up
  Put("Data/x.settings", "gen1");
  // Whatever second the backup runs in, its stamp and stamp.1 are taken already.
  const std::int64_t now = std::time(nullptr);
  for (std::int64_t t = now; t < now + 30; ++t) {
    Put("Data/x.settings" + Stamp(t), "taken");
    Put("Data/x.settings" + Stamp(t) + ".1", "taken");
  }
  const std::string added = kel::BackupFile(r_ + "/data/x.settings", "");
  ASSERT_EQ(added.size(), std::string(".20240131-235959.1.1").size()) << added;
  EXPECT_EQ(added.substr(added.size() - 4), ".1.1");
  EXPECT_EQ(Read("Data/x.settings" + added), "gen1");
  EXPECT_FALSE(Has("Data/x.settings"));

  Put("Data/x.settings", "gen2");
  const std::string manual = kel::BackupFile(r_ + "/data/x.settings", ".manual");
  EXPECT_EQ(manual.substr(0, 8), ".manual.");
  EXPECT_EQ(Read("Data/x.settings" + manual), "gen2");
}

TEST_F(FilesTest, PrivateFilesGetTheirModeWhateverTheUmask) {
  const mode_t old_umask = ::umask(022);
  const auto mode_of = [&](const char* relative) {
    struct stat st;
    return ::stat((root_ / relative).c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  EXPECT_TRUE(kel::MakePath(r_ + "/data", false, 0700));
  EXPECT_EQ(mode_of("data"), 0700u);
  ASSERT_TRUE(kel::SafeWriteFile(r_ + "/data/new", "secret", 0600));
  EXPECT_EQ(mode_of("data/new"), 0600u);
  Put("data/open", "old");
  ::chmod((root_ / "data/open").c_str(), 0644);
  ASSERT_TRUE(kel::SafeWriteFile(r_ + "/data/open", "secret", 0600));
  EXPECT_EQ(mode_of("data/open"), 0600u);

  // A copy to the dated name leaves the file where it is.
  ::chmod((root_ / "data/open").c_str(), 0644);
  const std::string added = kel::BackupFileCopy(r_ + "/data/open", "", 0600);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(Read("data/open" + added), "secret");
  EXPECT_EQ(Read("data/open"), "secret");
  EXPECT_EQ(mode_of(("data/open" + added).c_str()), 0600u);
  EXPECT_EQ(kel::BackupFileCopy(r_ + "/data/missing", "", 0600), "");
  ::umask(old_umask);
}

TEST_F(FilesTest, DatedCopiesAreListedAndPurgedByDay) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t day = 86400;
  Put("data/x.settings", "current");
  Put("data/x.settings" + Stamp(now - 4 * day), "old");
  Put("data/x.settings" + Stamp(now - 3 * day) + ".1", "kept");
  Put("data/x.settings" + Stamp(now), "today");
  Put("data/x.settings.manual" + Stamp(now - 9 * day), "manual");
  Put("data/x.settings.19991231-000000", "too early");
  Put("data/y.settings" + Stamp(now - 9 * day), "other file");

  std::set<std::string> copies;
  EXPECT_TRUE(kel::ListDatedCopies(r_ + "/data/x.settings", "", copies));
  EXPECT_EQ(copies, (std::set<std::string>{r_ + "/data/x.settings" + Stamp(now - 4 * day),
                                           r_ + "/data/x.settings" + Stamp(now - 3 * day) + ".1",
                                           r_ + "/data/x.settings" + Stamp(now)}));
  EXPECT_TRUE(kel::ListDatedCopies(r_ + "/data/x.settings", ".manual", copies));
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_FALSE(kel::ListDatedCopies(r_ + "/data/z", "", copies));
  EXPECT_TRUE(copies.empty());

  EXPECT_TRUE(kel::PurgeDatedCopies(r_ + "/data/x.settings", "", 3));
  EXPECT_FALSE(Has("data/x.settings" + Stamp(now - 4 * day)));
  EXPECT_TRUE(Has("data/x.settings" + Stamp(now - 3 * day) + ".1"));
  EXPECT_TRUE(Has("data/x.settings" + Stamp(now)));
  EXPECT_TRUE(Has("data/x.settings.manual" + Stamp(now - 9 * day)));
  EXPECT_TRUE(Has("data/x.settings"));
  EXPECT_FALSE(kel::PurgeDatedCopies(r_ + "/data/x.settings", "", 3));  // nothing left to go
  EXPECT_TRUE(kel::PurgeDatedCopies(r_ + "/data/x.settings", "", 0));   // all before today
  EXPECT_TRUE(Has("data/x.settings" + Stamp(now)));
}

TEST_F(FilesTest, DatedCopiesOfABareNameListTheCurrentDirectory) {
  const std::int64_t now = std::time(nullptr);
  Put("Log.txt" + Stamp(now), "x");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  std::set<std::string> copies;
  EXPECT_TRUE(kel::ListDatedCopies("Log.txt", "", copies));
  std::filesystem::current_path(old);
  EXPECT_EQ(copies, (std::set<std::string>{"Log.txt" + Stamp(now)}));
}

}  // namespace
