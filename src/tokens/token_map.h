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
#include <utility>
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
  // A moved-from map is empty and can be used again.
  TokenMap(TokenMap&& other) noexcept { *this = std::move(other); }
  TokenMap& operator=(TokenMap&& other) noexcept;
  // Leaves its index, entry arrays and text blocks to the next map made on the same thread (a
  // scan makes a map for each message), when no other map left its own there.
  ~TokenMap();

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
  // The index slot a hash starts at, and the part of it a slot keeps.
  std::size_t SlotOf(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  static std::uint32_t TagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 16); }
  static bool SameText(std::string_view stored, std::string_view token);
  // The n bytes at p (n at most 8) as a little-endian number, read without a call.
  static std::uint64_t LoadShort(const char* p, std::size_t n);
  // A copy of the text in the map's blocks.
  std::string_view StoreText(std::string_view token);
  // Makes the next block the one texts are added to, with room for size bytes.
  void NextBlock(std::size_t size);
  // Adds a new entry whose empty index slot (and hash tag) Add found.
  void Insert(std::string_view token, std::int32_t delta, std::size_t slot, std::uint32_t tag);
  std::uint32_t Find(std::string_view token) const;
  void Rebuild(std::size_t slots);
  // Drops the blocks beyond kKeptTextBytes; texts are added from the first one again.
  void TrimBlocks();
  // Makes the first block (if any) the one texts are added to, from its start.
  void FirstBlock();
  // Readies an empty map for its first token, with what an earlier map of the thread left.
  void Start();
  // What a map of this thread left for the next one (~TokenMap, Start).
  struct Spare;
  static Spare& ThreadSpare();

  std::vector<TokenCount> entries_;
  std::vector<std::uint8_t> bytes_;  // beside entries_, one for each
  // A power of two in number, at most half full; emptied by Rebuild when made.
  std::unique_ptr<Slot[]> slots_;
  std::size_t slotCount_ = 0;
  unsigned shift_ = 63;  // 64 less the bits of an index into slotCount_ slots
  std::vector<TextBlock> blocks_;
  std::size_t block_ = 0;  // the block texts are being added to (blocks_.size(): none yet)
  char* free_ = nullptr;   // its first free byte
  std::size_t freeBytes_ = 0;
};

inline std::uint64_t TokenMap::LoadShort(const char* p, std::size_t n) {
  using token_bytes_detail::Load;
  // Two loads that overlap in the middle: the bytes they share are the same in both, so or-ing
  // the second (moved to its place) into the first gives every byte once.
  if (n >= 4) {
    return Load<std::uint32_t>(p) | static_cast<std::uint64_t>(Load<std::uint32_t>(p + n - 4))
                                        << (8 * (n - 4));
  }
  if (n >= 2) {
    return Load<std::uint16_t>(p) | static_cast<std::uint64_t>(Load<std::uint16_t>(p + n - 2))
                                        << (8 * (n - 2));
  }
  return n == 0 ? 0 : static_cast<unsigned char>(p[0]);
}

// Equality of a stored token and a word, for the short texts that tokens are: eight bytes at a
// time, with no call into the library for each probe that finds its slot.
inline bool TokenMap::SameText(std::string_view stored, std::string_view token) {
  using token_bytes_detail::Load;
  const std::size_t size = token.size();
  if (stored.size() != size) return false;
  const char* a = stored.data();
  const char* b = token.data();
  if (size >= 8) {
    // Eight bytes at a time, the last eight overlapping those compared before them.
    for (std::size_t i = 0;; i += 8) {
      const std::size_t at = i + 8 < size ? i : size - 8;
      if (Load<std::uint64_t>(a + at) != Load<std::uint64_t>(b + at)) return false;
      if (at == size - 8) return true;
    }
  }
  // Shorter: a first and a last piece, overlapping where the text is not twice their size.
  if (size >= 4) {
    return Load<std::uint32_t>(a) == Load<std::uint32_t>(b) &&
           Load<std::uint32_t>(a + size - 4) == Load<std::uint32_t>(b + size - 4);
  }
  if (size >= 2) {
    return Load<std::uint16_t>(a) == Load<std::uint16_t>(b) &&
           Load<std::uint16_t>(a + size - 2) == Load<std::uint16_t>(b + size - 2);
  }
  return size == 0 || a[0] == b[0];
}

inline std::uint64_t TokenMap::HashOf(std::string_view token) {
  // Words are short: eight bytes at a time through a multiply, the last one to eight bytes read
  // as one number. A product's high bits depend on every bit of what was multiplied: the index
  // takes the top bits, the tag the middle ones (SlotOf, TagOf). Only this map uses it; it is
  // stored nowhere.
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  const char* p = token.data();
  std::size_t left = token.size();
  std::uint64_t h = left;
  while (left > 8) {
    h = (h ^ token_bytes_detail::Load<std::uint64_t>(p)) * kMultiplier;
    h ^= h >> 32;  // so that the next product's middle bits see this one's high ones
    p += 8;
    left -= 8;
  }
  return (h ^ LoadShort(p, left)) * kMultiplier;
}

// Inline: a call for each new token costs more than the copy.
[[gnu::always_inline]] inline std::string_view TokenMap::StoreText(std::string_view token) {
  const std::size_t size = token.size();
  if (size == 0) return {};
  if (size > freeBytes_) NextBlock(size);
  char* const at = free_;
  const char* const from = token.data();
  // Most tokens are short: a first and a last piece, overlapping, copy them without a call.
  if (size >= 8 && size <= 16) {
    std::memcpy(at, from, 8);
    std::memcpy(at + size - 8, from + size - 8, 8);
  } else if (size >= 4 && size < 8) {
    std::memcpy(at, from, 4);
    std::memcpy(at + size - 4, from + size - 4, 4);
  } else if (size < 4) {
    at[0] = from[0];
    at[size / 2] = from[size / 2];
    at[size - 1] = from[size - 1];
  } else {
    std::memcpy(at, from, size);
  }
  free_ += size;
  freeBytes_ -= size;
  return {at, size};
}

// Inline into Add: a call for each new token would save and restore what the caller holds.
[[gnu::always_inline]] inline void TokenMap::Insert(std::string_view token, std::int32_t delta,
                                                    std::size_t slot, std::uint32_t tag) {
  entries_.push_back(TokenCount{StoreText(token), delta});
  bytes_.push_back(static_cast<std::uint8_t>(TokenBytes(token)));
  if (entries_.size() * 2 > slotCount_) {
    Rebuild(slotCount_ * 2);
  } else {
    slots_[slot] = Slot{static_cast<std::uint32_t>(entries_.size()), tag};
  }
}

// Inline: it runs once for every word of every message.
[[gnu::always_inline]] inline bool TokenMap::Add(std::string_view token, std::int32_t delta) {
  if (slotCount_ == 0) Start();
  const std::uint64_t hash = HashOf(token);
  const std::uint32_t tag = TagOf(hash);
  const std::size_t mask = slotCount_ - 1;
  std::size_t i = SlotOf(hash);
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
