// What another program's steady writes to the lists cost the filter: a child process commits one
// row of the server's black list on a connection of its own every PERIOD_MS for SECONDS, while
// this process scans a message's look-ups every 10 ms (the sender against the server's and two
// users' lists, 300 words against the token white list) and asks after the newest row written.
// Printed: the process's CPU time over the writes (all threads; and without the messages' own
// look-ups), its resident memory (median and largest of samples every 100 ms, and the peak),
// the memory one copy of the lists costs (per row), what stays resident once the writes stopped
// and the copy is whole, and how long after its commit each written row was seen (staleness).
//
//   lists_writer_bench [ROWS] [SECONDS] [PERIOD_MS]
//
// ROWS (default 1000000) are laid out as bench/lists_cost.py lays them out: a third token white
// list entries of the server (half case-blind), a third white-listed and a third black-listed
// addresses (half the server's, half of 100 users of a local domain). Defaults: 60 s, 200 ms.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "lists_bench_data.h"
#include "store/list_copy.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

using lists_bench::kDomain;
using lists_bench::kUsers;
using lists_bench::kWords;
using lists_bench::Memory;
using lists_bench::Word;
constexpr char kWrittenDomain[] = "writer.example";

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return Seconds(t);
}

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return Seconds(t);
}

// steady_clock is CLOCK_MONOTONIC, the same in the writer's process and in this one.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string WrittenUser(int k) { return "w" + std::to_string(k); }

// The other program: one row a period, each commit's time sent down the pipe.
[[noreturn]] void Writer(const std::string& file, int server, int seconds, int period_ms, int out) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) _exit(1);
  sqlite3_busy_timeout(db, 5000);
  const auto start = std::chrono::steady_clock::now();
  const int count = seconds * 1000 / period_ms;
  for (int k = 0; k < count; ++k) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(period_ms) * (k + 1));
    const std::string sql = "INSERT INTO lists VALUES(" + std::to_string(server) + ", 257, '" +
                            WrittenUser(k) + "@" + kWrittenDomain + "', NULL)";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) continue;
    const std::int64_t record[2] = {k, NowNs()};
    if (write(out, record, sizeof record) != sizeof record) _exit(1);
  }
  sqlite3_close(db);
  _exit(0);
}

void Report(const char* what, std::vector<double> values, const char* unit) {
  if (values.empty()) {
    std::printf("%-52s none\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%-52s median %8.1f %s  max %8.1f %s  (%zu)\n", what, values[values.size() / 2], unit,
              values.back(), unit, values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::stol(argv[1]) : 1000000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  const int period_ms = argc > 3 ? std::stoi(argv[3]) : 200;
  testsupport::TestApp app;
  const fs::path root =
      lists_bench::MakeBase(app, "tq-lists-writer", {{"m_usetokenwhiteandblacklist", "YES"}});
  const fs::path file = root / "data/tarnquill.sqlite";
  std::mt19937 random{11};
  int server = 0;
  std::vector<int> users;
  {
    sqlite3x::sqlite3_connection writer(file.string());
    CreateSchema(writer);
    lists_bench::FilledOwners owners = lists_bench::FillLists(writer, rows, random);
    server = owners.server;
    users = std::move(owners.users);
  }
  std::vector<std::string> words;
  for (int i = 0; i < kWords; ++i) words.push_back(Word(random, "xw"));

  const double rss_filled = Memory().first;
  auto db = std::make_shared<sqlite3x::sqlite3_connection>(file.string());
  CreateSchema(*db);
  app.SetDatabase(db);
  app.SetListDatabase(std::make_shared<ListDatabase>(db.get(), app.GetSettings()));
  ListDatabase& lists = *app.GetListDatabase();
  const double read_cpu = ProcessCpu();
  const auto read_start = std::chrono::steady_clock::now();
  lists.StartCopy();
  lists.WaitForCopy();
  const double read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - read_start).count();
  const double read_cpu_seconds = ProcessCpu() - read_cpu;
  const auto message = [&](int n) {
    const ListDatabase::CounterScope scope(&lists);
    const cgp::Address sender{"someone" + std::to_string(n), "sender.example"};
    int listed = 0;
    for (const bool black : {false, true}) {
      listed += lists.IsListed(sender, black);
      for (int r = 0; r < 2; ++r) {
        const cgp::Address owner{"user" + std::to_string((n + r) % kUsers), kDomain};
        listed += lists.IsListed(sender, black, owner);
      }
    }
    const ListDatabase::TokenFilter filter = lists.TokenWhitelistFilter();
    for (const std::string& word : words) {
      if (filter.MayHold(word)) listed += lists.IsWhitelistedToken(word);
    }
    if (listed != 0) std::fprintf(stderr, "a message's look-up answered listed\n");
  };
  message(0);
  const double rss_copy = Memory().first;
  std::printf("rows %ld, a row written every %d ms for %d s\n", rows, period_ms, seconds);
  std::printf("%-52s %8.1f s (CPU %.1f s)\n", "the copy read at the start", read_seconds,
              read_cpu_seconds);
  std::printf("%-52s %8.1f MiB (%.0f bytes a row; goal at most %zu)\n",
              "one copy of the lists (resident growth)", rss_copy - rss_filled,
              (rss_copy - rss_filled) * 1048576.0 / static_cast<double>(rows),
              ListCopy::kBytesPerRowGoal);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    Writer(file.string(), server, seconds, period_ms, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  std::thread collector;
  std::vector<std::int64_t> committed(static_cast<std::size_t>(seconds * 1000 / period_ms), 0);
  std::atomic<int> last_committed{-1};
  std::atomic<bool> writing{true};
  collector = std::thread([&] {
    std::int64_t record[2];
    while (read(pipe_fds[0], record, sizeof record) == sizeof record) {
      committed[static_cast<std::size_t>(record[0])] = record[1];
      last_committed = static_cast<int>(record[0]);
    }
    writing = false;
  });

  const double cpu_start = ProcessCpu();
  double message_cpu = 0;
  std::vector<double> rss_samples;
  std::vector<double> staleness;
  int seen_up_to = -1;
  const auto start = std::chrono::steady_clock::now();
  auto next_sample = start;
  for (int n = 1; writing; ++n) {
    const double before = ThreadCpu();
    message(n);
    // The newest row written: each one not yet seen is asked after until it is.
    const int newest = last_committed;
    if (newest > seen_up_to &&
        lists.IsListed(cgp::Address{WrittenUser(newest), kWrittenDomain}, true)) {
      const std::int64_t now = NowNs();
      for (int k = seen_up_to + 1; k <= newest; ++k) {
        staleness.push_back(static_cast<double>(now - committed[static_cast<std::size_t>(k)]) /
                            1e6);
      }
      seen_up_to = newest;
    }
    message_cpu += ThreadCpu() - before;
    if (std::chrono::steady_clock::now() >= next_sample) {
      rss_samples.push_back(Memory().first);
      next_sample += std::chrono::milliseconds(100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpu = ProcessCpu() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  collector.join();
  int status = 0;
  waitpid(child, &status, 0);
  // The rows written last, until the look-ups see them.
  const int newest = last_committed;
  const auto tail = std::chrono::steady_clock::now();
  while (seen_up_to < newest && std::chrono::steady_clock::now() - tail < std::chrono::minutes(2)) {
    message(0);
    if (lists.IsListed(cgp::Address{WrittenUser(newest), kWrittenDomain}, true)) {
      const std::int64_t now = NowNs();
      for (int k = seen_up_to + 1; k <= newest; ++k) {
        staleness.push_back(static_cast<double>(now - committed[static_cast<std::size_t>(k)]) /
                            1e6);
      }
      seen_up_to = newest;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lists.WaitForCopy();
  message(1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  message(2);
  const auto [rss_after, peak] = Memory();
  std::printf("%-52s %8.1f s in %.1f s (%.0f %%)\n", "CPU over the writes, all threads", cpu, wall,
              100 * cpu / wall);
  std::printf("%-52s %8.1f s\n", "  of which the messages' look-ups", message_cpu);
  std::sort(rss_samples.begin(), rss_samples.end());
  if (!rss_samples.empty()) {
    std::printf("%-52s median %8.1f MiB  max %8.1f MiB\n", "resident memory during the writes",
                rss_samples[rss_samples.size() / 2], rss_samples.back());
  }
  std::printf("%-52s %8.1f MiB\n", "peak resident memory (VmHWM)", peak);
  std::printf("%-52s %8.1f MiB\n", "resident after the writes, copy whole", rss_after);
  std::printf("%-52s %8d of %d\n", "rows written and seen", seen_up_to + 1, newest + 1);
  Report("a written row seen after its commit", staleness, "ms");
  fs::current_path("/");
  fs::remove_all(root);
  return 0;
}
