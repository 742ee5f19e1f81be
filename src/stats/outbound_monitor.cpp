// The outbound-spam monitor: per sending account, a window of recent scores (average mode) or a
// list of the times of recent spam (count mode); an account over the threshold gets its
// outgoing mail stopped through the mail server's CLI and the postmaster gets notification 8.
// The counting runs under the statistics lock; the CLI change and the mail run after it is
// released, so a slow or hung mail server holds up only the message that triggered.
#include "stats/outbound_monitor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "core/score.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "stats/statistics.h"
#include "stats/statistics_link.h"

namespace {

using cgp::DataSet;

constexpr char kModule[] = "OUTBOUNDMONITOR";

// A score with two decimals, as the filter writes scores everywhere ("0.70", "1.00").
std::string ScoreText(double score) { return FormatScore(std::isnan(score) ? 0 : score).text; }

// The first element of the account's "MailOutFlow" array; empty when there is none.
std::string FirstMailOutFlow(const DataSet& settings) {
  try {
    const DataSet first = settings.GetPath("MailOutFlow.0", DataSet::EMPTY, false);
    return !first.IsNull() && first->type == DataSet::STRING ? first->text : std::string();
  } catch (const kel::Exception&) {
    // A value of another shape (a text, a dictionary) holds no limit of zero.
    return std::string();
  }
}

enum class Outcome { kChanged, kAlreadyZero, kFailed };

Outcome ChangeMailOutFlow(const std::string& address, const CLIConnection& values,
                          std::chrono::milliseconds timeout) {
  try {
    cgp::CLI cli(values.host, values.port, values.user, values.password, values.method);
    cli.SetReadTimeout(static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
    const DataSet settings = cli.GetAccountEffectiveSettings(address);
    if (FirstMailOutFlow(settings) == "0") {
      cli.Quit();
      return Outcome::kAlreadyZero;
    }
    DataSet limit(DataSet::ARRAY);
    limit->array.push_back(DataSet("0"));
    limit->array.push_back(DataSet("30s"));
    DataSet change(DataSet::DICTIONARY);
    change->dictionary["MailOutFlow"] = limit;
    cli.UpdateAccountSettings(address, change);
    cli.Quit();
    return Outcome::kChanged;
  } catch (...) {
    // Socket and protocol failures (refused connection or login, an error answer, a reset) and
    // anything else alike: the postmaster is told the change may not have been made.
    return Outcome::kFailed;
  }
}

// What the waiting caller and the session's thread share.
struct PendingChange {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Outcome outcome = Outcome::kFailed;
};

}  // namespace

bool SetAccountMailOutFlowZero(const std::string& address, std::string& report,
                               std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<PendingChange>();
  bool finished = false;
  Outcome outcome = Outcome::kFailed;
  try {
    std::thread([pending, address, values = GetCLIConnection(), timeout] {
      const Outcome result = ChangeMailOutFlow(address, values, timeout);
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->outcome = result;
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(pending->mutex);
    finished = pending->done.wait_for(lock, timeout, [&] { return pending->finished; });
    outcome = pending->outcome;
  } catch (const std::system_error&) {
    // No thread could be started: reported as a failed change.
    finished = true;
  }
  if (!finished) {
    kel::logline(kModule) << "The mail server's CLI did not answer within "
                          << timeout.count() / 1000.0 << " seconds while setting MailOutFlow of "
                          << address;
  }
  if (finished && outcome == Outcome::kAlreadyZero) return false;
  if (!finished || outcome == Outcome::kFailed) report += kMailOutFlowWarning;
  return true;
}

void SStatistics::MonitorOutbound(const std::string& account, int count, double score) {
  if (ClientMode.load()) {
    ForwardReportOutbound(account, count, score);
    return;
  }
  // Most servers leave the monitor off: that is known without the options' lock.
  if (!monitorOutbound_.load()) return;
  const StatisticsOptions options = Options();
  if (!options.m_scanoutbound) return;
  if (kel::StartsWithNoCase(account, "mailer-daemon@")) return;
  // The router emulation has locks of its own: resolved before the statistics lock is taken.
  const std::string address = cgp::GetRealAddress(account);
  if (kel::StartsWithNoCase(address, "mailer-daemon@") || kel::StartsWithNoCase(address, "null@"))
    return;
  const int times =
      options.m_monitormultiplerecipient ? std::min(count, kMaxOutboundRecipients) : 1;

  std::string report = CountOutbound(address, times, score, options);
  if (report.empty()) return;
  kel::logline(kModule) << "Account " << address
                        << " exceeded the outbound monitoring threshold. Setting MailOutFlow to 0.";
  if (SetAccountMailOutFlowZero(address, report, outboundCliTimeout_))
    SendNotification(kOutboundThresholdNotification, report);
}

std::string SStatistics::CountOutbound(const std::string& address, int times, double score,
                                       const StatisticsOptions& options) {
  kel::MutexLock lock(StatisticsMutex());
  // The account's entry is removed as it triggers, before the lock is released: its next message
  // starts a new count whatever the mail server makes of the change.
  if (options.m_monitoraverage) {
    ptr<OutboundScores>& window = outboundScores_[address];
    if (window.IsNull()) window = ptr<OutboundScores>(new OutboundScores());
    for (int i = 0; i < times; ++i) {
      window->scores.push_back(score);
      window->sum += score;
    }
    const long long wanted = options.m_monitoraveragenumber;
    while (!window->scores.empty() && static_cast<long long>(window->scores.size()) > wanted) {
      window->sum -= window->scores.front();
      window->scores.pop_front();
    }
    const double level = options.m_monitoraveragelevel;
    if (wanted <= 0 || static_cast<long long>(window->scores.size()) != wanted ||
        !(window->sum / static_cast<double>(wanted) >= level))
      return std::string();
    const std::string report = "Account <" + address + ">'s last " + std::to_string(wanted) +
                               " messages have an average score of " +
                               ScoreText(window->sum / static_cast<double>(wanted)) +
                               " (Threshold: " + ScoreText(level) + ").";
    outboundScores_.erase(address);
    return report;
  }

  if (score < static_cast<double>(options.m_monitorspamlevel)) return std::string();
  ptr<std::list<long long>>& sent = outboundTimes_[address];
  if (sent.IsNull()) sent = ptr<std::list<long long>>(new std::list<long long>());
  const long long now = Now();
  for (int i = 0; i < times; ++i) sent->push_back(now);
  while (!sent->empty() && sent->front() < now - options.m_monitorperiod) sent->pop_front();
  if (static_cast<long long>(sent->size()) < options.m_monitorspamnumber) return std::string();
  const std::string report = "Account <" + address + "> sent " + std::to_string(sent->size()) +
                             " messages with a score above " +
                             ScoreText(options.m_monitorspamlevel) + " during the last " +
                             std::to_string(options.m_monitorperiod / 60) + " minutes.";
  outboundTimes_.erase(address);
  return report;
}

void SStatistics::ResetOutboundMonitor() {
  kel::MutexLock lock(StatisticsMutex());
  outboundScores_.clear();
  outboundTimes_.clear();
}
