// Entry points most of the filter uses: the main domain name and the real account behind an
// address (locally from the server's files, or from the cluster controller in client mode),
// the local domains as page data, a domain's folder, the mail-access test of account settings
// and the compact recipient lists of cluster control.
// In client mode GetMainDomainName and ResolveAccount let ControllerException pass.
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgp/address.h"
#include "cgp/dataset.h"

// (user, domain), both lower-case.
using AddressPair = std::pair<std::string, std::string>;

const std::string& GetMainDomainName();
// Lets the next GetMainDomainName ask again (ForgetMainDomainName calls it).
void ForgetAskedMainDomainName();
cgp::Address ResolveAccount(const std::string& text);
// ResolveAccount of the address text already split (cgp::SplitAddress).
cgp::Address ResolveAccount(cgp::Address address);
// The same, written over resolved (whose strings keep their room); resolved may be the address.
void ResolveAccount(const cgp::Address& address, cgp::Address& resolved);
std::string GetDomainDirectory(const std::string& domain);
std::set<std::string> GetLocalDomains();
// Appends one string value per local domain, in name order, to the vector or to the elements
// of an array value.
void ListLocalDomains(std::vector<cgp::DataSet>& out);
void ListLocalDomains(cgp::DataSet& array);
// Whether account settings (as the CLI gives them) allow mail: true without "AccessModes", for
// the word "All" and for an array holding "Mail"; false for "None" and any other value.
bool HasMailAccess(const cgp::DataSet& settings);
void ParseAddressList(const std::vector<std::string>& in, std::set<AddressPair>& out);
void FormatAddressList(const std::set<AddressPair>& in, std::vector<std::string>& out);
