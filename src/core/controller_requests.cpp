// The installed controller requests. A request runs outside their lock, since it waits on the
// network.
#include "core/controller_requests.h"

#include <utility>

#include "cgp/installed_hooks.h"

namespace {

// Built on first use; C++ runs that initialisation once even when threads reach it together.
cgp::InstalledHooks<ControllerRequests>& Requests() {
  static cgp::InstalledHooks<ControllerRequests> requests;
  return requests;
}

}  // namespace

// Replaces the whole set of requests in one step, so a caller sees either the old set or the new
// one.
void SetControllerRequests(ControllerRequests requests) { Requests().Install(std::move(requests)); }

// The set is copied out first, so the network wait holds no lock and an install made meanwhile
// leaves this call on the functions it took.
bool ControllerGetSettings(Settings& settings, bool skip_domain_check) {
  const ControllerRequests requests = Requests().Snapshot();
  return cgp::Installed(requests.get_settings)(settings, skip_domain_check);
}

// The same copy-then-call pattern as above; a request left empty fails as the header describes.
void ControllerGetMessageInfo(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log) {
  const ControllerRequests requests = Requests().Snapshot();
  cgp::Installed(requests.get_message_info)(inputs, info, log);
}

double ControllerGetScore(const ScoringInput& input, std::string& log) {
  const ControllerRequests requests = Requests().Snapshot();
  return cgp::Installed(requests.get_score)(input, log);
}

void ControllerStatisticsRegexFound(const std::set<std::string>& names) {
  const ControllerRequests requests = Requests().Snapshot();
  cgp::Installed(requests.statistics_regex_found)(names);
}

void ControllerCorpusUpdate(bool spam, const TokenMap& tokens) {
  const ControllerRequests requests = Requests().Snapshot();
  cgp::Installed(requests.corpus_update)(spam, tokens);
}

void ControllerAddToLists(const ListUpdate& update) {
  const ControllerRequests requests = Requests().Snapshot();
  cgp::Installed(requests.add_to_lists)(update);
}
