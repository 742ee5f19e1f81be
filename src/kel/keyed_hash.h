// Keyed hashing for tables whose keys come from outside (list entries, addresses, header names,
// log texts): SipHash-2-4 under a secret 128-bit key, so that nobody who cannot read the key can
// choose texts that share a slot. A public hash (std::hash, the hashes of kel/hash.h) lets anyone
// make thousands of texts that land on one probe chain, and every look-up then walks them all.
//
// Never fails but RandomHashKey and TextHash's first use, which throw kel::Exception when the
// system gives no random bytes (a key of zeros would be a public one).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of the bytes under the key (the key's bytes are k0 then k1, each little-endian,
// as the reference takes a 16-byte key).
std::uint64_t SipHash24(const HashKey& key, std::string_view bytes);

// Fills the buffer from the system's random source (getrandom(2)); throws kel::Exception when
// it fails.
void RandomBytes(void* buffer, std::size_t size);
// A fresh key from RandomBytes.
HashKey RandomHashKey();

// The hasher of an unordered table keyed by outside text: SipHash-2-4 under a key made once per
// process. The order a table walks its entries in changes from run to run: a table whose walk
// reaches a file or an answer sorts first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const;
  std::size_t operator()(const std::string& text) const {
    return operator()(std::string_view(text));
  }
  std::size_t operator()(const char* text) const { return operator()(std::string_view(text)); }
};

// The hasher of an unordered table keyed by a number that outside text decides (a public hash of
// it): the number's bytes under the same key.
struct NumberHash {
  std::size_t operator()(std::uint64_t number) const;
};

}  // namespace kel
