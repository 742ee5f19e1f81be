// Feeds arbitrary bytes to the address-header parser as header values (one per line, the first
// counts) and to the Message-ID reading of the envelope analysis, and checks what the parsed
// address may hold: no ASCII capitals, no "@" in the user, no blank at either end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/strings.h"
#include "parser/header_address.h"
#include "scan/envelope_analysis.h"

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
  EnvelopeMessageId(headers);
  return 0;
}
