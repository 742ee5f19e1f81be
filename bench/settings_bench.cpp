// Settings look-ups on the scan path: GetBool, GetInt, GetFloat and GetString on keys the scan
// reads for every message, over a settings file like an administrator's (two dozen custom
// values, some of them the keys read here), with the lock taken per call as the scan takes it.
// Reports look-ups per second, on one thread and on four threads at once (the main thread's scan
// beside Web workers and module threads). And the read of a settings file that holds many keys
// no setting knows (a script gone wrong): the cost of a load, which the change check in front of
// a message pays once per change of the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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

// The base directory, made once per run and removed at exit.
class Base {
 public:
  Base() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::filesystem::create_directories(path_ + "/data");
    std::ofstream(path_ + "/data/tarnquill.settings") << kSettingsFile;
    settings_.Open(path_);
  }
  ~Base() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Settings& settings() { return settings_; }

 private:
  std::string path_;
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

// A load of a file of range(0) keys that no setting knows, beside a few real ones: each
// iteration opens a new settings object on it, as a start does (a change check reads the same
// way). Its log lines are dropped.
void BM_LoadUnknownKeys(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tq-bench-XXXXXX").string();
  const std::string base = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  std::filesystem::create_directories(base + "/data");
  {
    std::ofstream file(base + "/data/tarnquill.settings");
    file << "{ spamlevel = 0.70; maxlines = 5000; ";
    for (std::int64_t i = 0; i < state.range(0); ++i) file << "zzunknown" << i << " = 1; ";
    file << "}\n";
  }
  const kel::QuietLines quiet;
  for (auto _ : state) {
    Settings settings;
    benchmark::DoNotOptimize(settings.Open(base));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}
BENCHMARK(BM_LoadUnknownKeys)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
