// The two ways values reach the settings besides a page, for the tables that feed one check
// from every source: the settings file (read by a load, secrets written enciphered as the file
// stores them) and the controller (a cluster client's load, the values sent in plain text).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/stored_secret.h"
#include "core/controller_requests.h"
#include "core/settings.h"
#include "support/filter_process.h"
#include "support/log_capture.h"

namespace pagetest {

enum class Source { kPage, kFile, kController };
inline constexpr Source kSources[] = {Source::kPage, Source::kFile, Source::kController};

inline const char* SourceName(Source source) {
  switch (source) {
    case Source::kPage:
      return "a settings page";
    case Source::kFile:
      return "the settings file";
    case Source::kController:
      return "the controller";
  }
  return "";
}

// Loads values (entries "key = value;", secrets in plain text) over the settings file as it is
// from the settings file or the controller; returns the load's log lines.
inline std::string LoadFrom(Source source, Settings& settings,
                            const testsupport::BaseDirectory& base, const std::string& entries) {
  static long long stamp = 1000000;
  const std::string file = "data/tarnquill.settings";
  const cgp::DataSet values = cgp::DataSet::FromString(base.Read(file));
  const cgp::DataSet added = cgp::DataSet::FromString("{ " + entries + " }");
  for (const auto& [key, value] : added->dictionary) values->dictionary[key] = value;
  testsupport::LogCapture log;
  if (source == Source::kController) {
    ControllerRequests requests;
    requests.get_settings = [&values](Settings& whole, bool) {
      return whole.TakeControllerValues(values);
    };
    SetControllerRequests(requests);
    ClientMode = true;
    settings.Load();
    ClientMode = false;
    SetControllerRequests({});
  } else {
    const auto found = values->dictionary.find("sslprivatekey");
    if (found != values->dictionary.end())
      found->second = cgp::StoredSecretCodec::PrivateKeys().Encode(found->second->text);
    base.Write(file, cgp::DataSet::ToString(values, true));
    // A time of its own, so that the load reads it even within the clock's last tick.
    const struct timespec times[2] = {{++stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, (base.Path() + "/" + file).c_str(), times, 0);
    settings.Load();
  }
  return log.Text();
}

// The settings file written back as it was (file) and loaded, before the next case.
inline void LoadFileAgain(Settings& settings, const testsupport::BaseDirectory& base,
                          const std::string& file) {
  base.Write("data/tarnquill.settings", file);
  LoadFrom(Source::kFile, settings, base, "");
}

}  // namespace pagetest
