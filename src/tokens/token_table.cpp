// The token count table (see token_table.h).
#include "tokens/token_table.h"

#include <bit>

namespace {

// Grows when an insertion would fill more than three quarters of the slots.
bool TooFull(std::size_t keys, std::size_t capacity) { return keys * 4 > capacity * 3; }

}  // namespace

std::int32_t* TokenTable::Lookup(std::uint64_t key) {
  if (size_ == 0) return nullptr;
  key &= kKeyMask;
  for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.key == key) return &slot.count;
    if (slot.key == kEmpty) return nullptr;
  }
}

void TokenTable::Insert(std::uint64_t key, std::int32_t count) {
  if (capacity_ == 0 || TooFull(size_ + 1, capacity_)) {
    Rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  }
  key &= kKeyMask;
  std::size_t i = Home(key);
  while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
  slots_[i].key = key;
  slots_[i].count = count;
  ++size_;
}

void TokenTable::Erase(std::uint64_t key) {
  if (size_ == 0) return;
  key &= kKeyMask;
  std::size_t hole = Home(key);
  for (;; hole = (hole + 1) & mask_) {
    if (slots_[hole].key == kEmpty) return;
    if (slots_[hole].key == key) break;
  }
  // Backward shift: every later entry of the run that may live in the hole moves into it, so
  // that look-ups never need markers for removed keys.
  for (std::size_t next = (hole + 1) & mask_; slots_[next].key != kEmpty;
       next = (next + 1) & mask_) {
    const std::size_t home = Home(slots_[next].key);
    // The entry may move when its home does not lie cyclically in (hole, next].
    if (((next - home) & mask_) >= ((next - hole) & mask_)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole].key = kEmpty;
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
}

void TokenTable::Rehash(std::size_t capacity) {
  std::unique_ptr<Slot[]> old = std::move(slots_);
  const std::size_t old_capacity = capacity_;
  slots_ = std::make_unique_for_overwrite<Slot[]>(capacity);
  for (std::size_t i = 0; i < capacity; ++i) slots_[i].key = kEmpty;
  capacity_ = capacity;
  mask_ = capacity - 1;
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(capacity));
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].key == kEmpty) continue;
    std::size_t j = Home(old[i].key);
    while (slots_[j].key != kEmpty) j = (j + 1) & mask_;
    slots_[j] = old[i];
  }
}
