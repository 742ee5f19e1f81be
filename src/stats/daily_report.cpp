// The daily report: a plain-text mail to the postmaster about the finished day, built from the
// daily counter set and the day's spam sources and targets.
#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vector>

#include "kel/log.h"
#include "stats/counters.h"
#include "stats/statistics.h"

namespace {

using counters::Read;

constexpr char kDatePattern[] = "ww, MMMM D, YYYY hh:mm:ss";
constexpr char kSubjectDatePattern[] = "w, MMM D, YYYY";
constexpr char kStars[] = "**********************************";

// Sources with more spam than this get a row of their own; the others share one.
constexpr std::uint32_t kSourceCutOff = 1;
// The same for local targets.
constexpr std::uint32_t kTargetCutOff = 5;

// The day of the moment at 00:00:00, moved by days.
kel::DateTime Midnight(const kel::DateTime& day, int days) {
  std::tm tm = day.Tm();
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += days;
  return kel::DateTime(tm, day.Zone());
}

// count / divisor * 100 in single precision; 0 when there is nothing to divide by.
float Percent(std::uint64_t count, std::uint64_t divisor) {
  if (divisor == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(count) / static_cast<double>(divisor)) * 100.0f;
}

std::uint64_t Quotient(std::uint64_t dividend, std::uint64_t divisor) {
  return divisor == 0 ? 0 : dividend / divisor;
}

// A minimum that no message has set yet shows as 0.
std::uint64_t Minimum(std::uint64_t value) { return value == SStatistics::kNotTimed ? 0 : value; }

struct Row {
  std::uint64_t count;
  bool summed;
  std::string label;
};

// Writes the rows of a spam table: the entries above the cut-off, then one row for the sum of
// the others, largest count first. The empty key (ignored sources) leaves the table for good.
// Returns the number of entries counted in the "Total" line.
std::size_t WriteTable(std::ostream& out, SpamCounts& table, std::uint32_t cutOff,
                       const char* otherLabel, std::uint64_t spam) {
  table.erase(std::string());
  std::vector<Row> rows;
  std::uint64_t others = 0;
  for (const auto& [key, count] : table) {
    if (count > cutOff) {
      rows.push_back({count, false, key});
    } else {
      others += count;
    }
  }
  if (others > 0) rows.push_back({others, true, otherLabel});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.summed != b.summed) return a.summed;
    return a.label < b.label;
  });
  for (const Row& row : rows) {
    const double share = spam == 0 ? 0.0 : static_cast<double>(row.count) * 100 / spam;
    const std::string percent = kel::Double(share, 2).Str();
    out << std::setw(6) << row.count << std::setw(0)
        << std::string(percent.size() < 8 ? 8 - percent.size() : 0, ' ') << percent << "%  "
        << row.label << '\n';
  }
  return table.size();
}

}  // namespace

void SStatistics::SendDailyReport() {
  std::optional<PostmasterMail> report;
  {
    kel::MutexLock lock(StatisticsMutex());
    report = ComposeDailyReport();
  }
  if (report) MailPostmaster(*report);
}

std::optional<PostmasterMail> SStatistics::ComposeDailyReport() {
  std::string version;
  {
    std::lock_guard<std::mutex> lock(optionsMutex_);
    if (!options_.enabledailyreport) return std::nullopt;
    version = programVersion_;
  }
  if (!IsEnabled()) return std::nullopt;
  kel::MutexLock lock(StatisticsMutex());
  FlushPendingCounts();

  // Before the first load or message the day is the present one, counted from now.
  const bool partial = partialDay_ || !currentDay_.IsValid();
  const kel::DateTime day = currentDay_.IsValid() ? currentDay_ : LocalTime(Now());
  const kel::DateTime start = partial ? day : Midnight(day, 0);
  const kel::DateTime end = Midnight(day, 1);
  const auto since = static_cast<std::int32_t>(Read(session_, "resettime"));

  const auto value = [this](const char* key) { return Read(daily_, key); };
  const std::uint64_t scanned = value("scannedcount");
  const std::uint64_t recipients = value("recipientsplittedscancount");
  const std::uint64_t messages = value("messagecount");
  const std::uint64_t size = value("summessagesize");
  const std::uint64_t spam = value("spamcount");
  const std::uint64_t clock = value("messageprocessingtime");
  const std::uint64_t cpu = value("messageprocessingcputime");
  const auto percent = [&](const char* key) {
    return kel::Float(Percent(value(key), recipients), 2);
  };

  std::ostringstream out;
  out << "Dorvalune Tarnquill spam filter report\n\n"
      << "From: " << start.Format(kDatePattern) << " (server time)\n"
      << "To: " << end.Format(kDatePattern) << "\n\n"
      << "- Tarnquill is running since " << LocalTime(since).Format(kDatePattern) << '\n';
  if (partial) {
    out << "- As Tarnquill has been reset during the day, these daily statistics are likely to be "
           "incomplete.\n\n";
  }
  out << "- Tarnquill processed " << messages << " unique messages, for a total of " << size / 1024
      << " kB (" << Quotient(size, messages) / 1024 << " kB per message).\n"
      << "- Among the processed messages, " << scanned << " of them were scanned.\n"
      << "- Tarnquill took a total of " << clock / 1000
      << " (clock) seconds to scan these messages (min: " << Minimum(value("minscantime"))
      << "ms, avg: " << Quotient(clock, recipients) << "ms, max: " << value("maxscantime")
      << "ms per message)\n";
  // The CPU time of cluster clients' messages is not known, so a controller that served them
  // has no true CPU figures.
  if (!ClientsServed()) {
    out << "- Tarnquill took a total of " << cpu / 1000
        << " (CPU) seconds to scan these messages (min: " << Minimum(value("minscancputime"))
        << "ms, avg: " << Quotient(cpu, recipients) << "ms, max: " << value("maxscancputime")
        << "ms per message)\n";
  }
  out << "- " << value("whitelistedcount") << " messages (" << percent("whitelistedcount")
      << "% of scanned messages) matched the Whitelist.\n"
      << "- " << value("blacklistedcount") << " messages (" << percent("blacklistedcount")
      << "% of scanned messages) matched the Blacklist.\n"
      << "- " << value("directreplycount") << " messages (" << percent("directreplycount")
      << "% of scanned messages) were considered as Direct Replies.\n"
      << "- " << value("regexusagecount") << " messages (" << percent("regexusagecount")
      << "% of scanned messages) matched a Regular Expression.\n"
      << "- " << spam << " messages (" << kel::Float(Percent(spam, scanned), 2)
      << "% of scanned messages) have been tagged as spam\n"
      << "- " << value("falsepositivecount") << " (" << percent("falsepositivecount")
      << "%) messages have been reported as false positives, and\n"
      << "- " << value("falsenegativecount") << " (" << percent("falsenegativecount")
      << "%) as false negatives.\n\n\n"
      << "Score given to scanned messages:\n"
      << "Score range     Number of messages\n"
      << "0.00            " << value("scores_0") << " (includes whitelisted messages)\n"
      << "0.01 - 0.19     " << value("scores_1_19") << '\n'
      << "0.20 - 0.39     " << value("scores_20_39") << '\n'
      << "0.40 - 0.59     " << value("scores_40_59") << '\n'
      << "0.60 - 0.79     " << value("scores_60_79") << '\n'
      << "0.80 - 0.99     " << value("scores_80_99") << '\n'
      << "1.00            " << value("scores_100") << " (includes blacklisted messages)\n"
      << kStars << '\n'
      << "Total: " << scanned << " messages scanned\n\n\n";

  out << "Spam source IP addresses:\n Count    Spam%  IP\n";
  const std::size_t sources =
      WriteTable(out, spamPerSource_, kSourceCutOff, "Other IPs (one message each)", spam);
  out << kStars << '\n' << "Total: " << sources << " distinct sources.\n\n\n";

  out << "Local spam targets:\n Count    Spam%  Address\n";
  const std::size_t targets = WriteTable(out, spamPerTarget_, kTargetCutOff,
                                         "Other targets (5 messages or less each)", spam);
  out << kStars << '\n'
      << "Total: " << targets << " distinct targets.\n"
      << "Note: the % value may appear not to match because of multi-recipient messages.\n\n\n"
      << "Running Tarnquill " << version << "\n\n\n"
      << kPostmasterMailClosing;

  return PostmasterMail{"Tarnquill daily report for " + start.Format(kSubjectDatePattern),
                        out.str()};
}
