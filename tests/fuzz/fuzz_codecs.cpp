// Feeds arbitrary bytes to every decoder (they read mail bodies, headers and mailbox names) and
// checks what holds whatever the input: Base64 and IMAP mailbox names give back what they
// encoded, decoders never grow what they read, a text without "=" is its own quoted-printable
// decoding, and big-endian packing reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/codecs.h"

namespace {

// UTF-8 in shortest form with code points below 0x10000 only: what the mailbox-name codec
// carries through UTF-16 unchanged.
bool IsShortestBmpUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t value = lead & (length == 2 ? 0x1F : 0x0F);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    if (value < (length == 2 ? 0x80u : 0x800u)) return false;
    i += length;
  }
  return true;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  const std::string text(reinterpret_cast<const char*>(data), size);

  Check(kel::Base64Decode(text).size() <= (text.size() + 3) / 4 * 3);
  for (bool imap : {false, true}) Check(kel::Base64Decode(kel::Base64Encode(text, imap)) == text);

  const std::string qp = kel::DecodeQuotedPrintable(text);
  Check(qp.size() <= text.size());
  if (text.find('=') == std::string::npos) Check(qp == text);

  const std::u16string units = kel::Utf8ToUtf16(text);
  Check(kel::Utf16ToBigEndian(units).size() == 2 * units.size());
  kel::ImapUtf7ToUtf8(text);
  const std::string name = kel::Utf8ToImapUtf7(text);
  if (IsShortestBmpUtf8(text)) Check(kel::ImapUtf7ToUtf8(name) == text);

  if (size >= 8) {
    std::uint64_t wide;
    std::memcpy(&wide, data, sizeof wide);
    unsigned char bytes[8];
    std::uint64_t wide_back = 0;
    kel::PutUInt48BE(&wide, bytes);
    kel::GetUInt48BE(&wide_back, bytes);
    Check(wide_back == (wide & 0xFFFFFFFFFFFFULL));
    std::uint32_t narrow = static_cast<std::uint32_t>(wide);
    std::uint32_t narrow_back = 0;
    kel::PutUInt32BE(&narrow, bytes);
    kel::GetUInt32BE(&narrow_back, bytes);
    Check(narrow_back == narrow);
    kel::PutUInt24BE(&narrow, bytes);
    kel::GetUInt24BE(&narrow_back, bytes);
    Check(narrow_back == (narrow & 0xFFFFFFu));
  }
  return 0;
}
