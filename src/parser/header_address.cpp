// Address of an address header (see header_address.h).
#include "parser/header_address.h"

#include "kel/strings.h"

cgp::Address ParseHeaderAddress(const HeaderValues& headers, const std::string& name) {
  const auto found = headers.find(name);
  if (found == headers.end() || found->second.empty()) return {};
  std::string text = found->second.front();
  if (const std::size_t open = text.find('<'); open != std::string::npos) {
    text.erase(0, open + 1);
    if (const std::size_t close = text.find('>'); close != std::string::npos) text.resize(close);
  }
  kel::Trim(text, " \t\r\n");
  kel::ToLower(text);
  std::size_t split = text.find('@');
  if (split == std::string::npos) split = text.find('%');
  if (split == std::string::npos) return {text, ""};
  return {text.substr(0, split), text.substr(split + 1)};
}
