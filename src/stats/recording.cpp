// Message recording: the timing of a message's scan and of its OCR pass, the counting of a
// processed message (score bucket, spam, recipients, sources and targets, sizes and times), the
// event counters, OCR results and matched rules, and the day change that mails the daily report.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cgp/core_values.h"
#include "kel/clock.h"
#include "kel/hash.h"
#include "kel/log.h"
#include "stats/counters.h"
#include "stats/statistics.h"
#include "stats/statistics_link.h"

namespace {

using cgp::DataSet;
using counters::Read;
using counters::WriteNumber;

// User plus system time of the process in milliseconds, cut to 32 bits as the counters take it.
std::uint32_t CpuMilliseconds() {
  // Not cleared first: the call fills it, twice for every message.
  rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const std::int64_t ms =
      (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
  return static_cast<std::uint32_t>(ms);
}

// The score in hundredths, truncated toward zero (0.58 gives 57: the product falls just short of
// 58 in double precision). A score that is not a number counts as not scanned.
int Hundredths(double score) {
  if (!std::isfinite(score)) return -100;
  return static_cast<int>(std::clamp(score * 100, -1e9, 1e9));
}

// The keys of the counters each message raises, made once: a key built from its literal for every
// message costs a heap request for the longer ones.
struct MessageKeys {
  // The counters of all three sets, in the order of PendingCounts::sets (SetCounter).
  const std::string sets[11] = {"scannedcount",
                                "sumscore",
                                "recipientsplittedscancount",
                                "recipientsplittedspamcount",
                                "spamcount",
                                "sumspamscore",
                                "sumgoodscore",
                                "summessagesize",
                                "messagecount",
                                "messageprocessingtime",
                                "messageprocessingcputime"};
  // The totals set's counters of the rule report, in the order of PendingCounts::reports.
  const std::string reports[2] = {"scannedcount_report", "spamcount_report"};
  // The series of the totals set, in the order of PendingCounts::byDay and byHour.
  const std::string byDay[3] = {"messagecountbyday", "scannedcountbyday", "spamcountbyday"};
  const std::string byHour[3] = {"messagecountbyhour", "scannedcountbyhour", "spamcountbyhour"};
  const std::string minScanTime{"minscantime"};
  const std::string maxScanTime{"maxscantime"};
  const std::string minScanCpuTime{"minscancputime"};
  const std::string maxScanCpuTime{"maxscancputime"};
  const std::string value{"value"};
  // The daily set's score buckets, in the order of ScoreBucket.
  const std::string buckets[7] = {"scores_0",     "scores_1_19",  "scores_20_39", "scores_40_59",
                                  "scores_60_79", "scores_80_99", "scores_100"};
};

// Indexes into MessageKeys::sets and PendingCounts::sets.
enum SetCounter : std::size_t {
  kScanned,
  kSumScore,
  kRecipientsScanned,
  kRecipientsSpam,
  kSpam,
  kSumSpamScore,
  kSumGoodScore,
  kSumSize,
  kMessages,
  kProcessingTime,
  kProcessingCpuTime,
};
// Indexes into the series arrays.
enum SeriesCounter : std::size_t { kSeriesMessages, kSeriesScanned, kSeriesSpam };

const MessageKeys& Keys() {
  static const MessageKeys* keys = new MessageKeys();
  return *keys;
}

// Adds count to the element's "value" of a series of the totals set, as count single steps would:
// each step adds 1 unless the value is the largest signed 64-bit number already.
void AddSeriesValue(const DataSet& totals, const std::string& key, std::size_t index,
                    std::uint64_t count) {
  const DataSet* series = counters::Find(totals, key);
  // Handles read without the handle lock, as counters:: does (the statistics lock is held).
  if (!series || series->Get() == nullptr || (*series)->type != DataSet::ARRAY) return;
  auto& elements = (*series)->array;
  if (index >= elements.size() || !counters::IsDictionary(elements[index])) return;
  auto& entries = elements[index]->dictionary;
  const std::string& value_key = Keys().value;
  const auto found = entries.find(value_key);
  long long value = 0;
  if (found != entries.end() && found->second.Get() != nullptr) {
    const std::string& digits = found->second->text;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
  }
  constexpr long long kLargest = std::numeric_limits<long long>::max();
  if (value < kLargest) {
    // In 128 bits: a negative value from an edited file leaves more room than kLargest.
    const __int128 room = static_cast<__int128>(kLargest) - value;
    value = static_cast<__int128>(count) >= room ? kLargest : value + static_cast<long long>(count);
  }
  if (found != entries.end() && counters::SetTextInPlace(found->second, value)) return;
  entries[value_key] = DataSet(value);
}

// Raises a rule's match count; the counts are signed 32-bit values and stop at the largest.
void IncrementRuleCount(const DataSet& rules, const std::string& name) {
  std::int32_t count = 0;
  if (const DataSet* text = counters::Find(rules, name); text && text->Get() != nullptr) {
    const std::string& digits = (*text)->text;
    std::from_chars(digits.data(), digits.data() + digits.size(), count);
  }
  if (count < std::numeric_limits<std::int32_t>::max()) ++count;
  counters::Write(rules, name, DataSet(static_cast<int>(count)));
}

// The daily set's score bucket of a scanned message, an index into MessageKeys::buckets.
std::size_t ScoreBucket(int hundredths) {
  if (hundredths == 0) return 0;
  if (hundredths < 20) return 1;
  if (hundredths < 40) return 2;
  if (hundredths < 60) return 3;
  if (hundredths < 80) return 4;
  if (hundredths < 100) return 5;
  return 6;
}

// The rooms SStatistics::PrepareThread gives the kept texts: a timing line's number ("4294967295")
// and unit, and a usual address.
constexpr std::size_t kTimingNumberRoom = 12;
constexpr std::size_t kAddressRoom = 64;

// The words of the timing lines before their numbers.
constexpr std::string_view kClockWords = "Processing time (clock): ";
constexpr std::string_view kCpuWords = "Processing time (CPU usr+sys): ";

// What a message's statistics keep on their thread for the next message, made together once a
// thread (the scan's at the start, see SStatistics::PrepareThread): the timing lines, each
// keeping its words so that only the number and its unit are written again, and AddressText's.
struct ThreadTexts {
  std::string clock{kClockWords};
  std::string cpu{kCpuWords};
  std::string address;
};

ThreadTexts& KeptThreadTexts() {
  thread_local ThreadTexts texts;
  return texts;
}

// The address as "user@domain", written into a buffer kept for the next one.
const std::string& AddressText(const cgp::Address& address) {
  std::string& text = KeptThreadTexts().address;
  text.assign(address.user);
  text += '@';
  text += address.domain;
  return text;
}

const char* ReportCountKey(int type) {
  switch (type) {
    case SStatistics::kFalsePositive:
      return "falsepositivecount";
    case SStatistics::kFalseNegative:
      return "falsenegativecount";
    case SStatistics::kWhitelisted:
      return "whitelistedcount";
    case SStatistics::kBlacklisted:
      return "blacklistedcount";
    case SStatistics::kDirectReply:
      return "directreplycount";
    default:
      return nullptr;
  }
}

}  // namespace

void SStatistics::PrepareThread() {
  // With room for the numbers and their units, and for a usual address.
  ThreadTexts& texts = KeptThreadTexts();
  texts.clock.reserve(kClockWords.size() + kTimingNumberRoom);
  texts.cpu.reserve(kCpuWords.size() + kTimingNumberRoom);
  texts.address.reserve(kAddressRoom);
}

void SStatistics::StartMessage(std::uint32_t size) {
  if (!IsEnabled()) return;
  messageSize_ = size;
  clockStart_ = kel::SteadyMilliseconds();
  cpuStart_ = CpuMilliseconds();
  timingActive_ = true;
}

void SStatistics::EndMessage(int sequence, double score, const Recipients& recipients,
                             const std::string& sourceIp) {
  if (!IsEnabled()) return;
  if (timingActive_.exchange(false)) {
    const auto clockMs = static_cast<std::uint32_t>(kel::SteadyMilliseconds() - clockStart_);
    const std::uint32_t cpuMs = CpuMilliseconds() - cpuStart_;
    if (logTimes_.load()) {
      const auto request = static_cast<unsigned int>(sequence);
      static const std::string kModule = "Statistics";
      ThreadTexts& texts = KeptThreadTexts();
      std::string& clock_text = texts.clock;
      std::string& cpu_text = texts.cpu;
      clock_text.resize(kClockWords.size());
      kel::AppendDecimal(clock_text, clockMs);
      clock_text += "ms";
      cpu_text.resize(kCpuWords.size());
      kel::AppendDecimal(cpu_text, cpuMs);
      cpu_text += "ms";
      kel::WriteLogMessages(request, kModule, clock_text, cpu_text);
    }
    const int hundredths = Hundredths(score);
    if (ClientMode.load()) {
      ForwardMessageComplete(hundredths, recipients, messageSize_, clockMs, sourceIp);
    } else {
      RecordMessage(hundredths, recipients, messageSize_, clockMs, cpuMs, sourceIp);
    }
  }
  SaveWhenDue(Now());
}

void SStatistics::StartOcr() {
  if (!IsEnabled() || !timingActive_) return;
  ocrClockStart_ = kel::SteadyMilliseconds();
  ocrTimingActive_ = true;
}

void SStatistics::EndOcr(double score) {
  if (!IsEnabled() || !timingActive_ || !ocrTimingActive_.exchange(false)) return;
  const auto ms = static_cast<std::uint32_t>(kel::SteadyMilliseconds() - ocrClockStart_);
  const int hundredths = Hundredths(score);
  if (ClientMode.load()) {
    ForwardOcrComplete(hundredths, ms);
  } else {
    RecordOcr(hundredths, ms);
  }
}

void SStatistics::RecordMessage(int hundredths, const Recipients& recipients, std::uint32_t size,
                                std::uint32_t clockMs, std::uint32_t cpuMs,
                                const std::string& sourceIp) {
  std::optional<PostmasterMail> report;
  {
    kel::MutexLock lock(StatisticsMutex());
    report = CountMessage(hundredths, recipients, size, clockMs, cpuMs, sourceIp);
  }
  // Written after the lock is released: a slow disk must not hold up the pages and the
  // controller's sessions. Its result is not needed; a lost report is not retried.
  if (report) MailPostmaster(*report);
}

std::optional<PostmasterMail> SStatistics::CountMessage(int h, const Recipients& recipients,
                                                        std::uint32_t size, std::uint32_t clockMs,
                                                        std::uint32_t cpuMs,
                                                        const std::string& sourceIp) {
  // Messages come many to a second: the local time of the last second counted is kept.
  const std::int64_t second = Now();
  if (!countedTime_ || countedSecond_ != second) {
    countedTime_ = LocalTime(second);
    countedSecond_ = second;
  }
  const kel::DateTime now = *countedTime_;
  std::optional<PostmasterMail> report;
  if (!currentDay_.IsValid()) {
    // Counting began without a loaded file (a fresh object): the day starts now, part done.
    currentDay_ = now;
    partialDay_ = true;
  } else if (now.Day() != currentDay_.Day()) {
    FlushPendingCounts();
    report = ComposeDailyReport();
    Reset(kDaily);
    currentDay_ = now;
    partialDay_ = false;
  }
  const auto weekday = static_cast<std::size_t>(now.WeekDay());
  const auto hour = static_cast<std::size_t>(now.Hour());
  const auto recipientCount =
      static_cast<std::uint32_t>(std::max<std::size_t>(recipients.size(), 1));
  PendingCounts& p = pending_;
  p.any = true;

  if (h >= 0) {
    const auto score = static_cast<std::uint32_t>(h);
    p.AddToSets(kScanned, 1);
    p.reports[0] += 1;
    p.byDay[kSeriesScanned][weekday] += 1;
    p.byHour[kSeriesScanned][hour] += 1;
    p.AddToSets(kSumScore, score);
    for (const auto& recipient : recipients) {
      if (!recipientHashed_ || recipient != hashedRecipient_) {
        hashedRecipientHash_ = kel::Hash32(AddressText(recipient));
        hashedRecipient_ = recipient;
        recipientHashed_ = true;
      }
      recipients_.insert(hashedRecipientHash_);
    }
    p.AddToSets(kRecipientsScanned, recipientCount);
    if (h >= kSpamHundredths) {
      p.AddToSets(kRecipientsSpam, recipientCount);
      p.AddToSets(kSpam, 1);
      p.reports[1] += 1;
      p.byDay[kSeriesSpam][weekday] += 1;
      p.byHour[kSeriesSpam][hour] += 1;
      p.AddToSets(kSumSpamScore, score);
      if (lastSpamSourceCount_ == nullptr || sourceIp != lastSpamSource_) {
        lastSpamSourceCount_ = &spamPerSource_[sourceIp];
        lastSpamSource_ = sourceIp;
      }
      ++*lastSpamSourceCount_;
      for (const auto& recipient : recipients) {
        if (lastSpamTargetCount_ == nullptr || recipient != lastSpamTarget_) {
          lastSpamTargetCount_ =
              &spamPerTarget_.try_emplace(AddressText(recipient), 0).first->second;
          lastSpamTarget_ = recipient;
        }
        ++*lastSpamTargetCount_;
      }
    } else {
      p.AddToSets(kSumGoodScore, score);
    }
    p.buckets[ScoreBucket(h)] += 1;
  }

  p.AddToSets(kSumSize, size);
  p.AddToSets(kMessages, 1);
  p.byDay[kSeriesMessages][weekday] += 1;
  p.byHour[kSeriesMessages][hour] += 1;
  p.AddToSets(kProcessingTime, clockMs);
  p.AddToSets(kProcessingCpuTime, cpuMs);

  if (!p.timed) {
    p.timed = true;
    p.minClock = p.maxClock = clockMs;
    p.minCpu = p.maxCpu = cpuMs;
  } else {
    p.minClock = std::min<std::uint64_t>(p.minClock, clockMs);
    p.maxClock = std::max<std::uint64_t>(p.maxClock, clockMs);
    p.minCpu = std::min<std::uint64_t>(p.minCpu, cpuMs);
    p.maxCpu = std::max<std::uint64_t>(p.maxCpu, cpuMs);
  }
  return report;
}

void SStatistics::FlushPendingCounts() const {
  static_assert(sizeof(MessageKeys::sets) / sizeof(std::string) == PendingCounts::kSetCounters);
  PendingCounts& p = pending_;
  if (!p.any) return;
  const MessageKeys& keys = Keys();
  // Only counters that messages raised are touched, but each of them even when it adds up to 0:
  // an add turns a text that holds no number into one.
  for (std::size_t i = 0; i < PendingCounts::kSetCounters; ++i) {
    if ((p.setsRaised & (1u << i)) == 0) continue;
    for (const DataSet* set : {&session_, &totals_, &daily_})
      counters::AddNumber(*set, keys.sets[i], p.sets[i]);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (p.reports[i] != 0) counters::AddNumber(totals_, keys.reports[i], p.reports[i]);
  }
  for (std::size_t i = 0; i < 7; ++i) {
    if (p.buckets[i] != 0) counters::AddNumber(daily_, keys.buckets[i], p.buckets[i]);
  }
  for (std::size_t series = 0; series < 3; ++series) {
    for (std::size_t day = 0; day < 7; ++day) {
      if (p.byDay[series][day] != 0)
        AddSeriesValue(totals_, keys.byDay[series], day, p.byDay[series][day]);
    }
    for (std::size_t hour = 0; hour < 24; ++hour) {
      if (p.byHour[series][hour] != 0)
        AddSeriesValue(totals_, keys.byHour[series], hour, p.byHour[series][hour]);
    }
  }
  if (p.timed) {
    if (p.minClock < Read(daily_, keys.minScanTime))
      WriteNumber(daily_, keys.minScanTime, p.minClock);
    if (p.maxClock > Read(daily_, keys.maxScanTime))
      WriteNumber(daily_, keys.maxScanTime, p.maxClock);
    if (p.minCpu < Read(daily_, keys.minScanCpuTime))
      WriteNumber(daily_, keys.minScanCpuTime, p.minCpu);
    if (p.maxCpu > Read(daily_, keys.maxScanCpuTime))
      WriteNumber(daily_, keys.maxScanCpuTime, p.maxCpu);
  }
  p = PendingCounts();
}

void SStatistics::RecordOcr(int hundredths, std::uint32_t ms) {
  kel::MutexLock lock(StatisticsMutex());
  Add("ocrcount", 1);
  if (hundredths >= kSpamHundredths) Add("ocrspam", 1);
  // A negative OCR score adds nothing rather than wrapping to a huge count.
  Add("ocrscore", static_cast<std::uint32_t>(std::max(hundredths, 0)));
  Add("ocrprocessingtime", ms);
}

void SStatistics::RecordRegexMatches(const std::set<std::string>& names) {
  if (names.empty()) return;
  kel::MutexLock lock(StatisticsMutex());
  const DataSet totalRules = counters::Dictionary(totals_, "regexusage");
  const DataSet sessionRules = counters::Dictionary(session_, "regexusage");
  const DataSet reportRules = counters::Dictionary(totals_, "regexusage_report");
  for (const auto& name : names) {
    IncrementRuleCount(totalRules, name);
    IncrementRuleCount(sessionRules, name);
    IncrementRuleCount(reportRules, name);
  }
  Add("regexusagecount", 1);
}

void SStatistics::AddReportCount(int type) {
  const char* key = ReportCountKey(type);
  if (!key) return;
  kel::MutexLock lock(StatisticsMutex());
  Add(key, 1);
}

namespace {

void CountEvent(SStatistics& statistics, int type) {
  if (ClientMode.load()) {
    ForwardReportMail(type);
  } else {
    statistics.AddReportCount(type);
  }
}

}  // namespace

void SStatistics::AddFalsePositive() { CountEvent(*this, kFalsePositive); }
void SStatistics::AddFalseNegative() { CountEvent(*this, kFalseNegative); }
void SStatistics::AddWhitelisted() { CountEvent(*this, kWhitelisted); }
void SStatistics::AddBlacklisted() { CountEvent(*this, kBlacklisted); }
void SStatistics::AddDirectReply() { CountEvent(*this, kDirectReply); }
