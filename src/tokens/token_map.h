// The token map of one message: every distinct token text with the number of times it occurs.
// The tokeniser fills it, the scoring walks it, learning hands it to the token database.
//
// Entries are kept in the order of their first occurrence and walked in that order, so that
// everything computed from a walk (the scored list, the choice among equally telling tokens) is
// the same for the same message on every run and every build; a hashed index beside them finds
// a token in constant time. Never throws but for std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One entry: token text and its signed occurrence count.
struct TokenCount {
  std::string token;
  std::int32_t count = 0;
};

class TokenMap {
 public:
  using const_iterator = std::vector<TokenCount>::const_iterator;

  TokenMap() = default;
  TokenMap(const TokenMap&) = default;
  TokenMap& operator=(const TokenMap&) = default;
  TokenMap(TokenMap&&) noexcept = default;
  TokenMap& operator=(TokenMap&&) noexcept = default;

  // Raises the token's count by delta, adding it with that count when it is new; true when it
  // was new.
  bool Add(std::string_view token, std::int32_t delta = 1);
  // The token's count; 0 when absent.
  std::int32_t Count(std::string_view token) const;
  bool Contains(std::string_view token) const { return Find(token) != kAbsent; }
  // Removes the token; false when it was absent. The others keep their order.
  bool Erase(std::string_view token);
  void Clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const TokenCount& operator[](std::size_t i) const { return entries_[i]; }

 private:
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
  // A message has a few hundred distinct tokens: room for 512 of them before the index grows
  // (growing means hashing every entry again).
  static constexpr std::size_t kMinSlots = 1024;

  // A slot holds entry index + 1 (0: empty) and the high half of the text's hash, which spares
  // most text comparisons.
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t hash = 0;
  };

  static std::uint64_t HashOf(std::string_view token);
  std::uint32_t Find(std::string_view token) const;
  void Rebuild(std::size_t slots);

  std::vector<TokenCount> entries_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};
