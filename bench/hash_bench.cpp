// Token hashing throughput: the 48-bit hash runs for every token of every scanned message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kel/hash.h"

namespace {

// Words of mail-like lengths (2 to 24 bytes), a few with bytes of 0x80 and above.
std::vector<std::string> MakeTokens() {
  std::srand(7);
  std::vector<std::string> tokens(10000);
  for (auto& t : tokens) {
    const int length = 2 + std::rand() % 23;
    for (int i = 0; i < length; ++i) {
      t.push_back(static_cast<char>(std::rand() % 8 == 0 ? 0xC3 : 'a' + std::rand() % 26));
    }
  }
  return tokens;
}

template <typename Hash>
void Run(benchmark::State& state, Hash hash) {
  const std::vector<std::string> tokens = MakeTokens();
  std::size_t bytes = 0;
  for (const auto& t : tokens) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : tokens) benchmark::DoNotOptimize(hash(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens.size()));
}

void BM_Hash48(benchmark::State& state) {
  Run(state, [](const std::string& t) { return kel::Hash48(t); });
}
void BM_Hash64(benchmark::State& state) {
  Run(state, [](const std::string& t) { return kel::Hash64(t); });
}
void BM_Hash32(benchmark::State& state) {
  Run(state, [](const std::string& t) { return kel::Hash32(t); });
}
BENCHMARK(BM_Hash48);
BENCHMARK(BM_Hash64);
BENCHMARK(BM_Hash32);

}  // namespace

BENCHMARK_MAIN();
