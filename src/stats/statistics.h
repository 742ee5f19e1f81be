// The filter's statistics object: three counter sets (totals kept across restarts in the
// statistics file, session since start, daily for the report), the by-weekday and by-hour series
// of the totals, and the derived figures the pages show. Counters are decimal texts in
// cgp::DataSet dictionaries. The counters every message raises are summed as numbers first and
// written into those texts before anything else reads or changes the sets (see PendingCounts).
// Nothing here throws for bad stored data: a counter that holds no number reads as 0; a statistics
// file that cannot be read or is of another version starts the counting from zero.
//
// Lock order: the settings lock may be held when StatisticsMutex is taken, never the other way
// round; the DataSet handle mutex is taken inside it. While StatisticsMutex is held no settings
// getter, CLI command, network request or other subsystem's loader is called: settings that the
// statistics need are copies pushed in when the settings are applied (SetEnabled, SetOptions).
// The mails (daily report, notifications) are composed under the lock and written into the
// mail server's "Submitted" folder after it is released; the outbound monitor resolves the
// sender's account before it takes the lock and runs its CLI session after releasing it; the
// requests of a cluster client go out without it. Under StatisticsMutex only leaf locks are
// taken: the options lock (optionsMutex_) and the DataSet handle mutex.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cgp/address.h"
#include "cgp/dataset.h"
#include "core/data_options.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/keyed_hash.h"
#include "kel/mutex.h"
#include "kel/ptr.h"
#include "stats/notifications.h"

// The statistics lock: guards the three sets, the spam tables, the distinct-recipient set, the
// outbound tables, the file path and the save time. Recursive, so a page may hold it around two
// summaries. Callers that read or clear keys of a set directly (pages, the rule-definition
// updater) hold it around that work.
kel::MutexInterface& StatisticsMutex();

// Spam of a day by a text that senders choose (source address, recipient address).
using SpamCounts = std::unordered_map<std::string, std::uint32_t, kel::TextHash>;

class SStatistics {
 public:
  // Set indexes used by every operation that names a set.
  enum SetIndex : int { kTotals = 0, kSession = 1, kDaily = 2 };

  // Files written with another version are not used. Stored files depend on this value.
  static constexpr std::uint64_t kVersion = 2801;
  // "minscantime" and "minscancputime" before the first timed message.
  static constexpr std::uint64_t kNotTimed = ~std::uint64_t{0};
  // Seconds between two saves of the statistics file while messages arrive.
  static constexpr std::int64_t kSaveInterval = 3600;
  // Scores of this many hundredths or more count as spam, whatever the configured spam level.
  static constexpr int kSpamHundredths = 60;
  // The file below the base directory.
  static constexpr const char* kFileName = "data/tarnquill.statistics";
  // How long the outbound monitor waits for the mail server's CLI (connect, login and both
  // commands together) before it reports the change as failed and lets the scan go on.
  static constexpr std::chrono::milliseconds kOutboundCliTimeout{10000};
  // The most recipients one outbound message counts for: the count may come from a cluster
  // client's request.
  static constexpr int kMaxOutboundRecipients = 100000;

  // The event counters of AddReportCount (the cluster protocol carries these numbers).
  enum ReportCount : int {
    kFalsePositive = 0,
    kFalseNegative = 1,
    kWhitelisted = 2,
    kBlacklisted = 3,
    kDirectReply = 4,
  };

  // The recipients of a message, as the filter read them from its envelope.
  using Recipients = std::set<cgp::Address>;

  // One account's window of recent outbound scores.
  struct OutboundScores {
    std::list<double> scores;  // oldest first
    double sum = 0;
  };

  // The one object of the process, built on first use (the settings load at start-up).
  static SStatistics& Instance();

  // A fresh object with three reset sets. The process uses Instance(); tests build their own.
  SStatistics();
  SStatistics(const SStatistics&) = delete;
  SStatistics& operator=(const SStatistics&) = delete;

  // Copy of the setting "statistics", pushed in each time the settings are applied.
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool IsEnabled() const { return enabled_.load(); }
  // Copies of the other settings read here, pushed in each time the settings are applied.
  void SetOptions(const StatisticsOptions& options);
  StatisticsOptions Options() const;
  // The program's version text, named in the daily report. Set once at start.
  void SetProgramVersion(const std::string& version);

  // Replaces the system clock (an empty function restores it). Set before other threads use the
  // object; tests use it to cross midnight.
  void SetClock(kel::Clock clock) { clock_ = std::move(clock); }
  std::int64_t Now() const;
  // The moment in local time, with the local zone's offset of that moment.
  static kel::DateTime LocalTime(std::int64_t seconds);

  // Set by the cluster command server once it has served a client: their messages are recorded
  // with CPU time 0, so the CPU figures of the summary stop being recomputed from then on.
  static void SetClientsServed(bool served);
  static bool ClientsServed();

  // The counter as an unsigned 64-bit number; 0 when missing or not a number.
  std::uint64_t Get(const std::string& name, int set) const;
  // Adds n to the counter in the session, totals and daily sets, in that order.
  void Add(const std::string& name, std::uint32_t n);
  // The same for a caller that holds StatisticsMutex.
  void AddToSets(const std::string& name, std::uint32_t n);

  // Replaces the set by a new dictionary of zeroed counters (see the .cpp for the keys).
  void Reset(int set);
  // Resets daily, session and totals, the save time, the timing slot and the recipient set.
  void ResetAll();
  // Creates or repairs the six series of the totals set (7 weekdays, 24 hours).
  void EnsureSeries();

  // Loads the totals from baseDirectory + "/data/tarnquill.statistics"; a missing, unreadable or
  // foreign file starts from zero. Called once at start-up.
  void Load(const std::string& baseDirectory);
  // The same with the file's content already parsed (what Load reads from the file).
  void LoadValue(const std::string& path, const cgp::DataSet& fileContent);
  // Writes the totals set to the file through a temporary file and a rename. Does nothing (false)
  // before Load and in cluster-client mode; false and a log line when the write fails, which
  // says the save will be tried again unless last (the process is ending).
  bool Save(bool last = false);
  // The hourly save: Save when the last save is more than kSaveInterval seconds before now.
  bool SaveWhenDue(std::int64_t now);

  // Brings the session set (session true) or the totals set up to date with its derived figures
  // and makes out a second handle to that same set (no copy): hold StatisticsMutex while reading
  // it for a stable picture.
  cgp::DataSet& GetSummary(cgp::DataSet& out, bool session);
  // A new dictionary of rule name -> match count text from the totals set.
  cgp::DataSet GetRegexUsage() const;
  // Empties "regexusage" of the totals and session sets ("regexusage_report" stays).
  void ResetRegexUsage();

  // Averages of the set's scores (0 when nothing was counted).
  float AvgScore(const cgp::DataSet& set) const;
  float AvgSpamScore(const cgp::DataSet& set) const;
  float AvgGoodScore(const cgp::DataSet& set) const;

  // ---- Message recording ----
  // Makes on the calling thread the texts a message's statistics keep there for the next one (the
  // scan's thread calls it at the start, so that its first message does not). Counts nothing.
  static void PrepareThread();
  // Begins timing a message of size bytes (wall clock and process CPU time). While statistics
  // are disabled the timing operations do nothing. The one timing slot serves the scanning
  // thread: one message at a time.
  void StartMessage(std::uint32_t size);
  // Ends the timing and records the message: score 0 to 1, or -1 for a message accepted without
  // scanning; the source is empty for ignored sources. In cluster-client mode the message goes to
  // the controller instead. Then saves the file when an hour has passed since the last save.
  void EndMessage(int sequence, double score, const Recipients& recipients,
                  const std::string& sourceIp);
  void StartOcr();
  void EndOcr(double score);
  // Counts one processed message (also for cluster clients' messages, whose CPU time is 0). The
  // first message of a new local day first mails the report of the last one and starts a new
  // daily set.
  void RecordMessage(int hundredths, const Recipients& recipients, std::uint32_t size,
                     std::uint32_t clockMs, std::uint32_t cpuMs, const std::string& sourceIp);
  void RecordOcr(int hundredths, std::uint32_t ms);
  // Counts each rule of one message once, and the message once.
  void RecordRegexMatches(const std::set<std::string>& names);
  // Raises the event counter of a ReportCount; other numbers do nothing.
  void AddReportCount(int type);
  // The event counters the filter calls; in cluster-client mode they go to the controller.
  // They count whether statistics are enabled or not.
  void AddFalsePositive();
  void AddFalseNegative();
  void AddWhitelisted();
  void AddBlacklisted();
  void AddDirectReply();

  // ---- Daily report ----
  // Mails the postmaster the report of the current daily set (nothing while statistics or the
  // daily report are off). Changes no counter, but drops the empty source and target entries.
  // The report is composed under the statistics lock and written after releasing it, so call it
  // without holding the lock.
  void SendDailyReport();

  // ---- Outbound-spam monitor ----
  // Watches an account that sends out mail: one that sends too much spam in a period, or whose
  // recent messages score too high on average, gets its outgoing mail stopped through the CLI
  // and the postmaster is told. In cluster-client mode the message goes to the controller.
  void MonitorOutbound(const std::string& account, int count, double score);
  // Forgets every account's window and time list.
  void ResetOutboundMonitor();
  // Replaces kOutboundCliTimeout (tests).
  void SetOutboundCliTimeout(std::chrono::milliseconds timeout) { outboundCliTimeout_ = timeout; }

  // A handle to the set itself (shared, not copied); hold StatisticsMutex while using it.
  cgp::DataSet Counters(int set) const;
  // The number of distinct recipients counted since the last ResetAll.
  std::size_t UniqueRecipients() const;
  // The statistics file path given by Load; empty before.
  std::string Path() const;
  bool IsLoaded() const;

 protected:
  cgp::DataSet& SetRef(int set);
  const cgp::DataSet& SetRef(int set) const;
  // The report of the current daily set, composed under the statistics lock; none while
  // statistics or the daily report are off.
  std::optional<PostmasterMail> ComposeDailyReport();
  // The counting of RecordMessage, under the statistics lock; returns the report of a day that
  // just ended.
  std::optional<PostmasterMail> CountMessage(int hundredths, const Recipients& recipients,
                                             std::uint32_t size, std::uint32_t clockMs,
                                             std::uint32_t cpuMs, const std::string& sourceIp);
  // The counting of the messages recorded since the sets' texts were last brought up to date. A
  // message adds to these numbers only; FlushPendingCounts writes them into the texts, and every
  // member that reads or changes the sets (or hands them out) calls it first, under the statistics
  // lock. The texts then read exactly as if each message had been written into them at once:
  // sums, saturated series counts and the day's least and greatest times all combine.
  struct PendingCounts {
    // Added to all three sets, in the order of the keys in recording.cpp.
    static constexpr std::size_t kSetCounters = 11;
    std::uint64_t sets[kSetCounters] = {};
    std::uint32_t setsRaised = 0;  // bit i: sets[i] was added to, maybe by 0
    void AddToSets(std::size_t counter, std::uint64_t n) {
      sets[counter] += n;
      setsRaised |= 1u << counter;
    }
    // "scannedcount_report" and "spamcount_report" of the totals set.
    std::uint64_t reports[2] = {};
    // The daily set's score buckets.
    std::uint64_t buckets[7] = {};
    // The series of the totals set: messages, scanned, spam; by weekday and by hour.
    std::uint64_t byDay[3][7] = {};
    std::uint64_t byHour[3][24] = {};
    // The least and greatest times of the messages counted, for the daily set.
    bool timed = false;
    std::uint64_t minClock = 0;
    std::uint64_t maxClock = 0;
    std::uint64_t minCpu = 0;
    std::uint64_t maxCpu = 0;
    bool any = false;
  };
  void FlushPendingCounts() const;

  // Adds the message to the account's window or time list, under the statistics lock; the report
  // text when the account went over the threshold (its entry is then removed), else empty.
  std::string CountOutbound(const std::string& address, int times, double score,
                            const StatisticsOptions& options);

  // Outbound monitor: account address -> recent scores, and -> send times (epoch seconds).
  std::unordered_map<std::string, ptr<OutboundScores>, kel::TextHash> outboundScores_;
  std::unordered_map<std::string, ptr<std::list<long long>>, kel::TextHash> outboundTimes_;
  // Hashes of the distinct recipients of scanned messages (a public hash of outside text, so
  // placed by a keyed one).
  std::unordered_set<std::uint32_t, kel::NumberHash> recipients_;
  // The recipient hashed last for recipients_, and its hash: a server's mail goes to a few
  // accounts again and again, and the hash walks the address byte by byte.
  cgp::Address hashedRecipient_;
  std::uint32_t hashedRecipientHash_ = 0;
  bool recipientHashed_ = false;
  std::string path_;
  std::int64_t lastSave_ = 0;  // epoch seconds
  std::atomic<bool> enabled_{true};
  // The options copy and the version text, under their own leaf lock.
  mutable std::mutex optionsMutex_;
  StatisticsOptions options_;
  // The two options every message reads, also kept outside the lock (set with options_).
  std::atomic<bool> logTimes_{StatisticsOptions{}.log_miscellaneous};
  std::atomic<bool> monitorOutbound_{StatisticsOptions{}.m_scanoutbound};
  std::string programVersion_;
  // The day change, the report's dates, the series and the monitor's periods are all taken
  // from it.
  kel::Clock clock_;
  std::chrono::milliseconds outboundCliTimeout_ = kOutboundCliTimeout;

  // The timing slot of the message being scanned: written by the scanning thread only (and
  // cleared by ResetAll), so single atomic values rather than the lock.
  std::atomic<bool> timingActive_{false};
  std::atomic<bool> ocrTimingActive_{false};
  std::atomic<std::uint32_t> messageSize_{0};
  std::atomic<std::int64_t> clockStart_{0};     // steady clock milliseconds
  std::atomic<std::int64_t> ocrClockStart_{0};  // steady clock milliseconds
  std::atomic<std::uint32_t> cpuStart_{0};      // user + system milliseconds

  cgp::DataSet session_;
  cgp::DataSet totals_;
  cgp::DataSet daily_;
  mutable PendingCounts pending_;

  // Spam of the current day per source IP text and per recipient address text.
  SpamCounts spamPerSource_;
  SpamCounts spamPerTarget_;
  // The counts of the source and the recipient counted last, found again without a look-up: a
  // server's spam comes mostly from the source and to the recipient of the spam before. An
  // entry stays where it is while its table is not cleared (Reset forgets them then).
  std::string lastSpamSource_;
  std::uint32_t* lastSpamSourceCount_ = nullptr;
  cgp::Address lastSpamTarget_;
  std::uint32_t* lastSpamTargetCount_ = nullptr;
  kel::DateTime currentDay_;  // local time; invalid until Load or the first recorded message
  bool partialDay_ = false;   // the day's counting began at load, not at midnight
  // The local time of the second of the last message counted, and that second.
  std::optional<kel::DateTime> countedTime_;
  std::int64_t countedSecond_ = 0;
  bool loaded_ = false;  // no save before Load
};

// Makes series key of set an array of exactly length {"value", "norm"} dictionaries, keeping the
// existing elements' values.
void EnsureSeriesArray(const cgp::DataSet& set, const std::string& key, std::size_t length);
// Sets each element's "norm" to value * 34 / max + 1 (max at least 1): 1 for no count, 35 for
// the largest.
void ComputeSeriesNorms(const cgp::DataSet& series);
// The counter text as an unsigned 64-bit number: leading blanks skipped, then decimal digits;
// 0 when there are none or they do not fit.
std::uint64_t ReadCounterText(const std::string& text);
