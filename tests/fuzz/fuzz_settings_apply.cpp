// Feeds arbitrary bytes to the settings apply as the values of a settings file (here handed
// over as a cluster controller hands them, so no file is written per input): the repairs, the
// conversions of old keys, the secrets, the scanner records and the regex rules, which are then
// matched against the input's own lines. Checks that the applied values are a fixed point: applied
// again they stay the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/stored_secret.h"
#include "core/controller_requests.h"
#include "core/settings.h"
#include "quiet_output.h"
#include "support/temp_folder.h"

namespace {

std::string current_input;

Settings& Opened() {
  static const testsupport::TempFolder base("tq-fuzz-settings");
  static Settings* settings = [] {
    SilenceStandardOutput();  // the apply's warnings
    ClientMode = true;
    ControllerRequests requests;
    requests.get_settings = [](Settings& s, bool) {
      return s.TakeControllerValues(cgp::DataSet::FromString(current_input));
    };
    SetControllerRequests(requests);
    auto* made = new Settings();
    current_input = "{}";
    made->Open(base.Path() + "/");
    return made;
  }();
  return *settings;
}

// The values as the settings hold them after the apply, in the text a settings file keeps.
std::string Applied(Settings& settings) {
  return cgp::DataSet::ToString(settings.Values()->custom, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer rule sets only add compile and match time
  Settings& settings = Opened();
  current_input.assign(reinterpret_cast<const char*>(data), size);
  if (!settings.Load()) return 0;
  // What the apply made of the values is what it makes of itself: loading the applied values
  // again changes nothing (else every save and load would drift further).
  const std::string applied = Applied(settings);
  current_input = applied;
  settings.Load();
  if (Applied(settings) != applied) {
    std::fprintf(stderr, "applied settings change when applied again\n");
    std::abort();
  }
  current_input.assign(reinterpret_cast<const char*>(data), size);
  // The secrets as a settings file stores them, deciphered as a load of the file deciphers them.
  const cgp::DataSet input = cgp::DataSet::FromString(current_input);
  if (!input.IsNull() && input->type == cgp::DataSet::DICTIONARY) {
    for (const auto& [key, codec] :
         {std::pair{"cgpassword", &cgp::StoredSecretCodec::Passwords()},
          std::pair{"sslprivatekey", &cgp::StoredSecretCodec::PrivateKeys()}}) {
      const auto found = input->dictionary.find(key);
      if (found != input->dictionary.end())
        (void)codec->Decipher(cgp::StoredSecretCodec::StoredNumbers(found->second));
    }
  }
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
