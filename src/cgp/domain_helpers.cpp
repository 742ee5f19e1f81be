// The main domain name, account resolution (locally or through the cluster controller), the
// domain list and directory look-ups, the mail-access test and compact recipient lists.
#include "cgp/domain_helpers.h"

#include "cgp/controller_link.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "kel/mutex.h"
#include "kel/strings.h"

namespace {
// The cached main domain name and the mutex that guards it; GetMainDomainName and
// ForgetAskedMainDomainName both lock it before touching the name.
struct AskedMainDomainName {
  kel::MutexInterface mutex;
  std::string name;
};
AskedMainDomainName& AskedName() {
  static AskedMainDomainName asked;
  return asked;
}
}  // namespace

// Fills the cache from the cluster controller in client mode, or from the server's own files
// otherwise. The name is then kept until ForgetAskedMainDomainName clears it.
const std::string& GetMainDomainName() {
  AskedMainDomainName& asked = AskedName();
  kel::MutexLock lock(asked.mutex);
  // While the name is empty it is asked for again on every call.
  if (asked.name.empty())
    asked.name = ClientMode ? cgp::ControllerServerName() : cgp::ReadMainDomainName();
  return asked.name;
}

void ForgetAskedMainDomainName() {
  AskedMainDomainName& asked = AskedName();
  kel::MutexLock lock(asked.mutex);
  asked.name.clear();
}

cgp::Address ResolveAccount(const std::string& text) {
  return ResolveAccount(cgp::SplitAddress(text));
}

// The address is taken by value so that the two-argument overload can resolve it in place, with
// the same object as source and target.
cgp::Address ResolveAccount(cgp::Address address) {
  ResolveAccount(address, address);
  return address;
}

// In client mode the controller routes a copy of the address. Locally, Route writes the routed
// address into resolved first, and GetRealAccountName then rewrites that result, so the order
// matters.
void ResolveAccount(const cgp::Address& address, cgp::Address& resolved) {
  if (ClientMode) {
    resolved = address;
    cgp::ControllerRouteAccount(resolved);
    return;
  }
  cgp::Route(address, resolved);
  cgp::GetRealAccountName(resolved);
}

// An unknown domain gives an empty string.
std::string GetDomainDirectory(const std::string& domain) {
  kel::MutexLock lock(cgp::AccountsMutex());
  const auto& directories = cgp::Tables().directories;
  auto it = directories.find(domain);
  return it == directories.end() ? std::string() : it->second;
}

std::set<std::string> GetLocalDomains() {
  std::set<std::string> domains;
  cgp::GetLocalDomains(domains);
  return domains;
}

void ListLocalDomains(std::vector<cgp::DataSet>& out) {
  kel::MutexLock lock(cgp::AccountsMutex());
  for (const std::string& domain : cgp::Tables().all_domains) out.emplace_back(domain);
}

void ListLocalDomains(cgp::DataSet& array) {
  if (array.Get() == nullptr) return;
  ListLocalDomains(array.Get()->array);
}

// Settings that are not a dictionary, that lack AccessModes, or whose value is null all count as
// allowing mail.
bool HasMailAccess(const cgp::DataSet& settings) {
  const cgp::data_set* node = settings.Get();
  if (node == nullptr || node->GetType() != cgp::DataSet::DICTIONARY) return true;
  auto modes = node->dictionary.find("AccessModes");
  if (modes == node->dictionary.end()) return true;
  const cgp::data_set* list = modes->second.Get();
  if (list == nullptr) return true;
  // The server writes the two extremes as words, not as arrays.
  if (list->GetType() == cgp::DataSet::STRING) return kel::EqualsNoCase(list->text, "All");
  for (const cgp::DataSet& mode : list->array) {
    if (mode.Get() != nullptr && kel::EqualsNoCase(mode.Get()->text, "Mail")) return true;
  }
  return false;
}

// An entry without '@' takes the domain of the last entry that had one, or the main domain before
// any. For example, {"a@x", "b", "c@y", "d"} gives (a,x), (b,x), (c,y), (d,y).
void ParseAddressList(const std::vector<std::string>& in, std::set<AddressPair>& out) {
  std::string current = GetMainDomainName();
  for (const std::string& text : in) {
    if (text.find('@') == std::string::npos) {
      out.emplace(text, current);
      continue;
    }
    cgp::Address address = cgp::SplitAddress(text);
    current = address.domain;
    out.emplace(address.user, address.domain);
  }
}

// Pairs are sorted by domain and then by user; a user is written bare while its domain matches the
// one before it, starting from the main domain. With main domain m, the pairs (a,m) and (b,x) give
// "a" and "b@x", which ParseAddressList reads back.
void FormatAddressList(const std::set<AddressPair>& in, std::vector<std::string>& out) {
  std::string current = GetMainDomainName();
  std::set<std::pair<std::string, std::string>> by_domain;  // (domain, user)
  for (const auto& [user, domain] : in) by_domain.emplace(domain, user);
  for (const auto& [domain, user] : by_domain) {
    if (domain != current) {
      current = domain;
      out.push_back(user + "@" + domain);
    } else {
      out.push_back(user);
    }
  }
}
