// What the application core asks a cluster controller in client mode. Core declares the requests;
// the cluster library, which stands above it, installs them when it starts (and tests install
// scripted ones). Until a request is installed it fails with ControllerException, as it does when
// the controller cannot be reached. Requests of other core operations go beside GetSettings.
#pragma once
#include <functional>
#include <set>
#include <string>

class Settings;
struct EnvelopeInputs;
struct ListUpdate;
struct MessageInfo;
struct ScoringInput;
class TokenMap;

struct ControllerRequests {
  // "GetSettings": brings the settings up to date with the controller's. When the controller
  // sends new values they replace the settings' own values (Settings::TakeControllerValues) and
  // the answer is true; false when there is nothing new. skip_domain_check is set at the first
  // load, before any values exist: no domain lists are exchanged then. Called by Settings::Load
  // without the settings' writer lock, which the settings take to install what it sends and to
  // rebuild their lists; throws ControllerException.
  std::function<bool(Settings& settings, bool skip_domain_check)> get_settings;
  // "GetMessageInfo": the controller's envelope analysis of one message (scan/envelope_analysis.h).
  // Fills the record's flags, learn domain and recipients and the log block ("%i" lines) as the
  // controller's own analysis made them; the direct-reply and invalid-local-headers flags do not
  // travel and stay as they were. Throws ControllerException.
  std::function<void(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log)>
      get_message_info;
  // "GetScore": the controller's token score of one message (tokens/token_scoring.h): the score and
  // the log block ("%i" lines) its own scoring made; whether new tokens are logged is the
  // controller's choice. Throws ControllerException.
  std::function<double(const ScoringInput& input, std::string& log)> get_score;
  // "StatisticsRegexFound": the names of the regex rules one message matched, for the
  // controller's rule usage statistics. Throws ControllerException.
  std::function<void(const std::set<std::string>& names)> statistics_regex_found;
  // "CorpusUpdateValues": the token counts of one forwarded training message, for the
  // controller to add to its Spam (spam) or Good set as one message. Throws ControllerException.
  std::function<void(bool spam, const TokenMap& tokens)> corpus_update;
  // "AddToWhiteBlackList": the automatic list update of one learned message, for the controller
  // to write with ForwardLearner::UpdateWhiteBlackLists (learn/forward_learning.h). Throws
  // ControllerException.
  std::function<void(const ListUpdate& update)> add_to_lists;
};

// Installs (or, with empty functions, removes) the requests. Safe from any thread.
void SetControllerRequests(ControllerRequests requests);

// Ask through the installed requests; without one they throw ControllerException.
bool ControllerGetSettings(Settings& settings, bool skip_domain_check);
void ControllerGetMessageInfo(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log);
double ControllerGetScore(const ScoringInput& input, std::string& log);
void ControllerStatisticsRegexFound(const std::set<std::string>& names);
void ControllerCorpusUpdate(bool spam, const TokenMap& tokens);
void ControllerAddToLists(const ListUpdate& update);
