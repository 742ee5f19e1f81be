#include "cgp/core_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Readers on other threads (the Web workers, the outbound monitor) must always see the five
// connection values of one update together, never a mix of two.
TEST(CoreValues, ConnectionValuesChangeTogether) {
  const CLIConnection start = GetCLIConnection();
  EXPECT_EQ(start.host, "127.0.0.1");
  EXPECT_EQ(start.port, 106);
  EXPECT_EQ(start.user, "");
  EXPECT_EQ(start.password, "");
  EXPECT_EQ(start.method, 1);

  CLIConnection a{"10.0.0.1", 1106, "admin-with-a-long-name-to-defeat-small-strings", "pw-a", 0};
  CLIConnection b{"192.168.100.200", 2106, "b", "a-long-password-that-needs-the-heap-too", 2};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) SetCLIConnection(i % 2 ? a : b);
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    const CLIConnection seen = GetCLIConnection();
    const bool is_a = seen.host == a.host && seen.port == a.port && seen.user == a.user &&
                      seen.password == a.password && seen.method == a.method;
    const bool is_b = seen.host == b.host && seen.port == b.port && seen.user == b.user &&
                      seen.password == b.password && seen.method == b.method;
    const bool is_start = seen.host == start.host && seen.port == start.port && seen.user.empty();
    torn += !(is_a || is_b || is_start);
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  SetCLIConnection(start);
}

}  // namespace
