// Address routing as the mail server's Router does it, from the server's router table and
// router settings, followed by the resolution of a routed address to its real account
// (detail and mailbox prefixes, domain aliases, forwarders, account aliases).
// Nothing here throws on bad data: problems are reported by log lines and the address is
// left as far as it got.
#pragma once
#include <string>

#include "cgp/address.h"

namespace cgp {

// One side of a router entry.
struct RouterPattern {
  RouterPattern(const std::string& text, bool address);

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

// Reloads the router when "Settings/Router.data" or "SharedDomains/Settings/Router.data"
// changed; true when it did.
bool LoadRouter();
// Takes ownership of an entry parsed from a router table; null is ignored.
void AddRouterEntry(RouterEntry* entry);
void ClearRouter();

// The address as the server routes it; the argument is not changed.
Address Route(const Address& address);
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
// the end of the input and hands every entry to cgp::AddRouterEntry. False on a syntax error,
// after the error line has been written; the entries read before it stay.
bool RouterTableRules();

}  // namespace cgparser
