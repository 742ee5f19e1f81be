// The installed statistics link, guarded by its own leaf lock; its functions run outside it.
#include "stats/statistics_link.h"

#include <mutex>
#include <utility>

#include "kel/exception.h"

namespace {

std::mutex& LinkMutex() {
  static std::mutex mutex;
  return mutex;
}

StatisticsLink& CurrentLink() {
  static StatisticsLink link;
  return link;
}

StatisticsLink Snapshot() {
  std::lock_guard<std::mutex> lock(LinkMutex());
  return CurrentLink();
}

[[noreturn]] void NoLink() {
  throw ControllerException("Unable to connect to Tarnquill controller: UnableToConnectException");
}

}  // namespace

void SetStatisticsLink(StatisticsLink link) {
  std::lock_guard<std::mutex> lock(LinkMutex());
  CurrentLink() = std::move(link);
}

void ForwardMessageComplete(int hundredths, const std::set<cgp::Address>& recipients,
                            std::uint32_t size, std::uint32_t clockMs,
                            const std::string& sourceIp) {
  const StatisticsLink link = Snapshot();
  if (!link.message_complete) NoLink();
  link.message_complete(hundredths, recipients, size, clockMs, sourceIp);
}

void ForwardOcrComplete(int hundredths, std::uint32_t ms) {
  const StatisticsLink link = Snapshot();
  if (!link.ocr_complete) NoLink();
  link.ocr_complete(hundredths, ms);
}

void ForwardReportMail(int type) {
  const StatisticsLink link = Snapshot();
  if (!link.report_mail) NoLink();
  link.report_mail(type);
}

void ForwardReportOutbound(const std::string& account, int count, double score) {
  const StatisticsLink link = Snapshot();
  if (!link.report_outbound) NoLink();
  link.report_outbound(account, count, score);
}

void ForwardRegexFound(const std::set<std::string>& names) {
  const StatisticsLink link = Snapshot();
  if (!link.regex_found) NoLink();
  link.regex_found(names);
}
