// The installed statistics link; its functions run outside its lock.
#include "stats/statistics_link.h"

#include <utility>

#include "cgp/installed_hooks.h"

namespace {

// The link lives in a function-local static, built the first time any of these functions runs, so
// SetStatisticsLink and the forwarders work whichever is called first.
cgp::InstalledHooks<StatisticsLink>& Link() {
  static cgp::InstalledHooks<StatisticsLink> link;
  return link;
}

}  // namespace

void SetStatisticsLink(StatisticsLink link) { Link().Install(std::move(link)); }

void ForwardMessageComplete(int hundredths, const std::set<cgp::Address>& recipients,
                            std::uint32_t size, std::uint32_t clockMs,
                            const std::string& sourceIp) {
  // The link is copied whole into a local before the call, so a SetStatisticsLink that replaces or
  // removes it while this call waits on the network leaves the function being run intact.
  const StatisticsLink link = Link().Snapshot();
  cgp::Installed(link.message_complete)(hundredths, recipients, size, clockMs, sourceIp);
}

void ForwardOcrComplete(int hundredths, std::uint32_t ms) {
  const StatisticsLink link = Link().Snapshot();
  cgp::Installed(link.ocr_complete)(hundredths, ms);
}

void ForwardReportMail(int type) {
  const StatisticsLink link = Link().Snapshot();
  cgp::Installed(link.report_mail)(type);
}

void ForwardReportOutbound(const std::string& account, int count, double score) {
  const StatisticsLink link = Link().Snapshot();
  cgp::Installed(link.report_outbound)(account, count, score);
}

// The same set of names reaches the controller that the local count would have recorded for the
// message.
void ForwardRegexFound(const std::set<std::string>& names) {
  const StatisticsLink link = Link().Snapshot();
  cgp::Installed(link.regex_found)(names);
}
