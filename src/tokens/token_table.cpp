// The token count table (see token_table.h).
#include "tokens/token_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "kel/memory.h"

namespace {

// Grows when an insertion would fill more than seven eighths of the home slots.
std::size_t LimitOf(std::size_t capacity) { return capacity - capacity / 8; }

// Spare slots after the last home slot: they take the entries of the last run, which would
// otherwise wrap round to the front. A run longer than the tail makes the tail grow, not the
// home slots: keys crowded at the end (hashes can be made to collide) must not make the table
// double again and again.
std::size_t TailOf(std::size_t capacity) { return std::clamp<std::size_t>(capacity / 4, 8, 1024); }

// The size of a huge page on x86-64. Tables of two or more are placed on huge pages; what a
// table leaves unused of its huge pages is less than a third of them. Every page of a table is
// written (it is at least 7/16 full, its keys spread evenly), so a smaller table's 4 KB pages are
// all mapped in one call when it is made, which costs about what its writes would (no fault a
// page). A smaller table on huge pages costs more: a virtual machine's host hands a guest's free
// 2 MB blocks back and backs them again, page by page, when a huge page from one is first
// written, while 4 KB pages come from what the guest freed last; and a table of a few MB is
// within reach of the processor's page cache in 4 KB pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeTable = 2 * kHugePage;
// Tables from this size up to the huge ones are mapped on their own, so that a doubling can
// open more of the mapping and move the entries up inside it (TokenTable::GrowInPlace): the
// pages the table has written stay in use, and only the new half is fresh memory. The mapping
// is made as large as such a table grows (kHugeTable), without access and so without memory,
// and opened for writing as far as the table reaches: a mapping extended with mremap moves
// whenever the addresses after it are taken (nearly always, as new mappings go below the last),
// and on a virtual machine a page at a new address costs its first write again, so that every
// doubling paid for the whole table. Smaller ones come from calloc, which reuses what the
// process freed.
constexpr std::size_t kMappedTable = std::size_t{64} << 10;
constexpr std::size_t kPage = 4096;

std::size_t PageRounded(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Zeroed memory for the slots; the slots begin at the returned address, and memory holds what
// to give back. A small table comes from calloc, which leaves alone what the kernel has just
// mapped; one from kMappedTable up is a mapping of its own, which GrowInPlace extends. A large one
// is mapped on its own, aligned to huge pages: fresh from the kernel, it is zero already. Either
// way its pages are made at once, not as the entries land. The kernel may refuse huge pages; the
// memory then works as any other.
void* AllocateSlots(std::size_t bytes, std::unique_ptr<void, TokenTable::Release>& memory) {
  if (bytes >= kMappedTable && bytes < kHugeTable) {
    void* const base = ::mmap(nullptr, kHugeTable, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    const std::size_t writable = PageRounded(bytes);
    memory =
        std::unique_ptr<void, TokenTable::Release>(base, TokenTable::Release{kHugeTable, writable});
    // The memory is counted against the system's limit when it is opened, not when reserved.
    if (::mprotect(base, writable, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    kel::PrefaultForWriting(base, bytes);
    return base;
  }
  if (bytes < kHugeTable) {
    void* const allocated = std::calloc(bytes, 1);
    if (allocated == nullptr) throw std::bad_alloc();
    memory = std::unique_ptr<void, TokenTable::Release>(allocated, TokenTable::Release{0, 0});
    // Every page is written: mapped in one call, not page by page as the entries land.
    kel::PrefaultForWriting(allocated, bytes);
    return allocated;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t mapped = rounded + kHugePage;  // room to align the start
  void* const base =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  memory = std::unique_ptr<void, TokenTable::Release>(base, TokenTable::Release{mapped, 0});
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  void* const slots = reinterpret_cast<void*>((address + kHugePage - 1) & ~(kHugePage - 1));
  ::madvise(slots, rounded, MADV_HUGEPAGE);
  kel::PrefaultForWriting(slots, bytes);
  return slots;
}

}  // namespace

TokenTable::TokenTable() : key_(TableKey::ForProcess()) {}

void TokenTable::Release::operator()(void* memory) const {
  if (mapped == 0) {
    std::free(memory);
  } else {
    ::munmap(memory, mapped);
  }
}

std::int32_t TokenTable::LargeCount(std::uint64_t scrambled) const {
  const auto large = large_.find(scrambled);
  return large == large_.end() ? 0 : large->second;
}

TokenTable::Slot TokenTable::PackLarge(std::uint64_t scrambled, std::int32_t count) {
  large_[scrambled] = count;
  return scrambled << kCountBits | kLargeCount;
}

TokenTable::Slot TokenTable::Pack(std::uint64_t scrambled, std::int32_t count) {
  if (static_cast<Slot>(count) >= kLargeCount) return PackLarge(scrambled, count);
  if (!large_.empty()) large_.erase(scrambled);
  return scrambled << kCountBits | static_cast<Slot>(count);
}

bool TokenTable::Place(std::uint64_t scrambled, std::int32_t count) {
  SortRuns();
  if (size_ >= limit_) {
    if (size_ != 0 && Probe(slots_, capacity_, scrambled) != 0) return false;
    Grow();
  }
  for (;;) {
    std::size_t i = Home(scrambled, capacity_);
    Slot slot;
    while ((slot = slots_[i]) != kEmpty && (slot >> kCountBits) < scrambled) ++i;
    if (slot != kEmpty && (slot >> kCountBits) == scrambled) return false;
    // The entries from here to the end of the run move up by one; the last slot stays empty.
    std::size_t end = i;
    while (slots_[end] != kEmpty) ++end;
    if (end + 1 >= slotCount_) {
      Rehash(capacity_, (slotCount_ - capacity_) * 2);
      continue;
    }
    std::memmove(&slots_[i + 1], &slots_[i], (end - i) * sizeof(Slot));
    slots_[i] = PackNew(scrambled, count);
    ++size_;
    return true;
  }
}

bool TokenTable::PlaceUnordered(std::uint64_t scrambled, std::int32_t count) {
  if (capacity_ == 0) Grow();
  for (;;) {
    // Runs out of order: a present key may lie anywhere up to the first free slot.
    std::size_t i = Home(scrambled, capacity_);
    for (Slot slot; (slot = slots_[i]) != kEmpty; ++i) {
      if ((slot >> kCountBits) == scrambled) return false;
    }
    if (size_ >= limit_) {
      Grow();
      continue;
    }
    if (i + 1 >= slotCount_) {
      Rehash(capacity_, (slotCount_ - capacity_) * 2);
      continue;
    }
    slots_[i] = PackNew(scrambled, count);
    ++size_;
    unordered_ = true;
    return true;
  }
}

void TokenTable::SortRuns() {
  if (!unordered_) return;
  unordered_ = false;
  for (std::size_t i = 0; i < slotCount_;) {
    if (slots_[i] == kEmpty) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (slots_[i] != kEmpty) ++i;
    // A run's slots compare as their scrambled keys, which are all different.
    if (i - start > 1) std::sort(&slots_[start], &slots_[i]);
  }
}

bool TokenTable::Update(std::uint64_t key, std::int32_t count) {
  if (size_ == 0) return false;
  const std::uint64_t scrambled = Scramble(key);
  for (std::size_t i = Home(scrambled, capacity_); slots_[i] != kEmpty; ++i) {
    const std::uint64_t here = slots_[i] >> kCountBits;
    if (here > scrambled) return false;
    if (here == scrambled) {
      slots_[i] = Pack(scrambled, count);
      return true;
    }
  }
  return false;
}

std::int32_t TokenTable::AddToPresentScrambled(std::uint64_t scrambled, std::int32_t delta,
                                               std::int32_t cap) {
  if (size_ == 0) return 0;
  return AddAt(Walk(slots_, capacity_, scrambled), scrambled, delta, cap);
}

std::int32_t TokenTable::AddScrambledRest(std::uint64_t scrambled, std::int32_t delta,
                                          std::int32_t cap) {
  // A present key: removals and large counts. An absent one: Place grows the table first when it
  // must, and gives a run that reaches the end more room.
  const std::int32_t stored = AddToPresentScrambled(scrambled, delta, cap);
  if (stored == 0 && delta > 0) Place(scrambled, std::min(delta, cap));
  return stored;
}

std::int32_t TokenTable::AddAt(std::size_t i, std::uint64_t scrambled, std::int32_t delta,
                               std::int32_t cap) {
  const Slot slot = slots_[i];
  if (slot == kEmpty || (slot >> kCountBits) != scrambled) return 0;
  const std::int32_t stored = CountOf(scrambled, slot);
  const std::int64_t sum = std::int64_t{stored} + delta;
  if (sum <= 0) {
    EraseAt(i, scrambled);
  } else if ((slot & kLargeCount) != kLargeCount && sum < std::int64_t{kLargeCount} && sum <= cap) {
    // Nearly every count: the slot holds it before and after, and large_ is not involved.
    slots_[i] = scrambled << kCountBits | static_cast<Slot>(sum);
  } else if (delta != 0) {
    slots_[i] = Pack(scrambled, static_cast<std::int32_t>(std::min<std::int64_t>(sum, cap)));
  }
  return stored;
}

void TokenTable::Erase(std::uint64_t key) {
  if (size_ == 0) return;
  const std::uint64_t scrambled = Scramble(key);
  std::size_t hole = Home(scrambled, capacity_);
  for (;; ++hole) {
    if (slots_[hole] == kEmpty || (slots_[hole] >> kCountBits) > scrambled) return;
    if ((slots_[hole] >> kCountBits) == scrambled) break;
  }
  EraseAt(hole, scrambled);
}

void TokenTable::EraseAt(std::size_t hole, std::uint64_t scrambled) {
  if ((slots_[hole] & kLargeCount) == kLargeCount) large_.erase(scrambled);
  // Backward shift: the entries after the hole that sit past their home move down by one, up to
  // the first that is at its home or an empty slot, so that look-ups never need markers for
  // removed keys. The order stays as it was.
  std::size_t end = hole + 1;
  while (slots_[end] != kEmpty && Home(slots_[end] >> kCountBits, capacity_) < end) ++end;
  std::memmove(&slots_[hole], &slots_[hole + 1], (end - hole - 1) * sizeof(Slot));
  slots_[end - 1] = kEmpty;
  --size_;
  // The key's bit stays (other keys may share it) until enough keys have gone for the stale
  // bits to let look-ups walk noticeably more often: a purge removes most of a set.
  if (++erased_ > capacity_ / 4) RemakeFilter();
}

void TokenTable::RemakeFilter() {
  Slot* const filter = slots_ + slotCount_ + kProbeSlack;
  std::fill_n(filter, filterWords_, std::uint64_t{0});
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i] != kEmpty) Mark(slots_, slotCount_, filterWords_, slots_[i] >> kCountBits);
  }
  erased_ = 0;
}

void TokenTable::Grow() {
  const std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_ * 2;
  if (!GrowInPlace(capacity)) Rehash(capacity, TailOf(capacity));
}

bool TokenTable::GrowInPlace(std::size_t capacity) {
  // Only a table mapped on its own for growing (not on huge pages) that stays below the huge
  // ones.
  const std::size_t tail = TailOf(capacity);
  const std::size_t slot_count = capacity + tail;
  const std::size_t words = FilterWordsOf(capacity);
  const std::size_t bytes = (slot_count + kProbeSlack + words) * sizeof(Slot);
  Release& release = memory_.get_deleter();
  if (release.writable == 0 || bytes >= kHugeTable || bytes > release.mapped ||
      capacity != 2 * capacity_)
    return false;
  SortRuns();
  // The entries keep their order, each at max(its new home, one past the one before it), as
  // Rehash places them. With the home slots doubled a key's new home is twice its old one or
  // one more, so by induction no entry lands below its old slot nor past twice its old slot
  // and one. An entry after an empty slot of the old table therefore lands at its new home,
  // past the slots the entries before it take: each old run is placed by itself. Moving the
  // runs from the last to the first, and each run's entries from its last, every entry goes to
  // a slot whose entry has moved on already or that was empty. The new slots of one run's
  // entries are worked out before any of them moves.
  std::vector<std::size_t> at(LongestRun());
  const auto place_run = [this, capacity, &at](std::size_t start, std::size_t end) {
    std::size_t next = 0;
    for (std::size_t i = start; i < end; ++i) {
      next = std::max(next, Home(slots_[i] >> kCountBits, capacity));
      at[i - start] = next++;
    }
    return next;  // one past the run's last new slot
  };
  // The last run must leave the new table's last slot empty; else Rehash lengthens the tail.
  std::size_t last_end = slotCount_;
  while (last_end > 0 && slots_[last_end - 1] == kEmpty) --last_end;
  if (last_end != 0) {
    std::size_t start = last_end;
    while (start > 0 && slots_[start - 1] != kEmpty) --start;
    if (place_run(start, last_end) >= slot_count) return false;
  }
  const std::size_t old_writable = release.writable;
  const std::size_t writable = PageRounded(bytes);
  char* const base = static_cast<char*>(memory_.get());
  if (::mprotect(base + old_writable, writable - old_writable, PROT_READ | PROT_WRITE) != 0)
    return false;
  release.writable = writable;
  Slot* const slots = slots_;
  // The old slack and filter lie where entries will land; the opened part is zero already.
  std::fill(slots + slotCount_, slots + slotCount_ + kProbeSlack + filterWords_, Slot{0});
  kel::PrefaultForWriting(base + old_writable, writable - old_writable);
  for (std::size_t end = last_end; end > 0;) {
    std::size_t start = end;
    while (start > 0 && slots[start - 1] != kEmpty) --start;
    place_run(start, end);
    // Each entry's bit is set in the new filter as it moves, which drops those of keys removed
    // since, as RemakeFilter would without a pass of its own over the table: the new filter
    // lies past the old table's end, in memory opened for this growth, zero and out of the
    // entries' way.
    for (std::size_t i = end; i-- > start;) {
      const std::size_t to = at[i - start];
      const Slot entry = slots[i];
      if (to != i) {
        slots[to] = entry;
        slots[i] = kEmpty;
      }
      Mark(slots, slot_count, words, entry >> kCountBits);
    }
    end = start;
    while (end > 0 && slots[end - 1] == kEmpty) --end;
  }
  capacity_ = capacity;
  slotCount_ = slot_count;
  limit_ = LimitOf(capacity);
  filter_ = slots + slot_count + kProbeSlack;
  filterWords_ = words;
  erased_ = 0;
  return true;
}

void TokenTable::Reserve(std::size_t keys) {
  if (keys <= limit_) return;
  const std::size_t capacity = std::max(kMinCapacity, keys + keys / 4);
  Rehash(capacity, TailOf(capacity));
}

void TokenTable::Clear() {
  memory_.reset();
  slots_ = nullptr;
  capacity_ = 0;
  slotCount_ = 0;
  size_ = 0;
  limit_ = 0;
  unordered_ = false;
  large_.clear();
  filter_ = &kNoKeys;
  filterWords_ = 1;
  erased_ = 0;
}

void TokenTable::SetKey(const TableKey& key) {
  if (key == key_) return;
  std::vector<std::pair<std::uint64_t, std::int32_t>> entries;
  entries.reserve(size_);
  ForEach([&entries](std::uint64_t k, std::int32_t count) { entries.emplace_back(k, count); });
  Clear();
  key_ = key;
  Reserve(entries.size());
  for (const auto& [k, count] : entries) PlaceUnordered(Scramble(k), count);
  SortRuns();
}

std::size_t TokenTable::LongestRun() const {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    run = slots_[i] == kEmpty ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

void TokenTable::Rehash(std::size_t capacity, std::size_t tail) {
  SortRuns();  // the entries are moved in order
  for (;; tail *= 2) {
    const std::size_t slot_count = capacity + tail;
    std::unique_ptr<void, Release> memory;
    // kProbeSlack empty slots more, never written: a look-up reads a few slots at once. The
    // presence filter follows them.
    const std::size_t words = FilterWordsOf(capacity);
    auto* const slots = static_cast<Slot*>(
        AllocateSlots((slot_count + kProbeSlack + words) * sizeof(Slot), memory));
    // The old entries are in order already: each goes to its home or just after the one before.
    // Their bits are set anew, which drops those of keys removed since.
    bool fits = true;
    std::size_t next = 0;
    for (std::size_t i = 0; i < slotCount_ && fits; ++i) {
      if (slots_[i] == kEmpty) continue;
      const std::uint64_t scrambled = slots_[i] >> kCountBits;
      const std::size_t at = std::max(next, Home(scrambled, capacity));
      fits = at + 1 < slot_count;
      if (fits) {
        slots[at] = slots_[i];
        Mark(slots, slot_count, words, scrambled);
      }
      next = at + 1;
    }
    if (!fits) continue;
    memory_ = std::move(memory);
    slots_ = slots;
    capacity_ = capacity;
    slotCount_ = slot_count;
    limit_ = LimitOf(capacity);
    filter_ = slots + slot_count + kProbeSlack;
    filterWords_ = words;
    erased_ = 0;
    return;
  }
}
