// The scene of the tests that mail the postmaster: a temporary mail-server base directory (made
// the working directory) with its "Submitted" folder and the main domain "example.com", the
// configured CLI account "tarnquill@example.com", an own-message sink that records each
// Message-ID with the number of mails already handed over at that moment, a fixed local zone two
// hours east of UTC (so a date taken in UTC by mistake shows), and a statistics object on a
// settable clock.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgp/core_values.h"
#include "kel/datetime.h"
#include "kel/log.h"
#include "stats/notifications.h"
#include "stats/statistics.h"
#include "support/temp_folder.h"

namespace statstest {

// Reaches the day's spam tables and the outbound tables.
class Statistics : public SStatistics {
 public:
  std::uint32_t SpamFromSource(const std::string& source) const {
    const auto it = spamPerSource_.find(source);
    return it == spamPerSource_.end() ? 0 : it->second;
  }
  std::uint32_t SpamToTarget(const std::string& target) const {
    const auto it = spamPerTarget_.find(target);
    return it == spamPerTarget_.end() ? 0 : it->second;
  }
  std::size_t SpamSources() const { return spamPerSource_.size(); }
  std::size_t OutboundEntries() const { return outboundScores_.size() + outboundTimes_.size(); }
};

// Seconds since 1970 of a wall-clock time in the test zone, "3 Mar 2026 15:20:05".
inline std::int64_t LocalMoment(const std::string& time) {
  return kel::DateTime(time + " +0200").ToTime();
}

// A log line that repeats its module's previous one is only counted, also across tests and
// repeated runs. A test that looks for a line first logs (and drops) a line of its own there.
inline void ForgetLastLogLine(const std::string& module) {
  static std::atomic<int> serial{0};
  testing::internal::CaptureStdout();
  kel::logline(module) << "(test line " << ++serial << ")";
  testing::internal::GetCapturedStdout();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The configured CLI account, which also signs the mails.
inline constexpr char kAccount[] = "tarnquill@example.com";

class MailBase : public testing::Test {
 protected:
  MailBase() {
    std::filesystem::create_directories(base_ / "Submitted");
    base_.Write("Settings/Main.settings", "{ DomainName = Example.COM; }\n");
    const char* zone = std::getenv("TZ");
    if (zone) oldZone_ = zone;
    hadZone_ = zone != nullptr;
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
    CLIConnection values;
    values.user = kAccount;
    SetCLIConnection(values);
    SetOwnMessageIdSink([this](const std::string& id) {
      std::lock_guard<std::mutex> lock(idsMutex_);
      ids_.emplace_back(id, Mails().size());
    });
    stats_.SetClock([this] { return now_.load(); });
    stats_.ResetAll();
    StatisticsOptions options;
    options.log_miscellaneous = false;
    stats_.SetOptions(options);
    stats_.SetProgramVersion("v2.14.2e");
  }

  ~MailBase() override {
    SetOwnMessageIdSink(nullptr);
    SetCLIConnection(CLIConnection{});
    if (hadZone_) {
      ::setenv("TZ", oldZone_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The mails handed to the server, by file name.
  std::vector<std::string> Mails() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_ / "Submitted")) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".sub") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Mail(const std::string& name) const { return ReadFile(base_ / "Submitted/" + name); }
  // The only mail handed over; fails the test when there is not exactly one.
  std::string OnlyMail() const {
    const auto names = Mails();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : Mail(names[0]);
  }
  void RemoveMails() const {
    for (const auto& name : Mails()) std::filesystem::remove(base_ / "Submitted/" + name);
  }

  // The Message-IDs handed to the sink, each with the mails already there at that moment.
  std::vector<std::pair<std::string, std::size_t>> Ids() {
    std::lock_guard<std::mutex> lock(idsMutex_);
    return ids_;
  }

  void SetOptions(const std::function<void(StatisticsOptions&)>& change) {
    StatisticsOptions options = stats_.Options();
    change(options);
    stats_.SetOptions(options);
  }

  testsupport::TempFolder base_;
  testsupport::WorkingDir cwd_{base_.Path()};
  std::atomic<std::int64_t> now_{LocalMoment("3 Mar 2026 15:20:05")};
  Statistics stats_;

 private:
  std::string oldZone_;
  bool hadZone_ = false;
  std::mutex idsMutex_;
  std::vector<std::pair<std::string, std::size_t>> ids_;
};

}  // namespace statstest
