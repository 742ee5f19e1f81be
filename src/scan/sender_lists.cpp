// Sender list look-ups and sent-to white-listing (see sender_lists.h).
#include "scan/sender_lists.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>

#include "cgp/accounts.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/serverfiles.h"
#include "core/settings_snapshot.h"
#include "kel/datetime.h"
#include "kel/log.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"

namespace {

// The header addresses that each owner's look-up compares: From and Sender only when their
// domain is not local (found once, at the first look-up), and the List-Id's list address.
class HeaderAddresses {
 public:
  HeaderAddresses(const cgp::Address& from, const cgp::Address& sender, const cgp::Address& list_id)
      : from_(from), sender_(sender), listId_(list_id) {}

  const cgp::Address& From() const { return from_; }
  const cgp::Address& Sender() const { return sender_; }
  // Made at the first look-up that compares it: while the lists are empty none does.
  const cgp::Address& List() const {
    if (!list_) list_ = ListIdAddress(listId_);
    return *list_;
  }
  bool FromCompared() const {
    if (!fromCompared_) fromCompared_ = !cgp::IsLocalDomain(from_.domain);
    return *fromCompared_;
  }
  bool SenderCompared() const {
    if (!senderCompared_) senderCompared_ = !cgp::IsLocalDomain(sender_.domain);
    return *senderCompared_;
  }

 private:
  const cgp::Address& from_;
  const cgp::Address& sender_;
  const cgp::Address& listId_;
  mutable std::optional<cgp::Address> list_;
  mutable std::optional<bool> fromCompared_;
  mutable std::optional<bool> senderCompared_;
};

// Whether any address may be on the white (or black) lists: IsAddressListed answers false for
// every address while that kind of list has no entries (a message's look-ups all see the lists as
// they were at its first one), in client mode, or without lists.
bool MayBeListed(ListDatabase* lists, bool white) {
  if (ClientMode) return false;
  return lists != nullptr &&
         !lists->IsEmptyList(white ? ListDatabase::whitelist : ListDatabase::blacklist);
}

// IsAddressListed on the lists database.
bool Listed(ListDatabase* lists, bool white, const cgp::Address& address,
            const cgp::Address& owner) {
  if (address.user.empty() || address.domain.empty()) return false;
  return lists != nullptr && lists->IsListed(address, !white, owner);
}

// The matches the thread's look-ups note (ListMatchScope); null while none does.
thread_local ListMatches* tNotedMatches = nullptr;

std::string OwnerText(const cgp::Address& owner) {
  if (owner.user.empty()) return owner.domain.empty() ? kListLevelServer : owner.domain;
  return owner.user + "@" + owner.domain;
}

// Listed that, while a scope notes the matches and none of this kind is noted yet, notes which
// entry matched the address, compared as against.
bool Noted(ListDatabase* lists, bool white, const cgp::Address& address, const cgp::Address& owner,
           const char* against) {
  ListMatches* const noted = tNotedMatches;
  if (noted == nullptr || !(white ? noted->white : noted->black).entry.empty())
    return Listed(lists, white, address, owner);
  if (address.user.empty() || address.domain.empty() || lists == nullptr) return false;
  ListDatabase::ListedEntry found;
  if (!lists->IsListed(address, !white, owner, &found)) return false;
  (white ? noted->white : noted->black) =
      ListMatch{!white,         found.entry, OwnerText(owner),
                found.anyOwner, against,     address.user + "@" + address.domain};
  return true;
}

// The "m_whitelist_*" / "m_blacklist_*" look-ups of one owner, each only while its verdict is
// still false. The envelope sender is given as the texts to try in turn.
void LookUp(ListDatabase* lists, const ScannerOptions& options,
            std::initializer_list<const cgp::Address*> return_path, const HeaderAddresses& headers,
            const cgp::Address& owner, bool& white, bool& black) {
  // Nothing to look for: every look-up below would answer false.
  if ((white || !MayBeListed(lists, true)) && (black || !MayBeListed(lists, false))) return;
  const auto any_listed = [&](bool as_white) {
    for (const cgp::Address* address : return_path) {
      if (Noted(lists, as_white, *address, owner, kMatchedReturnPath)) return true;
    }
    return false;
  };
  if (options.m_whitelist_retp && !white) white = any_listed(true);
  if (options.m_blacklist_retp && !black) black = any_listed(false);
  if (headers.FromCompared()) {
    const cgp::Address& from = headers.From();
    if (options.m_whitelist_from && !white) white = Noted(lists, true, from, owner, kMatchedFrom);
    if (options.m_blacklist_from && !black) black = Noted(lists, false, from, owner, kMatchedFrom);
  }
  if (headers.SenderCompared()) {
    const cgp::Address& sender = headers.Sender();
    if (options.m_whitelist_send && !white)
      white = Noted(lists, true, sender, owner, kMatchedSender);
    if (options.m_blacklist_send && !black)
      black = Noted(lists, false, sender, owner, kMatchedSender);
  }
  const cgp::Address& list = headers.List();
  if (options.m_whitelist_list && !white) white = Noted(lists, true, list, owner, kMatchedListId);
  if (options.m_blacklist_list && !black) black = Noted(lists, false, list, owner, kMatchedListId);
}

// CheckOwnerLists with the options and the header addresses of the message's other look-ups.
std::pair<bool, bool> CheckOwners(ListDatabase* lists, const ScannerOptions& options,
                                  const std::set<cgp::Address>& owners,
                                  const cgp::Address& real_sender, const HeaderAddresses& headers) {
  bool white = false;
  bool black = false;
  for (const cgp::Address& owner : owners) {
    if (cgp::IsList(owner)) continue;
    // Only the real sender is compared here, not the split return path.
    LookUp(lists, options, {&real_sender}, headers, owner, white, black);
    if (white) break;
  }
  return {white, black};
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

ListMatchScope::ListMatchScope(ListMatches& matches) : previous_(tNotedMatches) {
  tNotedMatches = &matches;
}

ListMatchScope::~ListMatchScope() { tNotedMatches = previous_; }

cgp::Address ListIdAddress(const cgp::Address& list_id) {
  if (list_id.user.empty()) return {};
  return {"list", list_id.user};
}

bool IsAddressListed(ListDatabase* lists, bool white, const cgp::Address& address,
                     const cgp::Address& owner) {
  return Listed(lists, white, address, owner);
}

bool IsAddressListed(ListDatabase* lists, bool white, const cgp::Address& address) {
  return IsAddressListed(lists, white, address, GlobalListAddress());
}

std::pair<bool, bool> CheckOwnerLists(const SettingsSnapshot& settings, ListDatabase* lists,
                                      const std::set<cgp::Address>& owners,
                                      const cgp::Address& real_sender, const cgp::Address& from,
                                      const cgp::Address& sender, const cgp::Address& list_id) {
  return CheckOwners(lists, settings.scanner, owners, real_sender,
                     HeaderAddresses(from, sender, list_id));
}

void MessageInfo::CheckGlobalLists(const SettingsSnapshot& settings, ListDatabase* lists,
                                   const cgp::Address& sender_address,
                                   const cgp::Address& real_sender, const cgp::Address& from,
                                   const cgp::Address& sender, const cgp::Address& list_id) {
  const ScannerOptions& options = settings.scanner;
  if (senderLocal || senderScanned || !options.m_usewhiteandblacklist) return;
  const bool white_before = whitelisted;
  const bool black_before = blacklisted;
  LookUp(lists, options, {&sender_address, &real_sender}, HeaderAddresses(from, sender, list_id),
         GlobalListAddress(), whitelisted, blacklisted);
  if ((!white_before && whitelisted) || (!black_before && blacklisted)) {
    listLevel = kListLevelServer;
  }
}

void MessageInfo::CheckRecipientLists(const SettingsSnapshot& settings, ListDatabase* lists,
                                      const std::set<cgp::Address>& scanned_recipients,
                                      const cgp::Address& real_sender, const cgp::Address& from,
                                      const cgp::Address& sender, const cgp::Address& list_id) {
  // With both kinds of list empty no owner can change a verdict.
  if (!MayBeListed(lists, true) && !MayBeListed(lists, false)) return;
  std::set<cgp::Address> domains;
  for (const cgp::Address& recipient : scanned_recipients) domains.insert({"", recipient.domain});
  const bool white_before = whitelisted;
  const bool black_before = blacklisted;
  const ScannerOptions& options = settings.scanner;
  const bool prio = options.m_prioritizeuserlist;
  const HeaderAddresses headers(from, sender, list_id);
  const std::set<cgp::Address>* levels[] = {&domains, &scanned_recipients};
  for (const std::set<cgp::Address>* owners : levels) {
    if (!prio && whitelisted) break;
    const auto [white, black] = CheckOwners(lists, options, *owners, real_sender, headers);
    // A black match of this level cancels an earlier white verdict only with the priority on.
    const bool was_white = whitelisted;
    whitelisted = white || (whitelisted && (!prio || !black));
    if (was_white && !whitelisted && tNotedMatches != nullptr) tNotedMatches->white = ListMatch{};
    blacklisted = black || blacklisted;
  }
  if ((!black_before && blacklisted) || (!white_before && whitelisted)) listLevel = kListLevelUser;
}

void WhitelistSentToAddresses(const SettingsSnapshot& settings, ListDatabase* lists,
                              const cgp::Address& real_sender,
                              const std::set<std::string>& sent_to) {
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

  const LearnChoices& choices = settings.learnChoices;
  const int global = choices.gl;
  if ((global == 2 || (global == 1 && settings.IsLearnAccepted(real_sender))) && choices.st) {
    ChangeLists("Couldn't remove global sent-to addresses from locked db", [&] {
      return lists->RemoveEntries(entries, ListDatabase::blacklist, GlobalListAddress());
    });
    ChangeLists("Couldn't add sent-to addresses to locked db", [&] {
      return lists->AddEntries(entries, ListDatabase::whitelist, GlobalListAddress());
    });
  }
}
