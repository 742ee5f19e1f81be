// The "X-Orig-Recipients" header: the message's local recipients, enciphered with the filter's
// recipient cipher, so that a scanned message that comes back for training (a Drop mailbox, a
// forward) still tells whose lists and rights apply. Here are the plain list, the folded header
// value, the cipher made from its key text (a setting whose default is the built-in text) and the
// server's name, and the checked reading of a decrypted list.
//
// Nothing here throws of its own; in client mode the recipients' resolution lets a controller's
// failure (ControllerException) pass.
#pragma once
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgp/address.h"

class DESCipher;
namespace Parser {
class Mailbox;
}

// The header is folded into pieces of this many Base64 characters.
inline constexpr std::size_t kOrigRecipientsPiece = 98;
// Longest address a decrypted list may hold.
inline constexpr std::size_t kMaxRecipientAddress = 320;

// The envelope recipients resolved to their real accounts, the local ones only, as (domain,
// user) pairs in order, without duplicates.
std::set<std::pair<std::string, std::string>> LocalRecipients(
    const std::set<std::string>& envelope_recipients);
// The plain list: pairs in their order, the first of each domain as user "@" domain, the others
// of that domain as the user alone, joined by one blank.
std::string FormatOrigRecipients(const std::set<std::pair<std::string, std::string>>& recipients);
// Base64 text cut into pieces of kOrigRecipientsPiece characters joined by a line end and a blank.
std::string FoldHeaderValue(const std::string& text);
// The header's value for the plain list: enciphered, Base64 (standard, padded) and folded.
std::string OrigRecipientsValue(const DESCipher& cipher, const std::string& plain);
// The same value written into value, with scratch for the steps before: the room of both is
// reused (a thread that makes values message after message keeps them).
void OrigRecipientsValueInto(const DESCipher& cipher, const std::string& plain, std::string& value,
                             std::string& scratch);

// The recipient cipher: its pass phrase is the server's main domain name enciphered with the key
// text (RSA key with block exponent 6), the number texts joined. Null when the key text is not a
// usable key. Stored messages and cluster peers depend on the key text: every filter of a
// cluster takes it from the same settings.
std::shared_ptr<const DESCipher> MakeRecipientCipher(const std::string& key_text,
                                                     const std::string& server_name);

// An address as the list may hold it: user "@" domain, both non-empty, printable ASCII without
// blanks, quotes, brackets, separators or a second "@", and not longer than kMaxRecipientAddress.
bool IsPlainAddress(const std::string& text);
// The recipients of the message's header (Parser::Mailbox::GetOrigRecipients) as addresses, only
// when every entry is a plain address: a list made with another key, or forged, deciphers to
// bytes that are not, and is then not used at all (empty). Empty too without allow_user_settings
// (the setting "allowusersettings").
std::vector<cgp::Address> CheckedOrigRecipients(Parser::Mailbox& message, const DESCipher& cipher,
                                                bool allow_user_settings);
