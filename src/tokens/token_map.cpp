// The token map of one message (see token_map.h).
#include "tokens/token_map.h"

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

void TokenMap::Insert(std::string_view token, std::int32_t delta, std::size_t slot,
                      std::uint32_t tag) {
  // Made in place: no temporary text to move from and free.
  TokenCount& entry = entries_.emplace_back();
  entry.token.assign(token.data(), token.size());
  entry.count = delta;
  if (entries_.size() * 2 > slots_.size()) {
    Rebuild(slots_.size() * 2);
  } else {
    slots_[slot] = Slot{static_cast<std::uint32_t>(entries_.size()), tag};
  }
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
