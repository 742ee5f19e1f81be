// Router emulation: loads the server's router table and settings, rewrites addresses pass after
// pass as the server's Router does, and resolves a routed address to its real account.
#include "cgp/router.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/serverfiles.h"
#include "kel/clock.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/path.h"
#include "kel/strings.h"

namespace cgp {

namespace {

const char kRouterFile[] = "Settings/Router.data";
const char kRouterFolder[] = "Settings";
const char kSharedRouterFile[] = "SharedDomains/Settings/Router.data";
const char kRouterSettingsFile[] = "Settings/Router.settings";

// A folder as stat saw it: while all of it is the same, no entry was added, removed or renamed.
struct FolderStamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder modified this much before the clock is settled: an entry added, removed or renamed
// from now on gives it a later modification time, which one within the clock's last tick might
// not show.
constexpr std::int64_t kSettledFolderSeconds = 2;

// The stamp of the folder, when it is one and its time is settled.
std::optional<FolderStamp> SettledFolderStamp(const char* folder) {
  FolderStamp stamp;
  stamp.path = kel::ResolvePath(folder);
  struct stat info;
  if (::stat(stamp.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  if (info.st_mtim.tv_sec > kel::SystemTime() - kSettledFolderSeconds) return std::nullopt;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.modified = info.st_mtim;
  stamp.changed = info.st_ctim;
  return stamp;
}

bool FolderUnchanged(const FolderStamp& stamp) {
  struct stat info;
  return ::stat(stamp.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_dev == stamp.device && info.st_ino == stamp.inode &&
         SameTime(info.st_mtim, stamp.modified) && SameTime(info.st_ctim, stamp.changed);
}

// Router state; guarded by RouterMutex.
struct RouterState {
  std::vector<std::unique_ptr<RouterEntry>> address_entries;
  std::vector<std::unique_ptr<RouterEntry>> domain_entries;
  std::int64_t files_stamp = 0;
  // The stamp is an XOR of two file times and is 0 whenever the main table is one second newer
  // than the shared one; the first load must not take that for "unchanged".
  bool loaded = false;
  // The settings folder as it was when the main table was missing in every spelling of its
  // name: until the folder changes, it is still missing, and the folder is not listed again to
  // look for it before every message.
  std::optional<FolderStamp> table_missing_in;
};

RouterState& State() {
  static RouterState state;
  return state;
}

void LogInvalidEntry(const RouterEntry& entry) {
  kel::logline() << "Invalid router entry (<" << entry.left->text << "> = " << entry.right->text
                 << "*" << entry.right->suffix << "), check the Router webadmin page of CGPro";
}

// Addresses handed to these transports leave the server's own routing.
bool EndsWithTransport(const std::string& domain) {
  for (const char* ending : {".smtp", ".local", ".pipe"}) {
    const std::string suffix(ending);
    if (domain.size() >= suffix.size() &&
        kel::EqualsNoCase(std::string_view(domain).substr(domain.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

// An IP literal ("[a.b.c.d]") becomes the domain that owns the address.
void ResolveIPDomain(std::string& domain) {
  kel::MutexLock lock(AccountsMutex());
  const DomainTables& t = Tables();
  DebugLine("Trying to match IP ", domain, " with a domain name");
  auto it = t.ip_domains.find(domain);
  if (it != t.ip_domains.end()) {
    domain = it->second;
    return;
  }
  kel::logline() << "No explicitely defined entry found, fallback to " << t.ip_fallback_domain;
  domain = t.ip_fallback_domain;
}

// One pass per loop turn, as many as the table asks for up to kMaxRouterPasses.
void RouterLoop(Address& address) {
  const RouterState& state = State();
  for (int depth = 1;; ++depth) {
    if (depth > kMaxRouterPasses) {
      kel::logline() << "Internal loop into filter's router. If there's no internal loop into "
                        "Communigate Pro router, please contact Dorvalune.";
      return;
    }
    if (address.user.empty() && address.domain.empty()) {
      DebugLine("Router: Empty address");
      return;
    }
    DebugLine("Entering Router Loop ", depth);
    DebugLine("Trying to route ", EMail(address));

    if (address.domain == "blacklisted") {
      address = SplitAddress(address.user);
      continue;
    }
    if (address.domain.ends_with("@blacklisted")) {
      address.domain = SplitAddress(address.domain).user;
      continue;
    }

    // Without entries of a kind nothing can match it: the texts compared are not even made.
    bool matched = false;
    std::string full;
    if (!state.address_entries.empty()) full = address.user + "@" + address.domain;
    for (const auto& entry : state.address_entries) {
      const RouterPattern& left = *entry->left;
      const RouterPattern& right = *entry->right;
      DebugLine("Testing address entry ", left.text, left.suffix);
      if (left.wildcard) {
        if (RouterPattern::Match(full, left, right)) {
          address = SplitAddress(full);
          matched = true;
          break;
        }
      } else if (left.text == full) {
        if (right.wildcard) {
          LogInvalidEntry(*entry);
          address = SplitAddress(right.text + "*" + right.suffix);
        } else {
          address = SplitAddress(right.text);
        }
        matched = true;
        break;
      }
    }
    if (matched) {
      DebugLine("Matched. Replacing by ", EMail(address));
      if (address.domain.find('@') == std::string::npos && !EndsWithTransport(address.domain))
        continue;
      return;
    }

    if (state.domain_entries.empty()) return;
    std::string domain = address.domain;
    for (const auto& entry : state.domain_entries) {
      const RouterPattern& left = *entry->left;
      const RouterPattern& right = *entry->right;
      DebugLine("Testing domain entry ", left.text, left.suffix);
      if (left.wildcard) {
        if (RouterPattern::Match(domain, left, right)) {
          matched = true;
          break;
        }
      } else if (left.text == domain) {
        if (right.wildcard) {
          LogInvalidEntry(*entry);
          domain = right.text + "*" + right.suffix;
        } else {
          domain = right.text;
        }
        matched = true;
        break;
      }
    }
    if (!matched) return;
    address.domain = domain;
    DebugLine("Matched. Replacing by ", domain);
  }
}

// The steps of GetRealAccountName, each with AccountsMutex held by the caller: one lock for the
// three steps rather than one each, as an address is resolved several times per message.
void RealDomainName(std::string& domain) {
  DebugLine("Searching real domain name for ", domain);
  if (domain.empty()) {
    domain = ReadMainDomainName();
    DebugLine("Empty string, defaulting to ", domain);
    return;
  }
  const auto& real = Tables().real_domains;
  auto it = real.find(domain);
  if (it == real.end()) {
    DebugLine("Domain not found");
    return;
  }
  DebugLine("Domain found: ", it->second);
  domain = it->second;
}

bool ResolveForwarder(Address& address, int depth) {
  const DomainTables& t = Tables();
  auto domain = t.forwarders.find(address.domain);
  if (domain == t.forwarders.end()) {
    DebugLine("Account not found in forwarders list");
    return false;
  }
  auto forwarder = domain->second.find(address.user);
  if (forwarder == domain->second.end()) {
    DebugLine("Domain found, account is not an forwarder: ", EMail(address));
    return false;
  }
  address.user = forwarder->second.user;
  if (!forwarder->second.domain.empty()) address.domain = forwarder->second.domain;
  if (depth >= kMaxForwarderDepth) {
    kel::logline() << "Forwarder loop found, skipping: " << EMail(address);
  } else {
    ResolveForwarder(address, depth + 1);
  }
  DebugLine("Account found: ", EMail(address));
  return true;
}

bool ResolveAlias(Address& address) {
  const DomainTables& t = Tables();
  auto domain = t.account_aliases.find(address.domain);
  if (domain == t.account_aliases.end()) {
    DebugLine("Account not found in aliases list");
    return false;
  }
  auto alias = domain->second.find(address.user);
  if (alias == domain->second.end()) {
    DebugLine("Domain found, account is not an alias: ", EMail(address));
    return false;
  }
  address.user = alias->second;
  DebugLine("Account found: ", EMail(address));
  return true;
}

}  // namespace

RouterPattern::RouterPattern(const std::string& pattern, bool address_flag)
    : RouterPattern(pattern, address_flag, address_flag ? QualifyingDomain() : std::string()) {}

RouterPattern::RouterPattern(const std::string& pattern, bool address_flag,
                             const std::string& qualifier)
    : text(kel::ToLowerCopy(pattern)) {
  // The qualifier may be written with capitals; pattern texts are compared in lower case.
  if (address_flag && text.find('@') == std::string::npos)
    text += "@" + kel::ToLowerCopy(qualifier);
  comment = text.find('(') != std::string::npos;
  // "\*" is a literal star (the backslash stays); a star at the very start always counts.
  for (std::size_t star = text.find('*'); star != std::string::npos;
       star = text.find('*', star + 1)) {
    if (star == 0 || text[star - 1] != '\\') {
      wildcard = true;
      suffix = text.substr(star + 1);
      text.erase(star);
      break;
    }
  }
  address = address_flag;
}

bool RouterPattern::Match(std::string& value, const RouterPattern& left,
                          const RouterPattern& right) {
  if (value.size() < left.text.size() + left.suffix.size()) return false;
  if (!kel::StartsWithNoCase(value, left.text) || !kel::EndsWith(value, left.suffix)) return false;
  if (right.wildcard) {
    const std::string middle =
        value.substr(left.text.size(), value.size() - left.text.size() - left.suffix.size());
    value = right.text + middle + right.suffix;
  } else {
    value = right.text;
  }
  return true;
}

RouterEntry::~RouterEntry() {
  delete left;
  delete right;
}

void AddRouterEntry(RouterEntry* entry) {
  if (entry == nullptr) return;
  kel::MutexLock lock(RouterMutex());
  auto& list = entry->left->address ? State().address_entries : State().domain_entries;
  list.emplace_back(entry);
}

void ClearRouter() {
  kel::MutexLock lock(RouterMutex());
  State().address_entries.clear();
  State().domain_entries.clear();
}

std::vector<std::string> RouterFiles() { return {kRouterFile, kSharedRouterFile}; }

bool LoadRouter() {
  kel::MutexLock lock(RouterMutex());
  RouterState& state = State();
  if (state.table_missing_in && FolderUnchanged(*state.table_missing_in)) return false;
  state.table_missing_in.reset();
  // One look at the file: this runs before every scanned message.
  struct stat main_file;
  const std::string main_path = kel::ResolvePath(kRouterFile);
  if (::stat(main_path.c_str(), &main_file) != 0) {
    // Missing for good only when no entry of that name is there at all: a link whose target is
    // missing comes to life without its folder changing.
    struct stat entry;
    if (errno == ENOENT && ::lstat(main_path.c_str(), &entry) != 0 && errno == ENOENT)
      state.table_missing_in = SettledFolderStamp(kRouterFolder);
    return false;
  }
  if (S_ISDIR(main_file.st_mode)) return false;

  const auto main_time = static_cast<std::int64_t>(main_file.st_mtime);
  const std::int64_t shared_time = kel::FileTime(kSharedRouterFile);
  const std::int64_t stamp = main_time ^ (shared_time < 0 ? 0 : shared_time + 1);
  if (state.loaded && stamp == state.files_stamp) return false;
  state.loaded = true;
  state.files_stamp = stamp;
  ClearRouter();

  DataSet settings = DataSet::FromFile(kRouterSettingsFile);
  if (settings.Get() == nullptr || settings.Get()->GetType() == DataSet::EMPTY) return false;
  const data_set& node = *settings.Get();
  auto member = [&node](const char* key) -> const data_set* {
    if (node.GetType() != DataSet::DICTIONARY) return nullptr;
    auto it = node.dictionary.find(key);
    return it == node.dictionary.end() ? nullptr : it->second.Get();
  };

  // Set once, so that a SplitAddress on another thread never sees the main domain in passing.
  const data_set* qualifier = member("DomainQualifier");
  const data_set* extend = member("ExtendNonQualifiedDomains");
  SetQualifyingDomain(qualifier && extend && kel::ToLowerCopy(extend->text) == "yes"
                          ? qualifier->text
                          : ReadMainDomainName());

  if (const data_set* aliases = member("GlobalAliases");
      aliases && aliases->GetType() == DataSet::DICTIONARY) {
    for (const auto& [name, target] : aliases->dictionary) {
      const Address from = SplitAddress(name);
      const Address to = SplitAddress(target.Get() ? target.Get()->text : std::string());
      // Matches the name in every domain: prefix "name@", any rest.
      auto left = std::make_unique<RouterPattern>("", false);
      left->text = from.user + "@";
      left->wildcard = true;
      left->address = true;
      auto right = std::make_unique<RouterPattern>("", false);
      right->text = to.user + "@" + to.domain;
      state.address_entries.push_back(
          std::make_unique<RouterEntry>(left.release(), right.release()));
    }
  }

  // What the rules need is read now, before the parser mutex is taken: the main domain name
  // may still have to be loaded from its file.
  RouterTableParse parse;
  parse.main_domain = ReadMainDomainName();
  parse.qualifying_domain = QualifyingDomain();
  ParseRouterTable(kRouterFile, parse);
  if (kel::FileExists(kSharedRouterFile) && !kel::IsDirectory(kSharedRouterFile)) {
    ParseRouterTable(kSharedRouterFile, parse);
  }
  for (auto& entry : parse.entries) AddRouterEntry(entry.release());
  return true;
}

Address Route(const Address& address) {
  Address routed;
  Route(address, routed);
  return routed;
}

void Route(const Address& address, Address& routed) {
  routed = address;
  kel::MutexLock lock(RouterMutex());
  if (!routed.domain.empty() && routed.domain[0] == '[') ResolveIPDomain(routed.domain);
  RouterLoop(routed);
  constexpr std::string_view kHere = ".here";
  if (routed.domain.ends_with(kHere)) routed.domain.resize(routed.domain.size() - kHere.size());
}

bool IsRouterTarget(const Address& address) {
  kel::MutexLock lock(RouterMutex());
  for (const auto& entry : State().address_entries) {
    const RouterPattern& left = *entry->left;
    const RouterPattern& right = *entry->right;
    if (left.wildcard || right.wildcard || left.comment || right.comment) continue;
    const Address target = SplitAddress(right.text);
    if (target.user == address.user && target.domain == address.domain) return true;
  }
  return false;
}

void GetRealDomainName(std::string& domain) {
  kel::MutexLock lock(AccountsMutex());
  RealDomainName(domain);
}

Address& GetRealAccountName(Address& address) {
  DebugLine("Searching real account name for ", EMail(address));
  if (std::size_t plus = address.user.find('+'); plus != std::string::npos) {
    DebugLine("Removing account detail information (account+detail)");
    address.user.erase(plus);
  }
  if (std::size_t hash = address.user.find('#'); hash != std::string::npos) {
    DebugLine("Removing direct mailbox information (mailbox#account)");
    address.user.erase(0, hash + 1);
  }
  kel::MutexLock lock(AccountsMutex());
  RealDomainName(address.domain);
  ResolveForwarder(address, 0);
  ResolveAlias(address);
  return address;
}

std::string GetRealAddress(const std::string& text) {
  Address address = SplitAddress(text);
  GetRealAccountName(address);
  return address.user + "@" + address.domain;
}

}  // namespace cgp
