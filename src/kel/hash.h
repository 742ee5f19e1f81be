// String hashes: three table-driven shift-register hashes (64, 48 and 32 bits) of byte strings.
// They key the pass-phrase cipher, the stored token sets and in-memory counters. Never fail.
#pragma once
#include <cstdint>
#include <string_view>

namespace kel {

// The tables themselves (256 entries each), for code that runs the same register by hand. They
// are constants made by the compiler: any thread may hash at any time.
const std::uint64_t* HashTable64();
const std::uint64_t* HashTable48();
const std::uint32_t* HashTable32();

std::uint64_t Hash64(std::string_view text);
// 48-bit hash; bits 48 to 63 are all ones when the last byte is 0x80 or above, else zero.
std::uint64_t Hash48(std::string_view text);
// The same hash under the name the token code uses.
inline std::uint64_t Hash40(std::string_view text) { return Hash48(text); }
std::uint32_t Hash32(std::string_view text);

}  // namespace kel
