// Address routing as the mail server's Router does it, from the server's router table and
// router settings, followed by the resolution of a routed address to its real account
// (detail and mailbox prefixes, domain aliases, forwarders, account aliases).
// Nothing here throws on bad data: problems are reported by log lines and the address is
// left as far as it got.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "cgp/address.h"

namespace cgp {

// One side of a router entry.
struct RouterPattern {
  // An <address> pattern without "@" is completed with the qualifying domain of the moment.
  RouterPattern(const std::string& text, bool address);
  // The same with the qualifying domain given (the router rules read it before the parse).
  RouterPattern(const std::string& text, bool address, const std::string& qualifier);

  std::string text;    // lower-cased text up to the first unescaped "*"
  std::string suffix;  // text after that "*"
  bool wildcard = false;
  bool comment = false;  // the text holds "("
  bool address = false;  // written as <address> on the left side

  // When `value` matches `left`, rewrites it through `right` and returns true.
  static bool Match(std::string& value, const RouterPattern& left, const RouterPattern& right);
};

// A router table line; owns both sides.
struct RouterEntry {
  RouterEntry(RouterPattern* left, RouterPattern* right) : left(left), right(right) {}
  ~RouterEntry();
  RouterEntry(const RouterEntry&) = delete;
  RouterEntry& operator=(const RouterEntry&) = delete;

  RouterPattern* left;
  RouterPattern* right;
};

// Passes after which routing gives up as a loop.
inline constexpr int kMaxRouterPasses = 20;
// Substitutions after which a forwarder chain is treated as a loop (the first is depth 0).
inline constexpr int kMaxForwarderDepth = 10;

// One router-table parse. The caller fills in what the rules need from outside before the parse
// starts, since the rules run under ParserMutex and must not call a loader then (a loader takes
// DataSet::LoadMutex, which comes before ParserMutex). The rules collect the entries here and the
// caller adds them to the router afterwards.
struct RouterTableParse {
  std::string main_domain;        // right side of an entry written without one
  std::string qualifying_domain;  // completes an <address> without "@"
  std::vector<std::unique_ptr<RouterEntry>> entries;
};

// Parses one router-table file into parse.entries (those read before a syntax error are kept
// too). False when the file cannot be opened or does not parse.
bool ParseRouterTable(const std::string& path, RouterTableParse& parse);

// Reloads the router when "Settings/Router.data" or "SharedDomains/Settings/Router.data"
// changed; true when it did.
bool LoadRouter();
// The files whose change LoadRouter looks for, as it names them: while none of them changed,
// it finds nothing to reload.
std::vector<std::string> RouterFiles();
// Takes ownership of an entry parsed from a router table; null is ignored.
void AddRouterEntry(RouterEntry* entry);
void ClearRouter();

// The address as the server routes it; the argument is not changed.
Address Route(const Address& address);
// The same, written over routed (whose strings keep their room); routed may be the address.
void Route(const Address& address, Address& routed);
// True when the address is the plain target of an address entry of the router table.
bool IsRouterTarget(const Address& address);

// Resolves the routed address in place to its real account.
Address& GetRealAccountName(Address& address);
void GetRealDomainName(std::string& domain);
// user "@" domain of the real account behind the address text.
std::string GetRealAddress(const std::string& text);

}  // namespace cgp

namespace cgparser {

// The router-table rules of the grammar (router_grammar.cpp): reads router-mode tokens up to
// the end of the input into the entries of the cgp::RouterTableParse in progress. False on a
// syntax error, after the error line has been written; the entries read before it stay. A router
// parse not started by cgp::ParseRouterTable has nothing to fill and is refused the same way.
bool RouterTableRules();

}  // namespace cgparser
