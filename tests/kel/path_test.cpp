// The case-insensitive path layer against a real temporary tree with mixed-case names.
#include "kel/path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kel/temp_tree.h"

namespace {

class PathTest : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    Put("Drop/Good/x.msg", "m");
    Put("Drop/Good/X.msg", "M");
    Put("Drop/Good/Mixed.TXT", "t");
  }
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
  for (const auto& c : cases) EXPECT_EQ(kel::ResolvePath(r_ + c.in), r_ + c.out) << c.in;
}

TEST_F(PathTest, RelativePathResolvesAgainstCurrentDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  EXPECT_EQ(kel::ResolvePath("drop/good/mixed.txt"), "Drop/Good/Mixed.TXT");
  EXPECT_EQ(kel::ResolvePath("./drop/x"), "./Drop/x");
  std::filesystem::current_path(old);
}

}  // namespace
