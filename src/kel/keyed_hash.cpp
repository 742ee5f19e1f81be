// Keyed hashing (see keyed_hash.h).
#include "kel/keyed_hash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "kel/exception.h"

namespace kel {
namespace {

inline std::uint64_t Rotate(std::uint64_t value, int bits) {
  return value << bits | value >> (64 - bits);
}

// Eight bytes as a little-endian number: one load on a little-endian machine, where the compiler
// does not always see that the byte-by-byte form is one.
inline std::uint64_t LoadLittle(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The last zero to seven bytes as a little-endian number, the bytes above them zero: one or two
// loads rather than a loop of a byte each (header names and addresses end in a few).
inline std::uint64_t LoadLittleTail(const unsigned char* p, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t value = 0;
    if (n >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      // The two pieces overlap where n is less than eight.
      return low | std::uint64_t{high} << (8 * (n - 4));
    }
    if (n > 0) {
      // One, two or three bytes: the first, the middle and the last, as the reader of a short
      // key reads them.
      value = std::uint64_t{p[0]} | std::uint64_t{p[n / 2]} << (8 * (n / 2)) |
              std::uint64_t{p[n - 1]} << (8 * (n - 1));
    }
    return value;
  }
  std::uint64_t value = 0;
  for (std::size_t i = n; i > 0; --i)
    value |= static_cast<std::uint64_t>(p[i - 1]) << (8 * (i - 1));
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
  void Compress(std::uint64_t word) {
    v3 ^= word;
    Round();
    Round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t SipHash24(const HashKey& key, std::string_view bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) s.Compress(LoadLittle(p + at));
  // The last word: the bytes left and the length's low byte on top.
  const std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56 |
                             LoadLittleTail(p + whole, bytes.size() - whole);
  s.Compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void RandomBytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Exception(std::string("System random generator failed: ") + std::strerror(errno));
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
}

HashKey RandomHashKey() {
  HashKey key;
  RandomBytes(&key, sizeof key);
  return key;
}

namespace {
const HashKey& ProcessKey() {
  static const HashKey key = RandomHashKey();
  return key;
}
}  // namespace

std::size_t TextHash::operator()(std::string_view text) const {
  return static_cast<std::size_t>(SipHash24(ProcessKey(), text));
}

std::size_t NumberHash::operator()(std::uint64_t number) const {
  unsigned char bytes[8];
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(number >> (8 * i));
  return static_cast<std::size_t>(
      SipHash24(ProcessKey(), std::string_view(reinterpret_cast<const char*>(bytes), 8)));
}

}  // namespace kel
