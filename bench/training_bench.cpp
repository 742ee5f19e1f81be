// Learn mode on a generated corpus: RunTraining over a folder of 4,000 realistic message files
// (mail_corpus.h), into empty token sets, with the save of both sets at the end and the one log
// line per file (written to /dev/null). Reports messages per second; the goal is 4,000 or more
// on one core. The second benchmark learns into sets already holding a large corpus, where the
// save writes the full sets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/command_line.h"
#include "core/tarnquill.h"
#include "mail_corpus.h"
#include "support/test_app.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"

namespace {

constexpr int kMessages = 4000;
constexpr std::size_t kFullSetTokens = 300000;

using BenchApp = testsupport::TestApp;

struct Setup {
  std::string base;
  BenchApp app;
  mail_corpus::Corpus corpus{"tq_training_bench_corpus_", kMessages, 4242};
  std::string folder;

  Setup() {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq_training_bench_" +
           std::to_string(getpid()) + "/";
    std::filesystem::create_directories(base);
    app.GetSettings().Open(base);
    app.State().SetBaseDirectory(base);
    app.State().SetDatabaseOwner(true);
    // Message files of a mail store have no extension; ".msg" files would not be taken.
    folder = corpus.dir + "/store";
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < corpus.files.size(); ++i) {
      std::filesystem::rename(corpus.files[i], folder + "/" + std::to_string(i));
    }
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  // Fresh token sets in a fresh data folder; with fill, both sets first hold many tokens.
  void NewSets(bool fill) {
    std::error_code ec;
    std::filesystem::remove_all(base + "data", ec);
    auto tokens = std::make_shared<TokenDatabase>();
    tokens->Open(base);
    if (fill) {
      for (bool spam : {true, false}) {
        TokenMap filler;
        for (std::size_t i = 0; filler.size() < kFullSetTokens; ++i) {
          filler.Add((spam ? "zqs" : "zqg") + std::to_string(i), 1 + static_cast<int>(i % 7));
        }
        tokens->AddTokens(spam, filler, 5000);
      }
    }
    app.SetTokenDatabase(tokens);
  }
};

Setup& Application() {
  static Setup setup;
  return setup;
}

// Log lines go to /dev/null while the run is timed, as they would go to the mail server.
class QuietOutput {
 public:
  QuietOutput() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietOutput() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

void LearnCorpus(benchmark::State& state, bool fill) {
  Setup& setup = Application();
  for (auto _ : state) {
    state.PauseTiming();
    setup.NewSets(fill);
    CommandLine() = CommandLineValues();
    CommandLine().spam_paths = {setup.folder};
    state.ResumeTiming();
    {
      QuietOutput quiet;
      setup.app.GetTrainer().RunTraining(true, false);
    }
    const std::uint32_t learned = setup.app.GetTokenDatabase()->GetMessageCount(true);
    if (learned != (fill ? 5000u : 0u) + kMessages) {
      state.SkipWithError("not every message was learned");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup.corpus.bytes));
  state.counters["messages"] = kMessages;
  state.counters["spam_tokens"] =
      static_cast<double>(setup.app.GetTokenDatabase()->GetTokenCount(true));
}

void BM_LearnCorpus(benchmark::State& state) { LearnCorpus(state, false); }
void BM_LearnCorpusIntoFullSets(benchmark::State& state) { LearnCorpus(state, true); }

}  // namespace

BENCHMARK(BM_LearnCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LearnCorpusIntoFullSets)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
