// The in-memory counts of one token set: a flat open-addressing hash table from a 48-bit token
// key to a positive count. A slot is one 64-bit word, a scrambled form of the key above a 16-bit
// count; the few counts that do not fit 16 bits (tokens seen 65,535 times or more) live in a
// small map beside it. The scramble is keyed with a secret (TableKey), so that no one can choose
// keys that crowd one place.
//
// The slots are kept in the order of the scrambled keys (ordered linear probing): a key's home
// slot grows with its scrambled value, and an insertion shifts the rest of its run up by one.
// Two things follow. A look-up for an absent key stops at the first larger entry, so that it
// costs about what a present key costs even when the table is well filled; the table can
// therefore be kept between 7/16 and 7/8 full (about 9 to 18 bytes a token) where plain linear
// probing needs to stay under three quarters. And the entries come out in that same order, so a
// set file written from the table is read back in order: each record lands just after the one
// before it, and the table is filled front to back, the way memory is fastest to write. A slot
// past the last home slot is never wrapped round to the front: a short tail of spare slots
// takes the last run, and the table's last slot stays empty so that every walk ends.
//
// Beside the slots lies a presence filter: a bit for every key the table was given, in a word
// taken from the key's home slots, so that a look-up of a key the table never held (nearly every
// case form a scan tries) reads one word instead of walking the slots. Every step that stores a new
// key sets its bit, and the bits are made anew from the entries whenever the slots are (growth, a
// reserve, a new key); a removed key leaves its bit set, which only lets a look-up walk where it
// need not, until removals reach a quarter of the home slots and the bits are made anew.
//
// A large table asks for huge pages: with millions of tokens each look-up lands on a page of its
// own, and 4 KB pages would cost a page-table walk on top of the cache miss, and millions of
// page faults when it is filled. Fresh slots come zeroed from the allocator (an empty slot is
// 0), so a new table is never filled by hand: memory the kernel hands over is zero already and
// is only touched where a key lands. Never throws but for std::bad_alloc, and for kel::Exception
// when a table made without a key finds the system without random bytes (TableKey::ForProcess).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <utility>

#include "tokens/table_key.h"

class TokenTable {
 public:
  // Only the low 48 bits of a key are kept.
  static constexpr std::uint64_t kKeyMask = TableKey::kMask;

  // Gives back the slots' memory: allocated (mapped 0, as value-initialised) or mapped (its
  // length). Of a mapping that a table grows inside (GrowInPlace), writable is how much of it,
  // from its start, may be read and written now; 0 for every other kind.
  struct Release {
    std::size_t mapped;
    std::size_t writable;
    void operator()(void* memory) const;
  };

  // The home slot is taken from the top bits of a scrambled form of the key. Token keys are a
  // public function of the token's bytes, so a scramble anyone can compute would let words be
  // chosen to share one home slot, and every insertion and look-up among them would walk the
  // whole crowd. The scramble is therefore keyed (TableKey): without the key, where a key lands
  // cannot be told. It is a bijection on 48-bit keys, so the key comes back from its scrambled
  // form and the table keeps its entries in the order of their scrambled keys.
  std::uint64_t Scramble(std::uint64_t key) const { return key_.Scramble(key); }
  std::uint64_t Unscramble(std::uint64_t scrambled) const { return key_.Unscramble(scrambled); }

  // A table placed with the process's own random key (TableKey::ForProcess).
  TokenTable();
  explicit TokenTable(const TableKey& key) : key_(key) {}
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  std::size_t Size() const { return size_; }
  // Bytes the table holds now.
  std::size_t MemoryBytes() const {
    return slotCount_ * sizeof(Slot) + (slots_ == nullptr ? 0 : filterWords_ * sizeof(Slot)) +
           large_.size() * kLargeEntryBytes;
  }

  // False when the table surely does not hold the scrambled key; true when it may. One read of
  // the presence filter: a key's bit lies in the word of its group of kFilterHomes home slots,
  // at the place its low bits give (the home comes from the high ones). A table without memory
  // reads a word of no bits.
  bool MayHold(std::uint64_t scrambled) const {
    return (filter_[FilterWord(scrambled, filterWords_)] >> (scrambled & kFilterBitMask) & 1) != 0;
  }

  // The count of the key; 0 when absent.
  std::int32_t Find(std::uint64_t key) const { return FindScrambled(Scramble(key)); }
  // Find for many keys: counts[i] is the count of keys[i]. The table's fields are read once for
  // the whole batch rather than once for every key.
  void FindMany(const std::uint64_t* keys, std::size_t n, std::int32_t* counts) const {
    if (size_ == 0) {
      std::fill_n(counts, n, 0);
      return;
    }
    const Slot* const slots = slots_;
    const std::size_t capacity = capacity_;
    for (std::size_t i = 0; i < n; ++i) counts[i] = Probe(slots, capacity, Scramble(keys[i]));
  }
  // Find and FindMany for keys scrambled already (Scramble), as two tables with the same key
  // scramble them alike.
  std::int32_t FindScrambled(std::uint64_t scrambled) const {
    if (!MayHold(scrambled)) return 0;
    return Probe(slots_, capacity_, scrambled);
  }
  void FindManyScrambled(const std::uint64_t* scrambled, std::size_t n,
                         std::int32_t* counts) const {
    if (size_ == 0) {
      std::fill_n(counts, n, 0);
      return;
    }
    const Slot* const slots = slots_;
    const std::size_t capacity = capacity_;
    for (std::size_t i = 0; i < n; ++i) counts[i] = Probe(slots, capacity, scrambled[i]);
  }
  // FindManyScrambled in two tables with the same key at once: each key is read and shifted once
  // for both, and the loop runs once. The batches walk without asking the presence filter: their
  // keys are a message's words, which one set or the other mostly holds, and a branch on the
  // filter for each would be foreseen far worse than the walk, which has none.
  static void FindManyScrambled(const TokenTable& first, const TokenTable& second,
                                const std::uint64_t* scrambled, std::size_t n,
                                std::int32_t* first_counts, std::int32_t* second_counts) {
    if (first.size_ == 0 || second.size_ == 0) {
      first.FindManyScrambled(scrambled, n, first_counts);
      second.FindManyScrambled(scrambled, n, second_counts);
      return;
    }
    const Slot* const first_slots = first.slots_;
    const std::size_t first_capacity = first.capacity_;
    const Slot* const second_slots = second.slots_;
    const std::size_t second_capacity = second.capacity_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = scrambled[i];
      first_counts[i] = first.Probe(first_slots, first_capacity, key);
      second_counts[i] = second.Probe(second_slots, second_capacity, key);
    }
  }
  // Asks the processor to bring the key's first slot into the cache: a caller about to look up
  // many keys prefetches them all first, so that their memory reads overlap. An empty table's
  // home is slot 0 of no memory, which a prefetch may name (it never faults). GCC takes a
  // function that does nothing but prefetch for one without effects and drops the calls to it:
  // the empty volatile statement keeps them.
  void Prefetch(std::uint64_t key) const { PrefetchScrambled(Scramble(key)); }
  // The same for a key scrambled already.
  void PrefetchScrambled(std::uint64_t scrambled) const {
    const Slot* const home = slots_ + Home(scrambled, capacity_);
    __builtin_prefetch(home);
    asm volatile("" : : "r"(home));
  }
  // Stores a key known to be absent with a count above 0.
  void Insert(std::uint64_t key, std::int32_t count) { Place(Scramble(key), count); }
  // Stores the key unless it is present (then its count stays); true when it was stored. One
  // walk where a look-up and Insert take two: loading a set does this for every record.
  bool InsertIfAbsent(std::uint64_t key, std::int32_t count) { return Place(Scramble(key), count); }
  // The state of a table being filled from a set file. While the records come in the table's
  // own order (as every file written from a table does) into a table that held nothing before,
  // each one goes straight after the one before it, or to its home if that lies further on,
  // with no walk and nothing to move. From the first record out of order on, records are put
  // in the first free slot from their home, as plain linear probing does (a record placed in
  // order would move half its run); when the fill ends, each run of full slots is sorted, which
  // gives the table its order back, since the slots a set of keys fills do not depend on the
  // order in which they came. No look-up may run while a fill is under way.
  class OrderedFill {
   public:
    explicit OrderedFill(TokenTable& table) : table_(table), ordered_(table.Size() == 0) {}
    ~OrderedFill() { table_.SortRuns(); }
    OrderedFill(const OrderedFill&) = delete;
    OrderedFill& operator=(const OrderedFill&) = delete;

   private:
    friend class TokenTable;
    TokenTable& table_;
    bool ordered_;
    std::uint64_t last_ = 0;  // the scrambled key placed last
    std::size_t next_ = 0;    // the first slot after it
  };
  // InsertIfAbsent for the next record of a fill.
  bool InsertIfAbsent(std::uint64_t key, std::int32_t count, OrderedFill& fill) {
    const std::uint64_t scrambled = Scramble(key);
    if (fill.ordered_ && (scrambled > fill.last_ || size_ == 0) && size_ < limit_) {
      const std::size_t at = std::max(fill.next_, Home(scrambled, capacity_));
      if (at + 1 < slotCount_) {
        slots_[at] = PackNew(scrambled, count);
        ++size_;
        fill.last_ = scrambled;
        fill.next_ = at + 1;
        return true;
      }
    }
    fill.ordered_ = false;
    return PlaceUnordered(scrambled, count);
  }
  // Gives a present key a new count above 0; false (and nothing changes) when it is absent.
  bool Update(std::uint64_t key, std::int32_t count);
  void Erase(std::uint64_t key);
  // Adds delta to the count of a present key in one walk where a look-up and Update or Erase
  // take two: the sum, at most cap, becomes its count, or the key goes when the sum is 0 or
  // less. Answers the count it had; 0 when it is absent, and nothing changes then.
  std::int32_t AddToPresent(std::uint64_t key, std::int32_t delta, std::int32_t cap) {
    return AddToPresentScrambled(Scramble(key), delta, cap);
  }
  // AddToPresent for a key scrambled already: learning scrambles a message's keys ahead of their
  // changes, to ask for their slots early (PrefetchScrambled).
  std::int32_t AddToPresentScrambled(std::uint64_t scrambled, std::int32_t delta, std::int32_t cap);
  // AddToPresentScrambled, and when the key is absent and delta above 0, InsertScrambled with
  // delta (at most cap), in the place the walk found: what learning does with every token. The
  // usual cases are inline, as learning makes hundreds of them a message: a present count that
  // its slot holds before and after, changed in place, and a new key put where the walk
  // stopped, the rest of its run moved up by one slot in a loop (a run is a few slots, shorter
  // than a call to memmove costs). Removals, large counts, growth and a run that reaches the
  // table's end go the long way.
  [[gnu::always_inline]] std::int32_t AddScrambled(std::uint64_t scrambled, std::int32_t delta,
                                                   std::int32_t cap) {
    if (size_ != 0) [[likely]] {
      Slot* const slots = slots_;
      const std::size_t i = Walk(slots, capacity_, scrambled);
      const Slot slot = slots[i];
      if (slot != kEmpty && (slot >> kCountBits) == scrambled) {
        const Slot stored = slot & kLargeCount;
        const std::int64_t sum = static_cast<std::int64_t>(stored) + delta;
        if (stored != kLargeCount && sum > 0 && sum < std::int64_t{kLargeCount} && sum <= cap) {
          slots[i] = slot - stored + static_cast<Slot>(sum);
          return static_cast<std::int32_t>(stored);
        }
      } else if (delta > 0 && delta < std::int32_t{kLargeCount} && delta <= cap && size_ < limit_ &&
                 !unordered_) {
        std::size_t end = i;
        while (slots[end] != kEmpty) ++end;
        if (end + 1 < slotCount_) {
          Mark(slots, slotCount_, filterWords_, scrambled);
          // Each slot from here to the run's end takes the entry before it.
          Slot carry = scrambled << kCountBits | static_cast<Slot>(delta);
          for (std::size_t j = i; j <= end; ++j) std::swap(carry, slots[j]);
          ++size_;
          return 0;
        }
      }
    }
    return AddScrambledRest(scrambled, delta, cap);
  }
  // Makes room for this many keys in all without growing again; a table made for them is about
  // four fifths full.
  void Reserve(std::size_t keys);
  // Empties the table and gives its memory back; the key stays.
  void Clear();
  // Places the entries with another key from now on.
  void SetKey(const TableKey& key);
  const TableKey& Key() const { return key_; }
  // The most full slots in a row: the longest walk a look-up can take.
  std::size_t LongestRun() const;

  // Calls f(key, count) for every entry, in table order.
  template <typename F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < slotCount_; ++i) {
      const Slot slot = slots_[i];
      if (slot != kEmpty) {
        const std::uint64_t scrambled = slot >> kCountBits;
        f(Unscramble(scrambled), CountOf(scrambled, slot));
      }
    }
  }

 private:
  // Scrambled key << kCountBits | count, where a count of kLargeCount says "see large_". A stored
  // count is at least 1, so no entry is 0, which marks an empty slot; and the slots of a run
  // compare as their scrambled keys do.
  using Slot = std::uint64_t;
  static constexpr unsigned kCountBits = 16;
  static constexpr Slot kLargeCount = 0xFFFF;
  static constexpr Slot kEmpty = 0;
  static constexpr std::size_t kMinCapacity = 16;
  // Empty slots after the last one, read but never written (Probe).
  static constexpr std::size_t kProbeSlack = 2;
  // About what one entry of large_ costs (node, hash bucket).
  static constexpr std::size_t kLargeEntryBytes = 48;
  // The presence filter: one 64-bit word for this many home slots (a byte a home slot, an
  // eighth of what the slots take). With the table between 7/16 and 7/8 full, a key it never
  // held finds its bit set about once in 19 to once in 10.
  static constexpr std::size_t kFilterHomes = 8;
  static constexpr std::uint64_t kFilterBitMask = 63;
  // The word of a table without memory: no bit set.
  static constexpr std::uint64_t kNoKeys = 0;

  // The home slot scales the top 32 bits of the scrambled key to the capacity: it never
  // decreases as the scrambled key grows, which keeps the table in order.
  static std::size_t Home(std::uint64_t scrambled, std::size_t capacity) {
    return static_cast<std::size_t>(((scrambled >> 16) * capacity) >> 32);
  }

  // The walk of a look-up, over the table's fields as the caller read them: from the home slot
  // up to the key, or to an empty slot or a larger key, where an absent key would have been.
  // How far it goes differs from key to key, so a branch on every slot would often be
  // mispredicted. The slots from the home on that lie before the key (full, with a smaller key)
  // come first and the others after them: every entry sits at or after its home with no empty
  // slot between (linear probing), and the full slots are in the order of their keys. So the
  // first slot that does not lie before the key is found as a binary search would find it, in
  // a window of eight slots: three steps of 4, 2 and 1, each a comparison and a conditional
  // move. Only a walk past seven slots takes another window. The last slot read is at most two
  // past the table's last one, which is empty (kProbeSlack).
  // The walk itself: the first slot from the key's home on that does not lie before the key.
  static std::size_t Walk(const Slot* slots, std::size_t capacity, std::uint64_t scrambled) {
    // size when taken, else 0, as a mask rather than a branch, which the compiler makes of the
    // last step when it is written as a choice (the first two become conditional moves, one
    // instruction shorter than the mask).
    const auto step = [](bool taken, std::size_t size) {
      return size & (std::size_t{0} - static_cast<std::size_t>(taken));
    };
    const Slot low = scrambled << kCountBits;
    // One unsigned comparison: an empty slot (0) wraps round to the largest number and does not
    // lie before the key, and no full slot equals low, whose count bits are 0.
    const auto before = [low](Slot slot) { return slot - 1 < low; };
    const Slot* at = slots + Home(scrambled, capacity);
    for (;;) {
      at = before(at[3]) ? at + 4 : at;
      at = before(at[1]) ? at + 2 : at;
      at += step(before(at[0]), 1);
      if (!before(at[0])) [[likely]]
        break;
    }
    return static_cast<std::size_t>(at - slots);
  }
  std::int32_t Probe(const Slot* slots, std::size_t capacity, std::uint64_t scrambled) const {
    const Slot low = scrambled << kCountBits;
    const Slot slot = slots[Walk(slots, capacity, scrambled)];
    // Whether the key was found is as unforeseeable as the walk, so no branch tells: the slot
    // with low's bits cleared is its count when it holds the key and larger otherwise. An empty
    // slot (0) where the key is 0 gives count 0 too.
    const Slot differs = slot ^ low;
    const Slot count = differs & (Slot{0} - static_cast<Slot>(differs <= kLargeCount));
    if (count == kLargeCount) [[unlikely]]
      return LargeCount(scrambled);
    return static_cast<std::int32_t>(count);
  }
  // The filter's word of a scrambled key among words words: the home's scaling, so that the
  // words follow the slots' order and a table filled in order sets them front to back.
  static std::size_t FilterWord(std::uint64_t scrambled, std::size_t words) {
    return static_cast<std::size_t>(((scrambled >> 16) * words) >> 32);
  }
  static std::size_t FilterWordsOf(std::size_t capacity) {
    return (capacity + kFilterHomes - 1) / kFilterHomes;
  }
  // Sets the key's bit in the filter that lies after slot_count slots and their slack.
  static void Mark(Slot* slots, std::size_t slot_count, std::size_t words,
                   std::uint64_t scrambled) {
    slots[slot_count + kProbeSlack + FilterWord(scrambled, words)] |=
        std::uint64_t{1} << (scrambled & kFilterBitMask);
  }
  std::int32_t CountOf(std::uint64_t scrambled, Slot slot) const {
    const Slot low = slot & kLargeCount;
    return low == kLargeCount ? LargeCount(scrambled) : static_cast<std::int32_t>(low);
  }
  std::int32_t LargeCount(std::uint64_t scrambled) const;
  // The slot for a scrambled key that is new to the table; its bit is set in the filter. Every
  // step that stores a new key takes its slot from here.
  Slot PackNew(std::uint64_t scrambled, std::int32_t count) {
    Mark(slots_, slotCount_, filterWords_, scrambled);
    if (static_cast<Slot>(count) >= kLargeCount) return PackLarge(scrambled, count);
    return scrambled << kCountBits | static_cast<Slot>(count);
  }
  Slot PackLarge(std::uint64_t scrambled, std::int32_t count);
  // The slot for the scrambled key with the count, keeping large_ in step.
  Slot Pack(std::uint64_t scrambled, std::int32_t count);
  // Stores the scrambled key in its place unless it is present; true when stored.
  bool Place(std::uint64_t scrambled, std::int32_t count);
  // The same in the first free slot from the key's home, leaving the runs out of order.
  bool PlaceUnordered(std::uint64_t scrambled, std::int32_t count);
  // The change of AddToPresentScrambled where the walk stopped (slot i): the count the key had
  // there, 0 when the slot does not hold it.
  std::int32_t AddAt(std::size_t i, std::uint64_t scrambled, std::int32_t delta, std::int32_t cap);
  // AddScrambled's cases that are not inline.
  std::int32_t AddScrambledRest(std::uint64_t scrambled, std::int32_t delta, std::int32_t cap);
  // Removes the key in the slot at hole.
  void EraseAt(std::size_t hole, std::uint64_t scrambled);
  // Sets the filter's bits anew from the entries, dropping those of removed keys.
  void RemakeFilter();
  // Doubles the home slots.
  void Grow();
  // Grow inside the table's own mapping, more of which is opened for writing: the entries move
  // up in place, so that only the new half of the table is memory the process has not written.
  // False, with nothing changed, when the table is not mapped on its own, would reach the huge
  // tables, or has a last run that would not fit, or the system gives no more memory; Rehash
  // then does it.
  bool GrowInPlace(std::size_t capacity);
  // Puts every run of full slots back in order after PlaceUnordered.
  void SortRuns();
  // Moves the entries to a table of this many home slots and spare slots after them; the tail
  // doubles until the last run fits.
  void Rehash(std::size_t capacity, std::size_t tail);

  TableKey key_;
  std::unique_ptr<void, Release> memory_;  // the allocation; slots_ lies inside it
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;   // home slots, or 0
  std::size_t slotCount_ = 0;  // capacity_ and the tail
  std::size_t size_ = 0;
  std::size_t limit_ = 0;  // keys the table takes before it grows: 7/8 of capacity_
  // The presence filter's words, after the slots and their slack (kNoKeys while no memory).
  const std::uint64_t* filter_ = &kNoKeys;
  std::size_t filterWords_ = 1;
  std::size_t erased_ = 0;                                 // keys removed since the filter was made
  bool unordered_ = false;                                 // PlaceUnordered left runs out of order
  std::unordered_map<std::uint64_t, std::int32_t> large_;  // by scrambled key: counts past 0xFFFE
};
