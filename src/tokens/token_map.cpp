// The token map of one message (see token_map.h).
#include "tokens/token_map.h"

#include <algorithm>
#include <bit>

#include "bigint/largeint.h"

namespace {
// The kTokenByteFlags of two bytes at once, the first the low byte of the index: the flags of a
// new token that is not letters alone (numbers, dates, codes) are looked up a pair at a time.
// Made while the program is compiled, in few enough steps for any compiler's limit on them.
struct PairFlags {
  std::uint8_t flags[1 << 16];
  std::uint8_t operator[](std::size_t pair) const { return flags[pair]; }
};
constexpr PairFlags kPairFlags = [] {
  PairFlags table{};
  for (unsigned second = 0; second < 256; ++second) {
    const std::uint8_t held = kTokenByteFlags[second];
    std::uint8_t* const row = table.flags + (second << 8);
    for (unsigned first = 0; first < 256; ++first) row[first] = held | kTokenByteFlags[first];
  }
  return table;
}();

// The most entries whose arrays a finished map leaves to the next one: more than a message
// usually has, so that a crafted one does not keep megabytes for the life of the thread.
constexpr std::size_t kMaxSpareEntries = 4096;
}  // namespace

struct TokenMap::Spare {
  std::unique_ptr<Slot[]> slots;  // kMinSlots of them when set, none full at base
  std::uint64_t base = 1;  // may be beyond the numbers a slot holds: the index is emptied then
  std::unique_ptr<TokenCount[]> entries;
  std::unique_ptr<std::uint8_t[]> held;
  std::size_t entryCapacity = 0;
  std::vector<TextBlock> blocks;
};

TokenMap::Spare& TokenMap::ThreadSpare() {
  thread_local Spare spare;
  return spare;
}

const TokenMap::Seed& TokenMap::ProcessSeed() {
  static const Seed seed = [] {
    std::uint64_t words[2];
    SystemRandom(words, sizeof words);
    return Seed{words[0], words[1] | 1};
  }();
  return seed;
}

TokenMap::TokenMap(const TokenMap& other) : seed_(other.seed_) { *this = other; }

TokenMap& TokenMap::operator=(TokenMap&& other) noexcept {
  if (this == &other) return *this;
  seed_ = other.seed_;  // the index moves with the seed it was placed by
  entries_ = std::move(other.entries_);
  held_ = std::move(other.held_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  slots_ = std::move(other.slots_);
  index_ = std::exchange(other.index_, kNoIndex);
  slotCount_ = std::exchange(other.slotCount_, kNoIndexSlots);
  slotMask_ = std::exchange(other.slotMask_, kNoIndexSlots - 1);
  growAt_ = std::exchange(other.growAt_, 0);
  bound_ = std::exchange(other.bound_, ~std::size_t{0});
  stop_ = std::exchange(other.stop_, 0);
  base_ = std::exchange(other.base_, 1);
  shift_ = std::exchange(other.shift_, 63);
  blocks_ = std::move(other.blocks_);
  block_ = std::exchange(other.block_, 0);
  free_ = std::exchange(other.free_, nullptr);
  freeBytes_ = std::exchange(other.freeBytes_, 0);
  other.blocks_.clear();
  return *this;
}

void TokenMap::KeepIndex(std::unique_ptr<Slot[]>& slots, std::uint32_t base, std::size_t held) {
  Spare& spare = ThreadSpare();
  if (slots == nullptr || spare.slots != nullptr) return;
  spare.slots = std::move(slots);
  // Past every entry the index can have held at that base, so that none of them is full at the
  // next map's.
  spare.base = std::uint64_t{base} + held;
}

TokenMap::~TokenMap() {
  if (slotCount_ == kMinSlots) KeepIndex(slots_, base_, growAt_);
  Spare& spare = ThreadSpare();
  if (entries_ != nullptr && capacity_ <= kMaxSpareEntries && spare.entries == nullptr) {
    spare.entries = std::move(entries_);
    spare.held = std::move(held_);
    spare.entryCapacity = capacity_;
  }
  if (spare.blocks.empty()) {
    TrimBlocks();
    spare.blocks.swap(blocks_);
  }
}

void TokenMap::PrepareThread() {
  TokenMap map;
  map.Add("x");
}

void TokenMap::Start() {
  Spare& spare = ThreadSpare();
  if (entries_ == nullptr && spare.entries != nullptr) {
    entries_ = std::move(spare.entries);
    held_ = std::move(spare.held);
    capacity_ = std::exchange(spare.entryCapacity, 0);
  }
  if (blocks_.empty() && !spare.blocks.empty()) {
    blocks_.swap(spare.blocks);
    FirstBlock();
  }
  Rebuild(kMinSlots);
}

TokenMap& TokenMap::operator=(const TokenMap& other) {
  if (this == &other) return *this;
  Clear();
  for (const TokenCount& entry : other) Add(entry.token, entry.count);
  return *this;
}

std::uint8_t TokenMap::HeldOf(std::string_view token) {
  return static_cast<std::uint8_t>(TokenBytes(token));
}

unsigned TokenMap::ShortFlags(std::uint64_t key_low, std::uint64_t key_high, std::size_t size) {
  using token_map_detail::kHighPart;
  using token_map_detail::kLowPart;
  // The bytes past the end are taken for a byte that holds no flag.
  constexpr char kNoFlag = '2';
  static_assert(kTokenByteFlags[static_cast<unsigned char>(kNoFlag)] == 0);
  constexpr std::uint64_t kFill = token_bytes_detail::kOnes * static_cast<unsigned char>(kNoFlag);
  const std::uint64_t low = key_low | (kFill & ~kLowPart[size]);
  const std::uint64_t high = key_high | (kFill & ~kHighPart[size]);
  // Two bytes a look-up; written out, so that no loop is left to guess the end of.
  const auto eight = [](std::uint64_t v) {
    const auto at = [v](unsigned pair) -> unsigned {
      return kPairFlags[(v >> 16 * pair) & 0xFFFF];
    };
    return at(0) | at(1) | at(2) | at(3);
  };
  // Most tokens that come here (numbers, dates, times) have eight bytes or fewer: their second
  // eight are all filler, which holds no flag, and are not looked up.
  const unsigned first = eight(low);
  if (size <= 8) return first;
  return first | eight(high);
}

void TokenMap::NextBlock(std::size_t size) {
  // A kept block when the text fits, else a new one in its place.
  block_ = block_ < blocks_.size() ? block_ + 1 : blocks_.size();
  if (block_ >= blocks_.size() || blocks_[block_].size < size) {
    TextBlock block;
    block.size = std::max(kTextBlockBytes, size);
    block.bytes = std::make_unique_for_overwrite<char[]>(block.size + kBlockSlack);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block_), std::move(block));
  }
  free_ = blocks_[block_].bytes.get();
  freeBytes_ = blocks_[block_].size;
}

std::size_t TokenMap::Grow(std::uint64_t hash) {
  if (slots_ == nullptr) {
    Start();
  } else {
    Rebuild(slotCount_ * 2);
  }
  std::size_t i = SlotOf(hash);
  while (Holds(index_[i])) i = (i + 1) & slotMask_;
  return i;
}

std::uint32_t TokenMap::Find(std::string_view token) const {
  const Key key = KeyOf(token);
  const std::uint32_t tag = TagOf(key.hash);
  for (std::size_t i = SlotOf(key.hash);; i = (i + 1) & slotMask_) {
    const Slot& slot = index_[i];
    if (!Holds(slot)) return kAbsent;
    if (slot.hash == tag && SameText(entries_[EntryIn(slot)].token, token, key))
      return EntryIn(slot);
  }
}

std::int32_t TokenMap::Count(std::string_view token) const {
  const std::uint32_t at = Find(token);
  return at == kAbsent ? 0 : entries_[at].count;
}

bool TokenMap::Erase(std::string_view token) {
  const std::uint32_t at = Find(token);
  if (at == kAbsent) return false;
  TokenCount* const first = entries_.get();
  std::move(first + at + 1, first + size_, first + at);
  std::move(held_.get() + at + 1, held_.get() + size_, held_.get() + at);
  --size_;
  // Rare (once per message at most), so the index is simply made again.
  Rebuild(slotCount_);
  return true;
}

void TokenMap::BoundEntries(std::size_t most) {
  bound_ = most;
  SetStop();
}

void TokenMap::DropNewest() {
  const std::string_view newest = entries_[size_ - 1].token;
  // Nothing was added after it, so no probe passes its slot: emptying the slot is enough.
  std::size_t i = SlotOf(KeyOf(newest).hash);
  while (slots_[i].entry != base_ + size_ - 1) i = (i + 1) & slotMask_;
  slots_[i] = Slot{0, 0};
  --size_;
  // Its text was the last one stored, at the end of what the current block holds.
  free_ -= StoredBytes(newest.size());
  freeBytes_ += StoredBytes(newest.size());
}

std::size_t TokenMap::LongestRun() const {
  std::size_t longest = 0;
  std::size_t run = 0;
  // Twice round, so that a run that wraps from the end to the front is counted whole.
  for (std::size_t i = 0; i < 2 * slotCount_ && longest < slotCount_; ++i) {
    run = Holds(index_[i & slotMask_]) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

void TokenMap::Clear() {
  size_ = 0;
  DropIndex();
  // The blocks stay for the next message's texts.
  TrimBlocks();
}

void TokenMap::DropIndex() {
  if (slotCount_ == kMinSlots) KeepIndex(slots_, base_, growAt_);
  slots_.reset();
  index_ = kNoIndex;
  slotCount_ = kNoIndexSlots;
  slotMask_ = kNoIndexSlots - 1;
  growAt_ = 0;
  SetStop();
  shift_ = 63;
}

void TokenMap::ReserveEntries(std::size_t n) {
  if (capacity_ >= n) return;
  auto entries = std::make_unique<TokenCount[]>(n);
  auto held = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::copy(entries_.get(), entries_.get() + size_, entries.get());
  std::copy(held_.get(), held_.get() + size_, held.get());
  entries_ = std::move(entries);
  held_ = std::move(held);
  capacity_ = n;
}

void TokenMap::TrimBlocks() {
  // No more blocks than an ordinary message needs.
  std::size_t kept = 0;
  std::size_t keep = 0;
  while (keep < blocks_.size() && kept + blocks_[keep].size <= kKeptTextBytes) {
    kept += blocks_[keep].size;
    ++keep;
  }
  blocks_.resize(keep);
  FirstBlock();
}

void TokenMap::FirstBlock() {
  block_ = 0;
  free_ = blocks_.empty() ? nullptr : blocks_[0].bytes.get();
  freeBytes_ = blocks_.empty() ? 0 : blocks_[0].size;
}

void TokenMap::Rebuild(std::size_t slots) {
  // A larger index is filled from the slots of the one it replaces, whose tags hold the top bits
  // of each hash, where the slot is taken from (SlotOf, TagOf): no text is hashed again.
  std::unique_ptr<Slot[]> grown;
  const std::size_t grownCount = slotCount_;
  const std::uint32_t grownBase = base_;
  const std::size_t grownHeld = growAt_;
  // Whether the slots are to be emptied one by one: a new block of them holds anything, and one
  // that was used empties when base_ moves past every entry it was given.
  bool zero = true;
  std::uint64_t base = 1;
  if (slots_ == nullptr || slots != slotCount_) {
    if (slots_ != nullptr && slots > slotCount_) grown = std::move(slots_);
    Spare& spare = ThreadSpare();
    if (slots == kMinSlots && spare.slots != nullptr) {
      slots_ = std::move(spare.slots);
      base = spare.base;
      zero = false;
    } else {
      slots_ = std::make_unique_for_overwrite<Slot[]>(slots);
    }
  } else {
    // The same index made again (Erase).
    base = std::uint64_t{base_} + growAt_;
    zero = false;
  }
  index_ = slots_.get();
  slotCount_ = slots;
  slotMask_ = slots - 1;
  growAt_ = slots / kSlotsPerEntry;
  SetStop();
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  ReserveEntries(growAt_);
  if (base > MaxBase()) zero = true;
  base_ = zero ? 1 : static_cast<std::uint32_t>(base);
  if (zero) {
    // Emptied eight slots a round (the count is a power of two of at least kMinSlots): the
    // stores merge into wide ones, where a slot at a time takes four times the instructions.
    static_assert(kMinSlots % 8 == 0);
    Slot* const first = slots_.get();
    for (Slot* at = first; at != first + slots; at += 8) {
      for (int k = 0; k < 8; ++k) at[k] = Slot{0, 0};
    }
  }
  const auto place = [this](std::uint32_t entry, std::uint32_t tag) {
    std::size_t i = tag >> (shift_ - kTagShift);
    while (Holds(slots_[i])) i = (i + 1) & slotMask_;
    slots_[i] = Slot{base_ + entry, tag};
  };
  if (grown != nullptr) {
    // The full slots are gathered first, in their order, to the front of the old index, without
    // a branch on whether each one is full (a quarter of them are, in no order a branch could
    // guess).
    Slot* const old = grown.get();
    std::size_t n = 0;
    for (std::size_t i = 0; i < grownCount; ++i) {
      old[n] = old[i];
      n += old[i].entry >= grownBase ? 1 : 0;
    }
    for (std::size_t i = 0; i < n; ++i) place(old[i].entry - grownBase, old[i].hash);
    if (grownCount == kMinSlots) KeepIndex(grown, grownBase, grownHeld);
    return;
  }
  for (std::size_t e = 0; e < size_; ++e)
    place(static_cast<std::uint32_t>(e), TagOf(KeyOf(entries_[e].token).hash));
}
