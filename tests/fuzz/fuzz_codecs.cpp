// Feeds arbitrary bytes to every decoder (they read mail bodies, headers and mailbox names)
// and checks that Base64 gives back what it encoded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kel/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  const std::string text(reinterpret_cast<const char*>(data), size);
  kel::Base64Decode(text);
  kel::DecodeQuotedPrintable(text);
  kel::ImapUtf7ToUtf8(text);
  kel::Utf8ToImapUtf7(text);
  kel::Utf16ToBigEndian(kel::Utf8ToUtf16(text));
  for (bool imap : {false, true}) {
    if (kel::Base64Decode(kel::Base64Encode(text, imap)) != text) std::abort();
  }
  return 0;
}
