// Which of the server's addresses the filter scans, and whose training it accepts, as the lists
// and the envelope analysis ask it: the filtered lists that the settings rebuild from
// "filter_scanalllocaldomains", "filter_scan", "filter_nonmail" and "learn_accept" against the
// server's domains (core/settings.h). Each call takes SettingsMutex; nothing here throws.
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
