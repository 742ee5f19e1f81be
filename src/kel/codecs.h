// Text codecs: Base64 (standard and IMAP alphabets), quoted-printable decoding, UTF-8 to UTF-16,
// IMAP modified UTF-7 mailbox names, and big-endian packing. Nothing throws: decoders stop at
// the first invalid input and keep what came before it; the checked forms report the stop.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace kel {

// Value 0..63 of a standard-alphabet Base64 digit; -1 for anything else, the pad "=" included.
int Base64DigitValue(unsigned char c);

std::string Base64Encode(const std::string& bytes, bool imap = false);
// The same text written into text, whose room is reused.
void Base64EncodeInto(const std::string& bytes, std::string& text, bool imap = false);
void Base64EncodeTo(const std::string& bytes, std::ostream& out, bool imap = false);
std::string Base64Decode(const std::string& text);
std::string Base64DecodeChecked(const std::string& text, bool& failed);
bool Base64DecodeTo(const std::string& text, std::ostream& out);

std::string DecodeQuotedPrintable(const std::string& text);
std::string DecodeQuotedPrintableChecked(const std::string& text, bool& failed);
bool DecodeQuotedPrintableTo(const std::string& text, std::ostream& out);

std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToBigEndian(const std::u16string& units);
std::string Utf8ToImapUtf7(const std::string& name);
void WriteImapUtf7(const std::string& name, std::ostream& out);
std::string ImapUtf7ToUtf8(const std::string& text);
void WriteUtf8FromImapUtf7(const std::string& text, std::ostream& out);

void PutUInt64BE(const std::uint64_t* value, unsigned char* bytes);
void PutUInt48BE(const std::uint64_t* value, unsigned char* bytes);
void PutUInt32BE(const std::uint32_t* value, unsigned char* bytes);
void PutUInt24BE(const std::uint32_t* value, unsigned char* bytes);
void GetUInt48BE(std::uint64_t* value, const unsigned char* bytes);
void GetUInt32BE(std::uint32_t* value, const unsigned char* bytes);
void GetUInt24BE(std::uint32_t* value, const unsigned char* bytes);

}  // namespace kel
