// Scanned and accept-learn addresses, read from the settings (see filtered_addresses.h).
#include "scan/filtered_addresses.h"

#include <set>
#include <string>

#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"

namespace {

// Entries of a local domain count; every entry does when the server has no main domain name.
bool Counts(const std::string& domain) {
  return GetMainDomainName().empty() || cgp::IsLocalDomain(domain);
}

// The address is one of the accounts of the set's "@" entries, resolved to real accounts.
bool IsListedAccount(const cgp::Address& address, const std::set<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (entry.find('@') == std::string::npos) continue;
    const cgp::Address account = ResolveAccount(entry);
    if (account == address && Counts(account.domain)) return true;
  }
  return false;
}

}  // namespace

bool IsFilteredAddress(const cgp::Address& address) {
  Settings& settings = Tarnquill::Instance().GetSettings();
  if (settings.GetBool("filter_scanalllocaldomains") && cgp::IsLocalDomain(address.domain)) {
    return true;
  }
  std::set<std::string> entries;
  settings.GetStringSet("filter_scan", entries);
  if (entries.count(address.domain) != 0 && Counts(address.domain)) return true;
  return IsListedAccount(address, entries);
}

bool IsLearnAccepted(const cgp::Address& address) {
  std::set<std::string> entries;
  Tarnquill::Instance().GetSettings().GetStringSet("learn_accept", entries);
  for (const std::string& entry : entries) {
    if (entry.find('@') != std::string::npos) continue;
    std::string domain = entry;
    cgp::GetRealDomainName(domain);
    if (domain == address.domain && Counts(domain)) return true;
  }
  return IsListedAccount(address, entries);
}
