// The page "statistics": the summaries of the session counters (since the program started) and
// of the totals (since the statistics were last cleared), the daily report mailed on demand, and
// clearing all statistics. Nothing here fails visibly: a report that cannot be sent is the
// report's own concern, and a cleared set that cannot be saved is said in the page's message.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

// Seconds between two daily reports that domain administrators may have mailed from the page:
// each one is a mail to the postmaster, and they may ask again and again.
inline constexpr std::int64_t kReportPaceSeconds = 60;

// Lets one report through per kReportPaceSeconds. Safe from any thread.
class ReportPacer {
 public:
  // True, keeping now as the time of the last report, when none was let through in the
  // kReportPaceSeconds before now (seconds of a steady clock).
  bool Allow(std::int64_t now);
  // Forgets the last report.
  void Reset();

 private:
  std::mutex mutex_;
  bool sent_ = false;
  std::int64_t last_ = 0;
};

// amount / divisor with the decimals given ("0.64"); "0" when either is 0.
std::string DecimalFigure(std::uint64_t amount, double divisor, int decimals);
// A size with one decimal in the largest unit that leaves at least 1 of it, up to GiB ("0.4 KiB",
// "16.3 MiB", "2.0 GiB"); "0 KiB" for nothing.
std::string SizeFigure(double bytes);
// The average size of the messages counted, as SizeFigure writes it; empty before any.
std::string AverageMessageSize(std::uint64_t totalBytes, std::uint64_t messages);

// The pacer of the reports asked for by domain administrators (server administrators are not
// paced).
ReportPacer& DomainReportPacer();

// The page's view: both summaries. It mails nothing, whatever the address asks for.
kel::HTTP::Response& ViewStatistics(PageContext& context, const std::string& path,
                                    kel::HTTP::Variables& variables, kel::HTTP::Response& response);
AdminRedirect ApplyStatistics(PageContext& context, const std::string& path,
                              kel::HTTP::Variables& variables, AdminRequestData& data);
// The page's action, a post with "getreport": mails the daily report now (domain administrators
// at most once per kReportPaceSeconds) and answers "<!html>1" (sent) or "<!html>0" (paced) to a
// post with "is_json", else the built-in page that closes the window the post opened.
kel::HTTP::Response& MailDailyReport(PageContext& context, const std::string& path,
                                     kel::HTTP::Variables& variables,
                                     kel::HTTP::Response& response);
