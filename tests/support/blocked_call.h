// Waits until a thread of this process is blocked in a given system call, as the kernel shows it
// (/proc/self/task/TID/syscall), so that a test can send it a signal there without a sleep.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// The most looks at the thread's state before giving up: far more than any scheduler needs.
inline constexpr long kMaxBlockedCallLooks = 50'000'000;

// True once the thread tid is in one of the calls numbered first or second (-1: none); false
// when it never is within the bound.
inline bool WaitUntilBlockedIn(pid_t tid, long first, long second = -1) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (long look = 0; look < kMaxBlockedCallLooks; ++look) {
    std::ifstream state(path);
    long call = -2;
    if (state >> call && (call == first || call == second)) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace testsupport
