// The token count table (see token_table.h).
#include "tokens/token_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <utility>

namespace {

// Grows when an insertion would fill more than three quarters of the slots.
bool TooFull(std::size_t keys, std::size_t capacity) { return keys * 4 > capacity * 3; }

// The size of a huge page on x86-64. Tables of a quarter of one or more are placed on huge
// pages: every page of a table is written (it is at least three eighths full, its keys spread
// evenly), and where a page fault costs as much as it does in a virtual machine, one fault of a
// huge page costs far less than the 128 or more faults of its 4 KB pages; what the table leaves
// unused of its last huge page is at most 1.5 MB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeTable = kHugePage / 4;

// Zeroed memory for the slots; the slots begin at the returned address, and memory holds what
// to give back. A small table comes from calloc, which leaves alone what the kernel has just
// mapped. A large one is mapped on its own, aligned to huge pages: fresh from the kernel, it is
// zero already, and a page is only made when first written. The kernel may refuse huge pages;
// the memory then works as any other.
void* AllocateSlots(std::size_t bytes, std::unique_ptr<void, TokenTable::Release>& memory) {
  if (bytes < kHugeTable) {
    void* const allocated = std::calloc(bytes, 1);
    if (allocated == nullptr) throw std::bad_alloc();
    memory = std::unique_ptr<void, TokenTable::Release>(allocated, TokenTable::Release{0});
    return allocated;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t mapped = rounded + kHugePage;  // room to align the start
  void* const base =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  memory = std::unique_ptr<void, TokenTable::Release>(base, TokenTable::Release{mapped});
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  void* const slots = reinterpret_cast<void*>((address + kHugePage - 1) & ~(kHugePage - 1));
  ::madvise(slots, rounded, MADV_HUGEPAGE);
  return slots;
}

}  // namespace

void TokenTable::Release::operator()(void* memory) const {
  if (mapped == 0) {
    std::free(memory);
  } else {
    ::munmap(memory, mapped);
  }
}

std::int32_t TokenTable::LargeCount(std::uint64_t key) const {
  const auto large = large_.find(key);
  return large == large_.end() ? 0 : large->second;
}

TokenTable::Slot TokenTable::PackLarge(std::uint64_t key, std::int32_t count) {
  large_[key] = count;
  return key << kCountBits | kLargeCount;
}

TokenTable::Slot TokenTable::Pack(std::uint64_t key, std::int32_t count) {
  if (static_cast<Slot>(count) >= kLargeCount) return PackLarge(key, count);
  if (!large_.empty()) large_.erase(key);
  return key << kCountBits | static_cast<Slot>(count);
}

void TokenTable::Insert(std::uint64_t key, std::int32_t count) {
  if (size_ >= limit_) {
    Rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  }
  key &= kKeyMask;
  std::size_t i = Home(key);
  while (slots_[i] != kEmpty) i = (i + 1) & mask_;
  slots_[i] = PackNew(key, count);
  ++size_;
}

bool TokenTable::InsertIfAbsentGrowing(std::uint64_t key, std::int32_t count) {
  // Rare (the loader reserves first); the plain path keeps the inline walk simple.
  if (Find(key) != 0) return false;
  Insert(key, count);
  return true;
}

bool TokenTable::Update(std::uint64_t key, std::int32_t count) {
  if (size_ == 0) return false;
  key &= kKeyMask;
  for (std::size_t i = Home(key); slots_[i] != kEmpty; i = (i + 1) & mask_) {
    if ((slots_[i] >> kCountBits) == key) {
      slots_[i] = Pack(key, count);
      return true;
    }
  }
  return false;
}

void TokenTable::Erase(std::uint64_t key) {
  if (size_ == 0) return;
  key &= kKeyMask;
  std::size_t hole = Home(key);
  for (;; hole = (hole + 1) & mask_) {
    if (slots_[hole] == kEmpty) return;
    if ((slots_[hole] >> kCountBits) == key) break;
  }
  if ((slots_[hole] & kLargeCount) == kLargeCount) large_.erase(key);
  // Backward shift: every later entry of the run that may live in the hole moves into it, so
  // that look-ups never need markers for removed keys.
  for (std::size_t next = (hole + 1) & mask_; slots_[next] != kEmpty; next = (next + 1) & mask_) {
    const std::size_t home = Home(slots_[next] >> kCountBits);
    // The entry may move when its home does not lie cyclically in (hole, next].
    if (((next - home) & mask_) >= ((next - hole) & mask_)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = kEmpty;
  --size_;
}

void TokenTable::Reserve(std::size_t keys) {
  std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
  while (TooFull(keys, capacity)) capacity *= 2;
  if (capacity != capacity_) Rehash(capacity);
}

void TokenTable::Clear() {
  memory_.reset();
  slots_ = nullptr;
  capacity_ = 0;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
  limit_ = 0;
  large_.clear();
}

void TokenTable::Rehash(std::size_t capacity) {
  std::unique_ptr<void, Release> memory;
  Slot* const slots = static_cast<Slot*>(AllocateSlots(capacity * sizeof(Slot), memory));
  const std::unique_ptr<void, Release> old_memory = std::exchange(memory_, std::move(memory));
  const Slot* const old = std::exchange(slots_, slots);
  const std::size_t old_capacity = capacity_;
  capacity_ = capacity;
  mask_ = capacity - 1;
  limit_ = capacity / 4 * 3;
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(capacity));
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i] == kEmpty) continue;
    std::size_t j = Home(old[i] >> kCountBits);
    while (slots_[j] != kEmpty) j = (j + 1) & mask_;
    slots_[j] = old[i];
  }
}
