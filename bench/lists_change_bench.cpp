// What a change of the lists costs the next message, at a size of the lists given on the command
// line: the look-ups of one message (the sender against the server's lists and two recipients'
// lists, the token white list's test of 300 words) timed as the first message after a start (the
// copy of the lists read beside it), as a later one, as the next one after a save of a user's
// lists page (the old entry removed, a new one added), as the next one after another program's
// one-row write and after a restore (another file renamed over the database), and while the
// server's white list (a sixth of the rows) is cleared, with the process's memory (resident now
// and at its peak). With --global the server's black list is consulted in every owner's lists
// ("m_globalblack"), as the look-ups then ask every owner's rows for the sender.
//
//   lists_change_bench [--global] [ROWS] [ROUNDS]
//
// ROWS (default 30000) are laid out as bench/lists_cost.py lays them out: a third token white
// list entries of the server (half case-blind), a third white-listed and a third black-listed
// addresses (half the server's, half of 100 users of a local domain). Each figure after a change
// is the median and the largest of ROUNDS (default 5) changes.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Bench {
  testsupport::TestApp app;
  std::shared_ptr<sqlite3x::sqlite3_connection> db;
  fs::path file;
  std::vector<std::string> words;  // a message's words: none of them listed
  std::mt19937 random{11};
  int server = 0;
  std::vector<int> users;

  Bench(long rows, bool global) {
    std::vector<std::pair<std::string, std::string>> values{{"m_usetokenwhiteandblacklist", "YES"}};
    if (global) values.emplace_back("m_globalblack", "YES");
    const fs::path root = lists_bench::MakeBase(app, "tq-lists-change", values);
    file = root / "data/tarnquill.sqlite";
    {
      sqlite3x::sqlite3_connection writer(file.string());
      CreateSchema(writer);
      Fill(writer, rows);
    }
    for (int i = 0; i < kWords; ++i) words.push_back(Word(random, "xw"));
  }

  void Fill(sqlite3x::sqlite3_connection& writer, long rows) {
    lists_bench::FilledOwners owners = lists_bench::FillLists(writer, rows, random);
    server = owners.server;
    users = std::move(owners.users);
  }

  ListDatabase& Lists() { return *app.GetListDatabase(); }

  // The look-ups of one message; answers how many said "listed" (none should).
  int Message(int n) {
    const ListDatabase::CounterScope scope(&Lists());
    const cgp::Address sender{"someone" + std::to_string(n), "sender.example"};
    int listed = 0;
    for (const bool black : {false, true}) {
      listed += Lists().IsListed(sender, black);
      for (int r = 0; r < 2; ++r) {
        const cgp::Address owner{"user" + std::to_string((n + r) % kUsers), kDomain};
        listed += Lists().IsListed(sender, black, owner);
      }
    }
    const ListDatabase::TokenFilter filter = Lists().TokenWhitelistFilter();
    for (const std::string& word : words) {
      if (filter.MayHold(word)) listed += Lists().IsWhitelistedToken(word);
    }
    return listed;
  }

  // A row of the server's black list, written on the connection as another program writes it.
  void BlackListElsewhere(sqlite3x::sqlite3_connection& connection, const std::string& entry) {
    sqlite3x::sqlite3_command add(connection, "INSERT INTO lists VALUES(?, ?, ?, NULL)");
    add.bind(1, server);
    add.bind(2, static_cast<int>(ListDatabase::blacklist));
    add.bind(3, entry);
    add.run();
  }

  // Waits until the look-ups find the address black-listed: the time since since, in ms.
  double SeenAfter(const cgp::Address& listed, std::chrono::steady_clock::time_point since) {
    while (!Lists().IsListed(listed, true)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Ms(std::chrono::steady_clock::now() - since);
  }

  double TimedMessage(int n) {
    const auto start = std::chrono::steady_clock::now();
    if (Message(n) != 0) std::fprintf(stderr, "a message's look-up answered listed\n");
    return Ms(std::chrono::steady_clock::now() - start);
  }
};

void Report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %9.3f ms  max %9.3f ms\n", what, times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv) {
  const bool global = argc > 1 && std::string(argv[1]) == "--global";
  if (global) {
    --argc;
    ++argv;
  }
  const long rows = argc > 1 ? std::stol(argv[1]) : 30000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  Bench bench(rows, global);
  const auto [rss_filled, peak_filled] = Memory();
  // The filter's start: the connection, its schema and the lists object.
  const auto opened = std::chrono::steady_clock::now();
  bench.db = std::make_shared<sqlite3x::sqlite3_connection>(bench.file.string());
  CreateSchema(*bench.db);
  bench.app.SetDatabase(bench.db);
  bench.app.SetListDatabase(
      std::make_shared<ListDatabase>(bench.db.get(), bench.app.GetSettings()));
  // The filter reads its copy of the lists at its start.
  bench.Lists().StartCopy();
  const double start_ms = Ms(std::chrono::steady_clock::now() - opened);
  std::printf("rows %ld, rounds %d%s\n", rows, rounds, global ? ", m_globalblack on" : "");
  std::printf("%-44s %9.3f ms\n", "start (open, schema, lists object and copy)", start_ms);
  std::printf("%-44s %9.3f ms\n", "first message after the start", bench.TimedMessage(0));
  // Messages go on while the copy is read; it is whole before the changes below.
  std::atomic<bool> whole{false};
  std::thread waiter([&] {
    bench.Lists().WaitForCopy();
    whole = true;
  });
  std::vector<double> while_read;
  for (int n = 1; n == 1 || !whole; ++n) while_read.push_back(bench.TimedMessage(n));
  waiter.join();
  std::printf("%-44s %9.3f ms\n", "copy whole after the start",
              Ms(std::chrono::steady_clock::now() - opened));
  std::printf("%-44s %9zu\n", "messages while it was read", while_read.size());
  Report("a message while it was read", while_read);
  const auto [rss_first, peak_first] = Memory();
  std::vector<double> later;
  for (int i = 1; i <= 21; ++i) later.push_back(bench.TimedMessage(i));
  Report("a later message", later);

  // A user saves her lists page: her previous entry goes, a new one comes.
  std::vector<double> after_save;
  for (int r = 0; r < rounds; ++r) {
    const cgp::Address owner{"user" + std::to_string(r % kUsers), kDomain};
    const std::string old_entry = "page" + std::to_string(r) + "@saved.example";
    const std::string new_entry = "page" + std::to_string(r + 1) + "@saved.example";
    bench.Lists().AddEntries({{old_entry, ""}}, ListDatabase::blacklist, owner);
    bench.TimedMessage(100 + r);
    bench.Lists().RemoveEntries(std::set<std::string>{old_entry}, ListDatabase::blacklist, owner);
    bench.Lists().AddEntries({{new_entry, ""}}, ListDatabase::blacklist, owner);
    after_save.push_back(bench.TimedMessage(200 + r));
  }
  Report("the message after a lists page's save", after_save);

  // Another program writes one row; the next message, and how long until the lists show it.
  std::vector<double> after_write;
  std::vector<double> until_seen;
  sqlite3x::sqlite3_connection other(bench.file.string());
  for (int r = 0; r < rounds; ++r) {
    const std::string entry = "other" + std::to_string(r) + "@written.example";
    bench.BlackListElsewhere(other, entry);
    const auto written = std::chrono::steady_clock::now();
    after_write.push_back(bench.TimedMessage(300 + r));
    until_seen.push_back(
        bench.SeenAfter({"other" + std::to_string(r), "written.example"}, written));
    bench.TimedMessage(400 + r);
  }
  Report("the message after another program's write", after_write);
  Report("that write seen by the look-ups after", until_seen);

  // A restore: a copy of the file with one entry more renamed over it, the connection opened
  // again (as the filter does when it sees the file replaced); the next message, and how long
  // until the lists show the restored file's entry.
  std::vector<double> after_restore;
  std::vector<double> restore_seen;
  for (int r = 0; r < std::max(1, rounds / 2); ++r) {
    const fs::path side = bench.file.string() + ".restored";
    fs::remove(side);
    other.execute("VACUUM INTO '" + side.string() + "'");
    const std::string entry = "restored" + std::to_string(r) + "@backup.example";
    {
      sqlite3x::sqlite3_connection restored(side.string());
      bench.BlackListElsewhere(restored, entry);
    }
    fs::rename(side, bench.file);
    bench.db->reopen();
    const auto restored = std::chrono::steady_clock::now();
    after_restore.push_back(bench.TimedMessage(500 + r));
    restore_seen.push_back(
        bench.SeenAfter({"restored" + std::to_string(r), "backup.example"}, restored));
    other.reopen();
  }
  Report("the message after a restore", after_restore);
  Report("the restored file's lists seen after", restore_seen);

  // The server's white list cleared (a page's "clear"), while another thread scans messages.
  bench.Lists().WaitForCopy();
  std::atomic<bool> clearing{true};
  std::vector<double> during_clear;
  std::thread scanner([&] {
    for (int n = 0; clearing; ++n) during_clear.push_back(bench.TimedMessage(600 + n));
  });
  const auto clear_start = std::chrono::steady_clock::now();
  bench.Lists().ClearList(ListDatabase::whitelist, GlobalListAddress());
  const double clear_ms = Ms(std::chrono::steady_clock::now() - clear_start);
  clearing = false;
  scanner.join();
  std::printf("%-44s %9.3f ms\n", "clearing the server's white list took", clear_ms);
  if (!during_clear.empty()) Report("a message while it was cleared", during_clear);
  std::vector<double> after_clear{bench.TimedMessage(700)};
  Report("the message after the clear", after_clear);
  const auto [rss_end, peak_end] = Memory();
  std::printf(
      "memory, MiB: filled %.0f; after the first message %.0f (peak %.0f); at the end %.0f "
      "(peak %.0f)\n",
      rss_filled, rss_first, peak_first, rss_end, peak_end);
  (void)peak_filled;
  return 0;
}
