// Cost as the token sets grow: the scan rate, the time to the INTF answer (the start, which loads
// the sets), the peak memory and the size on disk of tarnquill with token sets of about 10^5,
// 10^6 and 10^7 words, beside bogofilter (Debian's package) with a database of the same words.
//
// Both filters first learn the same 2,000 generated messages (mail_corpus.h, as filter_bench):
// tarnquill with `--mode l`, bogofilter with `-n -B` / `-s -B`. Each size then adds the same
// made-up long-tail words (mostly seen once, in one of the two sets) until the learned words and
// these make the size: tarnquill's through its own token set writer, bogofilter's through
// `bogoutil -l` from a sorted word list. Millions of words are written this way in seconds,
// where learning them from mail would take hours.
//
// At each size:
// - tarnquill: the filter is started three times; the INTF time is from the start of the process
//   to its INTF answer (median of the three). The last one then answers the 3,000 FILE requests
//   five times over, each round timed over the requests only (the median rate counts); peak
//   memory is its VmHWM after them;
// - bogofilter: the first classification is one `bogofilter` process on one message, from start
//   to exit (median of three); the scan is `bogofilter -b` on the same 3,000 messages, from start
//   to exit, five times (the median rate counts); peak memory from wait4, the largest of them;
// - size on disk: tarnquill's g.db72 + s.db72, bogofilter's wordlist.db.
//
// One size at a time (`--benchmark_filter=/1000000/` picks one); the 10^7 size holds a few
// hundred MB in the filter and writes about 0.6 GB of files. At the end a Markdown table of all
// sizes run is printed (the one in docs/speed-history.md).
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
#include <unordered_set>
#include <vector>

#include "filter_run.h"
#include "tokens/token_set.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 3000;
// Half good, half spam; fewer than filter_bench learns, so that the learned words stay below the
// smallest size.
constexpr int kTrainingMessages = 2000;
constexpr int kStarts = 3;  // starts (and bogofilter first classifications) per size
// Scans per size (the median rate counts): one of a few hundred milliseconds is at the mercy of
// a busy machine.
constexpr int kScanRounds = 5;
constexpr std::size_t kSizes[] = {100000, 1000000, 10000000};
// Bound of one program run: learning, loading a word list, a scan.
constexpr int kProcessLimitMs = 900000;

using filter_run::Clock;
using filter_run::Finished;
using filter_run::Run;
using filter_run::Seconds;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The made-up long-tail word number i, with its spam and good counts: a few syllables and the
// number in base 36, so that every word is new; most are seen once, in one set.
struct FillerWord {
  std::string text;
  std::int32_t spam = 0, good = 0;
};
FillerWord Filler(std::uint64_t i) {
  static const char* const kSyllables[] = {"ba", "ke", "lo", "mi", "nu", "ra", "se", "ti",
                                           "vo", "za", "st", "tr", "ch", "ng", "pr", "sh"};
  std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  FillerWord word;
  const int syllables = 2 + static_cast<int>(h % 3);
  for (int s = 0; s < syllables; ++s) word.text += kSyllables[(h >> (4 + 4 * s)) & 15];
  for (std::uint64_t n = i;; n /= 36) {
    word.text.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    if (n < 36) break;
  }
  const unsigned which = (h >> 24) % 100;
  const std::int32_t count = (h >> 32) % 5 == 0 ? 2 + static_cast<std::int32_t>((h >> 40) % 8) : 1;
  if (which < 45) {
    word.spam = count;
  } else if (which < 90) {
    word.good = count;
  } else {
    word.spam = count;
    word.good = 1;
  }
  return word;
}

// The mail and the learned sets of both filters (kept aside), written once.
struct World {
  filter_run::Mail mail{kTrainingMessages, kMessages};
  testsupport::BaseDirectory& base = mail.base;
  std::size_t tarnquill_learned = 0, bogofilter_learned = 0;

  World() {
    LearnTarnquill();
    LearnBogofilter();
    base.AddHttpsIdentity();
  }

  void LearnTarnquill() {
    filter_run::StartLearning(mail)->WaitForExit(kProcessLimitMs);
    fs::copy(base / "data", base / "learned", fs::copy_options::recursive);
    std::unordered_set<std::uint64_t> keys;
    for (const char* set : {"g.db72", "s.db72"}) {
      std::ifstream in(base / "learned/" + set, std::ios::binary);
      in.seekg(kTokenSetHeaderSize);
      unsigned char record[kTokenRecordSize];
      while (in.read(reinterpret_cast<char*>(record), sizeof record)) {
        std::uint64_t key = 0;
        for (int b = 0; b < 6; ++b) key = key << 8 | record[b];
        keys.insert(key);
      }
    }
    tarnquill_learned = keys.size();
  }

  void LearnBogofilter() {
    const std::string db = base / "bogofilter-learned";
    filter_run::LearnWithBogofilter(mail, db);
    Run({"bogoutil", "-d", db + "/wordlist.db"}, "", base / "bogofilter-learned.txt");
    std::ifstream in(base / "bogofilter-learned.txt");
    std::string line;
    while (std::getline(in, line)) bogofilter_learned += line.rfind(".MSG_COUNT", 0) != 0;
  }
};

World& TheWorld() {
  static World world;
  return world;
}

// One row of the table.
struct Row {
  std::size_t tokens = 0;
  double scan_rate = 0, intf_ms = 0, peak_mb = 0, disk_mb = 0;
};
std::map<std::size_t, Row> tarnquill_rows, bogofilter_rows;

void Report(benchmark::State& state, const Row& row, const char* start_name) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
  state.counters["tokens"] = static_cast<double>(row.tokens);
  state.counters[start_name] = row.intf_ms;
  state.counters["peak_rss_MB"] = row.peak_mb;
  state.counters["disk_MB"] = row.disk_mb;
}

double FileMegabytes(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// The learned sets with long-tail words added up to the size, written by the token set itself.
std::size_t WriteTarnquillSets(std::size_t size) {
  World& world = TheWorld();
  fs::remove_all(world.base / "data");
  fs::copy(world.base / "learned", world.base / "data", fs::copy_options::recursive);
  const std::size_t filler = size > world.tarnquill_learned ? size - world.tarnquill_learned : 0;
  // In the order of the installation's table key (made by the program when it learned), which
  // the program reads fastest.
  const TableKey key = LoadOrMakeTableKey(world.base / "data/");
  // One set at a time, so that the benchmark holds one table.
  for (const bool spam : {false, true}) {
    TokenSet set;
    set.SetTableKey(key);
    set.SetSaveFullTokens(false);
    set.SetKeepDays(0);
    set.Open(world.base / "data/", spam ? "s" : "g");
    for (std::uint64_t i = 0; i < filler; ++i) {
      const FillerWord word = Filler(i);
      const std::int32_t count = spam ? word.spam : word.good;
      if (count > 0) set.AddToken(word.text, count);
    }
    set.Save();
  }
  // The dated copies the writer kept of the learned sets.
  for (const auto& entry : fs::directory_iterator(world.base / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("g.db72.", 0) == 0 || name.rfind("s.db72.", 0) == 0) fs::remove(entry.path());
  }
  return world.tarnquill_learned + filler;
}

void BM_Tarnquill(benchmark::State& state) {
  World& world = TheWorld();
  const auto size = static_cast<std::size_t>(state.range(0));
  Row row;
  row.tokens = WriteTarnquillSets(size);
  row.disk_mb =
      FileMegabytes(world.base / "data/g.db72") + FileMegabytes(world.base / "data/s.db72");
  for (auto _ : state) {
    std::vector<double> intf;
    for (int start = 0; start < kStarts; ++start) {
      const auto begun = Clock::now();
      auto filter = std::make_unique<testsupport::FilterProcess>(
          filter_run::ProgramBeside(), world.base,
          testsupport::ProcessOptions{{}, {{"TMPDIR", world.base / "tmp/"}}});
      filter->Send("1 INTF 3");
      const bool answered = !filter->NextAnswer(kProcessLimitMs).empty();
      intf.push_back(Seconds(begun) * 1000);
      if (!answered) state.SkipWithError("no INTF answer");
      if (start + 1 == kStarts && answered) {
        std::vector<double> rates;
        int seq = 1;
        for (int round = 0; round < kScanRounds; ++round) {
          const auto scan = Clock::now();
          for (const std::string& name : world.mail.queued)
            filter->Send(std::to_string(++seq) + " FILE " + name);
          std::size_t answers = 0;
          for (std::size_t i = 0; i < world.mail.queued.size(); ++i)
            answers += !filter->NextAnswer(kProcessLimitMs).empty();
          const double seconds = Seconds(scan);
          if (answers != world.mail.queued.size())
            state.SkipWithError("FILE requests not answered");
          rates.push_back(static_cast<double>(world.mail.queued.size()) / seconds);
        }
        row.scan_rate = Median(rates);
        state.SetIterationTime(static_cast<double>(world.mail.queued.size()) / row.scan_rate);
        row.peak_mb = filter_run::PeakMegabytes(filter->Pid());
      }
      filter->CloseInput();
      filter->WaitForExit(kProcessLimitMs);
    }
    row.intf_ms = Median(intf);
  }
  Report(state, row, "intf_ms");
  tarnquill_rows[size] = row;
}

// The learned database's words with the long-tail words added up to the size, loaded sorted.
std::size_t WriteBogofilterDatabase(std::size_t size) {
  World& world = TheWorld();
  const std::string db = world.base / "bogofilter";
  fs::remove_all(db);
  fs::create_directories(db);
  const std::size_t filler = size > world.bogofilter_learned ? size - world.bogofilter_learned : 0;
  {
    std::ofstream out(world.base / "bogofilter-words.txt", std::ios::binary);
    std::ifstream learned(world.base / "bogofilter-learned.txt", std::ios::binary);
    out << learned.rdbuf();
    std::string lines;
    for (std::uint64_t i = 0; i < filler; ++i) {
      const FillerWord word = Filler(i);
      lines.append(word.text)
          .append(" ")
          .append(std::to_string(word.spam))
          .append(" ")
          .append(std::to_string(word.good))
          .append("\n");
      if (lines.size() > (1u << 20)) {
        out << lines;
        lines.clear();
      }
    }
    out << lines;
  }
  Run({"sort", "-S", "256M", "-T", world.base / "tmp", world.base / "bogofilter-words.txt"}, "",
      world.base / "bogofilter-sorted.txt", "LC_ALL=C");
  fs::remove(world.base / "bogofilter-words.txt");
  Run({"bogoutil", "-l", db + "/wordlist.db"}, world.base / "bogofilter-sorted.txt");
  fs::remove(world.base / "bogofilter-sorted.txt");
  return world.bogofilter_learned + filler;
}

void BM_Bogofilter(benchmark::State& state) {
  World& world = TheWorld();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string db = world.base / "bogofilter";
  Row row;
  row.tokens = WriteBogofilterDatabase(size);
  row.disk_mb = FileMegabytes(db + "/wordlist.db");
  for (auto _ : state) {
    std::vector<double> first;
    for (int start = 0; start < kStarts; ++start) {
      const Finished one = Run({"bogofilter", "-d", db}, world.base / "Plain/0");
      if (!one.ok) state.SkipWithError("bogofilter failed");
      first.push_back(one.seconds * 1000);
    }
    row.intf_ms = Median(first);
    std::vector<double> rates;
    for (int round = 0; round < kScanRounds; ++round) {
      const Finished scan = Run({"bogofilter", "-d", db, "-b"}, world.mail.plain_list);
      if (!scan.ok) state.SkipWithError("bogofilter -b failed");
      rates.push_back(static_cast<double>(kMessages) / scan.seconds);
      row.peak_mb = std::max(row.peak_mb, scan.peak_mb);
    }
    row.scan_rate = Median(rates);
    state.SetIterationTime(static_cast<double>(kMessages) / row.scan_rate);
  }
  fs::remove_all(db);
  Report(state, row, "first_ms");
  bogofilter_rows[size] = row;
}

// The Markdown table: one line per filter and size; "added B/token" is the growth of the peak
// from the next smaller size, per token added, which leaves out what the program needs anyway.
void PrintTable() {
  std::printf(
      "\n| tokens | filter | scan msg/s | INTF (tarnquill) / first classification (bogofilter) "
      "ms | peak MB | peak B/token | added B/token | disk MB | disk B/token |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (const std::size_t size : kSizes) {
    for (const auto* rows : {&tarnquill_rows, &bogofilter_rows}) {
      const auto row = rows->find(size);
      if (row == rows->end()) continue;
      const Row& r = row->second;
      const double tokens = static_cast<double>(std::max<std::size_t>(r.tokens, 1));
      std::string added = "";
      if (row != rows->begin()) {
        const Row& smaller = std::prev(row)->second;
        added = std::to_string(static_cast<int>(
            (r.peak_mb - smaller.peak_mb) * 1048576.0 /
            static_cast<double>(std::max<std::size_t>(r.tokens - smaller.tokens, 1))));
      }
      std::printf("| %zu | %s | %.0f | %.0f | %.1f | %.1f | %s | %.1f | %.1f |\n", r.tokens,
                  rows == &tarnquill_rows ? "tarnquill" : "bogofilter", r.scan_rate, r.intf_ms,
                  r.peak_mb, r.peak_mb * 1048576.0 / tokens, added.c_str(), r.disk_mb,
                  r.disk_mb * 1048576.0 / tokens);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::size_t size : kSizes) {
    benchmark::RegisterBenchmark("BM_Tarnquill", BM_Tarnquill)
        ->Arg(static_cast<int64_t>(size))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Bogofilter", BM_Bogofilter)
        ->Arg(static_cast<int64_t>(size))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const World& world = TheWorld();
  std::printf("learned words: tarnquill %zu, bogofilter %zu\n", world.tarnquill_learned,
              world.bogofilter_learned);
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
