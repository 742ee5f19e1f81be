// The whole filter as the mail server drives it, against bogofilter (Debian's package) on the
// same mail in the same run. The real program (the tarnquill beside this benchmark, so run both
// from the release build) works in a scratch copy of the fixture base directory:
//
// - learning: `tarnquill --mode l` on a folder of good and a folder of spam messages, timed from
//   start to exit less the one-second pause the program makes before it exits; bogofilter
//   registers the same files (`-n -B`, then `-s -B`) into a fresh database;
// - scanning: one filter process answering FILE requests for the queued messages over its
//   standard input and output, one scanning thread, requests written ahead as the server queues
//   them, timed over the requests only; bogofilter classifies the same messages in one bulk
//   process (`-b`, file names on its standard input), timed from start to exit.
//
// The mail is generated (mail_corpus.h: drawn to real mail's distributions, 3.3 KB in the middle)
// with words drawn by a Zipf law over about 40,000 words, so that a message holds a few hundred
// distinct tokens and a share of them is unknown to the sets; the good and the spam messages
// draw their rare words from two different vocabularies. The queued copies carry the server's
// envelope in front (outside sender, one local recipient); bogofilter reads the same messages
// without it. The settings are the defaults, as on a new installation.
//
// Reports messages per second of each, the CPU time (user plus system) per learned and per
// scanned message of each (tarnquill's learning from start to exit and its scan over the
// requests, all its threads; bogofilter's from start to exit) and the peak resident memory of
// each program, and at the end the ratios of tarnquill's rates to bogofilter's and of
// bogofilter's CPU time per message to tarnquill's (medians of the repetitions).
//
// `filter_bench --write_mail=DIR` only writes the mail (base directory with its training folders,
// queued messages and a request list) into DIR and exits; bench/scan_instructions.sh counts the
// instructions of a scan over it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter_run.h"

namespace {

constexpr int kMessages = 3000;
constexpr int kTrainingMessages = 3000;  // half good, half spam
// The pause the program makes before it exits, which the learning time leaves out.
constexpr double kExitPauseSeconds = 1.0;
// Bound of one learning run or one bogofilter process.
constexpr int kProcessLimitMs = 600000;

using filter_run::Clock;
using filter_run::Finished;
using filter_run::Mail;
using filter_run::PeakMegabytes;
using filter_run::ProgramBeside;
using filter_run::Run;
using filter_run::Seconds;

Mail& TheMail() {
  static Mail mail(kTrainingMessages, kMessages);
  return mail;
}

// ---- learning -------------------------------------------------------------------------------

// A fresh data folder learned by tarnquill's learn mode; the wall time less the exit pause, and
// the CPU time (user plus system, all threads) from start to exit.
struct Learned {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};
Learned TarnquillLearn() {
  Mail& mail = TheMail();
  std::filesystem::remove_all(mail.base / "data/g.db72");
  std::filesystem::remove_all(mail.base / "data/s.db72");
  std::filesystem::remove_all(mail.base / "data/tarnquill.sqlite");
  Learned learned;
  const auto start = Clock::now();
  const auto learn = filter_run::StartLearning(mail);
  // The peak and the CPU time are read while the program pauses before its exit, when all the
  // work is done (the pause sleeps).
  int code = -1;
  while ((code = learn->WaitForExit(20)) == -1 && Seconds(start) * 1000 < kProcessLimitMs) {
    const double peak = PeakMegabytes(learn->Pid());
    if (peak > 0) learned.peak_mb = peak;
    const double cpu = filter_run::ProcessCpuSeconds(learn->Pid());
    if (cpu > 0) learned.cpu_seconds = cpu;
  }
  learned.seconds = Seconds(start) - kExitPauseSeconds;
  learned.ok = code == 0;
  return learned;
}

void BM_TarnquillLearn(benchmark::State& state) {
  Learned learned;
  double cpu = 0;
  for (auto _ : state) {
    learned = TarnquillLearn();
    if (!learned.ok) state.SkipWithError("tarnquill --mode l failed");
    state.SetIterationTime(learned.seconds);
    cpu += learned.cpu_seconds;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTrainingMessages);
  state.counters["peak_rss_MB"] = learned.peak_mb;
  state.counters["cpu_us_per_msg"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * kTrainingMessages);
}
BENCHMARK(BM_TarnquillLearn)->Iterations(1)->Repetitions(3)->UseManualTime();

std::string BogofilterDatabase() { return TheMail().base / "bogofilter"; }

Finished BogofilterLearn() {
  std::filesystem::remove_all(BogofilterDatabase());
  return filter_run::LearnWithBogofilter(TheMail(), BogofilterDatabase());
}

void BM_BogofilterLearn(benchmark::State& state) {
  Finished learned;
  double cpu = 0;
  for (auto _ : state) {
    learned = BogofilterLearn();
    if (!learned.ok) state.SkipWithError("bogofilter -n/-s -B failed");
    state.SetIterationTime(learned.seconds);
    cpu += learned.cpu_seconds;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTrainingMessages);
  state.counters["peak_rss_MB"] = learned.peak_mb;
  state.counters["cpu_us_per_msg"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * kTrainingMessages);
}
BENCHMARK(BM_BogofilterLearn)->Iterations(1)->Repetitions(3)->UseManualTime();

// ---- scanning -------------------------------------------------------------------------------

struct Filter {
  std::unique_ptr<testsupport::FilterProcess> process;
  int seq = 1;

  Filter() {
    Mail& mail = TheMail();
    if (!std::filesystem::exists(mail.base / "data/s.db72")) TarnquillLearn();
    // Learning starts as on a new installation; the filter's Web server finds its certificate
    // ready, so that making one does not run beside the first requests.
    mail.base.AddHttpsIdentity();
    process = std::make_unique<testsupport::FilterProcess>(
        ProgramBeside(), mail.base,
        testsupport::ProcessOptions{{}, {{"TMPDIR", mail.base / "tmp/"}}});
    process->Send(std::to_string(seq) + " INTF 3");
    process->NextAnswer();
  }
  ~Filter() {
    process->CloseInput();
    process->WaitForExit();
  }
};

Filter& TheFilter() {
  static Filter filter;
  return filter;
}

void BM_TarnquillScan(benchmark::State& state) {
  Mail& mail = TheMail();
  Filter& filter = TheFilter();
  std::size_t answered = 0, headers = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = filter_run::ProcessCpuSeconds(filter.process->Pid());
    const auto start = Clock::now();
    for (const std::string& name : mail.queued)
      filter.process->Send(std::to_string(++filter.seq) + " FILE " + name);
    for (std::size_t i = 0; i < mail.queued.size(); ++i) {
      const std::string answer = filter.process->NextAnswer();
      answered += !answer.empty();
      headers += answer.find(" ADDHEADER ") != std::string::npos;
    }
    state.SetIterationTime(Seconds(start));
    cpu += filter_run::ProcessCpuSeconds(filter.process->Pid()) - cpu_before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mail.queued.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.bytes));
  state.counters["answered"] = static_cast<double>(answered) / state.iterations();
  state.counters["with_headers"] = static_cast<double>(headers) / state.iterations();
  state.counters["peak_rss_MB"] = PeakMegabytes(filter.process->Pid());
  state.counters["cpu_us_per_msg"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * mail.queued.size());
}
BENCHMARK(BM_TarnquillScan)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_BogofilterScan(benchmark::State& state) {
  Mail& mail = TheMail();
  if (!std::filesystem::exists(BogofilterDatabase())) BogofilterLearn();
  Finished run;
  double cpu = 0;
  for (auto _ : state) {
    run = Run({"bogofilter", "-d", BogofilterDatabase(), "-b"}, mail.plain_list);
    if (!run.ok) state.SkipWithError("bogofilter -b failed");
    state.SetIterationTime(run.seconds);
    cpu += run.cpu_seconds;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mail.queued.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.bytes));
  state.counters["peak_rss_MB"] = run.peak_mb;
  state.counters["cpu_us_per_msg"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * mail.queued.size());
}
BENCHMARK(BM_BogofilterScan)->Iterations(1)->Repetitions(3)->UseManualTime();

}  // namespace

// Copies the generated base directory to a folder of the caller's and writes there the request
// lines a scan of all queued messages takes ("requests", INTF first).
static int WriteMail(const std::string& folder) {
  Mail& mail = TheMail();
  mail.base.AddHttpsIdentity();
  std::error_code error;
  std::filesystem::copy(
      mail.base.Path(), folder,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      error);
  if (error) {
    std::fprintf(stderr, "copying the mail to %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  std::ofstream requests(folder + "/requests");
  requests << "1 INTF 3\n";
  int seq = 1;
  for (const std::string& name : mail.queued) requests << ++seq << " FILE " << name << "\n";
  return requests.good() ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string kWriteMail = "--write_mail=";
  if (argc == 2 && std::string(argv[1]).rfind(kWriteMail, 0) == 0)
    return WriteMail(argv[1] + kWriteMail.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheMail();
  mail_corpus::RatioReporter reporter("items_per_second", "cpu_us_per_msg");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* what, const std::string& ours, const std::string& theirs) {
    const auto a = reporter.rates.find(ours), b = reporter.rates.find(theirs);
    if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) return;
    std::printf("%-6s tarnquill %8.0f msg/s, bogofilter %8.0f msg/s: %.2fx\n", what, a->second,
                b->second, a->second / b->second);
  };
  ratio("learn", "BM_TarnquillLearn", "BM_BogofilterLearn");
  ratio("scan", "BM_TarnquillScan", "BM_BogofilterScan");
  const auto cpu_ratio = [&](const char* what, const std::string& ours, const std::string& theirs) {
    const auto a = reporter.others.find(ours), b = reporter.others.find(theirs);
    if (a == reporter.others.end() || b == reporter.others.end() || a->second <= 0) return;
    std::printf("%s CPU per message: tarnquill %.0f us, bogofilter %.0f us: %.2fx\n", what,
                a->second, b->second, b->second / a->second);
  };
  cpu_ratio("learn", "BM_TarnquillLearn", "BM_BogofilterLearn");
  cpu_ratio("scan", "BM_TarnquillScan", "BM_BogofilterScan");
  benchmark::Shutdown();
  return 0;
}
