// The Web server under many concurrent one-request clients on loopback: each client connects,
// sends a GET for a small static page, reads the answer to the close and goes. Reports
// requests per second and the 99th-percentile latency of one request (connect to close).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "kel/sock/socket.h"
#include "support/paged_httpd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves one static page, "style", with every authentication check answered no, so each client
// request needs no credentials.
class BenchServer : public testsupport::PagedHTTPd {
 public:
  BenchServer() : testsupport::PagedHTTPd("bench") {
    // A small static style sheet, answered with caching allowed as static files are.
    page_.reserve(2048);
    // Appends rules of 39 or 40 bytes until the page reaches 2,000 bytes: 51 rules give 2,030
    // bytes, which fits the 2,048 reserved.
    for (int i = 0; page_.size() < 2000; ++i)
      page_ += ".rule" + std::to_string(i) + " { margin: 0 4px; color: #336; }\n";
    RegisterPage(
        "style",
        [this](const std::string&, Variables&, kel::HTTP::Response& r) -> kel::HTTP::Response& {
          // Fixed Last-Modified and ETag values make the answer carry the same caching headers on
          // every request.
          return r << LastModified(1700000000) << Etag("\"s1\"") << page_;
        });
  }
  bool CheckCredentials(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool NeedsAuthentication(const std::string&, std::string&) override { return false; }

 private:
  std::string page_;
};

// One connection per request: reads until Receive reports no more, then accepts only a status line
// starting "HTTP/1.1 200 OK"; a shorter answer fails the comparison.
bool OneRequest(int port) {
  kel::sock::Socket client;
  if (!client.Create(false) || !client.Connect(kel::sock::MakeAddress("127.0.0.1", port), false))
    return false;
  client.Send("GET /style.css HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\n\r\n", false,
              false);
  std::string answer, chunk;
  while (client.Receive(chunk, false)) answer += chunk;
  client.Close();
  return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

void BM_ConcurrentClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int perClient = 200;
  BenchServer server;
  // Listen blocks, so it runs on its own thread; the loop waits until BoundPort is nonzero before
  // any client connects.
  std::thread listener([&] { server.Listen(0, true, false, "", "", ""); });
  while (server.BoundPort() == 0) std::this_thread::yield();
  const int port = server.BoundPort();

  std::vector<double> latencies;
  std::mutex latencyMutex;
  std::atomic<long> failures{0};
  long requests = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // Each iteration runs `clients` threads of 200 sequential requests: Arg(32) gives 6,400
    // requests.
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        mine.reserve(perClient);
        for (int i = 0; i < perClient; ++i) {
          auto start = Clock::now();
          // A failed request is counted, and its time still enters the latencies.
          if (!OneRequest(port)) ++failures;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        // Each thread merges its own latencies once under the mutex, so no lock is taken per
        // request.
        std::lock_guard<std::mutex> lock(latencyMutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& thread : threads) thread.join();
    requests += static_cast<long>(clients) * perClient;
  }
  server.Stop(true);
  listener.join();

  std::sort(latencies.begin(), latencies.end());
  state.SetItemsProcessed(requests);
  // kIsRate divides the request count by the run's time, which UseRealTime makes wall-clock time.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  // Index into the sorted latencies: 6,400 samples give index 6,336 for p99.
  state.counters["p99_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["failures"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_ConcurrentClients)
    ->Arg(8)
    ->Arg(32)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
