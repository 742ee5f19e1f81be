// The "X-Orig-Recipients" header (scan/orig_recipients.h).
#include "parser/orig_recipients.h"

#include <cstring>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "bigint/rsa.h"
#include "cgp/domain_helpers.h"
#include "kel/codecs.h"
#include "parser/mailbox.h"

namespace {

// Bytes an address of the list never holds besides controls, blanks and bytes above 0x7E: those
// that would change how a later reader splits or routes it.
constexpr char kNotInAddress[] = "\"(),:;<>[\\]%";

// The range test comes first, so a NUL byte never reaches strchr, which would match the string's
// closing NUL.
bool AddressByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && std::strchr(kNotInAddress, c) == nullptr;
}

}  // namespace

// The set orders pairs by domain, then user, and drops duplicates, so two envelope addresses that
// resolve to one account give one pair.
std::set<std::pair<std::string, std::string>> LocalRecipients(
    const std::set<std::string>& envelope_recipients) {
  std::set<std::pair<std::string, std::string>> local;
  for (const std::string& recipient : envelope_recipients) {
    const cgp::Address account = ResolveAccount(recipient);
    if (account.IsLocal()) local.emplace(account.domain, account.user);
  }
  return local;
}

std::string FormatOrigRecipients(const std::set<std::pair<std::string, std::string>>& recipients) {
  std::string text;
  const std::string* domain = nullptr;
  for (const auto& [pair_domain, user] : recipients) {
    if (!text.empty()) text += ' ';
    text += user;
    if (domain == nullptr || *domain != pair_domain) {
      text += '@';
      text += pair_domain;
      domain = &pair_domain;
    }
  }
  return text;
}

namespace {

void FoldHeaderValueInto(const std::string& text, std::string& folded) {
  folded.clear();
  // append takes at most one piece and stops at the text's end: 200 characters give pieces of 98,
  // 98 and 4, and an empty text folds to empty.
  for (std::size_t at = 0; at < text.size(); at += kOrigRecipientsPiece) {
    if (at != 0) folded += "\n ";
    folded.append(text, at, kOrigRecipientsPiece);
  }
}

}  // namespace

std::string FoldHeaderValue(const std::string& text) {
  std::string folded;
  FoldHeaderValueInto(text, folded);
  return folded;
}

std::string OrigRecipientsValue(const DESCipher& cipher, const std::string& plain) {
  std::string value;
  std::string scratch;
  OrigRecipientsValueInto(cipher, plain, value, scratch);
  return value;
}

void OrigRecipientsValueInto(const DESCipher& cipher, const std::string& plain, std::string& value,
                             std::string& scratch) {
  // Each step reads one string and writes the other. scratch takes the cipher text, value its
  // Base64, and scratch the folded form. The swap then leaves the folded form in value, while
  // scratch keeps the Base64 room for the next call.
  cipher.EncryptInto(plain, scratch);
  kel::Base64EncodeInto(scratch, value);
  FoldHeaderValueInto(value, scratch);
  value.swap(scratch);
}

std::shared_ptr<const DESCipher> MakeRecipientCipher(const std::string& key_text,
                                                     const std::string& server_name) {
  const RSAKey key(key_text, builtin_keys::kRecipientBlockExponent);
  // An unusable key, or one whose encryption gives no number text, yields null.
  if (key.IsEmpty()) return nullptr;
  std::string phrase;
  for (const std::string& number : key.Encrypt(server_name)) phrase += number;
  if (phrase.empty()) return nullptr;
  return std::make_shared<const DESCipher>(phrase);
}

bool IsPlainAddress(const std::string& text) {
  if (text.empty() || text.size() > kMaxRecipientAddress) return false;
  const std::size_t at = text.find('@');
  // Exactly one "@", neither first nor last: "@b", "a@" and "a@b@c" fail.
  if (at == 0 || at == std::string::npos || at + 1 == text.size()) return false;
  if (text.find('@', at + 1) != std::string::npos) return false;
  for (char c : text) {
    if (c != '@' && !AddressByte(c)) return false;
  }
  return true;
}

std::vector<cgp::Address> CheckedOrigRecipients(Parser::Mailbox& message, const DESCipher& cipher,
                                                bool allow_user_settings) {
  const std::vector<std::string>& listed = message.GetOrigRecipients(cipher, allow_user_settings);
  std::vector<cgp::Address> addresses;
  for (const std::string& text : listed) {
    // One bad entry discards the whole list, including the entries already split.
    if (!IsPlainAddress(text)) return {};
    addresses.push_back(cgp::SplitAddress(text));
  }
  return addresses;
}
