// Address of an address header (see header_address.h).
#include "parser/header_address.h"

#include <string_view>

#include "kel/strings.h"

void ParseHeaderAddress(const HeaderValues& headers, const std::string& name,
                        cgp::Address& address) {
  address.user.clear();
  address.domain.clear();
  const auto found = headers.find(name);
  if (found == headers.end() || found->second.empty()) return;
  // Cut down as a view; only the two parts are copied.
  std::string_view text = found->second.front();
  if (const std::size_t open = text.find('<'); open != std::string_view::npos) {
    text.remove_prefix(open + 1);
    if (const std::size_t close = text.find('>'); close != std::string_view::npos)
      text = text.substr(0, close);
  }
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
  std::size_t split = text.find('@');
  if (split == std::string_view::npos) split = text.find('%');
  // Both parts were emptied above: appending costs less than an assignment's care for overlap.
  if (split == std::string_view::npos) {
    address.user.append(text);
  } else {
    address.user.append(text.substr(0, split));
    address.domain.append(text.substr(split + 1));
  }
  kel::ToLower(address.user);
  kel::ToLower(address.domain);
}

cgp::Address ParseHeaderAddress(const HeaderValues& headers, const std::string& name) {
  cgp::Address address;
  ParseHeaderAddress(headers, name, address);
  return address;
}
