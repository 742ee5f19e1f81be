// Kinds of accounts (mailing lists, groups, forwarders) and where the server keeps an account
// and its mailboxes on disk. Never throws for missing files: false or an empty path.
#pragma once
#include <string>

#include "cgp/address.h"

namespace cgp {

// The address (lower-cased, normally the resolved real account) names a list of its domain;
// a list's service addresses (list-subscribe, ...) count as the list.
bool IsList(const Address& address);
bool IsGroup(const Address& address);
bool IsForwarder(const Address& address);

// Finds the folder of the account `user` under `directory`, searching "*.sub" folders too.
bool FindAccountPath(const std::string& directory, const std::string& user, std::string& path);

// Path of the mailbox (UTF-8 name; empty or "INBOX" for the inbox) of the account; empty when
// it cannot be found.
std::string GetMailboxPath(const Address& address, const std::string& mailbox);

// Number of accounts of all local domains, lists, forwarders and groups included. With
// `verbose` every account found is logged.
int CountAccounts(bool verbose);

}  // namespace cgp
