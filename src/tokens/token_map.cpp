// The token map of one message (see token_map.h).
#include "tokens/token_map.h"

#include <cstring>

namespace {

// Equality of a stored token and a word, for the short texts that tokens are: eight bytes at a
// time, with no call into the library for each probe that finds its slot.
bool SameText(const std::string& stored, std::string_view token) {
  const std::size_t size = token.size();
  if (stored.size() != size) return false;
  const char* a = stored.data();
  const char* b = token.data();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < size; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// Inlined into the look-ups: it runs once for every word of every message.
[[gnu::always_inline]] inline std::uint64_t TokenMap::HashOf(std::string_view token) {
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

std::uint32_t TokenMap::Find(std::string_view token) const {
  if (slots_.empty()) return kAbsent;
  const std::uint64_t hash = HashOf(token);
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return kAbsent;
    if (slot.hash == tag && SameText(entries_[slot.entry - 1].token, token)) return slot.entry - 1;
  }
}

bool TokenMap::Add(std::string_view token, std::int32_t delta) {
  if (slots_.empty()) {
    entries_.reserve(kMinSlots / 2);
    Rebuild(kMinSlots);
  }
  const std::uint64_t hash = HashOf(token);
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) break;
    if (slot.hash == tag && SameText(entries_[slot.entry - 1].token, token)) {
      entries_[slot.entry - 1].count += delta;
      return false;
    }
  }
  entries_.push_back(TokenCount{std::string(token), delta});
  if ((entries_.size()) * 2 > slots_.size()) {
    Rebuild(slots_.size() * 2);
  } else {
    slots_[i] = Slot{static_cast<std::uint32_t>(entries_.size()), tag};
  }
  return true;
}

std::int32_t TokenMap::Count(std::string_view token) const {
  const std::uint32_t at = Find(token);
  return at == kAbsent ? 0 : entries_[at].count;
}

bool TokenMap::Erase(std::string_view token) {
  const std::uint32_t at = Find(token);
  if (at == kAbsent) return false;
  entries_.erase(entries_.begin() + at);
  // Rare (once per message at most), so the index is simply made again.
  Rebuild(slots_.size());
  return true;
}

void TokenMap::Clear() {
  entries_.clear();
  slots_.clear();
}

void TokenMap::Rebuild(std::size_t slots) {
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots - 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const std::uint64_t hash = HashOf(entries_[e].token);
    std::size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<std::uint32_t>(e + 1), static_cast<std::uint32_t>(hash >> 32)};
  }
}
