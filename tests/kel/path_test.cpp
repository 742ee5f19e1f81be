// The case-insensitive path layer against a real temporary tree with mixed-case names.
#include "kel/path.h"

#include <gtest/gtest.h>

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

TEST_F(PathTest, RelativePathResolvesAgainstCurrentDirectory) {
  testsupport::WorkingDir cwd(dir_.Root());
  EXPECT_EQ(kel::ResolvePath("drop/good/mixed.txt"), "Drop/Good/Mixed.TXT");
  EXPECT_EQ(kel::ResolvePath("./drop/x"), "./Drop/x");
}

}  // namespace
