// The token count table (see token_table.h).
#include "tokens/token_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

namespace {

// Grows when an insertion would fill more than three quarters of the slots.
bool TooFull(std::size_t keys, std::size_t capacity) { return keys * 4 > capacity * 3; }

// Tables of at least this many bytes are placed on huge pages (the size of one on x86-64).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Memory for the slots, aligned to huge pages when large enough to fill some. The kernel may
// refuse huge pages; the memory then works as any other.
void* AllocateSlots(std::size_t bytes) {
  if (bytes < kHugePage) {
    void* memory = std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, rounded);
  if (memory == nullptr) throw std::bad_alloc();
  ::madvise(memory, rounded, MADV_HUGEPAGE);
  return memory;
}

}  // namespace

std::int32_t TokenTable::LargeCount(std::uint64_t key) const {
  const auto large = large_.find(key);
  return large == large_.end() ? 0 : large->second;
}

TokenTable::Slot TokenTable::Pack(std::uint64_t key, std::int32_t count) {
  if (static_cast<Slot>(count) >= kLargeCount) {
    large_[key] = count;
    return key << kCountBits | kLargeCount;
  }
  if (!large_.empty()) large_.erase(key);
  return key << kCountBits | static_cast<Slot>(count);
}

void TokenTable::Insert(std::uint64_t key, std::int32_t count) {
  if (capacity_ == 0 || TooFull(size_ + 1, capacity_)) {
    Rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  }
  key &= kKeyMask;
  std::size_t i = Home(key);
  while (slots_[i] != kEmpty) i = (i + 1) & mask_;
  slots_[i] = Pack(key, count);
  ++size_;
}

bool TokenTable::InsertIfAbsent(std::uint64_t key, std::int32_t count) {
  if (capacity_ == 0 || TooFull(size_ + 1, capacity_)) {
    // Rare (the loader reserves first); the plain path keeps the probe below simple.
    if (Find(key) != 0) return false;
    Insert(key, count);
    return true;
  }
  key &= kKeyMask;
  std::size_t i = Home(key);
  for (; slots_[i] != kEmpty; i = (i + 1) & mask_) {
    if ((slots_[i] >> kCountBits) == key) return false;
  }
  slots_[i] = Pack(key, count);
  ++size_;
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
  slots_.reset();
  capacity_ = 0;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
  large_.clear();
}

void TokenTable::Rehash(std::size_t capacity) {
  std::unique_ptr<Slot[], Free> old = std::move(slots_);
  const std::size_t old_capacity = capacity_;
  slots_.reset(static_cast<Slot*>(AllocateSlots(capacity * sizeof(Slot))));
  std::fill_n(slots_.get(), capacity, kEmpty);
  capacity_ = capacity;
  mask_ = capacity - 1;
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(capacity));
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i] == kEmpty) continue;
    std::size_t j = Home(old[i] >> kCountBits);
    while (slots_[j] != kEmpty) j = (j + 1) & mask_;
    slots_[j] = old[i];
  }
}
