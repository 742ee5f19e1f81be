// What the whole-filter benchmarks share: the real program beside the benchmark, other programs
// (bogofilter, its tools) run and timed with their peak memory, and the generated mail both
// filters learn and scan in a scratch copy of the fixture base directory (mail_corpus.h: drawn
// to real mail's distributions, 3.3 KB in the middle, HTML in a fifth; words drawn by a Zipf law
// over about 40,000 words, the good and the spam messages' rare words from two different
// vocabularies). The queued copies carry the server's envelope in front (outside sender, one local
// recipient); bogofilter reads the same messages without it.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail_corpus.h"
#include "support/filter_process.h"

namespace filter_run {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline std::string ProgramBeside() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tarnquill";
}

// A process's peak resident memory in MB (VmHWM), 0 when it is gone.
inline double PeakMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// User plus system time in seconds that a running process (all its threads, also those that
// ended) has used so far; 0 when it is gone. Read from the process's CPU-time clock, which counts
// in nanoseconds: /proc's figures count in clock ticks of 10 ms, a few percent of a run of 3,000
// requests. The ticks are the fallback where the clock cannot be had.
inline double ProcessCpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The fields after the command name, which ends at the last ")": utime and stime are the
  // 12th and 13th of them.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs a program with standard input from a file and standard output to one ("" for
// /dev/null), with one more environment variable when given; its wall time and peak memory
// (from wait4). Not ok when it cannot start or fails.
struct Finished {
  bool ok = false;
  double seconds = 0;
  double peak_mb = 0;
  double cpu_seconds = 0;  // user plus system time
};
inline Finished Run(const std::vector<std::string>& arguments, const std::string& input,
                    const std::string& output = "", const std::string& variable = "") {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  if (!variable.empty()) environment.push_back(variable);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Finished result;
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = Seconds(start);
  result.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) <= 2;  // bogofilter: 0 spam, 1 ham, 2 unsure
  return result;
}

// The mail, written once into a base directory copied from the fixture: training messages
// (half good, half spam) and queued messages to scan.
struct Mail {
  testsupport::BaseDirectory base{TQ_SOURCE_DIR "/tests/fixtures/base"};
  std::vector<std::string> good, spam;  // training files (absolute paths)
  std::vector<std::string> queued;      // "Queue/..." names for FILE requests
  std::string plain_list;               // the same messages without envelope, one path a line
  std::size_t bytes = 0;

  Mail(int training, int messages) {
    static const char kEnvelope[] =
        "P I 20250602101500 <news@outside.example>\nR W 1 <bob@mail.example.test>\n"
        "S SMTP [198.51.100.23]\n\n";
    base.Write("tmp/.keep", "");
    base.Write("Submitted/.keep", "");
    mail_corpus::ZipfWords good_words(4242), spam_words(7171);
    mail_corpus::Generator good_mail(777, &good_words), spam_mail(778, &spam_words);
    for (int n = 0; n < training; ++n) {
      const bool is_spam = n % 2 == 1;
      const std::string name = (is_spam ? "Train/Spam/" : "Train/Good/") + std::to_string(n);
      base.Write(name, (is_spam ? spam_mail : good_mail).Message(n));
      (is_spam ? spam : good).push_back(base / name);
    }
    mail_corpus::Generator good_queue(20240101, &good_words), spam_queue(20240102, &spam_words);
    plain_list = base / "plain.list";
    std::ofstream list(plain_list);
    for (int n = 0; n < messages; ++n) {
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

// Starts tarnquill's learn mode on the mail's training folders, its input closed.
inline std::unique_ptr<testsupport::FilterProcess> StartLearning(const Mail& mail) {
  auto learn = std::make_unique<testsupport::FilterProcess>(
      ProgramBeside(), mail.base,
      testsupport::ProcessOptions{
          {"--mode", "l", "-g", mail.base / "Train/Good", "-s", mail.base / "Train/Spam"},
          {{"TMPDIR", mail.base / "tmp/"}}});
  learn->CloseInput();
  return learn;
}

// Registers the training messages with bogofilter (`-n -B`, then `-s -B`) into a database
// folder; the summed times and the larger peak.
inline Finished LearnWithBogofilter(const Mail& mail, const std::string& database) {
  std::filesystem::create_directories(database);
  Finished total{true, 0, 0};
  for (const bool spam : {false, true}) {
    std::vector<std::string> arguments{"bogofilter", "-d", database, spam ? "-s" : "-n", "-B"};
    for (const std::string& file : spam ? mail.spam : mail.good) arguments.push_back(file);
    const Finished run = Run(arguments, "");
    total.ok = total.ok && run.ok;
    total.seconds += run.seconds;
    total.cpu_seconds += run.cpu_seconds;
    total.peak_mb = std::max(total.peak_mb, run.peak_mb);
  }
  return total;
}

}  // namespace filter_run
