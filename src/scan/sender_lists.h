// The sender of a message against the white and black lists, and the white-listing of the
// outside addresses that a scanned local user writes to. The envelope analysis runs these with
// the settings mutex held: first the server's lists (MessageInfo::CheckGlobalLists), then the
// sent-to white-listing, then the recipients' domain and account lists
// (MessageInfo::CheckRecipientLists, defined here).
//
// Each look-up compares, under its own "m_whitelist_*" / "m_blacklist_*" switch, the envelope
// sender, the From and Sender addresses (only when their domain is not local) and the List-Id.
// Without "m_prioritizeuserlist" a white verdict of one level stands and the next level is not
// consulted; with it every level is consulted (server, domains, accounts), and a black match at a
// level cancels a white verdict of an earlier level unless the same level also white-lists.
//
// Failures: a look-up that meets a database error answers "not listed"; a failed change of the
// sent-to lists is logged (module "Whitelist") and the next step still runs. Nothing here throws
// but what ResolveAccount lets pass in client mode.
#pragma once
#include <set>
#include <string>
#include <utility>

#include "cgp/address.h"
#include "scan/message_info.h"

class ListDatabase;
struct SettingsSnapshot;

// The texts "server" and "user" of MessageInfo::listLevel.
inline constexpr char kListLevelServer[] = "server";
inline constexpr char kListLevelUser[] = "user";
// Start of the comment of a sent-to entry; the date and time in UTC follow.
inline constexpr char kSentToComment[] = "sent-to ";

// The list entry behind a white or black verdict, as an explanation of a score names it.
struct ListMatch {
  bool black = false;
  std::string entry;      // as stored, e.g. "example.net"; empty: no entry made a verdict
  std::string owner;      // the list's owner: kListLevelServer, a domain or an account
  bool anyOwner = false;  // every owner's lists were consulted ("m_globalwhite" / "m_globalblack")
  std::string against;    // what it matched: kMatchedReturnPath, kMatchedFrom, ...
  std::string address;    // the address as compared
};
inline constexpr char kMatchedReturnPath[] = "envelope sender";
inline constexpr char kMatchedFrom[] = "From header";
inline constexpr char kMatchedSender[] = "Sender header";
inline constexpr char kMatchedListId[] = "List-Id header";

// The entry of each kind that made its verdict.
struct ListMatches {
  ListMatch white;
  ListMatch black;
};

// While one exists on a thread, that thread's look-ups below note in matches the entry that made
// each verdict (the first that did; a white verdict cancelled by a later level is forgotten).
// Without one the look-ups ask the lists nothing more than their answer. Scopes nest.
class ListMatchScope {
 public:
  explicit ListMatchScope(ListMatches& matches);
  ~ListMatchScope();
  ListMatchScope(const ListMatchScope&) = delete;
  ListMatchScope& operator=(const ListMatchScope&) = delete;

 private:
  ListMatches* previous_;
};

// The address of a List-Id in the lists: user "list", and the list identifier (the user part
// of the parsed header) as its domain; both empty when the message has no List-Id.
cgp::Address ListIdAddress(const cgp::Address& list_id);

// False when the address has an empty user or domain, or without a lists database; otherwise
// whether the owner's white (white) or black list names it.
bool IsAddressListed(ListDatabase* lists, bool white, const cgp::Address& address,
                     const cgp::Address& owner);
bool IsAddressListed(ListDatabase* lists, bool white, const cgp::Address& address);

// (white, black) of the lists of the owners, in set order; mailing lists are skipped, and the
// first owner that white-lists the sender ends the look-up.
std::pair<bool, bool> CheckOwnerLists(const SettingsSnapshot& settings, ListDatabase* lists,
                                      const std::set<cgp::Address>& owners,
                                      const cgp::Address& real_sender, const cgp::Address& from,
                                      const cgp::Address& sender, const cgp::Address& list_id);

// When the real sender's options ask for it (flag whitelistsent), the sent-to addresses outside
// the server's domains go into the sender's white list and out of its black list; also into the
// server's lists when "learn_gl" allows the sender and "learn_st" is on. Nothing without a
// lists database.
void WhitelistSentToAddresses(const SettingsSnapshot& settings, ListDatabase* lists,
                              const cgp::Address& real_sender,
                              const std::set<std::string>& sent_to);
