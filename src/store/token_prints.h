// The prints of the token white lists' filter: one bit of a filter for each print of an entry,
// so that nearly every word of a message that no entry can equal is told by one bit. Never fail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kel/strings.h"

namespace list_database_detail {

// The filter of the token white lists: one bit for each print (TokenPrint) of an entry, so that
// nearly every word of a message that no entry can equal is told by one bit.
inline constexpr unsigned kTokenFilterBits = 18;

// A few bytes of a token (its size, first, middle and last bytes) mixed into a bit of the
// filter; with lower, each byte as the lower-casing of the case-blind list makes it. token is not
// empty. Inline: asked for every new word of a message.
[[gnu::always_inline]] inline std::uint32_t TokenPrint(std::string_view token, bool lower) {
  const auto byte = [&](std::size_t at) -> std::uint64_t {
    const char c = token[at];
    return static_cast<unsigned char>(lower ? kel::ToLowerChar(c) : c);
  };
  const std::size_t size = token.size();
  const std::uint64_t mixed =
      (size | byte(0) << 16 | byte(size / 2) << 24 | byte(size - 1) << 32) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(mixed >> (64 - kTokenFilterBits));
}

// Whether the filter's bits (kTokenFilterBits of them; null: no entry) hold the token's print.
inline bool FilterMayHold(const std::uint64_t* bits, std::string_view token) {
  if (bits == nullptr || token.empty()) return false;
  const std::uint32_t bit = TokenPrint(token, true);
  return (bits[bit / 64] >> (bit % 64) & 1) != 0;
}

}  // namespace list_database_detail
