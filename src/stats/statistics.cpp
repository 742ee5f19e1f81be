// The statistics object: counter sets, resets, series, the statistics file and the summaries.
#include "stats/statistics.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "cgp/core_values.h"
#include "kel/log.h"
#include "stats/counters.h"

namespace counters {

using cgp::DataSet;

// The handles of the counter sets and their entries are read without the handle lock (Get rather
// than IsNull): only the holder of the statistics lock changes them, and it holds that lock.
bool IsDictionary(const DataSet& value) {
  return value.Get() != nullptr && value->type == DataSet::DICTIONARY;
}

const DataSet* Find(const DataSet& dictionary, const std::string& key) {
  if (!IsDictionary(dictionary)) return nullptr;
  const auto it = dictionary->dictionary.find(key);
  return it == dictionary->dictionary.end() ? nullptr : &it->second;
}

std::uint64_t Read(const DataSet& dictionary, const std::string& key) {
  const DataSet* entry = Find(dictionary, key);
  if (!entry || entry->Get() == nullptr || (*entry)->type != DataSet::STRING) return 0;
  return ReadCounterText((*entry)->text);
}

void Write(const DataSet& dictionary, const std::string& key, const DataSet& value) {
  dictionary->dictionary[key] = value;
}

namespace {

// Counters change for every message; a counter that is rewritten in place costs no new node, no
// freed node and no trips through the handle lock for each copy and release of a handle.
template <typename Number>
bool SetNumberText(DataSet& entry, Number value) {
  // The handle's own pointer is read without the handle lock: only the statistics lock's holder
  // changes the entries of the counter sets.
  cgp::data_set* const node = entry.Get();
  if (node == nullptr || !entry.Unique()) return false;
  if (node->type != DataSet::STRING || !node->array.empty() || !node->dictionary.empty() ||
      node->defaults.Get() != DataSet::EmptyPrototype().Get()) {
    return false;
  }
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  node->text.clear();
  node->text.append(digits, static_cast<std::size_t>(written.ptr - digits));
  entry.mark = false;  // as the handle of a new value carries
  return true;
}

}  // namespace

bool SetTextInPlace(DataSet& entry, long long value) { return SetNumberText(entry, value); }
bool SetTextInPlace(DataSet& entry, unsigned long long value) {
  return SetNumberText(entry, value);
}

void WriteNumber(const DataSet& dictionary, const std::string& key, std::uint64_t value) {
  auto& entries = dictionary->dictionary;
  const auto found = entries.find(key);
  if (found != entries.end() &&
      SetTextInPlace(found->second, static_cast<unsigned long long>(value))) {
    return;
  }
  Write(dictionary, key, DataSet(static_cast<unsigned long long>(value)));
}

void AddNumber(const DataSet& dictionary, const std::string& key, std::uint64_t n) {
  // A handle that is no dictionary reads as 0 but is still written, as Read and WriteNumber do.
  if (dictionary.Get() == nullptr || dictionary->type != DataSet::DICTIONARY) {
    WriteNumber(dictionary, key, n);
    return;
  }
  auto& entries = dictionary->dictionary;
  const auto found = entries.find(key);
  if (found == entries.end()) {
    entries.emplace(key, DataSet(static_cast<unsigned long long>(n)));
    return;
  }
  DataSet& entry = found->second;
  std::uint64_t value = 0;
  if (entry.Get() != nullptr && entry->type == DataSet::STRING) {
    value = ReadCounterText(entry->text);
  }
  const auto sum = static_cast<unsigned long long>(value) + n;
  if (!SetTextInPlace(entry, sum)) entry = DataSet(sum);
}

DataSet& Dictionary(const DataSet& dictionary, const std::string& key) {
  DataSet& entry = dictionary->dictionary[key];
  if (!IsDictionary(entry)) entry = DataSet(DataSet::DICTIONARY);
  return entry;
}

}  // namespace counters

namespace {

using cgp::DataSet;
using counters::Find;
using counters::IsDictionary;
using counters::Read;
using counters::Write;
using counters::WriteNumber;

// Every counter a Reset writes as "0", in the order it writes them.
constexpr const char* kResetKeys[] = {
    "avggoodscore",
    "avgmessagesize",
    "avgprocesstime",
    "avgscore",
    "avgspamscore",
    "blacklistedcount",
    "directreplycount",
    "falsenegativecount",
    "falsepositivecount",
    "goodperlocaluser",
    "mesgperlocaluser",
    "messagecount",
    "overallspamratio",
    "processtime",
    "ratiofalseneg",
    "ratiofalsepos",
    "recipientsplittedscancount",
    "recipientsplittedspamcount",
    "scannedcount",
    "spamcount",
    "spamperlocaluser",
    "splitspamratio",
    "totalsize",
    "uniquerecipients",
    "whitelistedcount",
    "sumscore",
    "sumgoodscore",
    "sumspamscore",
    "summessagesize",
    "messageprocessingtime",
    "messageprocessingcputime",
    "regexusagecount",
    "ocrcount",
    "ocrscore",
    "ocrprocessingtime",
    "ocrspam",
};

struct SeriesShape {
  const char* key;
  std::size_t length;
};
// The series of the totals set: by local weekday (Sunday 0) and by local hour.
constexpr SeriesShape kSeries[] = {
    {"messagecountbyday", 7},   {"spamcountbyday", 7},   {"scannedcountbyday", 7},
    {"messagecountbyhour", 24}, {"spamcountbyhour", 24}, {"scannedcountbyhour", 24},
};
// The order in which a summary recomputes their bars.
constexpr const char* kSeriesNormOrder[] = {
    "messagecountbyday",  "scannedcountbyday",  "spamcountbyday",
    "messagecountbyhour", "scannedcountbyhour", "spamcountbyhour",
};
// Bars of a series run from 1 (no count) to kNormScale + 1 (the largest count).
constexpr std::uint64_t kNormScale = 34;

// A derived figure in fixed notation; a value that is not finite (a division by zero) is stored
// as the empty text, so the pages show nothing rather than "inf" or "nan".
void WriteFixed(const DataSet& dictionary, const std::string& key, float value, int decimals) {
  Write(dictionary, key,
        DataSet(std::isfinite(value) ? kel::Float(value, decimals).Str() : std::string()));
}

// Divisions are made in double precision and narrowed to single precision.
float Ratio(std::uint64_t dividend, std::uint64_t divisor) {
  return static_cast<float>(static_cast<double>(dividend) / static_cast<double>(divisor));
}

DataSet NewSeriesElement() {
  DataSet element(DataSet::DICTIONARY);
  Write(element, "value", DataSet("0"));
  Write(element, "norm", DataSet("0"));
  return element;
}

std::atomic<bool>& ClientsServedFlag() {
  static std::atomic<bool> served{false};
  return served;
}

}  // namespace

kel::MutexInterface& StatisticsMutex() {
  // Never destroyed: the shutdown path may still save statistics while statics go away.
  static kel::MutexInterface* mutex = new kel::MutexInterface();
  return *mutex;
}

std::uint64_t ReadCounterText(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  std::uint64_t value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end == first) return 0;
  return value;
}

void EnsureSeriesArray(const DataSet& set, const std::string& key, std::size_t length) {
  DataSet& series = set->dictionary[key];
  // A series that is missing, or that an edited file turned into something else, starts anew.
  if (series.IsNull() || series->type != DataSet::ARRAY) series = DataSet(DataSet::ARRAY);
  auto& elements = series->array;
  if (elements.size() > length) elements.resize(length);
  for (auto& element : elements) {
    if (!IsDictionary(element)) element = NewSeriesElement();
  }
  while (elements.size() < length) elements.push_back(NewSeriesElement());
}

void ComputeSeriesNorms(const DataSet& series) {
  if (series.IsNull() || series->type != DataSet::ARRAY) return;
  std::uint64_t max = 1;
  for (const auto& element : series->array) max = std::max(max, Read(element, "value"));
  for (const auto& element : series->array) {
    if (!IsDictionary(element)) continue;
    // In 128 bits, so that a huge count from an edited file cannot wrap the product.
    const auto scaled = static_cast<unsigned __int128>(Read(element, "value")) * kNormScale / max;
    WriteNumber(element, "norm", static_cast<std::uint64_t>(scaled) + 1);
  }
}

SStatistics& SStatistics::Instance() {
  // Never destroyed: the shutdown handler saves through it while the process ends.
  static SStatistics* instance = new SStatistics();
  return *instance;
}

SStatistics::SStatistics()
    : session_(DataSet::DICTIONARY), totals_(DataSet::DICTIONARY), daily_(DataSet::DICTIONARY) {
  ResetAll();
}

void SStatistics::SetClientsServed(bool served) { ClientsServedFlag().store(served); }

bool SStatistics::ClientsServed() { return ClientsServedFlag().load(); }

void SStatistics::SetOptions(const StatisticsOptions& options) {
  std::lock_guard<std::mutex> lock(optionsMutex_);
  options_ = options;
  logTimes_.store(options.log_miscellaneous);
  monitorOutbound_.store(options.m_scanoutbound);
}

StatisticsOptions SStatistics::Options() const {
  std::lock_guard<std::mutex> lock(optionsMutex_);
  return options_;
}

void SStatistics::SetProgramVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(optionsMutex_);
  programVersion_ = version;
}

std::int64_t SStatistics::Now() const { return kel::ClockNow(clock_); }

kel::DateTime SStatistics::LocalTime(std::int64_t seconds) {
  const std::tm local = kel::DateTime::LocalTime(static_cast<std::time_t>(seconds));
  return kel::DateTime(local, local.tm_gmtoff);
}

cgp::DataSet& SStatistics::SetRef(int set) {
  // Whoever takes a set gets its texts up to date.
  FlushPendingCounts();
  switch (set) {
    case kSession:
      return session_;
    case kDaily:
      return daily_;
    default:
      return totals_;
  }
}

const cgp::DataSet& SStatistics::SetRef(int set) const {
  return const_cast<SStatistics*>(this)->SetRef(set);
}

std::uint64_t SStatistics::Get(const std::string& name, int set) const {
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();
  return Read(SetRef(set), name);
}

void SStatistics::Add(const std::string& name, std::uint32_t n) {
  kel::MutexLock lock(StatisticsMutex());
  AddToSets(name, n);
}

void SStatistics::AddToSets(const std::string& name, std::uint32_t n) {
  for (const DataSet* set : {&session_, &totals_, &daily_}) counters::AddNumber(*set, name, n);
}

void SStatistics::Reset(int set) {
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();
  DataSet& target = SetRef(set);
  target = DataSet(DataSet::DICTIONARY);
  for (const char* key : kResetKeys) Write(target, key, DataSet("0"));
  WriteNumber(target, "resettime", static_cast<std::uint32_t>(Now()));
  WriteNumber(target, "version", kVersion);
  Write(target, "regexusage", DataSet(DataSet::DICTIONARY));
  if (set == kDaily) {
    WriteNumber(target, "minscantime", kNotTimed);
    WriteNumber(target, "minscancputime", kNotTimed);
    Write(target, "maxscantime", DataSet("0"));
    Write(target, "maxscancputime", DataSet("0"));
    spamPerSource_.clear();
    spamPerTarget_.clear();
    lastSpamSourceCount_ = nullptr;
    lastSpamTargetCount_ = nullptr;
  } else {
    Write(target, "scannedcount_report", DataSet("0"));
    Write(target, "spamcount_report", DataSet("0"));
    Write(target, "regexusage_report", DataSet(DataSet::DICTIONARY));
  }
}

void SStatistics::ResetAll() {
  kel::MutexLock lock(StatisticsMutex());
  Reset(kDaily);
  Reset(kSession);
  Reset(kTotals);
  lastSave_ = 0;
  timingActive_ = false;
  ocrTimingActive_ = false;
  messageSize_ = 0;
  clockStart_ = 0;
  recipients_.clear();
  EnsureSeries();
}

void SStatistics::EnsureSeries() {
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();
  for (const auto& series : kSeries) EnsureSeriesArray(totals_, series.key, series.length);
}

void SStatistics::Load(const std::string& baseDirectory) {
  std::string path = baseDirectory;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/";
  path += kFileName;
  // Parsed before the statistics lock is taken: the data-syntax loader has locks of its own.
  LoadValue(path, DataSet::FromFile(path));
}

void SStatistics::LoadValue(const std::string& path, const cgp::DataSet& fileContent) {
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();
  path_ = path;
  lastSave_ = Now();
  // A file that holds something other than a dictionary is as good as no file.
  totals_ = IsDictionary(fileContent) ? fileContent : DataSet(DataSet::DICTIONARY);
  EnsureSeries();
  if (Read(totals_, "version") != kVersion) ResetAll();
  if (!Find(totals_, "minscancputime")) {
    for (const DataSet* set : {&totals_, &session_}) {
      WriteNumber(*set, "minscancputime", kNotTimed);
      Write(*set, "maxscancputime", DataSet("0"));
    }
  }
  currentDay_ = LocalTime(Now());
  partialDay_ = true;
  loaded_ = true;
}

bool SStatistics::Save(bool last) {
  // A client's statistics live on its controller; it never writes the file.
  if (ClientMode.load()) return false;
  kel::MutexLock lock(StatisticsMutex());
  if (!loaded_) return false;
  FlushPendingCounts();
  lastSave_ = Now();
  WriteNumber(totals_, "version", kVersion);
  // Written whole to a temporary file and renamed: a crash during the save keeps the old file.
  if (DataSet::ToFile(totals_, path_)) return true;
  const int error = errno;
  kel::logline("Statistics") << "Unable to save statistics to " << path_ << " ("
                             << std::strerror(error) << ")" << (last ? "" : ", will retry later");
  return false;
}

bool SStatistics::SaveWhenDue(std::int64_t now) {
  kel::MutexLock lock(StatisticsMutex());
  if (lastSave_ + kSaveInterval >= now) return false;
  return Save();
}

cgp::DataSet& SStatistics::GetSummary(cgp::DataSet& out, bool session) {
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();
  const DataSet& c = session ? session_ : totals_;
  const std::uint64_t s = Read(c, "scannedcount");
  const std::uint64_t o = Read(c, "ocrcount");
  const std::uint64_t r = Read(c, "recipientsplittedscancount");
  const std::uint64_t p = Read(c, "recipientsplittedspamcount");
  const std::uint64_t u = recipients_.size();

  if (o != 0) {
    const std::uint64_t ocrTime = Read(c, "ocrprocessingtime");
    WriteNumber(c, "ocrtime", ocrTime / 1000);
    WriteFixed(c, "avgocrtime", Ratio(ocrTime, o), 0);
    WriteFixed(c, "avgocrscore", static_cast<float>(Read(c, "ocrscore") / double(o) / 100), 2);
  }
  if (s != 0) {
    WriteFixed(c, "avggoodscore", AvgGoodScore(c), 2);
    WriteFixed(c, "avgspamscore", AvgSpamScore(c), 2);
    WriteFixed(c, "avgscore", AvgScore(c), 2);
    if (session) {
      const float spamPerUser = Ratio(p, u);
      const float mesgPerUser = Ratio(r, u);
      WriteFixed(c, "spamperlocaluser", spamPerUser, 0);
      WriteFixed(c, "mesgperlocaluser", mesgPerUser, 0);
      WriteFixed(c, "goodperlocaluser", mesgPerUser - spamPerUser, 0);
    }
    for (const char* key : kSeriesNormOrder) {
      if (const DataSet* series = Find(c, key)) ComputeSeriesNorms(*series);
    }
    const std::uint64_t processing = Read(c, "messageprocessingtime");
    WriteFixed(c, "avgprocesstime", Ratio(processing, r), 0);
    if (!ClientsServed()) {
      const std::uint64_t cpu = Read(c, "messageprocessingcputime");
      WriteFixed(c, "avgprocesscputime", Ratio(cpu, r), 0);
      WriteNumber(c, "processcputime", cpu / 1000);
    }
    const std::uint64_t messages = Read(c, "messagecount");
    const std::uint64_t size = Read(c, "summessagesize");
    // Narrowed to single precision like the other figures, then truncated.
    const float averageKb =
        messages
            ? static_cast<float>(static_cast<double>(size) / static_cast<double>(messages) / 1024)
            : 0.0f;
    constexpr float kBeyond32Bits = 4294967296.0f;
    WriteNumber(c, "avgmessagesize",
                averageKb >= kBeyond32Bits ? std::numeric_limits<std::uint32_t>::max()
                                           : static_cast<std::uint32_t>(averageKb));
    WriteFixed(c, "ratiofalsepos", Ratio(Read(c, "falsepositivecount"), r) * 100.0f, 4);
    WriteFixed(c, "ratiofalseneg", Ratio(Read(c, "falsenegativecount"), r) * 100.0f, 4);
    WriteFixed(c, "overallspamratio", Ratio(Read(c, "spamcount"), s) * 100.0f, 2);
    WriteFixed(c, "splitspamratio", Ratio(p, r) * 100.0f, 2);
    WriteNumber(c, "uniquerecipients", u);
    WriteNumber(c, "processtime", processing / 1000);
    WriteNumber(c, "totalsize", size / 1024);
  }
  out = c;
  return out;
}

cgp::DataSet SStatistics::GetRegexUsage() const {
  kel::MutexLock lock(StatisticsMutex());
  DataSet usage(DataSet::DICTIONARY);
  if (const DataSet* rules = Find(totals_, "regexusage"); rules && IsDictionary(*rules)) {
    for (const auto& [name, count] : (*rules)->dictionary) {
      Write(usage, name, DataSet(count.IsNull() ? std::string() : count->text));
    }
  }
  return usage;
}

void SStatistics::ResetRegexUsage() {
  kel::MutexLock lock(StatisticsMutex());
  Write(totals_, "regexusage", DataSet(DataSet::DICTIONARY));
  Write(session_, "regexusage", DataSet(DataSet::DICTIONARY));
}

float SStatistics::AvgScore(const cgp::DataSet& set) const {
  kel::MutexLock lock(StatisticsMutex());
  const std::uint64_t s = Read(set, "scannedcount");
  return s ? static_cast<float>(Read(set, "sumscore") / double(s) / 100) : 0.0f;
}

float SStatistics::AvgSpamScore(const cgp::DataSet& set) const {
  kel::MutexLock lock(StatisticsMutex());
  const std::uint64_t spam = Read(set, "spamcount");
  return spam ? static_cast<float>(Read(set, "sumspamscore") / double(spam) / 100) : 0.0f;
}

float SStatistics::AvgGoodScore(const cgp::DataSet& set) const {
  kel::MutexLock lock(StatisticsMutex());
  const std::uint64_t s = Read(set, "scannedcount");
  const std::uint64_t spam = Read(set, "spamcount");
  // More spam than scanned messages (an edited file) leaves no good ones rather than wrapping.
  const std::uint64_t good = s > spam ? s - spam : 0;
  return good ? static_cast<float>(Read(set, "sumgoodscore") / double(good) / 100) : 0.0f;
}

cgp::DataSet SStatistics::Counters(int set) const {
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();
  return SetRef(set);
}

std::size_t SStatistics::UniqueRecipients() const {
  kel::MutexLock lock(StatisticsMutex());
  return recipients_.size();
}

std::string SStatistics::Path() const {
  kel::MutexLock lock(StatisticsMutex());
  return path_;
}

bool SStatistics::IsLoaded() const {
  kel::MutexLock lock(StatisticsMutex());
  return loaded_;
}
