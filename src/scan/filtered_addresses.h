// Which of the server's addresses the filter scans, and whose training it accepts when a learning
// choice is "selected", as the lists and the envelope analysis ask it. They read the settings
// ("filter_scanalllocaldomains", "filter_scan", "learn_accept", the "learn_" choices) through their
// locked getters against the server's current domains and routing, with the rules by which the
// settings build their filtered lists: an entry without "@" is a domain, one with "@" an account
// resolved to its real account, and only entries of local domains count (every entry, when the
// server has no main domain name).
// Nothing here throws but what ResolveAccount lets pass in client mode.
#pragma once
#include "cgp/address.h"

// The address's domain is a scanned domain, or the address a scanned account.
bool IsFilteredAddress(const cgp::Address& address);
// The address is one of the scanned accounts; the scanned domains are not consulted.
bool IsFilteredAccount(const cgp::Address& address);
// The address's domain is an accept-learn domain, or the address an accept-learn account.
bool IsLearnAccepted(const cgp::Address& address);
// "learn_fw" is "selected" and the address is accepted as above ("all" is the caller's test).
bool IsLearnFwSelected(const cgp::Address& address);
// The address may train the token database, its own lists or the server's lists ("learn_db",
// "learn_pl", "learn_gl": each "all", or "selected" and the address accepted as above).
bool HasLearnRight(const cgp::Address& address);
