// A file mapped shared: stores reach the file as writes do, and a file cut short by someone else
// fails the access instead of killing the process.
#include "kel/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_folder.h"

namespace {

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  char block[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, block, sizeof block)) > 0;)
    text.append(block, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  return text;
}

TEST(SharedFileMapping, StoresReachTheFileAndACutFileFailsTheAccess) {
  testsupport::TempFolder dir("tq-kel");
  const std::string path = dir.Write("record", "9 /old/path.msg\n");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kel::SharedFileMapping map;
  ASSERT_TRUE(map.Map(fd, 64 * 1024));

  // Another reader of the file sees the store at once, as after a write.
  ASSERT_TRUE(map.Store(0, "1 /a.msg\n"));
  EXPECT_EQ(ReadFile(path), "1 /a.msg\nth.msg\n");
  std::size_t at = 0;
  ASSERT_TRUE(map.Find('\n', 16, at));
  EXPECT_EQ(at, 8u);
  std::string first(at, '\0');
  ASSERT_TRUE(map.Copy(0, at, first.data()));
  EXPECT_EQ(first, "1 /a.msg");
  // And the mapping sees what another writer wrote.
  ASSERT_EQ(::pwrite(fd, "2", 1, 0), 1);
  ASSERT_TRUE(map.Copy(0, 1, first.data()));
  EXPECT_EQ(first[0], '2');

  // Cut to nothing behind the mapping's back: its page lies past the end.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_FALSE(map.Store(0, "1 /b.msg\n"));
  EXPECT_FALSE(map.Find('\n', 16, at));
  EXPECT_FALSE(map.Copy(0, 1, first.data()));
  // The process goes on, and a grown file is reachable again.
  ASSERT_EQ(::ftruncate(fd, 9), 0);
  EXPECT_TRUE(map.Store(0, "1 /c.msg\n"));
  EXPECT_EQ(ReadFile(path), "1 /c.msg\n");
  map.Unmap();
  ::close(fd);
}

}  // namespace
