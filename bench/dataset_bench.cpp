// Loading and printing a large settings-like value: 10,000 keys in nested dictionaries and
// arrays. Reports values per second and bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "cgp/dataset.h"

namespace {

// About 10,000 keys: 100 sections of 100 entries, a mix of words, quoted strings, numbers,
// arrays and data blocks.
cgp::DataSet MakeSettings(std::size_t& values) {
  // Builds a settings-like tree of 100 sections of 100 keys each, then times three uses of it:
  // printing it as multi-line text, parsing that same text back, and looking up single keys by
  // path. The value count filled in by MakeSettings becomes the item count of the printing and
  // loading benchmarks, so their rates are values per second.
  cgp::DataSet root(cgp::DataSet::DICTIONARY);
  values = 0;
  for (int s = 0; s < 100; ++s) {
    const std::string section = "Section" + std::to_string(s);
    for (int k = 0; k < 100; ++k) {
      const std::string key = section + ".key_" + std::to_string(k);
      // Cycles the four kinds by key number, so each section gets 25 of each kind; scalar kinds
      // count one value each.
      switch (k % 4) {
        case 0:
          root.GetPath(key, cgp::DataSet::STRING, true)->text = "value" + std::to_string(k);
          ++values;
          break;
        case 1:
          root.GetPath(key, cgp::DataSet::STRING, true)->text =
              "a text with blanks, \"quotes\" and a\ttab";
          ++values;
          break;
        case 2: {
          cgp::DataSet list = root.GetPath(key, cgp::DataSet::ARRAY, true);
          for (int i = 0; i < 5; ++i) list->array.push_back(cgp::DataSet(i * 1000 + k));
          // Counts the array as one value plus its five elements, so a section counts 75 + 25 × 6
          // = 225 and the whole tree 22,500.
          values += 6;
          break;
        }
        default:
          root.GetPath(key, cgp::DataSet::DATABLOCK, true)->text =
              std::string(48, static_cast<char>(k));
          ++values;
          break;
      }
    }
  }
  return root;
}

void BM_PrintMultiLine(benchmark::State& state) {
  std::size_t values = 0;
  cgp::DataSet root = MakeSettings(values);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = cgp::DataSet::ToString(root, true);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PrintMultiLine)->Unit(benchmark::kMillisecond);

void BM_LoadMultiLine(benchmark::State& state) {
  std::size_t values = 0;
  // Printed once, outside the timed loop, so only parsing is measured.
  const std::string text = cgp::DataSet::ToString(MakeSettings(values), true);
  for (auto _ : state) {
    cgp::DataSet loaded = cgp::DataSet::FromString(text);
    benchmark::DoNotOptimize(loaded.Get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadMultiLine)->Unit(benchmark::kMillisecond);

void BM_GetPathLookup(benchmark::State& state) {
  std::size_t values = 0;
  cgp::DataSet root = MakeSettings(values);
  int i = 0;
  for (auto _ : state) {
    // Both numbers are i % 100, so the loop cycles over the 100 keys Section0.key_0 through
    // Section99.key_99.
    const std::string key = "Section" + std::to_string(i % 100) + ".key_" + std::to_string(i % 100);
    benchmark::DoNotOptimize(root.GetPath(key, cgp::DataSet::STRING, false).Get());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPathLookup);

}  // namespace

BENCHMARK_MAIN();
