// The token map of one message: every distinct token text with the number of times it occurs.
// The tokeniser fills it, the scoring walks it, learning hands it to the token database.
//
// Entries are kept in the order of their first occurrence and walked in that order, so that
// everything computed from a walk (the scored list, the choice among equally telling tokens) is
// the same for the same message on every run and every build; a hashed index beside them finds
// a token in constant time. The texts of the entries live in blocks the map owns (one allocation
// for a message's few hundred new tokens, not one each), kept for the next message after Clear.
// Never throws but for std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "tokens/token_bytes.h"

// One entry: token text and its signed occurrence count. The text is the map's own and stays
// valid until the map is cleared or destroyed (erasing other entries leaves it in place).
struct TokenCount {
  std::string_view token;
  std::int32_t count = 0;
};

class TokenMap {
 public:
  using const_iterator = std::vector<TokenCount>::const_iterator;

  TokenMap() = default;
  // A copy holds its own texts.
  TokenMap(const TokenMap& other);
  TokenMap& operator=(const TokenMap& other);
  TokenMap(TokenMap&&) noexcept = default;
  TokenMap& operator=(TokenMap&&) noexcept = default;

  // Raises the token's count by delta, adding it with that count when it is new; true when it
  // was new.
  bool Add(std::string_view token, std::int32_t delta = 1);
  // The token's count; 0 when absent.
  std::int32_t Count(std::string_view token) const;
  bool Contains(std::string_view token) const { return Find(token) != kAbsent; }
  // Removes the token; false when it was absent. The others keep their order.
  bool Erase(std::string_view token);
  void Clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const TokenCount& operator[](std::size_t i) const { return entries_[i]; }
  // TokenBytes of the text of entry i, found when it was added.
  unsigned BytesAt(std::size_t i) const { return bytes_[i]; }

 private:
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
  // A message has a few hundred distinct tokens: room for 512 of them before the index grows
  // (growing means hashing every entry again).
  static constexpr std::size_t kMinSlots = 1024;

  // A slot holds entry index + 1 (0: empty) and the high half of the text's hash, which spares
  // most text comparisons.
  // Trivial, so that a new index is zeroed as one block of bytes.
  struct Slot {
    std::uint32_t entry;
    std::uint32_t hash;
  };

  // The texts are kept in blocks of this size (a longer text has a block of its own); Clear keeps
  // blocks up to kKeptTextBytes for the next message.
  static constexpr std::size_t kTextBlockBytes = 8192;
  static constexpr std::size_t kKeptTextBytes = 65536;
  struct TextBlock {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  static std::uint64_t HashOf(std::string_view token);
  static bool SameText(std::string_view stored, std::string_view token);
  // A copy of the text in the map's blocks.
  std::string_view StoreText(std::string_view token);
  // Makes the next block the one texts are added to, with room for size bytes.
  void NextBlock(std::size_t size);
  // Adds a new entry whose empty index slot (and hash tag) Add found.
  void Insert(std::string_view token, std::int32_t delta, std::size_t slot, std::uint32_t tag);
  std::uint32_t Find(std::string_view token) const;
  void Rebuild(std::size_t slots);

  std::vector<TokenCount> entries_;
  std::vector<std::uint8_t> bytes_;  // beside entries_, one for each
  // A power of two in number, at most half full; emptied by Rebuild when made.
  std::unique_ptr<Slot[]> slots_;
  std::size_t slotCount_ = 0;
  std::vector<TextBlock> blocks_;
  std::size_t block_ = 0;      // the block texts are being added to (blocks_.size(): none yet)
  std::size_t blockUsed_ = 0;  // its bytes taken
};

// Equality of a stored token and a word, for the short texts that tokens are: eight bytes at a
// time, with no call into the library for each probe that finds its slot.
inline bool TokenMap::SameText(std::string_view stored, std::string_view token) {
  const std::size_t size = token.size();
  if (stored.size() != size) return false;
  const char* a = stored.data();
  const char* b = token.data();
  std::uint64_t x, y;
  if (size >= 8) {
    // Eight bytes at a time, the last eight overlapping those compared before them.
    for (std::size_t i = 0;; i += 8) {
      const std::size_t at = i + 8 < size ? i : size - 8;
      std::memcpy(&x, a + at, 8);
      std::memcpy(&y, b + at, 8);
      if (x != y) return false;
      if (at == size - 8) return true;
    }
  }
  for (std::size_t i = 0; i < size; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline std::uint64_t TokenMap::HashOf(std::string_view token) {
  // Words are short: eight bytes at a time through a multiply, then the high bits folded down.
  // Only this map uses it; it is stored nowhere.
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = token.size() * kMultiplier;
  const char* p = token.data();
  std::size_t left = token.size();
  while (left >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = (h ^ chunk) * kMultiplier;
    h ^= h >> 29;
    p += 8;
    left -= 8;
  }
  if (left >= 4) {
    std::uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + left - 4, 4);
    h = (h ^ (static_cast<std::uint64_t>(high) << 32 | low)) * kMultiplier;
    h ^= h >> 29;
  } else if (left > 0) {
    const auto byte = [p](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
    };
    h = (h ^ (byte(0) << 16 | byte(left / 2) << 8 | byte(left - 1))) * kMultiplier;
    h ^= h >> 29;
  }
  h *= kMultiplier;
  return h ^ (h >> 32);  // the index takes the low bits: give them the well-mixed high ones
}

// Inline: it runs once for every word of every message; adding a new entry is out of line.
inline bool TokenMap::Add(std::string_view token, std::int32_t delta) {
  if (slotCount_ == 0) {
    entries_.reserve(kMinSlots / 2);
    bytes_.reserve(kMinSlots / 2);
    Rebuild(kMinSlots);
  }
  const std::uint64_t hash = HashOf(token);
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  std::size_t mask = slotCount_ - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) break;
    if (slot.hash == tag && SameText(entries_[slot.entry - 1].token, token)) {
      entries_[slot.entry - 1].count += delta;
      return false;
    }
  }
  Insert(token, delta, i, tag);
  return true;
}
