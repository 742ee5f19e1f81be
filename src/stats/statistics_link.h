// What the statistics send to the cluster controller in client mode instead of counting locally:
// a finished message, an OCR pass, an event counter, an outbound message and the rules a message
// matched. The cluster library, which stands above this one, installs the link when its client
// starts; until then every such call fails with ControllerException, as the controller's other
// questions do.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "cgp/address.h"

struct StatisticsLink {
  // Score in hundredths, recipients, size in bytes, clock milliseconds, source IP (empty for an
  // ignored source). The CPU time is not sent: the controller records it as 0.
  std::function<void(int hundredths, const std::set<cgp::Address>& recipients, std::uint32_t size,
                     std::uint32_t clockMs, const std::string& sourceIp)>
      message_complete;
  std::function<void(int hundredths, std::uint32_t ms)> ocr_complete;
  // One of SStatistics::ReportCount.
  std::function<void(int type)> report_mail;
  std::function<void(const std::string& account, int count, double score)> report_outbound;
  // The names of the regular-expression rules one message matched: in client mode the scan sends
  // them here in place of SStatistics::RecordRegexMatches.
  std::function<void(const std::set<std::string>& names)> regex_found;
};

// Installs (or, with empty functions, removes) the link. Safe from any thread.
void SetStatisticsLink(StatisticsLink link);

// Send through the installed link (outside any statistics lock: they wait on the network);
// without one they throw ControllerException.
void ForwardMessageComplete(int hundredths, const std::set<cgp::Address>& recipients,
                            std::uint32_t size, std::uint32_t clockMs, const std::string& sourceIp);
void ForwardOcrComplete(int hundredths, std::uint32_t ms);
void ForwardReportMail(int type);
void ForwardReportOutbound(const std::string& account, int count, double score);
void ForwardRegexFound(const std::set<std::string>& names);
