// Message-identifier history on a database file on disk: 100,000 recorded identifiers, then the
// reply test that runs for every scanned message (identifiers that are not in the history, as
// for most mail, and a direct reply, which also refreshes the entry's day), and the recording
// of one sent message. The reply test with a statement compiled per message (an "id IN (...)"
// list) is measured in the same run for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kel/hash.h"
#include "store/messageid_history.h"
#include "store/schema.h"
#include "store/sqlite3x.h"

namespace {

constexpr int kRecorded = 100000;
// References of a reply in a thread: the direct parent and a few ancestors.
constexpr int kReferencesPerMessage = 3;

std::string MessageId(std::mt19937_64& random) {
  static const char kHex[] = "0123456789abcdef";
  std::string id = "<";
  for (int i = 0; i < 24; ++i) id.push_back(kHex[random() % 16]);
  id += "." + std::to_string(random() % 100000) + "@mail" + std::to_string(random() % 50) +
        ".example.com>";
  return id;
}

struct Fixture {
  std::string folder;
  sqlite3x::sqlite3_connection db;
  std::unique_ptr<MessageIdHistory> history;
  std::vector<std::string> recorded;
  std::vector<std::set<std::uint64_t>> unknown_references;
  std::mt19937_64 random{11};

  Fixture() {
    folder = (std::filesystem::temp_directory_path() /
              ("tq-messageid-bench-" + std::to_string(::getpid())))
                 .string();
    std::filesystem::create_directories(folder);
    db.open(folder + "/tarnquill.sqlite");
    CreateSchema(db);
    history = std::make_unique<MessageIdHistory>(&db);
    // One transaction for the filling: each recording on its own is a synced commit.
    sqlite3x::sqlite3_transaction transaction(db);
    for (int i = 0; i < kRecorded; ++i) {
      recorded.push_back(MessageId(random));
      history->Record(recorded.back());
    }
    transaction.commit();
    for (int i = 0; i < 1000; ++i) {
      std::set<std::uint64_t> refs;
      for (int r = 0; r < kReferencesPerMessage; ++r) refs.insert(kel::Hash40(MessageId(random)));
      unknown_references.push_back(std::move(refs));
    }
  }
  ~Fixture() {
    history.reset();
    db.close();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

std::uint64_t HashOfRecorded(const std::string& id) {
  std::string normal = id;
  NormalizeMessageId(normal);
  return kel::Hash40(normal);
}

void BM_ReplyTestNotInHistory(benchmark::State& state) {
  Fixture& data = Data();
  std::size_t i = 0, lookups = 0;
  for (auto _ : state) {
    const auto& refs = data.unknown_references[i++ % data.unknown_references.size()];
    benchmark::DoNotOptimize(data.history->IsDirectReply(refs));
    lookups += refs.size();
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplyTestNotInHistory)->UseRealTime();

// A direct reply: found, then its day refreshed (a write, synced like every commit).
void BM_ReplyTestDirectReply(benchmark::State& state) {
  Fixture& data = Data();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t hash = HashOfRecorded(data.recorded[(i++ * 7919) % data.recorded.size()]);
    if (!data.history->IsDirectReply({hash})) state.SkipWithError("recorded id not found");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplyTestDirectReply)->Iterations(300)->UseRealTime();

// One sent message recorded on its own, as the scan does: a synced commit each.
void BM_RecordSentMessage(benchmark::State& state) {
  Fixture& data = Data();
  for (auto _ : state) data.history->Record(MessageId(data.random));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordSentMessage)->Iterations(300)->UseRealTime();

// The peer: the same test with a statement compiled for each message's list of identifiers.
void BM_ReplyTestCompiledPerMessage(benchmark::State& state) {
  Fixture& data = Data();
  std::size_t i = 0, lookups = 0;
  for (auto _ : state) {
    const auto& refs = data.unknown_references[i++ % data.unknown_references.size()];
    std::string list;
    for (std::uint64_t hash : refs)
      list += (list.empty() ? "'" : ",'") + std::to_string(hash) + "'";
    benchmark::DoNotOptimize(
        data.db.getint("SELECT COUNT(*) FROM messageids WHERE id IN (" + list + ")"));
    lookups += refs.size();
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplyTestCompiledPerMessage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
