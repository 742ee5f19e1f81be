// The page "statistics": both summaries, the daily report on demand (the page's action), and
// the reset.
#include "webadmin/statistics_page.h"

#include <iterator>
#include <sstream>

#include "cgp/dataset.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/template_cache.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "stats/statistics.h"

using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;

// A copy of a whole summary, nested series included. The summaries are the live counter sets,
// which the scanning thread goes on changing (adding keys too) after the statistics lock is
// released; the template is rendered after that, so it reads a copy of its own.
cgp::DataSet CopyOf(const cgp::DataSet& summary) {
  cgp::DataSet copy(cgp::DataSet::DICTIONARY);
  copy->Merge(summary);
  return copy;
}

// Totals the page shows with a unit after them. The summary leaves some of them out until the
// first message (or the first image) is counted; the page shows those as 0, never as a bare unit.
constexpr const char* kTotalsWithUnit[] = {"processtime", "processcputime", "ocrtime"};

std::uint64_t Counter(const cgp::DataSet& summary, const char* key) {
  const auto found = summary->dictionary.find(key);
  if (found == summary->dictionary.end() || found->second.IsNull()) return 0;
  return kel::FromString<std::uint64_t>(found->second->text);
}

// An average over count things: empty when there were none (the summary's 0.00 for the good
// mail of a day with nothing but spam says what never happened), else the text with its unit.
void SetAverage(cgp::DataSet& value, std::uint64_t count, const std::string& text,
                const char* unit = "") {
  value = cgp::DataSet(count == 0 ? std::string() : text + unit);
}

// The summary's copy as the page shows it: sizes scaled to their unit, times from the raw
// counters with the decimals they need (the summary's own figures are whole KiB, seconds and
// milliseconds, 0 for messages that each take a fraction of a millisecond), 0 for absent totals
// and nothing for an average of nothing. The figures that carry their unit carry it in the text.
void PrepareForPage(const cgp::DataSet& summary) {
  auto& figures = summary->dictionary;
  const std::uint64_t messages = Counter(summary, "messagecount");
  const std::uint64_t scanned = Counter(summary, "scannedcount");
  const std::uint64_t spam = Counter(summary, "spamcount");
  const std::uint64_t recipients = Counter(summary, "recipientsplittedscancount");
  const std::uint64_t images = Counter(summary, "ocrcount");
  const std::uint64_t bytes = Counter(summary, "summessagesize");
  figures["avgmessagesize"] = cgp::DataSet(AverageMessageSize(bytes, messages));
  figures["totalsize"] = cgp::DataSet(SizeFigure(static_cast<double>(bytes)));
  const std::uint64_t clock = Counter(summary, "messageprocessingtime");
  figures["processtime"] = cgp::DataSet(DecimalFigure(clock, 1000, 2));
  SetAverage(figures["avgprocesstime"], recipients, DecimalFigure(clock, recipients, 2), " ms");
  // The messages of cluster clients are counted without processor time: the summary then keeps
  // the figures from before, and so does the page.
  if (!SStatistics::ClientsServed()) {
    const std::uint64_t cpu = Counter(summary, "messageprocessingcputime");
    figures["processcputime"] = cgp::DataSet(DecimalFigure(cpu, 1000, 2));
    SetAverage(figures["avgprocesscputime"], recipients, DecimalFigure(cpu, recipients, 2), " ms");
  } else if (cgp::DataSet& average = figures["avgprocesscputime"];
             !average.IsNull() && average->type == cgp::DataSet::STRING) {
    SetAverage(average, recipients, average->text, " ms");
  }
  figures["ocrtime"] = cgp::DataSet(DecimalFigure(Counter(summary, "ocrprocessingtime"), 1000, 2));
  const auto summary_text = [&figures](const char* key) {
    const cgp::DataSet& value = figures[key];
    return value.IsNull() || value->type != cgp::DataSet::STRING ? std::string() : value->text;
  };
  SetAverage(figures["avgocrtime"], images, summary_text("avgocrtime"), " ms");
  SetAverage(figures["avgocrscore"], images, summary_text("avgocrscore"));
  SetAverage(figures["avgscore"], scanned, summary_text("avgscore"));
  SetAverage(figures["avgspamscore"], spam, summary_text("avgspamscore"));
  // More spam than scanned messages (an edited file) leaves no good ones.
  SetAverage(figures["avggoodscore"], scanned > spam ? scanned - spam : 0,
             summary_text("avggoodscore"));
  const std::uint64_t users = Counter(summary, "uniquerecipients");
  for (const char* key : {"mesgperlocaluser", "spamperlocaluser", "goodperlocaluser"})
    SetAverage(figures[key], users, summary_text(key));
  for (const char* key : kTotalsWithUnit) {
    cgp::DataSet& value = summary->dictionary[key];
    if (value.IsNull() || value->type != cgp::DataSet::STRING || value->text.empty())
      value = cgp::DataSet("0");
  }
}

}  // namespace

std::string DecimalFigure(std::uint64_t amount, double divisor, int decimals) {
  if (amount == 0 || divisor == 0) return "0";
  std::ostringstream text;
  text << kel::Double(static_cast<double>(amount) / divisor, decimals);
  return text.str();
}

std::string SizeFigure(double bytes) {
  static constexpr const char* kUnits[] = {" KiB", " MiB", " GiB"};
  if (bytes <= 0) return std::string("0") + kUnits[0];
  double amount = bytes / 1024;
  std::size_t unit = 0;
  // A figure that would read 1024.0 after rounding goes up a unit too.
  while (unit + 1 < std::size(kUnits) && amount >= 1023.95) {
    amount /= 1024;
    ++unit;
  }
  std::ostringstream text;
  text << kel::Double(amount, 1) << kUnits[unit];
  return text.str();
}

std::string AverageMessageSize(std::uint64_t totalBytes, std::uint64_t messages) {
  if (messages == 0) return {};
  return SizeFigure(static_cast<double>(totalBytes) / static_cast<double>(messages));
}

bool ReportPacer::Allow(std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_ && now - last_ < kReportPaceSeconds) return false;
  sent_ = true;
  last_ = now;
  return true;
}

void ReportPacer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_ = false;
}

ReportPacer& DomainReportPacer() {
  static ReportPacer* const pacer = new ReportPacer;
  return *pacer;
}

kel::HTTP::Response& MailDailyReport(PageContext& context, const std::string&, Variables& variables,
                                     kel::HTTP::Response& response) {
  const AdminRequestData* data = AdminRequestData::Of(response);
  const bool paced = data == nullptr || data->session->level < kLevelServer;
  const bool sent = !paced || DomainReportPacer().Allow(kel::SteadySeconds());
  if (sent) {
    // Without the statistics lock: it mails.
    context.Application().GetStatistics().SendDailyReport();
  } else {
    kel::logline("Statistics") << "Daily report not sent: one was asked for less than "
                               << kReportPaceSeconds << " seconds ago";
  }
  response << kel::HTTP::AllowCache(false);
  // The page's own script tells a paced request ("0") from a report sent ("1").
  if (HasVar("is_json", variables)) return response << "<!html>" << (sent ? 1 : 0);
  return response << TemplateCache::WriteTemplatesUncachedPage();
}

kel::HTTP::Response& ViewStatistics(PageContext& context, const std::string& path,
                                    Variables& variables, kel::HTTP::Response& response) {
  // A "getreport" in the address (an old bookmark, or another site's link) only shows the page:
  // the report is mailed by the page's post (MailDailyReport).
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data == nullptr) return context.Answers().GuardRenderPage(path, variables, response);

  const cgp::DataSet statistics(cgp::DataSet::DICTIONARY);
  data->pageVariables->dictionary["statistics"] = statistics;
  {
    // One hold over both summaries: no message is counted between them.
    kel::MutexLock lock(StatisticsMutex());
    SStatistics& counters = context.Application().GetStatistics();
    cgp::DataSet session, totals;
    counters.GetSummary(session, true);
    counters.GetSummary(totals, false);
    statistics->dictionary["session"] = CopyOf(session);
    statistics->dictionary["totals"] = CopyOf(totals);
  }
  PrepareForPage(statistics->dictionary["session"]);
  PrepareForPage(statistics->dictionary["totals"]);
  // Rendering takes the settings lock, which never comes after the statistics lock.
  return context.Answers().GuardRenderPage(path, variables, response);
}

AdminRedirect ApplyStatistics(PageContext& context, const std::string& path, Variables& variables,
                              AdminRequestData& data) {
  AdminRedirect result;
  if (!HasVar("reset", variables) || !HasVar("resetconfirm", variables)) {
    PageAnswers::RedirectTo(result, data, path);
    return result;
  }
  kel::logline("Statistics") << "All statistics has been cleared";
  SStatistics& counters = context.Application().GetStatistics();
  counters.ResetAll();
  // The cleared totals must reach the file, or the next start brings the old ones back.
  if (!counters.Save() && counters.IsLoaded())
    context.Answers().RedirectWithMessage(result, data, path, false, "StatNotSaved");
  else
    context.Answers().RedirectWithMessage(result, data, path, true, "StatErased");
  return result;
}
