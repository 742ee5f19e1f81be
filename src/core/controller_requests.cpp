// The installed controller requests, guarded by their own lock. A request runs outside it, since
// it waits on the network.
#include "core/controller_requests.h"

#include <mutex>
#include <utility>

#include "kel/exception.h"

namespace {

std::mutex& RequestsMutex() {
  static std::mutex mutex;
  return mutex;
}

ControllerRequests& Installed() {
  static ControllerRequests requests;
  return requests;
}

ControllerRequests Snapshot() {
  std::lock_guard<std::mutex> lock(RequestsMutex());
  return Installed();
}

[[noreturn]] void NotInstalled() {
  throw ControllerException("Unable to connect to Tarnquill controller: UnableToConnectException");
}

}  // namespace

void SetControllerRequests(ControllerRequests requests) {
  std::lock_guard<std::mutex> lock(RequestsMutex());
  Installed() = std::move(requests);
}

bool ControllerGetSettings(Settings& settings, bool skip_domain_check) {
  const ControllerRequests requests = Snapshot();
  if (!requests.get_settings) NotInstalled();
  return requests.get_settings(settings, skip_domain_check);
}

void ControllerGetMessageInfo(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log) {
  const ControllerRequests requests = Snapshot();
  if (!requests.get_message_info) NotInstalled();
  requests.get_message_info(inputs, info, log);
}

double ControllerGetScore(const ScoringInput& input, std::string& log) {
  const ControllerRequests requests = Snapshot();
  if (!requests.get_score) NotInstalled();
  return requests.get_score(input, log);
}

void ControllerStatisticsRegexFound(const std::set<std::string>& names) {
  const ControllerRequests requests = Snapshot();
  if (!requests.statistics_regex_found) NotInstalled();
  requests.statistics_regex_found(names);
}

void ControllerCorpusUpdate(bool spam, const TokenMap& tokens) {
  const ControllerRequests requests = Snapshot();
  if (!requests.corpus_update) NotInstalled();
  requests.corpus_update(spam, tokens);
}

void ControllerAddToLists(const ListUpdate& update) {
  const ControllerRequests requests = Snapshot();
  if (!requests.add_to_lists) NotInstalled();
  requests.add_to_lists(update);
}
