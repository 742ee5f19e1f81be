// The whole filter as the mail server drives it: the real program (the tarnquill beside this
// benchmark, so run both from the release build) started in a scratch copy of the fixture base
// directory, answering FILE requests for a few thousand queued messages over its standard input
// and output, one process, one scanning thread. The messages are generated mail
// (mail_corpus.h: about 5.4 KB, about 36 header lines, HTML in a third) with the server's
// envelope in front, from outside senders to a local account, so every one is fully scored. The
// Good and Spam sets hold 100,000 tokens each (learned from other generated mail and filled
// up); the settings are the defaults plus a handful of regex rules.
//
// Reports messages per second through the pipe (requests written ahead, as the server queues
// them) and the program's peak resident memory (VmHWM).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/tarnquill.h"
#include "mail_corpus.h"
#include "parser/mailbox.h"
#include "scan/token_database.h"
#include "scan/token_map.h"
#include "scan/tokenizer.h"
#include "support/filter_process.h"

namespace {

constexpr int kMessages = 3000;
constexpr int kTrainingMessages = 4000;
constexpr std::size_t kSetTokens = 100000;

const char kEnvelope[] =
    "P I 20250602101500 <news@outside.example>\nR W 1 <bob@mail.example.test>\n"
    "S SMTP [198.51.100.23]\n\n";

const char kSettings[] =
    "{\n"
    "  userregex = (\n"
    "    {name = Pills; regex = \"cheap\\\\s+(pills|meds)\"; value = 1; nocase = YES;},\n"
    "    {name = Winner; regex = \"you have (won|been selected)\"; value = 0.5; nocase = YES;},\n"
    "    {name = Unsubscribe; regex = \"^To unsubscribe\"; value = 0.1; nocase = YES;},\n"
    "    {name = Invoice; regex = \"invoice #[0-9]{6}\"; value = 0.25; nocase = YES;},\n"
    "    {name = Friend; regex = \"^Return-Path: <[^>]*@partner\\\\.example>\"; value = -1;"
    " nocase = YES;}\n"
    "  );\n"
    "}\n";

class BenchApp : public Tarnquill {
 public:
  void Initialize() override {}
  void ResetDropSessions() override {}
  Result Filter(unsigned int, const std::string&) override { return Result(kAccept); }
};

std::string ProgramBeside() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tarnquill";
}

// Learns the token sets into base's data folder, as the learn mode would, and saves them.
void TrainSets(const std::string& base) {
  BenchApp app;
  Tarnquill::SetInstance(&app);
  app.GetSettings().Open(base);
  auto database = std::make_shared<TokenDatabase>();
  database->Open(base);
  app.SetTokenDatabase(database);
  app.SetDatabaseOwner(true);
  const mail_corpus::Corpus training("tq_filter_bench_training_", kTrainingMessages, 777);
  Parser::Mailbox reader;
  for (std::size_t i = 0; i < training.files.size(); ++i) {
    reader.Open(training.files[i]);
    TokenMap tokens;
    int messages = 0;
    TokenizeMessage(0, reader, tokens, messages, nullptr);
    database->AddTokens(i % 2 == 0, tokens, messages);
  }
  for (bool spam : {true, false}) {
    TokenMap filler;
    for (std::size_t i = 0; database->GetTokenCount(spam) + filler.size() < kSetTokens; ++i)
      filler.Add((spam ? "zqs" : "zqg") + std::to_string(i), 1 + static_cast<int>(i % 7));
    database->AddTokens(spam, filler, 0);
  }
  database->SaveLocked();
  Tarnquill::SetInstance(nullptr);
}

struct Setup {
  testsupport::BaseDirectory base{TQ_SOURCE_DIR "/tests/fixtures/base"};
  std::vector<std::string> queued;
  std::size_t bytes = 0;
  std::unique_ptr<testsupport::FilterProcess> filter;
  int seq = 1;

  Setup() {
    base.Write("tmp/.keep", "");
    base.Write("Submitted/.keep", "");
    base.AddHttpsIdentity();
    TrainSets(base.Path() + "/");
    base.Write("data/tarnquill.settings", kSettings);
    mail_corpus::Generator generator(20240101);
    for (int n = 0; n < kMessages; ++n) {
      const std::string name = "Queue/b" + std::to_string(n) + ".msg";
      const std::string text = kEnvelope + generator.Message(n);
      bytes += text.size();
      base.Write(name, text);
      queued.push_back(name);
    }
    filter = std::make_unique<testsupport::FilterProcess>(
        ProgramBeside(), base, testsupport::ProcessOptions{{}, {{"TMPDIR", base / "tmp/"}}});
    filter->Send(std::to_string(seq) + " INTF 3");
    filter->NextAnswer();
  }
  ~Setup() {
    filter->CloseInput();
    filter->WaitForExit();
  }

  // The program's peak resident memory in MB, from its status file.
  double PeakMegabytes() const {
    std::ifstream status("/proc/" + std::to_string(filter->Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
};

Setup& Filter() {
  static Setup setup;
  return setup;
}

void BM_FilterFileRequests(benchmark::State& state) {
  Setup& setup = Filter();
  std::size_t answered = 0, headers = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& name : setup.queued)
      setup.filter->Send(std::to_string(++setup.seq) + " FILE " + name);
    for (std::size_t i = 0; i < setup.queued.size(); ++i) {
      const std::string answer = setup.filter->NextAnswer();
      answered += !answer.empty();
      headers += answer.find(" ADDHEADER ") != std::string::npos;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * setup.queued.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.bytes));
  state.counters["answered"] = static_cast<double>(answered) / state.iterations();
  state.counters["with_headers"] = static_cast<double>(headers) / state.iterations();
  state.counters["peak_rss_MB"] = setup.PeakMegabytes();
}
BENCHMARK(BM_FilterFileRequests)->Iterations(1)->Repetitions(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
