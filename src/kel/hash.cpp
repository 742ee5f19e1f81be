// String hashes (see hash.h).
#include "kel/hash.h"

namespace kel {
namespace {

// These four constants must never change: the 48-bit start value and polynomial decide the
// keys stored in token set files and the message-identifier history, and the 64-bit ones derive
// the keys of enciphered settings shared with cluster peers. Files and peers made with other
// values cannot be read. P64 has at most 56 significant bits so that no table entry overflows.
constexpr std::uint64_t kPoly64 = 0x00C96C5795D7870FULL;
constexpr std::uint64_t kStart64 = 0x6A09E667F3BCC908ULL;
constexpr std::uint64_t kStart48 = 0x3C6EF372FE94ULL;
constexpr std::uint32_t kStart32 = 0x9B05688CU;

constexpr std::uint64_t kPoly48 = kPoly64 >> 16;
constexpr std::uint32_t kPoly32 = static_cast<std::uint32_t>(kPoly64 >> 32);
constexpr std::uint64_t kLow40 = 0xFFFFFFFFFFULL;

// Carry-less product of the index and the polynomial, with no reduction.
template <typename T>
constexpr T CarrylessProduct(unsigned index, T poly) {
  T value = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (index & (1u << bit)) value ^= static_cast<T>(poly << bit);
  }
  return value;
}

template <typename T>
struct Table {
  T entries[256];
};

template <typename T>
constexpr Table<T> BuildTable(T poly) {
  Table<T> table{};
  for (unsigned i = 0; i < 256; ++i) table.entries[i] = CarrylessProduct<T>(i, poly);
  return table;
}

// Made by the compiler, so that no hash waits on a first-use check.
constexpr Table<std::uint64_t> kTable64 = BuildTable<std::uint64_t>(kPoly64);
constexpr Table<std::uint64_t> kTable48 = BuildTable<std::uint64_t>(kPoly48);
constexpr Table<std::uint32_t> kTable32 = BuildTable<std::uint32_t>(kPoly32);
constexpr const std::uint64_t* table64 = kTable64.entries;
constexpr const std::uint64_t* table48 = kTable48.entries;
constexpr const std::uint32_t* table32 = kTable32.entries;

// Each byte counts as a signed char widened to the register, so bytes of 0x80 and above set
// every high bit; stored keys depend on this.
std::int64_t Signed(char c) { return static_cast<signed char>(c); }

}  // namespace

const std::uint64_t* HashTable64() { return table64; }
const std::uint64_t* HashTable48() { return table48; }
const std::uint32_t* HashTable32() { return table32; }

std::uint64_t Hash64(std::string_view text) {
  std::uint64_t h = kStart64;
  for (char c : text) h = static_cast<std::uint64_t>(Signed(c)) ^ table64[h >> 56] ^ (h << 8);
  return h;
}

std::uint64_t Hash48(std::string_view text) {
  std::uint64_t h = kStart48;
  for (char c : text) {
    h = static_cast<std::uint64_t>(Signed(c)) ^ table48[(h >> 40) & 0xFF] ^ ((h & kLow40) << 8);
  }
  return h;
}

std::uint32_t Hash32(std::string_view text) {
  std::uint32_t h = kStart32;
  for (char c : text) {
    h = static_cast<std::uint32_t>(Signed(c)) ^ table32[h >> 24] ^ (h << 8);
  }
  return h;
}

}  // namespace kel
