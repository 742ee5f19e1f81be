// The case-insensitive path layer against a real temporary tree with mixed-case names.
#include "kel/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kel/files.h"

namespace fs = std::filesystem;

namespace {

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tq_path_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Drop" / "Good");
    std::ofstream(root_ / "Drop" / "Good" / "x.msg") << "m";
    std::ofstream(root_ / "Drop" / "Good" / "X.msg") << "M";
    std::ofstream(root_ / "Drop" / "Good" / "Mixed.TXT") << "t";
    r_ = root_.string();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::string r_;
};

TEST_F(PathTest, ResolvesComponentsIgnoringCase) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"/drop/good/x.msg", "/Drop/Good/x.msg"},        // exact last component kept
      {"/DROP/GOOD/mixed.txt", "/Drop/Good/Mixed.TXT"},
      {"/drop/good/x.MSG", "/Drop/Good/X.msg"},        // first match in byte order
      {"/Drop/Good/Mixed.TXT", "/Drop/Good/Mixed.TXT"},
      {"/drop/new/Sub/f.txt", "/Drop/new/Sub/f.txt"},  // missing levels kept as written
      {"\\drop\\good\\x.msg", "/Drop/Good/x.msg"},      // backslashes are separators
      {"/drop/good/", "/Drop/Good/"},
  };
  for (const auto& c : cases) EXPECT_EQ(kel::ResolvePath(r_ + c.in), r_ + c.out) << c.in;
}

TEST_F(PathTest, RelativePathResolvesAgainstCurrentDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(kel::ResolvePath("drop/good/mixed.txt"), "Drop/Good/Mixed.TXT");
  EXPECT_EQ(kel::ResolvePath("./drop/x"), "./Drop/x");
  fs::current_path(old);
}

TEST_F(PathTest, SafeWriteReplacesWholeFileOrNothing) {
  const std::string target = r_ + "/drop/good/mixed.txt";
  ASSERT_TRUE(kel::SafeWriteFile(target, "new content"));
  std::ifstream in(root_ / "Drop" / "Good" / "Mixed.TXT");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new content");
  // A directory in the way, or a missing parent, fails without leaving temporaries behind.
  EXPECT_FALSE(kel::SafeWriteFile(r_ + "/drop/good", "x"));
  EXPECT_FALSE(kel::SafeWriteFile(r_ + "/nowhere/f", "x"));
  int count = 0;
  for (const auto& e : fs::directory_iterator(root_ / "Drop" / "Good")) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 3);
}

}  // namespace
