// Learning from mail while the filter runs: the forward learner takes training messages
// forwarded to the learn addresses (LearnForwardedMessage, called by the message scan) and keeps
// the automatic white and black lists from learned messages (UpdateListsFromMessage, and
// UpdateWhiteBlackLists, which a cluster controller also runs for its clients).
//
// Failures: a list change refused by the database is logged (module "Whitelist") and the rest goes
// on; in client mode ControllerException reaches the caller.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "cgp/address.h"
#include "cgp/extfilter.h"

class AppliedSettings;
class DataStores;
class ProcessState;
class SStatistics;
namespace Parser {
class Mailbox;
}

// One automatic list update: the lists of which owners, with which addresses of the message.
struct ListUpdate {
  bool spam = false;     // black lists (spam) or white lists (good)
  bool scanned = false;  // the message carries the filter's diagnostic header
  // Owners as address texts: the reporting user, or the recipients recorded in the message.
  std::vector<std::string> owners;
  cgp::Address sender;  // the return path (empty when its switch is off)
  cgp::Address from;
  cgp::Address sender_header;  // the Sender header
  cgp::Address list_id;        // only its user part counts
};

// The comment of the entries written now: "auto-whitelist " or "auto-blacklist " and the time in
// UTC as "(YYYY/MM/DD hh:mm:ss)".
std::string AutoListComment(bool spam);

class ForwardLearner {
 public:
  // settings (the applied ones, one snapshot per message) and state (whether this process writes
  // the token sets) are read at each message;
  // stores gives the lists, the token sets and the recipient cipher, each taken when used, since
  // they may be opened later; statistics counts the verdicts that learning corrects.
  ForwardLearner(const AppliedSettings& settings, const ProcessState& state,
                 const DataStores& stores, SStatistics& statistics)
      : settings_(settings), state_(state), stores_(stores), statistics_(statistics) {}
  ForwardLearner(const ForwardLearner&) = delete;
  ForwardLearner& operator=(const ForwardLearner&) = delete;

  // Training mail: the message scan calls it for a message sent to a learn address, with the
  // scan reader open on it (for a report: positioned at the attached message). spam: learn as
  // spam; report: the message came to the plain learn address with the misjudged message
  // attached. Checks the recipients and the trainer, updates the reporter's lists for a report,
  // learns the tokens and answers what the scan answers the mail server (discard, or reject with
  // a text). Throws ControllerException in client mode when the controller cannot be reached.
  cgp::ExtFilter::Result LearnForwardedMessage(Parser::Mailbox& reader, bool spam, bool report);
  // The automatic lists from one learned message: its sender addresses go onto the owner's
  // lists (or, without an owner, the lists of the recipients recorded in the message).
  void UpdateListsFromMessage(bool spam, Parser::Mailbox& reader, const cgp::Address* owner);
  // Writes those addresses into the lists (also run by a controller for its clients): each
  // owner's white list (good) or black list (spam) as the learning rights allow, the global
  // white list for good mail, and the false positive / negative counts.
  void UpdateWhiteBlackLists(const ListUpdate& update);

 private:
  const AppliedSettings& settings_;
  const ProcessState& state_;
  const DataStores& stores_;
  SStatistics& statistics_;
};
