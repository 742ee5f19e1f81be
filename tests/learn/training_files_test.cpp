// Which paths hold training messages, and the walk over a folder of them.
#include "learn/training_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>

#include "support/filter_process.h"

namespace {

using testsupport::BaseDirectory;

struct NameCase {
  const char* path;
  bool training;
};

const NameCase kNames[] = {
    {"/mail/box.mbox", true},
    {"/mail/INBOX.MBOX", true},
    {"/mail/inbox.mslc/data", true},
    {"/mail/archive/README", true},
    {"/mail/a.b/c", true},
    {"message", true},
    {"/mail/notes.txt", false},
    {"/mail/box.mbox.web", false},
    {"/mail/settings.roaming", false},
    {"/mail/x.Roaming", false},
    {"C:\\mail\\a.b\\c", true},
};

TEST(TrainingFiles, FileNames) {
  for (const NameCase& c : kNames) EXPECT_EQ(IsTrainingFileName(c.path), c.training) << c.path;
}

TEST(TrainingFiles, TestOnlyAndTheWalk) {
  BaseDirectory base;
  base.Write("Spam/One", "1");
  base.Write("Spam/box.mbox", "2");
  base.Write("Spam/notes.txt", "3");
  base.Write("Spam/.hidden", "4");
  base.Write("Spam/Deep/Two", "5");
  base.Write("Spam/Skip/Three", "6");

  // The test-only form: a training file or a folder, never walked.
  EXPECT_TRUE(CollectTrainingFiles(base / "Spam/One", {}, {}, true));
  EXPECT_TRUE(CollectTrainingFiles(base / "SPAM", {}, {}, true));
  EXPECT_FALSE(CollectTrainingFiles(base / "Spam/notes.txt", {}, {}, true));
  EXPECT_FALSE(CollectTrainingFiles(base / "Nothing", {}, {}, true));

  // The walk gives the paths below the folder as the file system spells them; ignored folders
  // (compared lower-cased) and dot files are left.
  std::string lower = base / "Spam";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::set<std::string> found;
  EXPECT_TRUE(CollectTrainingFiles(
      base / "Spam", {lower + "/skip"}, [&](const TrainingFile& file) { found.insert(file.path); },
      false));
  EXPECT_EQ(found, (std::set<std::string>{base / "Spam/One", base / "Spam/box.mbox",
                                          base / "Spam/Deep/Two"}));
  // A training file whose lower-cased path is in the ignore set is left too.
  found.clear();
  EXPECT_FALSE(CollectTrainingFiles(
      base / "Spam/One", {lower + "/one"},
      [&](const TrainingFile& file) { found.insert(file.path); }, false));
  EXPECT_TRUE(found.empty());
  // The ignore set's form of a path and of a set of paths.
  std::set<std::string> paths = {"C:\\Mail\\Spam", "c:/mail/spam", "/X/y"};
  NormalizePathSet(paths);
  EXPECT_EQ(paths, (std::set<std::string>{"c:/mail/spam", "/x/y"}));
}

// The walk takes what a folder's listing says of an entry where it can tell (a plain file, a
// folder); links, and names that the path resolution would read as more than one level, are
// looked at through their paths as before: a link to a file is learned, a link to a folder
// walked, a dangling link and a name holding a backslash left out.
TEST(TrainingFiles, TheWalkFollowsLinksAndLooksAtOddNames) {
  BaseDirectory base;
  for (const char* file :
       {"Mail/Plain", "Mail/Sub/Inner", "Mail/back\\slash", "Elsewhere/Target", "Linked/Far"}) {
    base.Write(file, "x");
  }
  ASSERT_EQ(::symlink((base / "Elsewhere/Target").c_str(), (base / "Mail/ToFile").c_str()), 0);
  ASSERT_EQ(::symlink((base / "Linked").c_str(), (base / "Mail/ToFolder").c_str()), 0);
  ASSERT_EQ(::symlink((base / "Gone").c_str(), (base / "Mail/Dangling").c_str()), 0);
  std::set<std::string> found;
  std::set<std::string> skipped;
  EXPECT_TRUE(CollectTrainingFiles(
      base / "Mail", {}, [&](const TrainingFile& file) { found.insert(file.path); }, false,
      [&](const std::string& path, TrainingSkip) { skipped.insert(path); }));
  EXPECT_EQ(found, (std::set<std::string>{base / "Mail/Plain", base / "Mail/Sub/Inner",
                                          base / "Mail/ToFile", base / "Mail/ToFolder/Far"}));
  EXPECT_TRUE(skipped.empty());
}

}  // namespace
