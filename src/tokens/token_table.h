// The in-memory counts of one token set: a flat open-addressing hash table (linear probing,
// deletion by backward shift, no tombstones) from a 48-bit token key to a positive count. A slot
// is one 64-bit word, the key above a 16-bit count; the few counts that do not fit 16 bits
// (tokens seen 65,535 times or more) live in a small map beside it. The table is kept at most
// three quarters full, so a million tokens take between 11 and 22 bytes each, and a look-up
// reads one cache line. A large table asks for huge pages: with millions of tokens each look-up
// lands on a page of its own, and 4 KB pages would cost a page-table walk on top of the cache
// miss, and millions of page faults when it is filled. Fresh slots come zeroed from the allocator
// (an empty slot is 0), so a new table is never filled by hand: memory the kernel hands over is
// zero already and is only touched where a key lands. Never throws but for std::bad_alloc.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>

class TokenTable {
 public:
  // Only the low 48 bits of a key are kept.
  static constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << 48) - 1;

  // Gives back the slots' memory: allocated (mapped 0, as value-initialised) or mapped (its
  // length).
  struct Release {
    std::size_t mapped;
    void operator()(void* memory) const;
  };

  TokenTable() = default;
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  std::size_t Size() const { return size_; }
  // Bytes the table holds now.
  std::size_t MemoryBytes() const {
    return capacity_ * sizeof(Slot) + large_.size() * kLargeEntryBytes;
  }

  // The count of the key; 0 when absent.
  std::int32_t Find(std::uint64_t key) const {
    if (size_ == 0) return 0;
    return Probe(slots_, mask_, shift_, key & kKeyMask);
  }
  // Find for many keys: counts[i] is the count of keys[i]. The table's fields are read once for
  // the whole batch rather than once for every key.
  void FindMany(const std::uint64_t* keys, std::size_t n, std::int32_t* counts) const {
    if (size_ == 0) {
      std::fill_n(counts, n, 0);
      return;
    }
    const Slot* const slots = slots_;
    const std::size_t mask = mask_;
    const unsigned shift = shift_;
    for (std::size_t i = 0; i < n; ++i) counts[i] = Probe(slots, mask, shift, keys[i] & kKeyMask);
  }
  // Asks the processor to bring the key's first slot into the cache: a caller about to look up
  // many keys prefetches them all first, so that their memory reads overlap.
  void Prefetch(std::uint64_t key) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[Home(key & kKeyMask)]);
  }
  // Stores a key known to be absent with a count above 0.
  void Insert(std::uint64_t key, std::int32_t count);
  // Stores the key unless it is present (then its count stays); true when it was stored. One
  // walk of the probe sequence where a look-up and Insert take two: loading a set does this for
  // every record, so the walk is inline.
  bool InsertIfAbsent(std::uint64_t key, std::int32_t count) {
    if (size_ >= limit_) return InsertIfAbsentGrowing(key, count);
    key &= kKeyMask;
    std::size_t i = Home(key);
    for (Slot slot; (slot = slots_[i]) != kEmpty; i = (i + 1) & mask_) {
      if ((slot >> kCountBits) == key) return false;
    }
    slots_[i] = PackNew(key, count);
    ++size_;
    return true;
  }
  // Gives a present key a new count above 0; false (and nothing changes) when it is absent.
  bool Update(std::uint64_t key, std::int32_t count);
  void Erase(std::uint64_t key);
  // Makes room for this many keys in all without growing again.
  void Reserve(std::size_t keys);
  // Empties the table and gives its memory back.
  void Clear();

  // Calls f(key, count) for every entry, in table order.
  template <typename F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      const Slot slot = slots_[i];
      if (slot != kEmpty) f(slot >> kCountBits, CountOf(slot >> kCountBits, slot));
    }
  }

 private:
  // Key << kCountBits | count, where a count of kLargeCount says "see large_". A stored count is
  // at least 1, so no entry is 0, which marks an empty slot.
  using Slot = std::uint64_t;
  static constexpr unsigned kCountBits = 16;
  static constexpr Slot kLargeCount = 0xFFFF;
  static constexpr Slot kEmpty = 0;
  static constexpr std::size_t kMinCapacity = 16;
  // About what one entry of large_ costs (node, hash bucket).
  static constexpr std::size_t kLargeEntryBytes = 48;

  // The slot for a key known to be absent: large_ holds nothing for it yet.
  Slot PackNew(std::uint64_t key, std::int32_t count) {
    if (static_cast<Slot>(count) >= kLargeCount) return PackLarge(key, count);
    return key << kCountBits | static_cast<Slot>(count);
  }
  Slot PackLarge(std::uint64_t key, std::int32_t count);
  bool InsertIfAbsentGrowing(std::uint64_t key, std::int32_t count);

  // Keys are hashes already; the multiply spreads their low bits over the index anyway.
  static constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ull;
  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * kSpread) >> shift_);
  }
  // The walk of a look-up, over the table's fields as the caller read them.
  std::int32_t Probe(const Slot* slots, std::size_t mask, unsigned shift, std::uint64_t key) const {
    for (std::size_t i = static_cast<std::size_t>((key * kSpread) >> shift);; i = (i + 1) & mask) {
      const Slot slot = slots[i];
      if (slot == kEmpty) return 0;
      if ((slot >> kCountBits) == key) return CountOf(key, slot);
    }
  }
  std::int32_t CountOf(std::uint64_t key, Slot slot) const {
    const Slot low = slot & kLargeCount;
    return low == kLargeCount ? LargeCount(key) : static_cast<std::int32_t>(low);
  }
  std::int32_t LargeCount(std::uint64_t key) const;
  // The slot for the key with the count, keeping large_ in step.
  Slot Pack(std::uint64_t key, std::int32_t count);
  void Rehash(std::size_t capacity);

  std::unique_ptr<void, Release> memory_;  // the allocation; slots_ lies inside it
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  std::size_t limit_ = 0;  // keys the table takes before it grows: three quarters of capacity_
  std::unordered_map<std::uint64_t, std::int32_t> large_;  // counts of kLargeCount or more
};
