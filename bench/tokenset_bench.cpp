// Token set speed and size: loading and saving a set of a million tokens on disk, and token
// look-ups (by key, by text, and both sets under the token database's lock as the scoring does).
// The same keys in std::unordered_map are measured in the same run for comparison; memory is
// the heap's growth while a set is held, and the peak resident size of the process.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokens/token_database.h"
#include "tokens/token_set.h"

namespace {

constexpr std::size_t kTokens = 1000000;
constexpr std::size_t kProbes = 1 << 16;

std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double PeakResidentMB() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Words of mail-like shape: 2 to 20 letters, some capitalised, some with a context tag or a
// wide-character code, as the tokeniser makes them.
std::string MakeToken(std::mt19937& random) {
  static const char* const kTags[] = {"", "", "", "", "SUBJ*", "FROM*", "TOCC*", "URL*"};
  std::string token = kTags[random() % 8];
  const int length = 2 + static_cast<int>(random() % 19);
  for (int i = 0; i < length; ++i) token.push_back(static_cast<char>('a' + random() % 26));
  if (random() % 5 == 0) token[token.size() - 1] = static_cast<char>('A' + random() % 26);
  if (random() % 50 == 0)
    token +=
        "\xa4"
        "3042\xa4";
  return token;
}

// One million distinct tokens, a set file holding them, and probe lists.
struct Fixture {
  std::string folder;
  std::vector<std::string> tokens;
  std::vector<std::uint64_t> hit_keys, miss_keys;
  std::vector<std::string> probe_texts;

  Fixture() {
    folder = (std::filesystem::temp_directory_path() /
              ("tq-tokenset-bench-" + std::to_string(::getpid())))
                 .string() +
             "/";
    std::filesystem::create_directories(folder);
    std::mt19937 random(20);
    TokenSet set;
    set.Open(folder, "g");
    while (set.GetTokenCount() < kTokens) {
      std::string token = MakeToken(random);
      if (set.GetCount(token) == 0) {
        set.AddToken(token, 1 + static_cast<std::int32_t>(random() % 40));
        tokens.push_back(std::move(token));
      }
    }
    set.AddMessageCount(5000);
    set.Save();
    std::mt19937_64 pick(7);
    for (std::size_t i = 0; i < kProbes; ++i) {
      const std::string& t = tokens[pick() % tokens.size()];
      hit_keys.push_back(TokenKey(t));
      miss_keys.push_back(pick() & 0xFFFFFFFFFFFFull);
      // A message's tokens are about half known words.
      probe_texts.push_back(i % 2 == 0 ? t : MakeToken(random));
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

void RemoveDatedCopies() {
  for (const auto& entry : std::filesystem::directory_iterator(Data().folder)) {
    if (entry.path().filename().string().rfind("g.db72.", 0) == 0) {
      std::filesystem::remove(entry.path());
    }
  }
}

void BM_LoadMillionTokens(benchmark::State& state) {
  const Fixture& data = Data();
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    TokenSet set;
    set.Open(data.folder, "g");
    held = HeapInUse() - before;
    benchmark::DoNotOptimize(set.GetTokenCount());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTokens));
  state.counters["bytes_per_token"] = static_cast<double>(held) / kTokens;
  state.counters["peak_rss_MB"] = PeakResidentMB();
}
BENCHMARK(BM_LoadMillionTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole save: records, synced temporary file, dated copy of the old file, rename.
void BM_SaveMillionTokens(benchmark::State& state) {
  const Fixture& data = Data();
  TokenSet set;
  set.Open(data.folder, "g");
  for (auto _ : state) {
    state.PauseTiming();
    RemoveDatedCopies();
    set.AddMessageCount(1);  // a change, so that the save writes
    state.ResumeTiming();
    if (!set.Save()) state.SkipWithError("save failed");
  }
  RemoveDatedCopies();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTokens));
  state.counters["peak_rss_MB"] = PeakResidentMB();
}
BENCHMARK(BM_SaveMillionTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LookupByKey(benchmark::State& state) {
  const Fixture& data = Data();
  TokenSet set;
  set.Open(data.folder, "g");
  const auto& keys = state.range(0) == 1 ? data.hit_keys : data.miss_keys;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint64_t key : keys) sum += set.GetCountByKey(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
  state.SetLabel(state.range(0) == 1 ? "known keys" : "unknown keys");
}
BENCHMARK(BM_LookupByKey)->Arg(1)->Arg(0);

// The peer: the same keys in the standard library's node-based hash map.
void BM_StdUnorderedMapLookupByKey(benchmark::State& state) {
  const Fixture& data = Data();
  const std::size_t before = HeapInUse();
  std::unordered_map<std::uint64_t, std::int32_t> map;
  map.reserve(kTokens);
  for (const std::string& t : data.tokens) map.emplace(TokenKey(t), 1);
  const std::size_t held = HeapInUse() - before;
  const auto& keys = state.range(0) == 1 ? data.hit_keys : data.miss_keys;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint64_t key : keys) {
      const auto found = map.find(key);
      sum += found == map.end() ? 0 : found->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
  state.counters["bytes_per_token"] = static_cast<double>(held) / kTokens;
  state.SetLabel(state.range(0) == 1 ? "known keys" : "unknown keys");
}
BENCHMARK(BM_StdUnorderedMapLookupByKey)->Arg(1)->Arg(0);

// From the token's text: the 48-bit hash and the look-up.
void BM_LookupByText(benchmark::State& state) {
  const Fixture& data = Data();
  TokenSet set;
  set.Open(data.folder, "g");
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const std::string& t : data.probe_texts) sum += set.GetCount(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * data.probe_texts.size()));
}
BENCHMARK(BM_LookupByText);

// As the scoring looks a token up: both sets, under TokenDatabaseMutex, one token at a time.
void BM_LookupBothSetsLocked(benchmark::State& state) {
  const Fixture& data = Data();
  TokenSet good, spam;
  good.Open(data.folder, "g");
  spam.Open(data.folder, "g");
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const std::string& t : data.probe_texts) {
      const std::uint64_t key = TokenKey(t);
      kel::MutexLock lock(TokenDatabaseMutex());
      sum += spam.GetCountByKey(key) + good.GetCountByKey(key);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * data.probe_texts.size()));
}
BENCHMARK(BM_LookupBothSetsLocked);

}  // namespace

BENCHMARK_MAIN();
