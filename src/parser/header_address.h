// The address of an address header (From, Sender, List-Id, ...) as the envelope analysis and
// training by forward compare it: the first value of the header, the part inside its first angle
// brackets when it has them, split into user and domain, both lower-case. Never throws.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "cgp/address.h"
#include "kel/keyed_hash.h"

// Header table of the message reader: lower-case names to every value of that header.
using HeaderValues = std::unordered_map<std::string, std::vector<std::string>, kel::TextHash>;

// The address in the first value of the header named (lower-case); user and domain empty when
// the header is missing or has no value. Split at the first "@", else at the first "%"; without
// either the whole text is the user. A List-Id "<id>" thus gives the identifier as the user.
cgp::Address ParseHeaderAddress(const HeaderValues& headers, const std::string& name);
// The same, written into address (whose strings keep their room).
void ParseHeaderAddress(const HeaderValues& headers, const std::string& name,
                        cgp::Address& address);
// The same, of the header's values as found in the table (null when it has no entry).
void ParseHeaderAddress(const std::vector<std::string>* values, cgp::Address& address);
