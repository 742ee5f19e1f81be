// What the application core asks a cluster controller in client mode. Core declares the requests;
// the cluster library, which stands above it, installs them when it starts (and tests install
// scripted ones). Until a request is installed it fails with ControllerException, as it does when
// the controller cannot be reached. Requests of other core operations go beside GetSettings.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "cgp/address.h"

class Settings;
class TokenMap;
struct EnvelopeInputs;
struct MessageInfo;
struct ScoringInput;

struct ControllerRequests {
  // "GetSettings": brings the settings up to date with the controller's. When the controller
  // sends new values they replace the settings' own values (Settings::TakeControllerValues) and
  // the answer is true; false when there is nothing new. skip_domain_check is set at the first
  // load, before any values exist: no domain lists are exchanged then. Called by Settings::Load
  // with SettingsMutex held; throws ControllerException.
  std::function<bool(Settings& settings, bool skip_domain_check)> get_settings;
  // "GetMessageInfo": the controller's envelope analysis of one message (scan/envelope_analysis.h).
  // Fills the record's flags, learn domain and recipients and the log block ("%i" lines) as the
  // controller's own analysis made them; the direct-reply and invalid-local-headers flags do not
  // travel and stay as they were. Throws ControllerException.
  std::function<void(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log)>
      get_message_info;
  // "GetScore": the controller's token score of one message (scan/token_scoring.h): the score and
  // the log block ("%i" lines) its own scoring made; whether new tokens are logged is the
  // controller's choice. Throws ControllerException.
  std::function<double(const ScoringInput& input, std::string& log)> get_score;
  // "AddToWhiteBlackList": the automatic list update of a learned or reported message, made by
  // the controller (in place of Tarnquill::UpdateWhiteBlackLists): spam feeds the black lists,
  // good mail the white lists; scanned says the message carries the diagnostic header; owners
  // are the address texts whose lists change. Throws ControllerException.
  std::function<void(bool spam, bool scanned, const std::vector<std::string>& owners,
                     const cgp::Address& sender, const cgp::Address& from,
                     const cgp::Address& header_sender, const cgp::Address& list_id)>
      add_to_white_black_list;
  // "CorpusUpdateValues": adds a learned message's token counts to the controller's Spam (spam)
  // or Good set and raises its message count by one, in place of the local token database.
  // Throws ControllerException.
  std::function<void(bool spam, const TokenMap& tokens)> corpus_update_values;
};

// Installs (or, with empty functions, removes) the requests. Safe from any thread.
void SetControllerRequests(ControllerRequests requests);

// Ask through the installed requests; without one they throw ControllerException.
bool ControllerGetSettings(Settings& settings, bool skip_domain_check);
void ControllerGetMessageInfo(const EnvelopeInputs& inputs, MessageInfo& info, std::string& log);
double ControllerGetScore(const ScoringInput& input, std::string& log);
void ControllerAddToWhiteBlackList(bool spam, bool scanned, const std::vector<std::string>& owners,
                                   const cgp::Address& sender, const cgp::Address& from,
                                   const cgp::Address& header_sender, const cgp::Address& list_id);
void ControllerCorpusUpdateValues(bool spam, const TokenMap& tokens);
