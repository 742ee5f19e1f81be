// The case-insensitive path layer against a real temporary tree with mixed-case names.
#include "kel/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace {

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("Drop/Good/x.msg", "m");
    dir_.Write("Drop/Good/X.msg", "M");
    dir_.Write("Drop/Good/Mixed.TXT", "t");
  }
  testsupport::TempFolder dir_{"tq-kel"};
};

TEST_F(PathTest, ResolvesComponentsIgnoringCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/drop/good/x.msg", "/Drop/Good/x.msg"},  // exact last component kept
      {"/DROP/GOOD/mixed.txt", "/Drop/Good/Mixed.TXT"},
      {"/drop/good/x.MSG", "/Drop/Good/X.msg"},  // first match in byte order
      {"/Drop/Good/Mixed.TXT", "/Drop/Good/Mixed.TXT"},
      {"/drop/new/Sub/f.txt", "/Drop/new/Sub/f.txt"},  // missing levels kept as written
      {"\\drop\\good\\x.msg", "/Drop/Good/x.msg"},     // backslashes are separators
      {"/drop/good/", "/Drop/Good/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kel::ResolvePath(dir_.Path() + c.in), dir_.Path() + c.out) << c.in;
}

// The resolution tells when the path exists as spelled, with that lstat's result, which the file
// helpers then use in place of a stat: a link's own entry is told as a link, never as its target.
TEST_F(PathTest, TellsWhenThePathExistsAsSpelled) {
  std::filesystem::create_symlink(dir_.Path() + "/Drop/Good/Mixed.TXT", dir_.Path() + "/link");
  struct Case {
    const char* in;
    bool spelled;
    bool link;
  };
  const Case cases[] = {
      {"/Drop/Good/x.msg", true, false},    {"/Drop/Good", true, false}, {"/link", true, true},
      {"/drop/good/x.msg", false, false},    // found ignoring case
      {"\\Drop\\Good\\x.msg", true, false},  // backslashes first become separators
      {"/Drop/none", false, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    bool spelled = !c.spelled;
    kel::ResolvePath(dir_.Path() + c.in, st, spelled);
    EXPECT_EQ(spelled, c.spelled) << c.in;
    if (spelled) {
      EXPECT_EQ(S_ISLNK(st.st_mode), c.link) << c.in;
    }
  }
  bool spelled = true;
  struct stat st {};
  EXPECT_EQ(kel::ResolvePath("", st, spelled), "");
  EXPECT_FALSE(spelled);
}

TEST_F(PathTest, RelativePathResolvesAgainstCurrentDirectory) {
  testsupport::WorkingDir cwd(dir_.Root());
  EXPECT_EQ(kel::ResolvePath("drop/good/mixed.txt"), "Drop/Good/Mixed.TXT");
  EXPECT_EQ(kel::ResolvePath("./drop/x"), "./Drop/x");
}

}  // namespace
