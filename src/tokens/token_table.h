// The in-memory counts of one token set: a flat open-addressing hash table (linear probing,
// deletion by backward shift, no tombstones) from a 48-bit token key to a 32-bit count. One
// slot is 12 bytes and the table is kept at most three quarters full, so a million tokens take
// between 16 and 32 bytes each. Never throws but for std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

class TokenTable {
 public:
  // Only the low 48 bits of a key are kept.
  static constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << 48) - 1;

  TokenTable() = default;
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  std::size_t Size() const { return size_; }
  // Bytes the table holds now.
  std::size_t MemoryBytes() const { return capacity_ * sizeof(Slot); }

  // The count of the key; 0 when absent.
  std::int32_t Find(std::uint64_t key) const {
    if (size_ == 0) return 0;
    key &= kKeyMask;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return slot.count;
      if (slot.key == kEmpty) return 0;
    }
  }
  // Asks the processor to bring the key's first slot into the cache: a caller about to look up
  // many keys prefetches them all first, so that their memory reads overlap.
  void Prefetch(std::uint64_t key) const {
    if (size_ != 0) __builtin_prefetch(&slots_[Home(key & kKeyMask)]);
  }
  // The stored count of the key, or null when absent. Valid until the next insertion or erasure.
  std::int32_t* Lookup(std::uint64_t key);
  // Stores a key known to be absent.
  void Insert(std::uint64_t key, std::int32_t count);
  void Erase(std::uint64_t key);
  // Makes room for this many keys in all without growing again.
  void Reserve(std::size_t keys);
  // Empties the table and gives its memory back.
  void Clear();

  // Calls f(key, count) for every entry, in table order.
  template <typename F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) f(static_cast<std::uint64_t>(slots_[i].key), slots_[i].count);
    }
  }

 private:
#pragma pack(push, 4)
  struct Slot {
    std::uint64_t key;
    std::int32_t count;
  };
#pragma pack(pop)
  static_assert(sizeof(Slot) == 12);

  // No 48-bit key equals it.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kMinCapacity = 16;

  // Keys are hashes already; the multiply spreads their low bits over the index anyway.
  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Rehash(std::size_t capacity);

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};
