// Rule definitions from the update service. The definition updater, run on a module thread
// (DefinitionUpdater::RunDefinitionUpdater), asks the service every few hours
// for the current revision of the rule-definition file, downloads and checks a newer file,
// keeps switched off the server rules the administrator switched off, stores the rules in the
// settings ("serverregex", "serverregexversion") and saves them so that the next settings check
// applies them. When the administrator allows it, the download request carries a report of how
// often each rule matched since the last report.
//
// Everything goes over verified HTTPS to the host of the setting "updatehost"
// (core/update_service.h), through the proxy settings (core/fetch_url.h).
//
// Failures: the parsers below never throw; they answer what was wrong. DeflateText throws
// kel::Exception when zlib fails (out of memory). The updater logs every network and format
// failure and tries again an hour later; the installed rules stay as they were.
//
// Locks: the settings are read as published, and the new rules are installed by one commit
// (core/settings.h), which takes the settings' lock for its own run and changes only the keys
// the edit changed, so that a change made on the pages meanwhile is not lost; StatisticsMutex only
// to copy and later to lower the usage counters, never with a settings getter under it. No lock is
// held during a request. The status record's own lock is a leaf: the pages read the record while
// the updater writes it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "kel/clock.h"
#include "kel/downloader.h"

class ProcessState;
class Settings;
class SStatistics;

// Pace of the updater thread: it looks at its flags every step and at the clock every
// kStepsPerCheck steps (15 seconds).
inline constexpr std::chrono::milliseconds kDefinitionUpdaterStep{250};
inline constexpr int kStepsPerDefinitionCheck = 60;
// Seconds from an attempt to the next: after a success, and after a failure.
inline constexpr std::int64_t kDefinitionCheckInterval = 21600;
inline constexpr std::int64_t kDefinitionRetryInterval = 3600;
// Largest answers taken from the service; a larger one fails the attempt.
inline constexpr std::size_t kMaxRevisionAnswerSize = 4096;
inline constexpr std::size_t kMaxDefinitionFileSize = 8 << 20;
// Most values (nodes of the data syntax) a definition file may hold. The byte bound alone would
// let "(),(),..." take gigabytes once parsed; the rules of a real file are a few values each, and
// they must still fit the settings that a controller sends to its clients.
inline constexpr std::size_t kMaxDefinitionFileNodes = std::size_t{1} << 17;

// The updater's clock and sleep; empty functions mean the system's (wall clock in seconds since
// 1970, std::this_thread::sleep_for). Set before the updater thread starts; tests step the
// thread body with them.
using DefinitionUpdaterSleep = std::function<void(std::chrono::milliseconds)>;
void SetDefinitionUpdaterClock(kel::Clock now, DefinitionUpdaterSleep sleep = {});

// What the updater's attempts came to, for the administration pages. Kept in memory by the
// updater: after a start nothing is known until the first attempt.
struct DefinitionUpdateStatus {
  std::int64_t lastAttempt = 0;  // seconds since 1970 (the updater's clock); 0: none yet
  std::int64_t lastSuccess = 0;  // the last attempt after which the installed revision was current
  std::int64_t lastFailure = 0;  // the last attempt that failed
  std::string failure;           // what was logged for it
};

// The request paths and queries for the server's main domain name (URL-encoded in the query),
// each with the request digest.
std::string RevisionRequestPath(const std::string& domain);
std::string DefinitionFileRequestPath(const std::string& domain);

// The revision of a revision answer ("REGEXID" followed by a decimal number); 0 when the answer
// is no such answer (exactly "REGEXID", no digit after it, a number past 64 bits).
std::uint64_t ParseRevisionAnswer(const std::string& answer);

// A downloaded definition file.
enum class DefinitionFileError {
  kNone,
  kParse,     // not a value of the data syntax
  kTooLarge,  // more than kMaxDefinitionFileNodes values
  kVersion,   // no "version" number other than 0
  kMd5,       // "md5" is not the lower-case digest of the rules' names and patterns
};
struct DefinitionFile {
  std::uint64_t version = 0;
  // The "serverregex" array as downloaded (an empty array when missing); set before the digest
  // is checked.
  cgp::DataSet rules;
};
DefinitionFileError ReadDefinitionFile(const std::string& text, DefinitionFile& file);

// A downloaded rule whose pattern the regular-expression library refuses.
struct RefusedRule {
  std::string name;
  std::ptrdiff_t position = 0;  // where the library found the fault
};
// A new array of the rules whose patterns compile (or are empty: those are left out when the
// rules are applied); the others are listed in refused.
cgp::DataSet DropInvalidRules(const cgp::DataSet& rules, std::vector<RefusedRule>& refused);
// Marks "disabled" = YES each rule of rules whose name is that of a rule of installed whose
// "disabled" is true.
void CarryDisabledRules(const cgp::DataSet& installed, const cgp::DataSet& rules);

// What a usage report counted, so that exactly that can be taken off the counters once the
// service has it.
struct RegexUsageSnapshot {
  std::uint64_t scanned = 0;
  std::uint64_t spam = 0;
  std::map<std::string, std::uint64_t> usage;  // every entry of "regexusage_report"
};

// The usage report's form parts ("serverregex", "userregex", "scannedcount", "spamcount"); false,
// and nothing added, when neither "reportserverregexusage" nor "reportuserregexusage" is on.
bool BuildRegexUsageReport(const Settings& settings, SStatistics& statistics,
                           kel::Downloader::Parts& parts, RegexUsageSnapshot* taken);
// Takes the reported counts off the report counters: what was counted while the report travelled
// stays for the next one; a rule whose count reaches 0 leaves the dictionary.
void SubtractReportedUsage(SStatistics& statistics, const RegexUsageSnapshot& taken);

// The text compressed as one zlib stream (level 6, 15-bit window, memory level 8).
std::string DeflateText(const std::string& text);

class DefinitionUpdater {
 public:
  // settings holds the installed rules and the report switches; state says when the thread is to
  // stop; statistics gives the rule usage report.
  DefinitionUpdater(Settings& settings, const ProcessState& state, SStatistics& statistics)
      : settings_(settings), state_(state), statistics_(statistics) {}
  DefinitionUpdater(const DefinitionUpdater&) = delete;
  DefinitionUpdater& operator=(const DefinitionUpdater&) = delete;

  // Body of the updater's module thread: every 15 seconds (60 steps of 250 ms) runs
  // UpdateDefinitions when the next check is due and "updateserverregex" is on; returns once the
  // quitting or upgrade-mode flag is set. No exception leaves it.
  void RunDefinitionUpdater();
  // One attempt: asks the update service for the current revision, downloads and checks a new
  // definition file (posting the rule usage report when allowed), installs it, and sets the next
  // check: 6 hours later on success, 1 hour otherwise. Network and format failures are logged.
  void UpdateDefinitions();
  // Makes the updater try at its next 15-second tick (the upgrade page's "apply and fetch").
  void ScheduleDefinitionCheck();
  // When the updater next asks for new definitions (seconds since 1970; 0 at start).
  std::int64_t GetNextDefinitionCheck() const { return nextDefinitionCheck_; }
  void SetNextDefinitionCheck(std::int64_t when) { nextDefinitionCheck_ = when; }
  // What the attempts so far came to.
  DefinitionUpdateStatus LastDefinitionUpdate() const;
  // Notes an attempt made at when: a success when failure is empty.
  void NoteDefinitionUpdate(std::int64_t when, const std::string& failure);

 private:
  Settings& settings_;
  const ProcessState& state_;
  SStatistics& statistics_;
  std::atomic<std::int64_t> nextDefinitionCheck_{0};
  // Guards status_ only; taken for a copy or one update, never while calling out.
  mutable std::mutex statusMutex_;
  DefinitionUpdateStatus status_;
};
