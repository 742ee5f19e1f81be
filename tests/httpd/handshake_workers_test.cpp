// The handshake workers' queue: steps are taken from the client addresses in turn, so that one
// address's many handshakes delay another address's by one step at most.
#include "httpd/handshake_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using kel::HandshakeWorkers;

TEST(HandshakeWorkers, TakesTheAddressesInTurn) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  int woken = 0;
  HandshakeWorkers workers(
      std::make_shared<kel::sock::TLSCredentials>(), 1,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++woken;
        changed.notify_all();
      },
      [&] {
        // The first step waits while the others queue up behind it.
        std::unique_lock<std::mutex> lock(mutex);
        if (holding) return;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      });
  constexpr std::uint32_t kFlooder = 1, kOther = 2;
  workers.Add({1, 1, kFlooder, {}, true});
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
  }
  for (int fd = 2; fd <= 4; ++fd) workers.Add({fd, 1, kFlooder, {}, true});
  workers.Add({5, 1, kOther, {}, true});
  {
    std::unique_lock<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return woken == 5; }));
  }
  std::vector<int> order;
  for (const HandshakeWorkers::Done& done : workers.TakeDone()) {
    order.push_back(done.fd);
    // No connection behind these steps: each fails, and the loop would close it.
    EXPECT_EQ(done.io, kel::sock::Socket::Io::kFailed);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 5, 3, 4}));
}

}  // namespace
