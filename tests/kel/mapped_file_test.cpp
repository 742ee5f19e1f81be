// A file mapped shared: stores reach the file as writes do, and a file cut short by someone else
// fails the access instead of killing the process; every other SIGBUS goes where it went before.
#include "kel/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/blocked_call.h"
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

// The SIGBUS handler in place before the mapping's: counts what reaches it, with its code, and
// jumps out of a fault when the test asks it to.
volatile sig_atomic_t g_handedOn = 0;
volatile sig_atomic_t g_lastCode = 0;
sigjmp_buf* volatile g_out = nullptr;

void EarlierHandler(int /*signal*/, siginfo_t* info, void* /*context*/) {
  g_handedOn = g_handedOn + 1;
  g_lastCode = info->si_code;
  if (g_out != nullptr) siglongjmp(*g_out, 1);
}

[[noreturn]] void Fail(const char* step) {
  std::fprintf(stderr, "failed: %s (handed on %d, code %d)\n", step, int{g_handedOn},
               int{g_lastCode});
  std::_Exit(1);
}

// Runs in a process of its own, where the mapping's catch is put in over EarlierHandler; exits 0
// when every step held.
void SignalsThatAreNotFaultsOfItsPagesThenExit() {
  struct sigaction earlier {};
  earlier.sa_sigaction = EarlierHandler;
  earlier.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&earlier.sa_mask);
  if (::sigaction(SIGBUS, &earlier, nullptr) != 0) Fail("sigaction");
  testsupport::TempFolder dir("tq-kel");
  const std::string path = dir.Write("record", "1 /a/path.msg\n");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  kel::SharedFileMapping map;
  if (fd < 0 || !map.Map(fd, 64 * 1024)) Fail("map");

  // Sent by the process itself, by a process (kill), with a value (sigqueue): handed on, each
  // with its code, and the catch stays.
  ::raise(SIGBUS);
  if (g_handedOn != 1 || g_lastCode != SI_TKILL) Fail("raise");
  ::kill(::getpid(), SIGBUS);
  if (g_handedOn != 2 || g_lastCode != SI_USER) Fail("kill");
  ::sigqueue(::getpid(), SIGBUS, sigval{});
  if (g_handedOn != 3 || g_lastCode != SI_QUEUE) Fail("sigqueue");
  if (::ftruncate(fd, 0) != 0 || map.Store(0, "2 /a/path.msg\n") || g_handedOn != 3)
    Fail("a cut file after the signals");
  if (::ftruncate(fd, 14) != 0 || !map.Store(0, "2 /a/path.msg\n")) Fail("a whole file");

  // A fault on a page of another mapping: handed on with the kernel's code.
  const std::string other_path = dir.Write("other", "x");
  const int other_fd = ::open(other_path.c_str(), O_RDWR | O_CLOEXEC);
  void* other = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, other_fd, 0);
  if (other == MAP_FAILED || ::ftruncate(other_fd, 0) != 0) Fail("other mapping");
  sigjmp_buf out;
  if (sigsetjmp(out, 0) == 0) {
    g_out = &out;
    const char touched = *static_cast<volatile const char*>(other);
    (void)touched;
    Fail("no fault");
  }
  g_out = nullptr;
  if (g_handedOn != 4 || g_lastCode != BUS_ADRERR) Fail("fault of another mapping");

  // A read that the signal interrupts goes on.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) Fail("pipe");
  std::atomic<pid_t> reader_tid{0};
  ssize_t got = -2;
  char byte = 0;
  std::thread reader([&] {
    reader_tid = ::gettid();
    got = ::read(pipe_fds[0], &byte, 1);
  });
  while (reader_tid == 0) std::this_thread::yield();
  if (!testsupport::WaitUntilBlockedIn(reader_tid, SYS_read)) Fail("reader never blocked");
  ::pthread_kill(reader.native_handle(), SIGBUS);
  while (g_handedOn != 5) std::this_thread::yield();
  if (::write(pipe_fds[1], "r", 1) != 1) Fail("write");
  reader.join();
  if (got != 1 || byte != 'r') Fail("interrupted read");
  std::_Exit(0);
}

TEST(SharedFileMapping, SignalsThatAreNotFaultsOfItsPagesGoWhereTheyWentBefore) {
  // A fresh process, whose first mapping puts the catch in over the test's own handler.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalsThatAreNotFaultsOfItsPagesThenExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
