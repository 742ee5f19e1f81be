// The filtered lists of the settings: which domains and accounts of the mail server are scanned,
// which accounts have no mail access, and whose training is accepted when a learning choice is
// "selected". Rebuilt from the settings' values against the server's tables and published in the
// applied settings' snapshot; the tests on them read that snapshot, never the settings' lock.
// Never throws: an unreachable CLI leaves a list as far as it got, with a log line.
#pragma once
#include <set>
#include <string>

#include "cgp/address.h"
#include "core/settings_snapshot.h"

class SettingsApplier;
class SettingsStore;

class SettingsFilteredLists {
 public:
  // The address's domain is a scanned domain (exact text), or the address a scanned account.
  bool IsFilteredAddress(const cgp::Address& address) const;
  // The address is a scanned account; domains are not consulted.
  bool IsFilteredAccount(const cgp::Address& address) const;
  // The address is an account without mail access that is not a scanned account.
  bool IsNonMailAccount(const cgp::Address& address) const;
  // A copy of the scanned domains.
  std::set<std::string> GetFilteredDomains() const;
  // Each of the first three rights is granted when its choice is "all", or "selected" and the
  // address's domain is an accept-learn domain or the address an accept-learn account; the
  // fourth is the third with "learn_st".
  LearnRights GetLearnRights(const cgp::Address& address) const;
  // The address's domain is an accept-learn domain or the address an accept-learn account.
  bool IsLearnAccepted(const cgp::Address& address) const;
  // "learn_fw" is "selected" and the address is accepted as above ("all" is the caller's test).
  bool IsLearnFwSelected(const cgp::Address& address) const;
  LearnChoices GetLearnChoices() const;

 protected:
  // Rebuilds the scanned domains and accounts ("filter_scanalllocaldomains", "filter_scan"), the
  // non-mail accounts ("filter_nonmail", asked of the mail server over a CLI session of their
  // own made with the configured connection values) and the accept-learn domains and accounts
  // ("learn_accept") against the server's current domain and account tables. Entries whose domain
  // the server does not host are left out. An unreachable CLI leaves the non-mail accounts as far
  // as they got, with a log line. Runs with the settings' writer lock held throughout, the CLI
  // exchange included (Settings::RebuildFilteredLists takes it), and publishes a snapshot with
  // the new lists at its end.
  void RebuildLists();
  // The lists are read from store and published by applier.
  SettingsFilteredLists(const SettingsStore& store, SettingsApplier& applier)
      : store_(store), applier_(applier) {}
  ~SettingsFilteredLists() = default;
  SettingsFilteredLists(const SettingsFilteredLists&) = delete;
  SettingsFilteredLists& operator=(const SettingsFilteredLists&) = delete;

 private:
  const SettingsStore& store_;
  SettingsApplier& applier_;
};
