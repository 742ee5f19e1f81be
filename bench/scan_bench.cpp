// The statistical filter on generated mail: reading, tokenising and scoring a folder of message
// files that look like real mail (mail_corpus.h: drawn to real mail's distributions, 3.3 KB in
// the middle, HTML in a fifth, quoted-printable and base64 parts) against token sets of 100,000
// tokens each, on one thread. The words follow a Zipf law over a real word list of about 100,000
// words (mail_corpus.h), with the amounts, dates, addresses, links and codes of mail among them,
// so a message holds a few hundred distinct tokens and a share of them is unknown to the sets, as
// in real mail. The sets are learned from another corpus of the same kind and filled up to 100,000
// tokens each.
//
// Reports messages per second for: the reader with the HTML-to-text reader (words only), plus
// the tokeniser with its text statistics, plus the scoring (the whole statistical step of a
// scan), the scoring alone over maps made beforehand, and the variant search of unknown tokens.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/tarnquill.h"
#include "mail_corpus.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"
#include "support/test_app.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/tokenizer.h"

namespace {

constexpr int kMessages = 3000;
constexpr int kTrainingMessages = 4000;
constexpr std::size_t kSetTokens = 100000;
mail_corpus::ZipfWords& Words() {
  static mail_corpus::ZipfWords words;
  return words;
}

using BenchApp = testsupport::TestApp;

// The application with default settings and the two sets, learned and filled up.
struct Setup {
  std::string base;
  BenchApp app;
  std::size_t spam_tokens = 0, good_tokens = 0;

  Setup() {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq_scan_bench_" + std::to_string(getpid()) +
           "/";
    std::filesystem::create_directories(base);
    app.GetSettings().Open(base);
    auto database = std::make_shared<TokenDatabase>();
    database->Open(base);
    app.SetTokenDatabase(database);

    const mail_corpus::Corpus training("tq_scan_bench_training_", kTrainingMessages, 777, &Words());
    Parser::Mailbox reader;
    for (std::size_t i = 0; i < training.files.size(); ++i) {
      reader.Open(training.files[i]);
      TokenMap tokens;
      int messages = 0;
      TokenizeMessage(TokenizerSettings::Current(app.GetSettings(), app.GetListDatabase()), 0,
                      reader, tokens, messages, nullptr);
      database->AddTokens(i % 2 == 0, tokens, messages);
    }
    for (bool spam : {true, false}) {
      TokenMap filler;
      for (std::size_t i = 0; database->GetTokenCount(spam) + filler.size() < kSetTokens; ++i) {
        filler.Add((spam ? "zqs" : "zqg") + std::to_string(i), 1 + static_cast<int>(i % 7));
      }
      database->AddTokens(spam, filler, 0);
    }
    spam_tokens = database->GetTokenCount(true);
    good_tokens = database->GetTokenCount(false);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

Setup& Application() {
  static Setup setup;
  return setup;
}

const mail_corpus::Corpus& Files() {
  static const mail_corpus::Corpus corpus("tq_scan_bench_mail_", kMessages, 20240101, &Words());
  return corpus;
}

using mail_corpus::Repeated;

// Opens each message of the corpus in turn and hands the reader to the step measured.
template <typename Step>
void EachMessage(benchmark::State& state, Step&& step) {
  Parser::Mailbox reader;
  for (auto _ : state) {
    for (const std::string& path : Files().files) {
      reader.Open(path);
      step(reader);
    }
  }
  mail_corpus::Report(state, Files());
}

void BM_ReadWords(benchmark::State& state) {
  std::string word;
  EachMessage(state, [&word](Parser::Mailbox& reader) {
    HtmlTextReader words(reader);
    while (words.GetLine(word)) benchmark::DoNotOptimize(word.data());
  });
}

void BM_ReadTokenize(benchmark::State& state) {
  Application();
  EachMessage(state, [](Parser::Mailbox& reader) {
    TokenMap tokens;
    TextStats stats;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(Application().app.GetSettings(),
                                               Application().app.GetListDatabase()),
                    1, reader, tokens, messages, &stats);
    benchmark::DoNotOptimize(tokens.size());
  });
}

// What a scan does for the statistical score: read, tokenise, score (the log block is made but
// not written).
void BM_ReadTokenizeScore(benchmark::State& state) {
  Tarnquill& app = Application().app;
  double sum = 0;
  std::size_t distinct = 0;
  EachMessage(state, [&](Parser::Mailbox& reader) {
    TokenMap tokens;
    TextStats stats;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(app.GetSettings(), app.GetListDatabase()), 1, reader,
                    tokens, messages, &stats);
    std::string log;
    sum += app.GetTokenScorer().ScoreTokens(
        tokens, static_cast<std::uint64_t>(reader.GetLineCount()), reader.GetAttachments(),
        MessageDate(reader), stats.pgpFound, stats.invisibleTextFound, false, false, log);
    distinct += tokens.size();
  });
  const double messages = static_cast<double>(state.iterations()) * Files().files.size();
  state.counters["mean_score"] = sum / messages;
  state.counters["tokens_per_msg"] = static_cast<double>(distinct) / messages;
}

// The token maps of the corpus and the line counts of its messages, made once.
struct CorpusMaps {
  std::vector<TokenMap> maps;
  std::vector<std::uint64_t> lines;
};
const CorpusMaps& Maps() {
  static const CorpusMaps made = [] {
    Application();
    CorpusMaps corpus;
    Parser::Mailbox reader;
    for (const std::string& path : Files().files) {
      reader.Open(path);
      TokenMap tokens;
      int messages = 0;
      TokenizeMessage(TokenizerSettings::Current(Application().app.GetSettings(),
                                                 Application().app.GetListDatabase()),
                      1, reader, tokens, messages, nullptr);
      corpus.maps.push_back(std::move(tokens));
      corpus.lines.push_back(static_cast<std::uint64_t>(reader.GetLineCount()));
    }
    return corpus;
  }();
  return made;
}

// The scoring alone, over the token maps of the corpus made beforehand.
void BM_ScoreOnly(benchmark::State& state) {
  Tarnquill& app = Application().app;
  const CorpusMaps& corpus = Maps();
  const std::set<std::string> none;
  std::size_t unknown = 0, total = 0;
  TokenDatabase& database = *app.GetTokenDatabase();
  const auto options = app.GetSettings().Scanner();
  for (const TokenMap& map : corpus.maps) {
    NewTokens fresh;
    for (const TokenCount& t : map) database.GetTokenScore(t.token, *options, &fresh, false, false);
    unknown += fresh.size();
    total += map.size();
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus.maps.size(); ++i) {
      std::string log;
      benchmark::DoNotOptimize(app.GetTokenScorer().ScoreTokens(
          corpus.maps[i], corpus.lines[i], none, 0, false, false, false, false, log));
    }
  }
  mail_corpus::Report(state, Files());
  state.counters["unknown_share"] = static_cast<double>(unknown) / static_cast<double>(total);
}

// The variant search alone: the tokens of the corpus that neither set knows as they are (the
// share grows with real mail's vocabulary), scored one by one as the scoring does.
void BM_UnknownTokens(benchmark::State& state) {
  Tarnquill& app = Application().app;
  TokenDatabase& database = *app.GetTokenDatabase();
  const auto options = app.GetSettings().Scanner();
  std::vector<std::string> unknown;
  for (const TokenMap& map : Maps().maps) {
    for (const TokenCount& t : map) {
      std::int32_t spam = 0, good = 0;
      if (!database.LookupToken(t.token, spam, good)) unknown.emplace_back(t.token);
    }
  }
  for (auto _ : state) {
    kel::MutexLock lock(TokenDatabaseMutex());
    for (const std::string& token : unknown) {
      NewTokens fresh;
      benchmark::DoNotOptimize(database.GetTokenScore(token, *options, &fresh, false, false));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * unknown.size()));
}

BENCHMARK(BM_ReadWords)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_ReadTokenize)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_ReadTokenizeScore)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_ScoreOnly)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_UnknownTokens)->Unit(benchmark::kMillisecond)->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const mail_corpus::Corpus& corpus = Files();
  const double files = static_cast<double>(corpus.files.size());
  const Setup& setup = Application();
  std::printf(
      "corpus: %zu files, %.1f MB, mean %.2f KB, %.1f header lines; HTML in %.0f%%, "
      "quoted-printable in %.0f%%, base64 text in %.0f%%, attachments in %.0f%%\n"
      "token sets: %zu spam tokens, %zu good tokens\n",
      corpus.files.size(), static_cast<double>(corpus.bytes) / 1e6,
      static_cast<double>(corpus.bytes) / files / 1e3,
      static_cast<double>(corpus.headerLines) / files, 100.0 * corpus.html / files,
      100.0 * corpus.quotedPrintable / files, 100.0 * corpus.base64Text / files,
      100.0 * corpus.attachments / files, setup.spam_tokens, setup.good_tokens);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
