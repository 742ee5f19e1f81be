// Readers of the controller's replies on the client side.
#include "cluster/client_replies.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "cgp/domain_helpers.h"
#include "cluster/control_protocol.h"
#include "kel/strings.h"
#include "scan/message_info.h"

namespace client_reply {

using cgp::TextOf;

// Only dictionaries are searched; the pointer returned points into reply and is valid only while
// reply is.
const cgp::data_set* Find(const cgp::data_set& reply, const char* key) {
  if (reply.type != cgp::DataSet::DICTIONARY) return nullptr;
  const auto found = reply.dictionary.find(key);
  return found == reply.dictionary.end() ? nullptr : found->second.Get();
}

std::int64_t NumberOf(const cgp::data_set* value) {
  const std::string text = TextOf(value);
  std::int64_t number = 0;
  // from_chars takes a leading minus but no plus or spaces, and stops at the first non-digit:
  // "42abc" gives 42, while "abc", "+5" or a text out of int64 range gives 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() ? number : 0;
}

double ScoreOf(const cgp::data_set* value) {
  const std::string text = TextOf(value);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars also parses "inf" and "nan", which isfinite rejects; "1e400" is out of range and
  // fails the parse, so it also gives 0.
  return error == std::errc() && std::isfinite(number) ? number : 0;
}

bool IsDomainName(const std::string& name) {
  if (name.empty() || name.size() > kMaxDomainName) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, every control byte below it and DEL are refused; bytes 0x80 and up pass, so UTF-8
    // names are kept.
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

cgp::DomainAliasTable AliasTableOf(const cgp::data_set& value) {
  cgp::DomainAliasTable table;
  if (value.type != cgp::DataSet::DICTIONARY) return table;
  for (const auto& [domain, names] : value.dictionary) {
    if (!IsDomainName(domain)) continue;
    // operator[] creates the entry before the value is checked, so a valid domain whose value is
    // missing or not an array still appears, with no aliases.
    cgp::NameSet& aliases = table[domain];
    if (names.Get() == nullptr || names->type != cgp::DataSet::ARRAY) continue;
    for (const cgp::DataSet& name : names->array) {
      const std::string alias = TextOf(name.Get());
      if (IsDomainName(alias)) aliases.insert(alias);
    }
  }
  return table;
}

std::set<cgp::Address> AddressListOf(const std::string& text) {
  // Walked piece by piece: a text of commas alone must not become millions of empty pieces.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Walks until the cap or past the end; ",a,,b," gives "a" and "b", and the empty text gives no
  // piece (start moves to 1 and the loop ends).
  while (start <= text.size() && pieces.size() < kMaxReplyAddresses) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::set<AddressPair> pairs;
  ParseAddressList(pieces, pairs);
  std::set<cgp::Address> addresses;
  for (auto& [user, domain] : pairs) addresses.insert({user, domain});
  return addresses;
}

void ReadMessageInfo(const cgp::data_set& reply, MessageInfo& info, std::string& log) {
  const cgp::data_set* flags = Find(reply, control::kReplyMessageFlags);
  if (flags != nullptr && flags->array.size() > control::kMessageInfoWireFlags) {
    const auto& fields = control::kMessageInfoReplyFlags;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      const cgp::data_set* flag = flags->array[i].Get();
      info.*fields[i] = flag != nullptr && flag->GetBool();
    }
    // The element just after the boolean flags holds the learn domain.
    info.learnDomain = TextOf(flags->array[control::kMessageInfoWireFlags].Get());
  }
  // Cleared first, so a reply without "r" leaves no recipients rather than the old ones.
  info.recipients.clear();
  if (const cgp::data_set* recipients = Find(reply, control::kReplyResult))
    info.recipients = AddressListOf(TextOf(recipients));
  log = control::PeerLogBlock(TextOf(Find(reply, control::kReplyLog)));
}

double ReadScore(const cgp::data_set& reply, std::string& log) {
  log = control::PeerLogBlock(TextOf(Find(reply, control::kReplyLog)));
  return ScoreOf(Find(reply, control::kReplyResult));
}

}  // namespace client_reply
