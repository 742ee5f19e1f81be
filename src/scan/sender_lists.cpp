// Sender list look-ups and sent-to white-listing (see sender_lists.h).
#include "scan/sender_lists.h"

#include <map>

#include "cgp/accounts.h"
#include "cgp/domain_helpers.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "kel/datetime.h"
#include "kel/log.h"
#include "store/filtered_addresses.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"

namespace {

// The "m_whitelist_*" / "m_blacklist_*" look-ups of one owner, each only while its verdict is
// still false. The envelope sender is given as the texts to try in turn.
void LookUp(const ScannerOptions& options, const std::vector<const cgp::Address*>& return_path,
            const cgp::Address& from, const cgp::Address& sender, const cgp::Address& list_id,
            const cgp::Address& owner, bool& white, bool& black) {
  const auto any_listed = [&](bool as_white) {
    for (const cgp::Address* address : return_path) {
      if (IsAddressListed(as_white, *address, owner)) return true;
    }
    return false;
  };
  if (options.m_whitelist_retp && !white) white = any_listed(true);
  if (options.m_blacklist_retp && !black) black = any_listed(false);
  if (!cgp::IsLocalDomain(from.domain)) {
    if (options.m_whitelist_from && !white) white = IsAddressListed(true, from, owner);
    if (options.m_blacklist_from && !black) black = IsAddressListed(false, from, owner);
  }
  if (!cgp::IsLocalDomain(sender.domain)) {
    if (options.m_whitelist_send && !white) white = IsAddressListed(true, sender, owner);
    if (options.m_blacklist_send && !black) black = IsAddressListed(false, sender, owner);
  }
  const cgp::Address list = ListIdAddress(list_id);
  if (options.m_whitelist_list && !white) white = IsAddressListed(true, list, owner);
  if (options.m_blacklist_list && !black) black = IsAddressListed(false, list, owner);
}

// A change of the sent-to lists; a failure (also the owner that could not be made) is logged.
template <class Change>
void ChangeLists(const char* failure, Change change) {
  bool done = false;
  try {
    done = change();
  } catch (const sqlite3x::database_error&) {
  }
  if (!done) kel::logline("Whitelist") << failure;
}

}  // namespace

cgp::Address ListIdAddress(const cgp::Address& list_id) {
  if (list_id.user.empty()) return {};
  return {"list", list_id.user};
}

bool IsAddressListed(bool white, const cgp::Address& address, const cgp::Address& owner) {
  if (address.user.empty() || address.domain.empty()) return false;
  ListDatabase* lists = Tarnquill::Instance().GetListDatabase();
  return lists != nullptr && lists->IsListed(address, !white, owner);
}

bool IsAddressListed(bool white, const cgp::Address& address) {
  return IsAddressListed(white, address, GlobalListAddress());
}

std::pair<bool, bool> CheckOwnerLists(const std::set<cgp::Address>& owners,
                                      const cgp::Address& real_sender, const cgp::Address& from,
                                      const cgp::Address& sender, const cgp::Address& list_id) {
  const auto options = Tarnquill::Instance().GetSettings().Scanner();
  bool white = false;
  bool black = false;
  for (const cgp::Address& owner : owners) {
    if (cgp::IsList(owner)) continue;
    // Only the real sender is compared here, not the split return path.
    LookUp(*options, {&real_sender}, from, sender, list_id, owner, white, black);
    if (white) break;
  }
  return {white, black};
}

void MessageInfo::CheckGlobalLists(const cgp::Address& sender_address,
                                   const cgp::Address& real_sender, const cgp::Address& from,
                                   const cgp::Address& sender, const cgp::Address& list_id) {
  const auto options = Tarnquill::Instance().GetSettings().Scanner();
  if (senderLocal || senderScanned || !options->m_usewhiteandblacklist) return;
  const bool white_before = whitelisted;
  const bool black_before = blacklisted;
  LookUp(*options, {&sender_address, &real_sender}, from, sender, list_id, GlobalListAddress(),
         whitelisted, blacklisted);
  if ((!white_before && whitelisted) || (!black_before && blacklisted)) {
    listLevel = kListLevelServer;
  }
}

void MessageInfo::CheckRecipientLists(const std::set<cgp::Address>& scanned_recipients,
                                      const cgp::Address& real_sender, const cgp::Address& from,
                                      const cgp::Address& sender, const cgp::Address& list_id) {
  std::set<cgp::Address> domains;
  for (const cgp::Address& recipient : scanned_recipients) domains.insert({"", recipient.domain});
  const bool white_before = whitelisted;
  const bool black_before = blacklisted;
  const bool prio = Tarnquill::Instance().GetSettings().Scanner()->m_prioritizeuserlist;
  const std::set<cgp::Address>* levels[] = {&domains, &scanned_recipients};
  for (const std::set<cgp::Address>* owners : levels) {
    if (!prio && whitelisted) break;
    const auto [white, black] = CheckOwnerLists(*owners, real_sender, from, sender, list_id);
    // A black match of this level cancels an earlier white verdict only with the priority on.
    whitelisted = white || (whitelisted && (!prio || !black));
    blacklisted = black || blacklisted;
  }
  if ((!black_before && blacklisted) || (!white_before && whitelisted)) listLevel = kListLevelUser;
}

void WhitelistSentToAddresses(const cgp::Address& real_sender,
                              const std::set<std::string>& sent_to) {
  Tarnquill& application = Tarnquill::Instance();
  ListDatabase* lists = application.GetListDatabase();
  if (lists == nullptr) return;
  if ((lists->GetFlags(real_sender) & ListDatabase::whitelistsent) == 0) return;

  const std::string comment =
      kSentToComment + kel::DateTime::Now(false).Format("(YYYY/MM/DD hh:mm:ss)");
  // Local addresses are never entered; equal entries collapse.
  std::map<std::string, std::string> entries;
  for (const std::string& address : sent_to) {
    const cgp::Address resolved = ResolveAccount(address);
    if (!cgp::IsLocalDomain(resolved.domain)) {
      entries.emplace(resolved.user + "@" + resolved.domain, comment);
    }
  }

  ChangeLists("Couldn't remove sent-to addresses from locked db",
              [&] { return lists->RemoveEntries(entries, ListDatabase::blacklist, real_sender); });
  ChangeLists("Couldn't add sent-to addresses to locked db",
              [&] { return lists->AddEntries(entries, ListDatabase::whitelist, real_sender); });

  Settings& settings = application.GetSettings();
  const int global = ParseLearnChoice(settings.GetString("learn_gl"));
  if ((global == 2 || (global == 1 && IsLearnAccepted(real_sender))) &&
      settings.GetBool("learn_st")) {
    ChangeLists("Couldn't remove global sent-to addresses from locked db", [&] {
      return lists->RemoveEntries(entries, ListDatabase::blacklist, GlobalListAddress());
    });
    ChangeLists("Couldn't add sent-to addresses to locked db", [&] {
      return lists->AddEntries(entries, ListDatabase::whitelist, GlobalListAddress());
    });
  }
}
