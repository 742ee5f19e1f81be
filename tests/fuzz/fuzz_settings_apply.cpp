// Feeds arbitrary bytes to the settings apply as the values of a settings file (here handed
// over as a cluster controller hands them, so no file is written per input): the repairs, the
// conversions of old keys, the secrets, the scanner records and the regex rules, which are then
// matched against the input's own lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "core/controller_requests.h"
#include "core/settings.h"

namespace {

// A base directory of this process's own, on a memory file system when there is one, removed
// when the process ends.
struct ScratchBase {
  ScratchBase() {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::is_directory("/dev/shm", ec)
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    path = (root / ("tq-fuzz-settings-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(path, ec);
  }
  ~ScratchBase() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string current_input;

Settings& Opened() {
  static ScratchBase base;
  static Settings* settings = [] {
    // The apply's warnings would flood the fuzzer's own output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ClientMode = true;
    ControllerRequests requests;
    requests.get_settings = [](Settings& s, bool) {
      return s.TakeControllerValues(cgp::DataSet::FromString(current_input));
    };
    SetControllerRequests(requests);
    auto* made = new Settings();
    current_input = "{}";
    made->Open(base.path);
    return made;
  }();
  return *settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer rule sets only add compile and match time
  Settings& settings = Opened();
  current_input.assign(reinterpret_cast<const char*>(data), size);
  if (!settings.Load()) return 0;
  // The secrets as a settings file stores them.
  settings.DecryptSecrets("cgpassword", 0, true);
  settings.DecryptSecrets("sslprivatekey", 1, true);
  RegexMatches matches;
  double score = 0;
  std::size_t start = 0;
  while (start <= current_input.size()) {
    std::size_t end = current_input.find('\n', start);
    if (end == std::string::npos) end = current_input.size();
    settings.MatchRegexRules(current_input.substr(start, end - start), matches, score);
    start = end + 1;
  }
  (void)settings.Scanner();
  return 0;
}
