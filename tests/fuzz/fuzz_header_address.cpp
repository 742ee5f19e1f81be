// Feeds arbitrary bytes to the address-header parser as header values (one per line, the first
// counts), to the Message-ID reading of the envelope analysis and to the referenced identifiers,
// and checks what the parsed address may hold: no ASCII capitals, no "@" in the user, no blank at
// either end; the forms that write into an earlier message's values give the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/strings.h"
#include "parser/header_address.h"
#include "scan/envelope_analysis.h"
#include "store/messageid_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // header values longer than this add nothing but time
  const std::string text(reinterpret_cast<const char*>(data), size);
  HeaderValues headers;
  headers["from"] = kel::Split(text, "\n");
  headers["message-id"] = headers["from"];
  const cgp::Address address = ParseHeaderAddress(headers, "from");
  // Lower-cased (the in-house table is not idempotent above 0x7F, so only ASCII is checked).
  const auto upper = [](const std::string& text) {
    return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
  };
  if (upper(address.user) || upper(address.domain)) std::abort();
  if (address.user.find('@') != std::string::npos) std::abort();
  // The value was trimmed before it was split.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (!address.user.empty() && blank(address.user.front())) std::abort();
  if (!address.domain.empty() && blank(address.domain.back())) std::abort();
  // Written over an address and an identifier left from an earlier message: the same values.
  cgp::Address kept{"Left Over", "EARLIER.EXAMPLE"};
  ParseHeaderAddress(headers, "from", kept);
  if (!(kept == address)) std::abort();
  std::string id = "Left <Over@Earlier>";
  EnvelopeMessageId(headers, id);
  if (id != EnvelopeMessageId(headers)) std::abort();
  // The same values as references: every piece between commas and blanks is looked at in place.
  headers["references"] = headers["from"];
  ReferencedIds(headers);
  return 0;
}
