// The mail server's picture of its domains and accounts, read from the server's own files under
// the base directory: the main domain name, local and shared domains with their directories,
// domain aliases, account aliases, forwarders, groups, mailing lists and IP addresses.
// Never throws for bad or missing files: a file that cannot be read counts as empty.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "cgp/address.h"
#include "cgp/core_values.h"
#include "kel/log.h"
#include "kel/mutex.h"

namespace cgp {

using NameSet = std::set<std::string>;
// domain -> set of alias domain names
using DomainAliasTable = std::map<std::string, NameSet>;

// Lock order of the mail-server integration, the one order wherever two of its locks are held:
//   RouterMutex -> AccountsMutex -> the guard of ReadMainDomainName
//   -> DataSet::LoadMutex -> ParserMutex -> the qualifying-domain lock -> the DataSet handle lock.
// A lock is never taken while a later one is held. Above all, nothing that runs under
// ParserMutex loads a text or a file: the router rules get the main domain name and the
// qualifying domain before the parse starts (RouterTableParse), because the first read of the
// main domain name loads "Settings/Main.settings" and so takes DataSet::LoadMutex. The locks of
// the shared CLI session (shared_cli.h), of the controller link and of GetMainDomainName stand
// before DataSet::LoadMutex and are never taken under RouterMutex or AccountsMutex.

// Guards every table below. Recursive.
kel::MutexInterface& AccountsMutex();
// Guards the router tables (router.h).
kel::MutexInterface& RouterMutex();

// The process-wide tables. Read and written only while AccountsMutex is held.
struct DomainTables {
  NameSet local_domains;   // main domain and the lower-case folders of "Domains"
  NameSet shared_domains;  // folders of "SharedDomains" and of the shared base path
  NameSet peer_domains;    // domains received from cluster peers; never shrinks
  NameSet all_domains;     // union of the three: what "local domain" means everywhere
  std::map<std::string, std::string> directories;   // domain -> folder
  DomainAliasTable domain_aliases;                  // domain -> alias domains
  std::map<std::string, std::string> real_domains;  // domain or alias -> real domain
  std::map<std::string, std::map<std::string, std::string>> account_aliases;  // alias -> account
  std::map<std::string, std::map<std::string, Address>> forwarders;
  std::map<std::string, NameSet> groups;
  std::map<std::string, NameSet> lists;
  std::map<std::string, std::string> ip_domains;  // IP address text -> domain
  std::string ip_fallback_domain;
  std::map<std::string, std::int64_t> domain_alias_file_times;
  std::map<std::string, std::int64_t> alias_file_times;
};
DomainTables& Tables();

// Highest modification time of the domain alias files seen so far; read without a lock.
extern std::atomic<std::int64_t> DomainTablesTime;

// The server's main domain name ("DomainName" of "Settings/Main.settings"), lower-cased, read
// once per process; empty when missing.
const std::string& ReadMainDomainName();
// For tests that run in several base directories in one process: the next ReadMainDomainName
// reads the file again. The program never calls it.
void ForgetMainDomainName();

// Rebuilds every table from the server's files.
void LoadDomains();

// Exact, case-sensitive test against the set of all local domains.
bool IsLocalDomain(const std::string& domain);
void GetLocalDomains(NameSet& out);
void GetSharedDomains(NameSet& out);
void GetDomainAliases(DomainAliasTable& out);
std::int64_t GetDomainsTime();

// Merges a cluster peer's domain alias table; true when anything changed.
bool MergeDomainAliases(const DomainAliasTable& peer);

// A step-by-step line of the routing and account code, written only while debug logging is
// on; the parts are not even formatted otherwise (routing runs for every envelope address).
template <class... Parts>
[[gnu::cold, gnu::noinline]] void WriteDebugLine(const Parts&... parts) {
  kel::logline line;
  (line << ... << parts);
}
// The switch is read where the line is asked for, so that a call costs one test while debug
// logging is off.
template <class... Parts>
inline void DebugLine(const Parts&... parts) {
  if (DebugLog) WriteDebugLine(parts...);
}

// Suffixes of the service addresses that every mailing list answers to.
inline constexpr const char* kListServiceSuffixes[] = {
    "-on",    "-off",  "-subscribe", "-unsubscribe", "-feed",    "-digest",
    "-index", "-null", "-confirm",   "-admin",       "-request", "-report"};

}  // namespace cgp
