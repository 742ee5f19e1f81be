// Messages of words chosen to crowd the token tables, against messages of random words of the
// same size: a scan (read, tokenise, score) and learning (learn as spam, then unlearn).
//
// The crafted words are made against what an outsider can compute: the token map's index hash
// as it was without a seed (an eight-letter word's bytes t, hashed as (8 ^ t) times a fixed
// odd multiplier, the slot from the top bits) and the token key (public: kel::Hash40) scrambled
// by the fixed multiplier the count tables used before they were keyed. For the scan,
// 100,000 eight-letter words share the top 18 bits of that index hash (one slot of an index
// of 2^18 slots, the size 100,000 tokens grow it to), found by meeting in the middle over the
// low and high four letters. For learning, 100,000 24-letter words share the top 11 bits of
// the scrambled key (a 2,048th of any table). With keyed placement each crafted message should
// cost about what the random one of its size costs; the program prints the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/tarnquill.h"
#include "mail_corpus.h"
#include "parser/mailbox.h"
#include "support/test_app.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/token_set.h"
#include "tokens/tokenizer.h"

namespace {

constexpr std::size_t kWords = 100000;
constexpr int kTrainingMessages = 1000;
constexpr std::uint64_t kMapMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kTableMultiplier = 0x9E3779B97F4Bull;
constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;
constexpr unsigned kMapSlotBits = 18;
constexpr unsigned kTableHomeBits = 11;

std::string Letters4(std::uint32_t n) {
  std::string s(4, 'a');
  for (int i = 0; i < 4; ++i, n /= 26)
    s[static_cast<std::size_t>(i)] = static_cast<char>('a' + n % 26);
  return s;
}

std::uint64_t LittleEndian4(const std::string& s) {
  std::uint64_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// Eight-letter words whose public index hashes share their top kMapSlotBits bits: the hash of
// low four letters L and high four H is M * (L ^ 8) + M * (H << 32), so for each L the H that
// bring the sum into the window are found in the sorted second terms.
std::vector<std::string> CraftedMapWords() {
  constexpr std::uint32_t kHalves = 26 * 26 * 26 * 26;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> high(kHalves);
  for (std::uint32_t h = 0; h < kHalves; ++h)
    high[h] = {kMapMultiplier * (LittleEndian4(Letters4(h)) << 32), h};
  std::sort(high.begin(), high.end());
  constexpr unsigned kWindowBits = 64 - kMapSlotBits;
  const std::uint64_t target = std::uint64_t{0x2A5A5} << kWindowBits;
  std::vector<std::string> words;
  for (std::uint32_t l = 0; l < kHalves && words.size() < kWords; ++l) {
    const std::string low = Letters4(l);
    const std::uint64_t from = target - kMapMultiplier * (LittleEndian4(low) ^ 8);
    auto it = std::lower_bound(high.begin(), high.end(), std::make_pair(from, std::uint32_t{0}));
    for (std::size_t seen = 0; seen < high.size() && words.size() < kWords; ++seen, ++it) {
      if (it == high.end()) it = high.begin();
      if ((it->first - from) >> kWindowBits != 0) break;
      words.push_back(low + Letters4(it->second));
    }
  }
  return words;
}

// 24-letter words whose keys, scrambled the public way, share their top kTableHomeBits bits: the
// key is a sum over GF(2) of one term per letter and place, so the first six letters run through
// every value over a fixed random rest.
std::vector<std::string> CraftedSetWords() {
  constexpr std::size_t kLength = 24;
  constexpr int kFree = 6;
  const TokenKeySteps& steps = TokenKeySteps::Get();
  std::mt19937_64 random(24);
  std::string word(kLength, 'a');
  for (std::size_t i = kFree; i < kLength; ++i) word[i] = static_cast<char>('a' + random() % 26);
  std::uint64_t rest = steps.Start(kLength);
  for (std::size_t i = kFree; i < kLength; ++i)
    rest ^= steps.Terms(kLength - 1 - i)[static_cast<unsigned char>(word[i])];
  const std::uint64_t target = 0x5A5 & ((1u << kTableHomeBits) - 1);
  std::vector<std::string> words;
  std::uint64_t partial[kFree + 1];
  partial[0] = rest;
  int letter[kFree] = {};
  // Runs through the letters of the free places like an odometer, keeping the partial sums.
  for (int place = 0; place >= 0 && words.size() < kWords;) {
    if (letter[place] == 26) {
      letter[place] = 0;
      if (--place >= 0) ++letter[place];
      continue;
    }
    const auto c = static_cast<unsigned char>('a' + letter[place]);
    partial[place + 1] =
        partial[place] ^ steps.Terms(kLength - 1 - static_cast<std::size_t>(place))[c];
    if (place + 1 < kFree) {
      ++place;
      continue;
    }
    const std::uint64_t scrambled = (partial[kFree] * kTableMultiplier) & kMask48;
    if (scrambled >> (48 - kTableHomeBits) == target) {
      for (int i = 0; i < kFree; ++i)
        word[static_cast<std::size_t>(i)] = static_cast<char>('a' + letter[i]);
      words.push_back(word);
    }
    ++letter[place];
  }
  return words;
}

std::vector<std::string> RandomWords(std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> words(kWords, std::string(length, 'a'));
  for (std::string& word : words)
    for (char& c : word) c = static_cast<char>('a' + random() % 26);
  return words;
}

// A plain message holding the words, ten to a line.
std::string MessageOf(const std::vector<std::string>& words) {
  std::string m =
      "From: \"Sender\" <sender@example.net>\nTo: bob@mail.example.test\nSubject: words\n"
      "Date: Mon, 1 Jan 2024 12:00:00 +0000\nMessage-ID: <1@example.net>\nMIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=us-ascii\n\n";
  for (std::size_t i = 0; i < words.size(); ++i) {
    m += words[i];
    m += i % 10 == 9 ? '\n' : ' ';
  }
  m += '\n';
  return m;
}

struct Setup {
  std::string base;
  testsupport::TestApp app;
  std::string crafted_map, random_map, crafted_set, random_set;
  std::size_t size_map = 0, size_set = 0;

  Setup() {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq_crafted_bench_" +
           std::to_string(getpid()) + "/";
    std::filesystem::create_directories(base);
    app.GetSettings().Open(base);
    auto database = std::make_shared<TokenDatabase>();
    database->Open(base);
    app.SetTokenDatabase(database);
    // Sets learned from ordinary mail, so that the scoring has tokens to find.
    const mail_corpus::Corpus training("tq_crafted_bench_training_", kTrainingMessages, 777);
    Parser::Mailbox reader;
    for (std::size_t i = 0; i < training.files.size(); ++i) {
      reader.Open(training.files[i]);
      TokenMap tokens;
      int messages = 0;
      TokenizeMessage(TokenizerSettings::Current(app.GetSettings(), app.GetListDatabase()), 0,
                      reader, tokens, messages, nullptr);
      database->AddTokens(i % 2 == 0, tokens, messages);
    }
    const auto write = [this](const std::string& name, const std::vector<std::string>& words) {
      const std::string path = base + name + ".msg";
      const std::string m = MessageOf(words);
      std::ofstream(path, std::ios::binary) << m;
      return std::make_pair(path, m.size());
    };
    std::tie(crafted_map, size_map) = write("crafted_map", CraftedMapWords());
    random_map = write("random_map", RandomWords(8, 8)).first;
    std::tie(crafted_set, size_set) = write("crafted_set", CraftedSetWords());
    random_set = write("random_set", RandomWords(24, 24)).first;
  }
  ~Setup() {
    app.SetTokenDatabase(nullptr);  // saved while its folder is still there
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

Setup& Application() {
  static Setup setup;
  return setup;
}

// What a scan does for the statistical score: read, tokenise, score.
void Scan(benchmark::State& state, const std::string& path) {
  Tarnquill& app = Application().app;
  Parser::Mailbox reader;
  std::size_t distinct = 0;
  for (auto _ : state) {
    reader.Open(path);
    TokenMap tokens;
    TextStats stats;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(app.GetSettings(), app.GetListDatabase()), 1, reader,
                    tokens, messages, &stats);
    std::string log;
    benchmark::DoNotOptimize(app.GetTokenScorer().ScoreTokens(
        tokens, static_cast<std::uint64_t>(reader.GetLineCount()), reader.GetAttachments(),
        MessageDate(reader), stats.pgpFound, stats.invisibleTextFound, false, false, log));
    distinct = tokens.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tokens"] = static_cast<double>(distinct);
}

// Learning the message as spam, then unlearning it, so that every round starts from the same
// sets.
void LearnUnlearn(benchmark::State& state, const std::string& path) {
  Tarnquill& app = Application().app;
  TokenDatabase& database = *app.GetTokenDatabase();
  Parser::Mailbox reader;
  std::size_t distinct = 0;
  for (auto _ : state) {
    reader.Open(path);
    TokenMap tokens;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(app.GetSettings(), app.GetListDatabase()), 0, reader,
                    tokens, messages, nullptr);
    database.AddTokens(true, tokens, messages);
    std::vector<std::pair<std::string_view, std::int32_t>> back;
    back.reserve(tokens.size());
    for (const TokenCount& t : tokens) back.emplace_back(t.token, -t.count);
    database.AddTokens(true, back, -messages);
    distinct = tokens.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tokens"] = static_cast<double>(distinct);
}

void BM_ScanCrafted(benchmark::State& state) { Scan(state, Application().crafted_map); }
void BM_ScanRandom(benchmark::State& state) { Scan(state, Application().random_map); }
void BM_LearnCrafted(benchmark::State& state) { LearnUnlearn(state, Application().crafted_set); }
void BM_LearnRandom(benchmark::State& state) { LearnUnlearn(state, Application().random_set); }

void Thrice(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_ScanRandom)->Apply(Thrice);
BENCHMARK(BM_ScanCrafted)->Apply(Thrice);
BENCHMARK(BM_LearnRandom)->Apply(Thrice);
BENCHMARK(BM_LearnCrafted)->Apply(Thrice);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Setup& setup = Application();
  std::printf("messages of %zu words: eight letters %zu bytes, 24 letters %zu bytes\n", kWords,
              setup.size_map, setup.size_set);
  mail_corpus::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&reporter](const char* crafted, const char* random) {
    const auto c = reporter.rates.find(crafted);
    const auto r = reporter.rates.find(random);
    if (c != reporter.rates.end() && r != reporter.rates.end() && c->second > 0)
      std::printf("%s: %.2fx the time of %s\n", crafted, r->second / c->second, random);
  };
  ratio("BM_ScanCrafted", "BM_ScanRandom");
  ratio("BM_LearnCrafted", "BM_LearnRandom");
  benchmark::Shutdown();
  return 0;
}
