// Standard input read straight from its descriptor: a signal that interrupts the read, or a
// descriptor left non-blocking, is not the end of the input; only the end is.
#include "kel/standard_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "support/blocked_call.h"

namespace {

volatile sig_atomic_t g_interrupts = 0;
void Count(int /*signal*/) { g_interrupts = g_interrupts + 1; }

struct InputCase {
  const char* what;
  bool non_blocking;
  long call;  // the call the reader waits in
  long other_call;
};

TEST(DescriptorInputBuffer, OnlyTheEndOfTheInputEndsIt) {
  // A handler that lets interrupted calls fail with EINTR, as a library's might.
  struct sigaction action {
  }, before{};
  action.sa_handler = Count;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
#ifdef SYS_poll
  const long poll_call = SYS_poll;
#else
  const long poll_call = -1;
#endif
  const InputCase cases[] = {
      {"blocking", false, SYS_read, -1},
      {"non-blocking", true, poll_call, SYS_ppoll},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (c.non_blocking) {
      ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    }
    kel::DescriptorInputBuffer buffer(fds[0]);
    std::istream input(&buffer);
    std::atomic<pid_t> tid{0};
    std::string first, second, third;
    bool ended = false;
    std::thread reader([&] {
      tid = ::gettid();
      std::getline(input, first);
      std::getline(input, second);
      ended = !std::getline(input, third) && input.eof();
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(testsupport::WaitUntilBlockedIn(tid, c.call, c.other_call));
    const sig_atomic_t interrupts = g_interrupts;
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    // The handler has run, so the call it interrupted has returned.
    while (g_interrupts == interrupts) std::this_thread::yield();
    ASSERT_EQ(::write(fds[1], "1 INTF 3\n2 FILE Queue/1.msg", 27), 27);
    ASSERT_EQ(::close(fds[1]), 0);
    reader.join();
    EXPECT_EQ(first, "1 INTF 3");
    EXPECT_EQ(second, "2 FILE Queue/1.msg");
    EXPECT_TRUE(ended);
    ::close(fds[0]);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
