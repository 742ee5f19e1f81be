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
// The mail is generated (mail_corpus.h: about 5.4 KB, about 36 header lines, HTML in a third)
// with words drawn by a Zipf law over about 40,000 words, so that a message holds a few hundred
// distinct tokens and a share of them is unknown to the sets; the good and the spam messages
// draw their rare words from two different vocabularies. The queued copies carry the server's
// envelope in front (outside sender, one local recipient); bogofilter reads the same messages
// without it. The settings are the defaults, as on a new installation.
//
// Reports messages per second of each and the peak resident memory of each program, and at the
// end the ratio of tarnquill's rate to bogofilter's (medians of the repetitions).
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

#include "mail_corpus.h"
#include "support/filter_process.h"

extern char** environ;

namespace {

constexpr int kMessages = 3000;
constexpr int kTrainingMessages = 3000;  // half good, half spam
// The pause the program makes before it exits, which the learning time leaves out.
constexpr double kExitPauseSeconds = 1.0;
// Bound of one learning run or one bogofilter process.
constexpr int kProcessLimitMs = 600000;

const char kEnvelope[] =
    "P I 20250602101500 <news@outside.example>\nR W 1 <bob@mail.example.test>\n"
    "S SMTP [198.51.100.23]\n\n";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string ProgramBeside() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tarnquill";
}

// A process's peak resident memory in MB (VmHWM), 0 when it is gone.
double PeakMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs a program with standard input from a file (or /dev/null) and standard output discarded;
// its wall time and peak memory (from wait4). False when it cannot start or fails.
struct Finished {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
};
Finished Run(const std::vector<std::string>& arguments, const std::string& input) {
  std::vector<char*> argv;
  std::vector<std::string> copy = arguments;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Finished result;
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = Seconds(start);
  result.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) <= 2;  // bogofilter: 0 spam, 1 ham, 2 unsure
  return result;
}

// The mail, written once into a base directory copied from the fixture.
struct Mail {
  testsupport::BaseDirectory base{TQ_SOURCE_DIR "/tests/fixtures/base"};
  std::vector<std::string> good, spam;  // training files (absolute paths)
  std::vector<std::string> queued;      // "Queue/..." names for FILE requests
  std::string plain_list;               // the same messages without envelope, one path a line
  std::size_t bytes = 0;

  Mail() {
    base.Write("tmp/.keep", "");
    base.Write("Submitted/.keep", "");
    mail_corpus::ZipfWords good_words(4242), spam_words(7171);
    mail_corpus::Generator good_mail(777, &good_words), spam_mail(778, &spam_words);
    for (int n = 0; n < kTrainingMessages; ++n) {
      const bool is_spam = n % 2 == 1;
      const std::string name = (is_spam ? "Train/Spam/" : "Train/Good/") + std::to_string(n);
      base.Write(name, (is_spam ? spam_mail : good_mail).Message(n));
      (is_spam ? spam : good).push_back(base / name);
    }
    mail_corpus::Generator good_queue(20240101, &good_words), spam_queue(20240102, &spam_words);
    std::ofstream list(base / "plain.list");
    for (int n = 0; n < kMessages; ++n) {
      const std::string text = (n % 2 == 1 ? spam_queue : good_queue).Message(n);
      bytes += text.size();
      const std::string name = "Queue/b" + std::to_string(n) + ".msg";
      base.Write(name, kEnvelope + text);
      queued.push_back(name);
      base.Write("Plain/" + std::to_string(n), text);
      list << (base / "Plain/") << n << "\n";
    }
  }
};

Mail& TheMail() {
  static Mail mail;
  return mail;
}

// ---- learning -------------------------------------------------------------------------------

// A fresh data folder learned by tarnquill's learn mode; the wall time less the exit pause.
struct Learned {
  double seconds = 0;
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
  testsupport::FilterProcess learn(
      ProgramBeside(), mail.base,
      testsupport::ProcessOptions{
          {"--mode", "l", "-g", mail.base / "Train/Good", "-s", mail.base / "Train/Spam"},
          {{"TMPDIR", mail.base / "tmp/"}}});
  learn.CloseInput();
  // The peak is read while the program pauses before its exit, when all the work is done.
  int code = -1;
  while ((code = learn.WaitForExit(20)) == -1 && Seconds(start) * 1000 < kProcessLimitMs) {
    const double peak = PeakMegabytes(learn.Pid());
    if (peak > 0) learned.peak_mb = peak;
  }
  learned.seconds = Seconds(start) - kExitPauseSeconds;
  learned.ok = code == 0;
  return learned;
}

void BM_TarnquillLearn(benchmark::State& state) {
  Learned learned;
  for (auto _ : state) {
    learned = TarnquillLearn();
    if (!learned.ok) state.SkipWithError("tarnquill --mode l failed");
    state.SetIterationTime(learned.seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTrainingMessages);
  state.counters["peak_rss_MB"] = learned.peak_mb;
}
BENCHMARK(BM_TarnquillLearn)->Iterations(1)->Repetitions(3)->UseManualTime();

std::string BogofilterDatabase() { return TheMail().base / "bogofilter"; }

Finished BogofilterLearn() {
  Mail& mail = TheMail();
  std::filesystem::remove_all(BogofilterDatabase());
  std::filesystem::create_directories(BogofilterDatabase());
  Finished total{true, 0, 0};
  for (const bool spam : {false, true}) {
    std::vector<std::string> arguments{"bogofilter", "-d", BogofilterDatabase(), spam ? "-s" : "-n",
                                       "-B"};
    for (const std::string& file : spam ? mail.spam : mail.good) arguments.push_back(file);
    const Finished run = Run(arguments, "");
    total.ok = total.ok && run.ok;
    total.seconds += run.seconds;
    total.peak_mb = std::max(total.peak_mb, run.peak_mb);
  }
  return total;
}

void BM_BogofilterLearn(benchmark::State& state) {
  Finished learned;
  for (auto _ : state) {
    learned = BogofilterLearn();
    if (!learned.ok) state.SkipWithError("bogofilter -n/-s -B failed");
    state.SetIterationTime(learned.seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTrainingMessages);
  state.counters["peak_rss_MB"] = learned.peak_mb;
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
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const std::string& name : mail.queued)
      filter.process->Send(std::to_string(++filter.seq) + " FILE " + name);
    for (std::size_t i = 0; i < mail.queued.size(); ++i) {
      const std::string answer = filter.process->NextAnswer();
      answered += !answer.empty();
      headers += answer.find(" ADDHEADER ") != std::string::npos;
    }
    state.SetIterationTime(Seconds(start));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mail.queued.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.bytes));
  state.counters["answered"] = static_cast<double>(answered) / state.iterations();
  state.counters["with_headers"] = static_cast<double>(headers) / state.iterations();
  state.counters["peak_rss_MB"] = PeakMegabytes(filter.process->Pid());
}
BENCHMARK(BM_TarnquillScan)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_BogofilterScan(benchmark::State& state) {
  Mail& mail = TheMail();
  if (!std::filesystem::exists(BogofilterDatabase())) BogofilterLearn();
  Finished run;
  for (auto _ : state) {
    run = Run({"bogofilter", "-d", BogofilterDatabase(), "-b"}, mail.base / "plain.list");
    if (!run.ok) state.SkipWithError("bogofilter -b failed");
    state.SetIterationTime(run.seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mail.queued.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.bytes));
  state.counters["peak_rss_MB"] = run.peak_mb;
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
  mail_corpus::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* what, const std::string& ours, const std::string& theirs) {
    const auto a = reporter.rates.find(ours), b = reporter.rates.find(theirs);
    if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) return;
    std::printf("%-6s tarnquill %8.0f msg/s, bogofilter %8.0f msg/s: %.2fx\n", what, a->second,
                b->second, a->second / b->second);
  };
  ratio("learn", "BM_TarnquillLearn", "BM_BogofilterLearn");
  ratio("scan", "BM_TarnquillScan", "BM_BogofilterScan");
  benchmark::Shutdown();
  return 0;
}
