// Which of the server's addresses the filter scans, and whose training it accepts when a learning
// choice is "selected", as the lists ask it. Both read the settings ("filter_scanalllocaldomains",
// "filter_scan", "learn_accept") through their locked getters against the server's current
// domains and routing, with the rules by which the settings build their filtered lists: an entry
// without "@" is a domain, one with "@" an account resolved to its real account, and only entries
// of local domains count (every entry, when the server has no main domain name).
// Nothing here throws but what ResolveAccount lets pass in client mode.
#pragma once
#include "cgp/address.h"

// The address's domain is a scanned domain, or the address a scanned account.
bool IsFilteredAddress(const cgp::Address& address);
// The address's domain is an accept-learn domain, or the address an accept-learn account.
bool IsLearnAccepted(const cgp::Address& address);
