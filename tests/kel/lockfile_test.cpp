#include "kel/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A child process that takes a lock when told and keeps it until told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& name) {
    EXPECT_EQ(pipe(toChild_), 0);
    EXPECT_EQ(pipe(fromChild_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const unsigned int id = kel::LockFile::Acquire(name, true, 0);
      const char answer = id != 0 ? 'y' : 'n';
      char go;
      if (write(fromChild_[1], &answer, 1) != 1 || read(toChild_[0], &go, 1) != 1) _exit(2);
      kel::LockFile::Release(id);
      _exit(0);
    }
  }
  // Whether the child got the lock.
  bool Acquired() {
    char answer = 0;
    EXPECT_EQ(read(fromChild_[0], &answer, 1), 1);
    return answer == 'y';
  }
  // Lets the child release and end; true when it ended normally.
  bool Finish() {
    const char go = 'g';
    EXPECT_EQ(write(toChild_[1], &go, 1), 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    for (int fd : {toChild_[0], toChild_[1], fromChild_[0], fromChild_[1]}) close(fd);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int toChild_[2];
  int fromChild_[2];
  pid_t pid_;
};

std::string UniqueName(const char* what) {
  return std::string("tqlocktest.") + what + "." + std::to_string(getpid());
}

TEST(LockFile, HeldByAnotherProcessCannotBeTaken) {
  const std::string name = UniqueName("other");
  const std::string path = kel::TempPath() + name + ".lck";
  LockHolder child(name);
  ASSERT_TRUE(child.Acquired());

  EXPECT_EQ(kel::LockFile::Acquire(name, true, 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kel::LockFile::Acquire(name, true, 3), 0u);
  // Three attempts, each followed by a one-second pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));

  ASSERT_TRUE(child.Finish());
  EXPECT_FALSE(Exists(path));
  const unsigned int id = kel::LockFile::Acquire(name, true, 0);
  EXPECT_NE(id, 0u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LockHolder second(name);
  EXPECT_FALSE(second.Acquired());
  EXPECT_TRUE(second.Finish());
  kel::LockFile::Release(id);
}

TEST(LockFile, IdsCountUpAndReleaseDeletesTheFile) {
  const std::string name = UniqueName("ids");
  const unsigned int first = kel::LockFile::Acquire(name, true, 0);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(Exists(kel::TempPath() + name + ".lck"));
  kel::LockFile::Release(first);
  EXPECT_FALSE(Exists(kel::TempPath() + name + ".lck"));
  const unsigned int second = kel::LockFile::Acquire(name, true, 0);
  EXPECT_EQ(second, first + 1);
  kel::LockFile::Release(second);

  // Unknown, zero and already released ids are left alone.
  kel::LockFile::Release(0);
  kel::LockFile::Release(second);
  kel::LockFile::Release(second + 1000);
  kel::LockFile::ReleaseGlobal();
}

// Lock files are the filter's own names: a file whose name differs only in case belongs to
// somebody else and is neither locked nor deleted.
TEST(LockFile, NameInAnotherCaseIsNeitherTakenNorDeleted) {
  const std::string name = UniqueName("case");
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string planted = kel::TempPath() + upper + ".LCK";
  std::ofstream(planted) << "planted";
  const unsigned int id = kel::LockFile::Acquire(name, true, 0);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Exists(kel::TempPath() + name + ".lck"));
  kel::LockFile::Release(id);
  EXPECT_FALSE(Exists(kel::TempPath() + name + ".lck"));
  EXPECT_TRUE(Exists(planted));
  std::filesystem::remove(planted);
}

TEST(LockFile, GlobalLockInAFolderAndFailures) {
  const std::filesystem::path dir = std::filesystem::path(kel::TempPath()) / UniqueName("dir");
  std::filesystem::create_directories(dir);
  const std::string folder = dir.string() + "/";

  ASSERT_TRUE(kel::LockFile::AcquireGlobal(folder, "tarnquill"));
  EXPECT_TRUE(Exists(folder + "tarnquill.lck"));
  kel::LockFile::ReleaseGlobal();
  EXPECT_FALSE(Exists(folder + "tarnquill.lck"));
  kel::LockFile::ReleaseGlobal();

  // A missing folder and a symbolic link in place of the lock file both fail.
  EXPECT_EQ(kel::LockFile::Acquire(folder + "missing/x", false, 0), 0u);
  std::filesystem::create_symlink(dir / "target", dir / "link.lck");
  EXPECT_EQ(kel::LockFile::Acquire(folder + "link", false, 0), 0u);
  EXPECT_FALSE(Exists(folder + "target"));
  std::filesystem::remove_all(dir);
}

TEST(TempPath, EndsWithASlash) {
  const std::string path = kel::TempPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '/');
}

}  // namespace
