// What the envelope analysis finds out about one message: who sent it, where it goes, whether it
// is training mail or a direct reply, whether it is scanned at all, and whether a white or black
// list names its sender. The message scan makes one per message, the analysis fills it, and the
// scan reads it to choose its path. The field order is the order of the cluster reply that
// carries the record.
#pragma once
#include <set>
#include <string>

#include "cgp/address.h"

class ListDatabase;
struct SettingsSnapshot;

struct MessageInfo {
  bool senderLocal = false;
  bool senderScanned = false;
  bool senderRelayed = false;
  bool reserved3 = false;  // never set; keeps its place in the cluster reply
  bool blacklisted = false;
  bool whitelisted = false;
  bool invalidLocalHeaders = false;
  bool recipientLocal = false;
  bool recipientScanned = false;
  bool allLists = true;
  bool allGroups = true;
  bool allForwarders = true;
  bool recipientFilteredAccount = false;
  bool recipientRelayed = false;
  bool reserved14 = false;  // never set; keeps its place in the cluster reply
  bool claimsLocal = false;
  bool learnMessage = false;
  bool learnGood = false;
  bool learnSpam = false;
  bool learnAllowed = false;
  bool directReply = false;
  bool noScan = false;
  std::string learnDomain;
  // "server" when the server's lists changed the white or black verdict, "user" when the
  // recipients' own lists did; else empty.
  std::string listLevel;
  // Every recipient as resolved to its real account.
  std::set<cgp::Address> recipients;

  // The sender against the server's lists (sender_lists.cpp), on the settings' list switches and
  // the lists database (null: nothing is listed). sender_address is the return path split,
  // real_sender its real account; list_id is the List-Id header's address as parsed.
  void CheckGlobalLists(const SettingsSnapshot& settings, ListDatabase* lists,
                        const cgp::Address& sender_address, const cgp::Address& real_sender,
                        const cgp::Address& from, const cgp::Address& sender,
                        const cgp::Address& list_id);
  // The sender against the lists of the scanned recipients' domains, then their accounts.
  void CheckRecipientLists(const SettingsSnapshot& settings, ListDatabase* lists,
                           const std::set<cgp::Address>& scanned_recipients,
                           const cgp::Address& real_sender, const cgp::Address& from,
                           const cgp::Address& sender, const cgp::Address& list_id);
};
