// Address of an address header (see header_address.h).
#include "parser/header_address.h"

#include <string_view>

#include "kel/strings.h"

void ParseHeaderAddress(const HeaderValues& headers, const std::string& name,
                        cgp::Address& address) {
  const auto found = headers.find(name);
  ParseHeaderAddress(found == headers.end() ? nullptr : &found->second, address);
}

void ParseHeaderAddress(const std::vector<std::string>* values, cgp::Address& address) {
  address.user.clear();
  address.domain.clear();
  if (values == nullptr || values->empty()) return;
  // Cut down as a view; only the two parts are copied.
  std::string_view text = values->front();
  if (const std::size_t open = text.find('<'); open != std::string_view::npos) {
    text.remove_prefix(open + 1);
    if (const std::size_t close = text.find('>'); close != std::string_view::npos)
      text = text.substr(0, close);
  }
  // The blanks " \t\r\n" are cut from both ends, a byte at a time: a set search would call
  // memchr for every byte it looks at.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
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
