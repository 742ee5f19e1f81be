// Settings look-ups on the scan path: GetBool, GetInt, GetFloat and GetString on keys the scan
// reads for every message, over a settings file like an administrator's (two dozen custom
// values, some of them the keys read here), read as last published, as the pages read them.
// Reports look-ups per second, on one thread and on four threads at once (the main thread's scan
// beside Web workers and module threads). And the read of a settings file that holds many keys
// no setting knows (a script gone wrong): the cost of a load, which the change check in front of
// a message pays once per change of the file, beside the load of a file of as many bytes of known
// values. And a load of the customised file once changed, and a page's commit of one field, both
// through the settings' one writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "kel/log.h"

namespace {

// A customised installation: what the setup wizard and a few page visits leave behind.
constexpr const char* kSettingsFile = R"({
  cgaccount = "filter@mail.example.com";
  cgpassword = "not-a-real-password";
  filter_scanalllocaldomains = NO;
  filter_scan = (example.com, example.org, "sales@example.net");
  spamlevel = 0.70;
  modifysubject = YES;
  subjectprefix = "[SPAM?]";
  scanfromlocal = YES;
  maxlines = 5000;
  ocr_enabled = YES;
  ocr_tesseract = "/usr/bin/tesseract";
  learn_gl = "selected";
  learn_accept = (example.com);
  log_debug = NO;
  log_newwords = YES;
  drop_imapaccount = "drop@mail.example.com";
  httplistenport = 9001;
  usehttpproxy = YES;
  httpproxyhost = "proxy.example.com";
  httpproxyport = 3128;
  keepsettingsdays = 30;
  m_checkmessagedate = NO;
  m_interestingcount = 30;
  m_veryshortemailspamext = (gif, jpg, png);
  w_bypassall = NO;
})";

// A base directory holding one settings file, removed with the object.
class FileBase {
 public:
  explicit FileBase(const std::string& text) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::filesystem::create_directories(path_ + "/data");
    std::ofstream(path_ + "/data/tarnquill.settings") << text;
  }
  ~FileBase() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The base directory of the look-ups, made once per run and removed at exit.
class Base {
 public:
  Base() : files_(kSettingsFile) { settings_.Open(files_.Path()); }
  Settings& settings() { return settings_; }
  const std::string& Path() const { return files_.Path(); }

 private:
  FileBase files_;
  Settings settings_;
};

Settings& Opened() {
  static Base base;
  return base.settings();
}

// Custom value and default value alternate, as they do on the scan path.
void BM_GetBool(benchmark::State& state) {
  Settings& settings = Opened();
  for (auto _ : state) {
    benchmark::DoNotOptimize(settings.GetBool("modifysubject"));      // custom
    benchmark::DoNotOptimize(settings.GetBool("allowusersettings"));  // default
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GetBool)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetInt(benchmark::State& state) {
  Settings& settings = Opened();
  for (auto _ : state) {
    benchmark::DoNotOptimize(settings.GetInt("maxlines"));      // custom
    benchmark::DoNotOptimize(settings.GetInt("specialflags"));  // default
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GetInt)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetFloat(benchmark::State& state) {
  Settings& settings = Opened();
  for (auto _ : state) benchmark::DoNotOptimize(settings.GetFloat("spamlevel"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetFloat)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetString(benchmark::State& state) {
  Settings& settings = Opened();
  for (auto _ : state) {
    benchmark::DoNotOptimize(settings.GetString("subjectprefix"));  // custom
    benchmark::DoNotOptimize(settings.GetString("learn_prefix"));   // default
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_GetString)->Threads(1)->Threads(4)->UseRealTime();

// Each iteration opens a new settings object on the file, as a start does (a change check reads
// the same way); the log lines are dropped. Reports the file's bytes per second.
void LoadEachIteration(benchmark::State& state, const std::string& text) {
  const FileBase base(text);
  const kel::QuietLines quiet;
  for (auto _ : state) {
    Settings settings;
    benchmark::DoNotOptimize(settings.Open(base.Path()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A file of range(0) keys that no setting knows, beside a few real ones.
void BM_LoadUnknownKeys(benchmark::State& state) {
  std::string text = "{ spamlevel = 0.70; maxlines = 5000; ";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    text += "zzunknown" + std::to_string(i) + " = 1; ";
  text += "}\n";
  LoadEachIteration(state, text);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadUnknownKeys)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the unknown keys are measured against: a file of range(0) bytes that only known keys
// fill, most of it the list of filtered domains of a host of many domains, beside the values of
// a customised installation.
void BM_LoadKnownValues(benchmark::State& state) {
  const std::string file = kSettingsFile;
  constexpr std::string_view kList = "filter_scan = (";
  const std::size_t list = file.find(kList) + kList.size();
  std::string domains;
  const auto size = static_cast<std::size_t>(state.range(0));
  for (int i = 0; file.size() + domains.size() < size; ++i)
    domains += "mail" + std::to_string(i) + ".example.net, ";
  LoadEachIteration(state, file.substr(0, list) + domains + file.substr(list));
}
BENCHMARK(BM_LoadKnownValues)
    ->Arg(100000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A load of the customised file after each change of it (a hand edit the change check finds):
// read, bounded, its secrets deciphered, checked across fields, finished, installed and applied.
// The file is written again between iterations (outside the timing) with another spam level.
void BM_Load(benchmark::State& state) {
  Base base;
  const std::string file = base.Path() + "/data/tarnquill.settings";
  const kel::QuietLines quiet;
  std::string text = kSettingsFile;
  const std::size_t level = text.find("spamlevel = 0.70");
  bool other = false;
  for (auto _ : state) {
    state.PauseTiming();
    text.replace(level, 16, other ? "spamlevel = 0.71" : "spamlevel = 0.70");
    other = !other;
    std::ofstream(file, std::ios::trunc) << text;
    state.ResumeTiming();
    if (!base.settings().Load()) state.SkipWithError("the changed file was not loaded");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A page's commit of one changed field: made whole, checked, finished, installed and, with
// range(0) set, written to the file (without dated copies) and applied; else kept in memory
// only.
void BM_Commit(benchmark::State& state) {
  Base base;
  Settings& settings = base.settings();
  settings.SetKeepDatedCopies(false);
  const bool apply = state.range(0) != 0;
  const kel::QuietLines quiet;
  bool other = false;
  for (auto _ : state) {
    SettingsEdit edit = settings.Edit();
    edit.SetString("spamlevel", other ? "0.71" : "0.70");
    other = !other;
    if (!settings.Commit(edit, apply ? CommitMode::kApply : CommitMode::kStore))
      state.SkipWithError("the commit failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
