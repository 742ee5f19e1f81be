// Reads the mail server's domain and account files into the process-wide tables.
#include "cgp/serverfiles.h"

#include <mutex>
#include <vector>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/domain_helpers.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace cgp {

// Builds the process-wide domain tables from the server's folders and settings files. LoadDomains,
// holding AccountsMutex, clears the domain lists, registers the main domain and every lower-case
// folder under Domains, SharedDomains and the shared base, then has LoadDomainData read each
// domain's aliases, settings, forwarders, groups and lists and rebuild the real-domain map.
// Domain-alias and account-alias files are reread only when their modification time differs from
// the one stored for that domain; the other files are reread on every load. MergeDomainAliases
// adds alias tables from peers, and the main domain name is cached once behind its own mutex and
// atomic flag. DomainTablesTime holds the newest domain-alias file time seen and never goes down.
std::atomic<std::int64_t> DomainTablesTime{0};

// Guards everything reached through Tables(); a function-local static, so it exists on first use
// whatever the order of static initialisation.
kel::MutexInterface& AccountsMutex() {
  static kel::MutexInterface mutex;
  return mutex;
}

kel::MutexInterface& RouterMutex() {
  static kel::MutexInterface mutex;
  return mutex;
}

DomainTables& Tables() {
  static DomainTables tables;
  return tables;
}

// Goes through IsLocalDomain, which takes AccountsMutex and looks in all_domains, so shared and
// peer domains count as local too.
bool Address::IsLocal() const { return IsLocalDomain(domain); }

namespace {

const char kMainDomainFolder[] = "Accounts";

// Node accessors: a missing value reads as empty.
int TypeOf(const DataSet& value) { return value.Get() ? value.Get()->GetType() : DataSet::EMPTY; }

// True when the value holds text, elements or entries.
bool HasContent(const DataSet& value) {
  const data_set* node = value.Get();
  return node && (!node->text.empty() || !node->array.empty() || !node->dictionary.empty());
}

// The elements of an array value; a single name counts as a list of that one name when
// `single` is set.
std::vector<std::string> Names(const DataSet& value, bool single) {
  // Example: an array ["a","b"] gives {"a","b"}; a string "x" gives {"x"} only when single is set;
  // a dictionary or a missing value gives nothing.
  std::vector<std::string> names;
  const data_set* node = value.Get();
  if (!node) return names;
  if (node->GetType() == DataSet::ARRAY) {
    for (const DataSet& element : node->array) names.push_back(TextOf(element));
  } else if (single && node->GetType() == DataSet::STRING) {
    names.push_back(node->text);
  }
  return names;
}

template <class Visit>
void ForEachEntry(const DataSet& value, Visit visit) {
  // A value that is not a dictionary visits nothing, so a malformed file leaves the caller's table
  // cleared but empty.
  const data_set* node = value.Get();
  if (!node || node->GetType() != DataSet::DICTIONARY) return;
  for (const auto& [key, entry] : node->dictionary) visit(key, entry);
}

DataSet Member(const DataSet& value, const std::string& key, bool& found) {
  // found separates a missing key from a key whose value is empty.
  found = false;
  const data_set* node = value.Get();
  if (!node || node->GetType() != DataSet::DICTIONARY) return DataSet(DataSet::EMPTY);
  auto it = node->dictionary.find(key);
  if (it == node->dictionary.end()) return DataSet(DataSet::EMPTY);
  found = true;
  return it->second;
}

// Adds the lower-case folders of `parent` to `set` and to the directory table; a name with an
// upper-case letter is never a domain.
void FindDomainFolders(const std::string& parent, const std::string& prefix, NameSet& set,
                       const char* what) {
  DomainTables& t = Tables();
  kel::DirIterator it(parent);
  while (it.Next()) {
    const std::string name = it.Name();
    const std::string path = prefix + name;
    // Skips plain files and names such as "Example.com"; emplace keeps the path recorded first, so
    // a later folder never replaces the main domain's "Accounts".
    if (!kel::IsDirectory(path) || name != kel::ToLowerCopy(name)) continue;
    set.insert(name);
    DebugLine(std::string("Found ") + what + " domain " + name + " at " + path);
    t.directories.emplace(name, path);
  }
}

void RebuildRealDomains() {
  DomainTables& t = Tables();
  // Each domain maps to itself and each alias to its domain: {"a.com": {"b.com"}} gives
  // a.com→a.com and b.com→a.com; an alias listed under two domains ends with the later one.
  t.real_domains.clear();
  for (const auto& [domain, aliases] : t.domain_aliases) {
    t.real_domains[domain] = domain;
    for (const std::string& alias : aliases) t.real_domains[alias] = domain;
  }
}

void RebuildAllDomains() {
  DomainTables& t = Tables();
  // Recomputed from scratch whenever local, shared or peer domains change, so it is their exact
  // union.
  t.all_domains = t.local_domains;
  t.all_domains.insert(t.shared_domains.begin(), t.shared_domains.end());
  t.all_domains.insert(t.peer_domains.begin(), t.peer_domains.end());
}

void LoadDomainAliases(const std::string& dom, const std::string& dir) {
  DomainTables& t = Tables();
  const std::string file = dir + "/Settings/domainAliases.data";
  DebugLine("Searching Aliases for domain " + dom + " in file " + file);
  // The first look at a domain creates its stored time as 0, which stands for "no file".
  std::int64_t& stored = t.domain_alias_file_times[dom];
  if (!kel::FileExists(file)) {
    DebugLine("No alias for domain " + dom);
    if (stored != 0) {
      stored = 0;
      t.domain_aliases[dom].clear();
    }
    // Makes sure the domain has an alias entry even without a file, so RebuildRealDomains still
    // maps it to itself.
    t.domain_aliases[dom];
  } else if (const std::int64_t time = kel::FileTime(file); time != stored) {
    stored = time;
    DataSet value = DataSet::FromFile(file);
    // The time is already stored, so an empty or unreadable file keeps the previous aliases until
    // the file changes again.
    if (TypeOf(value) != DataSet::EMPTY) {
      NameSet& aliases = t.domain_aliases[dom];
      aliases.clear();
      for (const std::string& name : Names(value, true)) {
        const std::string alias = kel::ToLowerCopy(name);
        aliases.insert(alias);
        DebugLine("Found alias " + alias + " for domain " + dom);
      }
    }
  } else {
    DebugLine("Domain alias data already up-to-date");
  }
  if (stored > DomainTablesTime) DomainTablesTime = stored;
}

void LoadAccountAliases(const std::string& dom, const std::string& dir) {
  DomainTables& t = Tables();
  const std::string file = dir + "/Settings/aliases.data";
  std::int64_t& stored = t.alias_file_times[dom];
  // aliases.data maps each account to its alias names; they are reversed here, lower-cased:
  // {"John": ["JJ"]} gives jj→john.
  auto& aliases = t.account_aliases[dom];
  if (!kel::FileExists(file)) {
    if (stored != 0) {
      stored = 0;
      aliases.clear();
    }
    return;
  }
  const std::int64_t time = kel::FileTime(file);
  if (time == stored) return;
  stored = time;
  DataSet value = DataSet::FromFile(file);
  if (TypeOf(value) == DataSet::EMPTY) return;
  aliases.clear();
  ForEachEntry(value, [&](const std::string& key, const DataSet& names) {
    const std::string account = kel::ToLowerCopy(key);
    for (const std::string& name : Names(names, false)) {
      // emplace keeps the first account that claims an alias; a single string instead of an array
      // adds nothing.
      if (!name.empty()) aliases.emplace(kel::ToLowerCopy(name), account);
    }
  });
}

void LoadDomainSettings(const std::string& dom, const std::string& dir) {
  DomainTables& t = Tables();
  DebugLine("Checking valid IPs for domain " + dom);
  DataSet value = DataSet::FromFile(dir + "/Settings/domain.settings");
  if (TypeOf(value) == DataSet::EMPTY) return;
  bool found = false;
  DataSet ips = Member(value, "IPAddresses", found);
  // emplace keeps the first domain, in directory order, that claims an IP; ip_domains is cleared
  // in LoadDomains beforehand.
  for (const std::string& ip : Names(ips, false)) {
    DebugLine("Found IP: " + ip);
    t.ip_domains.emplace(ip, dom);
  }
  DataSet mode = Member(value, "IPMode", found);
  // The last domain read with "All Available" becomes the fallback for unmatched IP literals.
  if (found && TextOf(mode) == "All Available") t.ip_fallback_domain = dom;
}

void LoadForwarderFile(const std::string& dom, const std::string& dir) {
  DataSet value = DataSet::FromFile(dir + "/Settings/forwarders.data");
  if (TypeOf(value) == DataSet::EMPTY) return;
  // Both the key and the target are lower-cased; an entry with an empty value leaves no forwarder
  // for that name.
  auto& forwarders = Tables().forwarders[dom];
  forwarders.clear();
  ForEachEntry(value, [&](const std::string& key, const DataSet& target) {
    const std::string name = kel::ToLowerCopy(key);
    if (HasContent(target)) {
      forwarders.emplace(name, SplitAddress(kel::ToLowerCopy(TextOf(target))));
    } else {
      forwarders.erase(name);
    }
  });
}

void LoadGroupFile(const std::string& dom, const std::string& dir) {
  DataSet value = DataSet::FromFile(dir + "/Settings/groups.data");
  if (TypeOf(value) == DataSet::EMPTY) return;
  // A group name counts only when its settings hold text, elements or entries.
  NameSet& groups = Tables().groups[dom];
  groups.clear();
  ForEachEntry(value, [&](const std::string& key, const DataSet& settings) {
    if (HasContent(settings)) {
      groups.insert(kel::ToLowerCopy(key));
    } else {
      groups.erase(kel::ToLowerCopy(key));
    }
  });
}

void LoadLists(const std::string& dom, const std::string& dir) {
  DomainTables& t = Tables();
  static const std::string kListEnding = ".list";
  kel::DirIterator it(dir + "/LISTS");
  while (it.Next()) {
    const std::string entry = it.Name();
    if (!kel::EndsWith(entry, kListEnding)) continue;
    // "Sales.list" gives the list "sales", plus one account alias per service suffix pointing to
    // it.
    const std::string list = kel::ToLowerCopy(entry.substr(0, entry.size() - kListEnding.size()));
    t.lists[dom].insert(list);
    // emplace keeps an alias of the same name from aliases.data.
    for (const char* suffix : kListServiceSuffixes)
      t.account_aliases[dom].emplace(list + suffix, list);
  }
}

void LoadDomainData() {
  DomainTables& t = Tables();
  // Reset on every load, so a domain that dropped "All Available" stops being the fallback.
  t.ip_fallback_domain = ReadMainDomainName();
  // Forwarders, groups and lists are rebuilt in full; domain and account aliases persist per
  // domain and change only with their files.
  t.forwarders.clear();
  t.groups.clear();
  t.lists.clear();
  for (const auto& [dom, dir] : t.directories) {
    LoadDomainAliases(dom, dir);
    // Account aliases are loaded before the lists, so the list service aliases added by emplace
    // never replace one from aliases.data.
    LoadAccountAliases(dom, dir);
    LoadDomainSettings(dom, dir);
    LoadForwarderFile(dom, dir);
    LoadGroupFile(dom, dir);
    LoadLists(dom, dir);
  }
  // Runs after every domain's alias file, so real_domains matches domain_aliases.
  RebuildRealDomains();
}

}  // namespace

namespace {

// The main domain name as first read, and whether it was read (set under the mutex, read first
// without it so that routing pays one atomic load).
struct MainDomainNameCache {
  std::mutex mutex;
  std::atomic<bool> read{false};
  std::string name;
};

MainDomainNameCache& MainDomainName() {
  // Allocated and never deleted, so the cache stays usable during static destruction.
  static auto* cache = new MainDomainNameCache();
  return *cache;
}

}  // namespace

const std::string& ReadMainDomainName() {
  MainDomainNameCache& cache = MainDomainName();
  // The acquire load pairs with the release store below, so a reader that sees read as true also
  // sees the finished name; the second check under the mutex keeps two threads from both reading
  // the file.
  if (!cache.read.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.read.load(std::memory_order_relaxed)) {
      DataSet settings = DataSet::FromFile("Settings/Main.settings");
      bool found = false;
      DataSet value = Member(settings, "DomainName", found);
      // A missing DomainName caches "", and it is not reread until ForgetMainDomainName.
      cache.name = found ? kel::ToLowerCopy(TextOf(value)) : std::string();
      cache.read.store(true, std::memory_order_release);
    }
  }
  return cache.name;
}

void ForgetMainDomainName() {
  // The asked name first and on its own: GetMainDomainName holds its lock while it reads here.
  ForgetAskedMainDomainName();
  MainDomainNameCache& cache = MainDomainName();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.name.clear();
  // The next ReadMainDomainName reads Settings/Main.settings again.
  cache.read.store(false, std::memory_order_release);
}

void LoadDomains() {
  kel::MutexLock lock(AccountsMutex());
  DomainTables& t = Tables();
  t.shared_domains.clear();
  t.local_domains.clear();
  t.directories.clear();
  t.ip_domains.clear();

  // Registered before the folder scan, so its "Accounts" path wins over any folder of the same
  // name.
  const std::string& main = ReadMainDomainName();
  if (!main.empty()) {
    t.local_domains.insert(main);
    t.directories.emplace(main, kMainDomainFolder);
    DebugLine("Found local domain " + main + " at " + kMainDomainFolder);
  }
  FindDomainFolders("Domains", "Domains/", t.local_domains, "local");
  FindDomainFolders("SharedDomains", "SharedDomains/", t.shared_domains, "shared");
  const std::string shared_base = SharedBasePath();
  if (!shared_base.empty()) {
    DebugLine("Searching in Shared Base " + shared_base);
    FindDomainFolders(shared_base, shared_base + "/", t.shared_domains, "shared");
  }
  // The servers' own settings folders sit beside the domain folders.
  t.shared_domains.erase("settings");
  t.local_domains.erase("settings");
  t.directories.erase("settings");
  // peer_domains is not cleared here, so domains merged from peers stay in all_domains across
  // reloads.
  RebuildAllDomains();
  LoadDomainData();
}

bool IsLocalDomain(const std::string& domain) {
  kel::MutexLock lock(AccountsMutex());
  return Tables().all_domains.count(domain) != 0;
}

void GetLocalDomains(NameSet& out) {
  kel::MutexLock lock(AccountsMutex());
  // Copied under the lock, so the caller gets a consistent snapshot.
  out = Tables().all_domains;
}

void GetSharedDomains(NameSet& out) {
  kel::MutexLock lock(AccountsMutex());
  out = Tables().shared_domains;
}

void GetDomainAliases(DomainAliasTable& out) {
  kel::MutexLock lock(AccountsMutex());
  out = Tables().domain_aliases;
}

// DomainTablesTime is atomic, so it is read without AccountsMutex.
std::int64_t GetDomainsTime() { return DomainTablesTime; }

bool MergeDomainAliases(const DomainAliasTable& peer) {
  // An empty peer table returns false without taking the lock.
  if (peer.empty()) return false;
  kel::MutexLock lock(AccountsMutex());
  DomainTables& t = Tables();
  bool changed = false;
  for (const auto& [domain, aliases] : peer) {
    auto it = t.domain_aliases.find(domain);
    if (it == t.domain_aliases.end()) {
      t.domain_aliases.emplace(domain, aliases);
      changed = true;
    } else if (it->second != aliases) {
      it->second = aliases;
      changed = true;
    }
    t.peer_domains.insert(domain);
  }
  // The derived maps are rebuilt only when some alias set was added or replaced.
  if (changed) {
    RebuildRealDomains();
    RebuildAllDomains();
  }
  return changed;
}

}  // namespace cgp
