// Learning from mail while the filter runs: training messages forwarded to the learn addresses
// (Tarnquill::LearnForwardedMessage, called by the message scan) and the automatic white and
// black lists kept from learned messages (Tarnquill::UpdateListsFromMessage, and
// Tarnquill::UpdateWhiteBlackLists, which a cluster controller also runs for its clients). The
// operations themselves are declared with the application object (core/tarnquill.h).
//
// Failures: a list change refused by the database is logged (module "Whitelist") and the rest goes
// on; in client mode ControllerException reaches the caller.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "cgp/address.h"

// Owners of one list update whose rights are checked under one taking of SettingsMutex.
inline constexpr std::size_t kListOwnerBatch = 64;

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
