// What a client takes from its controller's replies: texts, numbers and scores under the reply
// keys, the domain alias table, compact address lists, and the whole of the envelope-analysis and
// scoring replies. The controller is a peer: every reader accepts any value and answers the
// missing or unusable parts as empty, 0 or "unchanged". Never throws (but std::bad_alloc).
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "cgp/address.h"
#include "cgp/dataset.h"
#include "cgp/serverfiles.h"

struct MessageInfo;

namespace client_reply {

// The entry under key of a dictionary value; null when missing (or the value is no dictionary).
const cgp::data_set* Find(const cgp::data_set& reply, const char* key);
// The decimal number leading a string value; 0 when missing or no number.
std::int64_t NumberOf(const cgp::data_set* value);
// A decimal floating-point text; 0 when missing, no number, or not finite.
double ScoreOf(const cgp::data_set* value);

// Longest domain name, and most addresses one reply's address list gives.
inline constexpr std::size_t kMaxDomainName = 255;
inline constexpr std::size_t kMaxReplyAddresses = 10000;

// A name that may stand in a domain alias table: not empty, at most kMaxDomainName bytes, no
// blank or control byte (the names are logged and become local domains).
bool IsDomainName(const std::string& name);
// A domain alias table: each key with the texts of its array's elements. Names that are no
// domain names are left out: an empty domain made local would make every address without a
// domain local.
cgp::DomainAliasTable AliasTableOf(const cgp::data_set& value);
// A compact address list joined by "," (empty pieces skipped), read from the main domain on;
// at most kMaxReplyAddresses pieces are read.
std::set<cgp::Address> AddressListOf(const std::string& text);

// A GetMessageInfo reply: with an "m" of more than 20 elements its first 20 set the travelling
// flags and element 20 the learn domain (else they stay); the recipients become "r" (none
// without it); the log becomes "w" made fit for the request's log lines (control::PeerLogBlock:
// the scan prints it on the mail server's channel).
void ReadMessageInfo(const cgp::data_set& reply, MessageInfo& info, std::string& log);
// A GetScore reply: the score "r" (0 when unusable); the log becomes "w", made fit as above.
double ReadScore(const cgp::data_set& reply, std::string& log);

}  // namespace client_reply
