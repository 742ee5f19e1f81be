// The token map of one message: every distinct token text with the number of times it occurs.
// The tokeniser fills it, the scoring walks it, learning hands it to the token database.
//
// Entries are kept in the order of their first occurrence and walked in that order, so that
// everything computed from a walk (the scored list, the choice among equally telling tokens) is
// the same for the same message on every run and every build; a hashed index beside them finds
// a token in constant time. The index places a text by a hash seeded at random in each process
// (Seed), so that no one outside can choose words that crowd one place of it. The texts of the
// entries live in blocks the map owns (one allocation for a message's few hundred new tokens, not
// one each), kept for the next message after Clear. Never throws but for std::bad_alloc.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tokens/token_bytes.h"

// One entry: token text and its signed occurrence count. The text is the map's own and stays
// valid until the map is cleared or destroyed (erasing other entries leaves it in place).
struct TokenCount {
  std::string_view token;
  std::int32_t count = 0;
};

class TokenMap {
 public:
  using const_iterator = const TokenCount*;

  // What the index's hash is seeded with: drawn once per process from the system's random
  // source (getrandom), so that where a text lands in the index cannot be worked out from
  // outside. The multiplier is odd.
  struct Seed {
    std::uint64_t start;
    std::uint64_t multiplier;
  };
  static const Seed& ProcessSeed();

  TokenMap() : seed_(ProcessSeed()) {}
  // A map whose index is placed with the given seed (tests, benchmarks).
  explicit TokenMap(const Seed& seed) : seed_(seed) {}
  // A copy holds its own texts.
  TokenMap(const TokenMap& other);
  TokenMap& operator=(const TokenMap& other);
  // A moved-from map is empty and can be used again.
  TokenMap(TokenMap&& other) noexcept { *this = std::move(other); }
  TokenMap& operator=(TokenMap&& other) noexcept;
  // Leaves its index, entry array and text blocks to the next map made on the same thread (a
  // scan makes a map for each message), when no other map left its own there.
  ~TokenMap();
  // Leaves on the calling thread what its first map would make and hand on (an index, the entry
  // array and a block of texts), so that the thread's first map costs what a later one does.
  static void PrepareThread();

  // Raises the token's count by delta, adding it with that count when it is new; true when it
  // was new.
  bool Add(std::string_view token, std::int32_t delta = 1);
  // Add for a token of which kPaddedReach bytes from its start may be read, whatever those past
  // its end hold (a word the HTML-to-text reader lends): a short one is read as one or two
  // numbers, without a branch on its length.
  static constexpr std::size_t kPaddedReach = 16;
  bool AddPadded(std::string_view token);
  // What a Filler's add did with a token.
  enum class Added : std::uint8_t {
    kCounted,   // the map held it: its count rose by one
    kNewPlain,  // added; its bytes are ASCII letters and '*' only
    kNewOther,  // added; it holds some other byte
    kRefused,   // new, but the map held as many entries as BoundEntries allows: left out
  };
  // The most entries a Filler's adds let the map hold from now on (no bound: the largest size_t,
  // as when the map is made). The bound is tested only where the index is tested for room, so
  // that it costs a word nothing.
  void BoundEntries(std::size_t most);
  // AddPadded for the words of a message, one after another, within the bound of BoundEntries,
  // answering whether a new token's bytes are plain (which the map learns as it keeps their
  // flags, BytesAt). The fields each add reads and changes are held in the filler, which no store
  // into the map's arrays can change, rather than read again from the map after every such
  // store (any of which might, to the compiler, be one of them). The usual add (a short token,
  // room in the index and in the text block) is made by the filler; any other by the map's own
  // steps. Nothing else may use the map while a filler of it is alive: the map is up to date
  // again when the filler ends.
  class Filler;
  // The token's count; 0 when absent.
  std::int32_t Count(std::string_view token) const;
  bool Contains(std::string_view token) const { return Find(token) != kAbsent; }
  // Takes back the Add just made, which added a new token (it answered true), as if it had not
  // been made: for a caller that bounds the new tokens and learns that a token is new from Add.
  void DropNewest();
  // Removes the token; false when it was absent. The others keep their order.
  bool Erase(std::string_view token);
  void Clear();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return entries_.get(); }
  const_iterator end() const { return entries_.get() + size_; }
  const TokenCount& operator[](std::size_t i) const { return entries_[i]; }
  // Bytes from the start of every text the map holds that may be read, whatever its size (the
  // slack of its block): a short text can be read as one number.
  static constexpr std::size_t kTextReadAhead = 8;
  // A text of up to this many bytes is kept with zero bytes after it up to this size, and this
  // many bytes from the start of every text may be read: a short text is two numbers as it lies.
  static constexpr std::size_t kPaddedText = 16;
  // TokenBytes of the text of entry i, found when it was added.
  unsigned BytesAt(std::size_t i) const { return held_[i]; }
  // Where the first "*" of the text of entry i is (npos: none). Looked for when asked, only in a
  // text that holds one (BytesAt): a tagged token's star stands among its first sixteen bytes,
  // which are read at once (kPaddedText), and most tokens are no tagged ones.
  std::size_t StarAt(std::size_t i) const {
    if ((held_[i] & kHoldsStar) == 0) return std::string_view::npos;
    const std::string_view text = entries_[i].token;
#ifdef __SSE2__
    // A short text's bytes past its end are zero, so that no star is found there.
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    const auto stars =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, _mm_set1_epi8('*'))));
    if (stars != 0) [[likely]]
      return static_cast<std::size_t>(std::countr_zero(stars));
#endif
    return text.find('*');
  }
  // Where the first "*" of the text of entry i stands among its first sixteen bytes, which are
  // read at once (kPaddedText); kPaddedText when none of them is one, be there a star further
  // on (BytesAt tells) or none. The same steps for every text, without a branch.
  std::size_t NearStarAt(std::size_t i) const {
    const char* const text = entries_[i].token.data();
#ifdef __SSE2__
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const auto stars =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, _mm_set1_epi8('*'))));
    return static_cast<std::size_t>(std::countr_zero(stars | 1u << kPaddedText));
#else
    const void* hit = std::memchr(text, '*', kPaddedText);
    return hit == nullptr ? kPaddedText
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text);
#endif
  }
  // The most full index slots in a row (wrapping round): the longest walk a look-up can take.
  std::size_t LongestRun() const;

 private:
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
  // A message has a few hundred distinct tokens: room for 4096 of them before the index grows
  // (growing empties a larger index and places every entry again, some 130,000 instructions, which
  // one message in two hundred with more than 2048 tokens paid when the room was half this).
  // Kept at most a thirtieth full by an ordinary message, the index seldom finds another token in
  // a word's first slot, a look-up's least foreseeable turn; its size costs a message nothing, as
  // it is not emptied for each one (Slot). Each thread that maps tokens keeps one: 128 KB.
  static constexpr std::size_t kMinSlots = 16384;
  // An index holds at most one entry for this many slots.
  static constexpr std::size_t kSlotsPerEntry = 4;

  // A slot holds the entry's index plus the index's base_, and the high half of the text's hash,
  // which spares most text comparisons and places the slot in a grown index. A slot is full when
  // its entry is base_ or above (base_ is at least 1, so that a zeroed slot is empty): a message's
  // map starts on the index the last one left by raising base_ past every number that one wrote,
  // rather than emptying it slot by slot.
  // Trivial, so that a new index is zeroed as one block of bytes.
  struct Slot {
    std::uint32_t entry;
    std::uint32_t hash;
  };
  bool Holds(const Slot& slot) const { return slot.entry >= base_; }
  // Where a full slot's entry is.
  std::uint32_t EntryIn(const Slot& slot) const { return slot.entry - base_; }
  // The highest base_ an index may have before it is emptied and starts again from 1, so that
  // what its slots hold stays below 2^32.
  std::uint64_t MaxBase() const { return (std::uint64_t{1} << 32) - growAt_; }
  // The index of a map that has none yet: two empty slots, never written (the first Add makes a
  // real index before it stores anything), so that a look-up needs no test for a missing index.
  static constexpr std::size_t kNoIndexSlots = 2;
  static constexpr Slot kNoIndex[kNoIndexSlots] = {};

  // The texts are kept in blocks of this size (a longer text has a block of its own); Clear keeps
  // blocks up to kKeptTextBytes for the next message. Each block has kBlockSlack bytes more at
  // its end, so that a text's first sixteen bytes can be read or written as two numbers wherever
  // the text ends, whatever its size. A text of up to kShortText bytes takes that many, those
  // past its end zero, so that it is compared as two numbers with nothing masked off.
  static constexpr std::size_t kTextBlockBytes = 8192;
  static constexpr std::size_t kKeptTextBytes = 65536;
  static constexpr std::size_t kBlockSlack = 16;
  static constexpr std::size_t kShortText = 16;
  static_assert(kBlockSlack >= kTextReadAhead);
  static_assert(kShortText == kPaddedText && kBlockSlack >= kPaddedText);
  // The bytes of its block that a text of that size takes.
  static std::size_t StoredBytes(std::size_t size) { return std::max(size, kShortText); }
  struct TextBlock {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;  // without the slack
  };

  // What hashing a token's bytes reads: its hash and, for a token of at most sixteen bytes, its
  // first eight bytes (low) and the eight after them (high), as little-endian numbers with the
  // bytes past the token's end zero. Such a token is compared, copied and judged from these two
  // numbers alone, the same steps for every size up to sixteen (no branch on which of them).
  struct Key {
    std::uint64_t hash;
    std::uint64_t low;
    std::uint64_t high;
  };
  Key KeyOf(std::string_view token) const;
  // KeyOf for a token of at most sixteen bytes read as AddPadded may, with the map's seed; the
  // same key.
  static Key PaddedKeyOf(std::string_view token, const Seed& seed);
  // The end of KeyOf: the seed's last step over the hash of the pieces before the last and the
  // last one to eight bytes (tail). The top bits of a product by a random odd multiplier, all
  // that the index and the tag take (SlotOf, TagOf), put two different numbers in one slot about
  // as seldom as a random choice of slots would, whatever the numbers.
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t FinishHash(std::uint64_t h, std::uint64_t tail) const {
    return FinishHash(h, tail, seed_);
  }
  static std::uint64_t FinishHash(std::uint64_t h, std::uint64_t tail, const Seed& seed) {
    return (h ^ tail) * seed.multiplier;
  }
  // The hash of a token of up to sixteen bytes, from the seed's start and its two numbers: the
  // same steps whatever its size, so that no branch has to guess which. The size is left out (one
  // step less for every word): texts that differ only in zero bytes at their end share a hash,
  // sixteen at the most, and are told apart by their sizes when compared. The first
  // eight bytes, with the seed's start, go through a product before the second eight join them,
  // so that the two pieces of texts cannot be chosen to cancel out whatever the seed.
  std::uint64_t ShortHash(std::uint64_t start, std::uint64_t low, std::uint64_t high) const {
    return ShortHash(start, low, high, seed_);
  }
  static std::uint64_t ShortHash(std::uint64_t start, std::uint64_t low, std::uint64_t high,
                                 const Seed& seed) {
    return FinishHash((start ^ low) * kMultiplier, high, seed);
  }
  // Add with the token's key worked out; kShort: the token has at most sixteen bytes, so that
  // none of the steps asks; kBounded: a new token is refused past bound_ (a Filler's add).
  template <bool kShort, bool kBounded = false>
  [[gnu::always_inline]] Added AddKeyed(std::string_view token, const Key& key, std::int32_t delta);
  // The index slot a hash starts at (its top bits), and the part of it a slot keeps: the top
  // half, so that an index grown to twice the size finds each slot from its tag.
  static constexpr unsigned kTagShift = 32;
  std::size_t SlotOf(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  static std::uint32_t TagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> kTagShift);
  }
  // Equality of a stored text (which has at least eight readable bytes, see kBlockSlack) and a
  // token with that key.
  template <bool kShort = false>
  [[gnu::always_inline]] static bool SameText(std::string_view stored, std::string_view token,
                                              const Key& key);
  // The same for any two texts, eight bytes at a time.
  static bool SameLongText(std::string_view stored, std::string_view token);
  // The TokenBytes flags of a token with that key, as held_ keeps them, and in plain whether its
  // bytes are ASCII letters and '*' only; the second for any token, out of line.
  template <bool kShort>
  [[gnu::always_inline]] static std::uint8_t HeldOf(std::string_view token, const Key& key,
                                                    bool& plain);
  static std::uint8_t HeldOf(std::string_view token);
  // The TokenBytes flags of a token of one to sixteen bytes with that key (low, high), each byte
  // looked up without a branch on what it is or on the size. The key's numbers are passed as
  // they are, so that the caller's key stays in registers.
  static unsigned ShortFlags(std::uint64_t low, std::uint64_t high, std::size_t size);
  // A copy of the text in the map's blocks.
  template <bool kShort>
  [[gnu::always_inline]] std::string_view StoreText(std::string_view token, const Key& key);
  // Makes the next block the one texts are added to, with room for size bytes.
  void NextBlock(std::size_t size);
  // Adds a new entry whose empty index slot Add found, and answers how it stands (kRefused
  // leaves it out, kBounded only).
  template <bool kShort, bool kBounded>
  [[gnu::always_inline]] Added Insert(std::string_view token, std::int32_t delta, std::size_t slot,
                                      const Key& key);
  // The room test of Insert: stop_ is the lower of growAt_ and bound_.
  void SetStop() { stop_ = std::min(growAt_, bound_); }
  // Makes room for one more entry (the first index of the map, or one twice the size) and
  // answers the empty slot of the hash in it.
  std::size_t Grow(std::uint64_t hash);
  std::uint32_t Find(std::string_view token) const;
  void Rebuild(std::size_t slots);
  // Leaves the map without an index (kNoIndex), keeping its own for the next map of the thread
  // when it is the usual size.
  void DropIndex();
  // Hands an index of kMinSlots slots, placed from base, to the next map of the thread, unless one
  // is kept already.
  static void KeepIndex(std::unique_ptr<Slot[]>& slots, std::uint32_t base, std::size_t held);
  // Room for at least n entries, the present ones kept.
  void ReserveEntries(std::size_t n);
  // Drops the blocks beyond kKeptTextBytes; texts are added from the first one again.
  void TrimBlocks();
  // Makes the first block (if any) the one texts are added to, from its start.
  void FirstBlock();
  // Readies an empty map for its first token, with what an earlier map of the thread left.
  void Start();
  // What a map of this thread left for the next one (~TokenMap, Start).
  struct Spare;
  static Spare& ThreadSpare();

  // The entries in order of first occurrence: size_ of them in room for capacity_, and the
  // TokenBytes flags of each one's text.
  Seed seed_;
  std::unique_ptr<TokenCount[]> entries_;
  std::unique_ptr<std::uint8_t[]> held_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // A power of two in number, at most a quarter full (at most growAt_ entries); made empty by
  // Rebuild (see Slot). index_ is slots_ or, before the first Add, kNoIndex (growAt_ 0).
  std::unique_ptr<Slot[]> slots_;
  const Slot* index_ = kNoIndex;
  std::size_t slotCount_ = kNoIndexSlots;
  std::size_t slotMask_ = kNoIndexSlots - 1;
  std::size_t growAt_ = 0;
  std::size_t bound_ = ~std::size_t{0};  // the most entries a Filler adds up to
  std::size_t stop_ = 0;                 // the lower of growAt_ and bound_
  std::uint32_t base_ = 1;               // what the index adds to each entry's position (Slot)
  unsigned shift_ = 63;                  // 64 less the bits of an index into slotCount_ slots
  std::vector<TextBlock> blocks_;
  std::size_t block_ = 0;  // the block texts are being added to (blocks_.size(): none yet)
  char* free_ = nullptr;   // its first free byte
  std::size_t freeBytes_ = 0;
};

namespace token_map_detail {
// The low n bytes of a number set (n from 0 to 8).
inline constexpr std::uint64_t kLowBytes[9] = {0,
                                               0xFF,
                                               0xFFFF,
                                               0xFFFFFF,
                                               0xFFFFFFFF,
                                               0xFFFFFFFFFF,
                                               0xFFFFFFFFFFFF,
                                               0xFFFFFFFFFFFFFF,
                                               ~std::uint64_t{0}};

// For a text of n bytes (n from 0 to 16): which bytes of its first eight (kLowPart) and of the
// eight after them (kHighPart) are its own.
inline constexpr std::array<std::uint64_t, 17> kLowPart = [] {
  std::array<std::uint64_t, 17> part{};
  for (std::size_t n = 0; n < part.size(); ++n) part[n] = kLowBytes[std::min<std::size_t>(n, 8)];
  return part;
}();
inline constexpr std::array<std::uint64_t, 17> kHighPart = [] {
  std::array<std::uint64_t, 17> part{};
  for (std::size_t n = 9; n < part.size(); ++n) part[n] = kLowBytes[n - 8];
  return part;
}();

// kLowPart and kHighPart of a text of n bytes side by side, so that one read of sixteen bytes
// takes both: a word's two numbers are masked with one look-up.
struct alignas(16) PaddedPart {
  std::uint64_t low;
  std::uint64_t high;
};
inline constexpr std::array<PaddedPart, 17> kPaddedParts = [] {
  std::array<PaddedPart, 17> parts{};
  for (std::size_t n = 0; n < parts.size(); ++n) parts[n] = {kLowPart[n], kHighPart[n]};
  return parts;
}();

// For a text of n bytes (n from 0 to 16): the bits of its own bytes in a mask of sixteen, and for
// the empty one a bit no such mask has, so that no byte of it passes for a letter.
inline constexpr std::array<unsigned, 17> kOwnBytes = [] {
  std::array<unsigned, 17> own{};
  own[0] = 1u << 16;
  for (std::size_t n = 1; n < own.size(); ++n) own[n] = (1u << n) - 1;
  return own;
}();

inline void Store(char* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
}  // namespace token_map_detail

// Equality of two texts, for the short texts that tokens are: eight bytes at a time, with no
// call into the library.
inline bool TokenMap::SameLongText(std::string_view stored, std::string_view token) {
  using token_bytes_detail::Load;
  const std::size_t size = token.size();
  if (stored.size() != size) return false;
  const char* a = stored.data();
  const char* b = token.data();
  if (size >= 8) {
    // Eight bytes at a time, the last eight overlapping those compared before them.
    for (std::size_t i = 0;; i += 8) {
      const std::size_t at = i + 8 < size ? i : size - 8;
      if (Load<std::uint64_t>(a + at) != Load<std::uint64_t>(b + at)) return false;
      if (at == size - 8) return true;
    }
  }
  // Shorter: a first and a last piece, overlapping where the text is not twice their size.
  if (size >= 4) {
    return Load<std::uint32_t>(a) == Load<std::uint32_t>(b) &&
           Load<std::uint32_t>(a + size - 4) == Load<std::uint32_t>(b + size - 4);
  }
  if (size >= 2) {
    return Load<std::uint16_t>(a) == Load<std::uint16_t>(b) &&
           Load<std::uint16_t>(a + size - 2) == Load<std::uint16_t>(b + size - 2);
  }
  return size == 0 || a[0] == b[0];
}

template <bool kShort>
inline bool TokenMap::SameText(std::string_view stored, std::string_view token, const Key& key) {
  using token_bytes_detail::Load;
  const std::size_t size = token.size();
  if (!kShort && size > 16) [[unlikely]]
    return SameLongText(stored, token);
  // Sixteen bytes of every stored text may be read (kBlockSlack); a short one's past its end are
  // zero, as they are in the key (a long one differs in its size). One test for the sizes and the
  // bytes together.
  const char* const s = stored.data();
  const std::uint64_t differs = (Load<std::uint64_t>(s) ^ key.low) |
                                (Load<std::uint64_t>(s + 8) ^ key.high) | (stored.size() ^ size);
  return differs == 0;
}

inline TokenMap::Key TokenMap::KeyOf(std::string_view token) const {
  // Words are short: eight bytes at a time through a multiply, the last one to eight bytes read
  // as one number. A product's high bits depend on every bit of what was multiplied: the index
  // and the tag take the top ones (SlotOf, TagOf). Only this map uses it; it is stored nowhere.
  // The seed enters first and last: the text is masked with its start, and the last product is
  // by its multiplier (FinishHash), so that where a text lands is no function of the text that an
  // outsider could work out.
  using token_bytes_detail::Load;
  using token_bytes_detail::LoadShort;
  const char* p = token.data();
  std::size_t left = token.size();
  const std::uint64_t start = left ^ seed_.start;
  if (left <= 16) {
    // Up to sixteen bytes: two numbers, the second zero for a token of at most eight.
    const std::size_t first = std::min<std::size_t>(left, 8);
    const std::uint64_t low = LoadShort(p, first);
    const std::uint64_t high = LoadShort(p + first, left - first);
    return Key{ShortHash(seed_.start, low, high), low, high};
  }
  std::uint64_t h = start;
  do {
    h = (h ^ Load<std::uint64_t>(p)) * kMultiplier;
    h ^= h >> 32;  // so that the next product's middle bits see this one's high ones
    p += 8;
    left -= 8;
  } while (left > 8);
  const std::uint64_t tail = LoadShort(p, left);
  return Key{FinishHash(h, tail), Load<std::uint64_t>(token.data()), tail};
}

inline TokenMap::Key TokenMap::PaddedKeyOf(std::string_view token, const Seed& seed) {
  using token_bytes_detail::Load;
  const char* const p = token.data();
  const token_map_detail::PaddedPart& part = token_map_detail::kPaddedParts[token.size()];
  // The numbers of KeyOf, the bytes past the end masked off as LoadShort leaves them zero.
  const std::uint64_t low = Load<std::uint64_t>(p) & part.low;
  const std::uint64_t high = Load<std::uint64_t>(p + 8) & part.high;
  return Key{ShortHash(seed.start, low, high, seed), low, high};
}

// Inline: its usual answer costs less than a call.
template <bool kShort>
[[gnu::always_inline]] inline std::uint8_t TokenMap::HeldOf(std::string_view token, const Key& key,
                                                            bool& plain) {
  const std::size_t size = token.size();
  plain = false;
#ifdef __SSE2__
  // Most tokens are letters only, or a tag and letters: their sixteen bytes are tested at once.
  // Any other token has its bytes looked up one by one.
  if (kShort || size - 1 < 16) {
    const __m128i bytes =
        _mm_set_epi64x(static_cast<long long>(key.high), static_cast<long long>(key.low));
    // A letter, lowered, moved to the bottom of the signed bytes (-128 for 'a'): the 26 lowest.
    const __m128i moved = _mm_add_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)),
                                       _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
    const __m128i letters = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + 26)), moved);
    const __m128i stars = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('*'));
    const unsigned own = token_map_detail::kOwnBytes[size];
    const auto taken = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letters, stars)));
    // The key's bytes past the token's end are zero, neither letters nor stars: no bit of taken
    // lies outside own.
    if (taken == own) [[likely]] {
      // Bytes past the end are zero in the key: none of them is a star.
      const bool star = _mm_movemask_epi8(stars) != 0;
      plain = true;
      return static_cast<std::uint8_t>(kHoldsNonDigit | (star ? kHoldsStar : 0u));
    }
    return static_cast<std::uint8_t>(ShortFlags(key.low, key.high, size));
  }
#endif
  return HeldOf(token);
}

// Inline: a call for each new token costs more than the copy.
template <bool kShort>
[[gnu::always_inline]] inline std::string_view TokenMap::StoreText(std::string_view token,
                                                                   const Key& key) {
  using token_map_detail::Store;
  const std::size_t size = token.size();
  const std::size_t taken = kShort ? kShortText : StoredBytes(size);
  // An empty text is stored too, so that every stored text points into a block.
  if (taken >= freeBytes_) NextBlock(taken);
  char* const at = free_;
  // A text of up to sixteen bytes is written from its key, two numbers, its bytes past its end
  // zero.
  if (kShort || size <= kShortText) [[likely]] {
    Store(at, key.low);
    Store(at + 8, key.high);
  } else {
    std::memcpy(at, token.data(), size);
  }
  free_ += taken;
  freeBytes_ -= taken;
  return {at, size};
}

// Inline into Add: a call for each new token would save and restore what the caller holds.
template <bool kShort, bool kBounded>
[[gnu::always_inline]] inline TokenMap::Added TokenMap::Insert(std::string_view token,
                                                               std::int32_t delta, std::size_t slot,
                                                               const Key& key) {
  // Room for the entry is made with the index, which is grown before it is more than a quarter
  // full.
  if (size_ >= (kBounded ? stop_ : growAt_)) [[unlikely]] {
    if (kBounded && size_ >= bound_) return Added::kRefused;
    slot = Grow(key.hash);
  }
  entries_[size_] = TokenCount{StoreText<kShort>(token, key), delta};
  bool plain;
  held_[size_] = HeldOf<kShort>(token, key, plain);
  slots_[slot] = Slot{base_ + static_cast<std::uint32_t>(size_), TagOf(key.hash)};
  ++size_;
  return plain ? Added::kNewPlain : Added::kNewOther;
}

// Inline: it runs once for every word of every message.
[[gnu::always_inline]] inline bool TokenMap::Add(std::string_view token, std::int32_t delta) {
  return AddKeyed<false>(token, KeyOf(token), delta) != Added::kCounted;
}

template <bool kShort, bool kBounded>
[[gnu::always_inline]] inline TokenMap::Added TokenMap::AddKeyed(std::string_view token,
                                                                 const Key& key,
                                                                 std::int32_t delta) {
  const std::uint32_t tag = TagOf(key.hash);
  std::size_t i = SlotOf(key.hash);
  for (;; i = (i + 1) & slotMask_) {
    const Slot& slot = index_[i];
    if (!Holds(slot)) break;
    if (slot.hash == tag) {
      TokenCount& entry = entries_[EntryIn(slot)];
      if (SameText<kShort>(entry.token, token, key)) {
        entry.count += delta;
        return Added::kCounted;
      }
    }
  }
  return Insert<kShort, kBounded>(token, delta, i, key);
}

class TokenMap::Filler {
 public:
  explicit Filler(TokenMap& map) : map_(map) { Load(); }
  ~Filler() { Save(); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  std::size_t size() const { return size_; }
  void BoundEntries(std::size_t most) {
    Save();
    map_.BoundEntries(most);
    Load();
  }

  // TokenMap::AddPadded within the bound.
  [[gnu::always_inline]] Added Add(std::string_view token) {
    const std::size_t size = token.size();
    if (size > kShortText) [[unlikely]]
      return MapAdd(token);
    const Key key = PaddedKeyOf(token, seed_);
    const std::uint32_t tag = TagOf(key.hash);
    std::size_t i = static_cast<std::size_t>(key.hash >> shift_);
    for (;; i = (i + 1) & mask_) {
      const Slot slot = index_[i];
      if (slot.entry < base_) break;
      if (slot.hash == tag) {
        // The slot's number as it stands, without base_ taken off (slotEntries_).
        TokenCount& entry = *reinterpret_cast<TokenCount*>(
            slotEntries_ + std::uintptr_t{slot.entry} * sizeof(TokenCount));
        if (SameText<true>(entry.token, token, key)) {
          ++entry.count;
          return Added::kCounted;
        }
      }
    }
    // The index full enough to grow, the bound reached or the text block full: the map's own
    // steps, which look the token up again. One test for all three (room_).
    if (size_ >= room_) [[unlikely]]
      return MapAdd(token);
    // The slot first, so that what the look-up held for it is done with before the rest.
    index_[i] = Slot{base_ + static_cast<std::uint32_t>(size_), tag};
    // Each text the filler adds takes kShortText bytes of the block: where the next one goes
    // follows from the count of entries, and needs no pointer of its own kept up to date.
    char* const at = reinterpret_cast<char*>(textBase_ + size_ * kShortText);
    token_map_detail::Store(at, key.low);
    token_map_detail::Store(at + 8, key.high);
    entries_[size_] = TokenCount{std::string_view(at, size), 1};
    bool plain;
    held_[size_] = HeldOf<true>(token, key, plain);
    ++size_;
    return plain ? Added::kNewPlain : Added::kNewOther;
  }

 private:
  Added MapAdd(std::string_view token) {
    Save();
    const Added added = map_.AddKeyed<false, true>(token, map_.KeyOf(token), 1);
    Load();
    return added;
  }
  void Load() {
    seed_ = map_.seed_;
    // Written only past the room test, which a map without an index of its own never passes
    // (its stop_ is 0): the slot a look-up ended on is the one a new token takes.
    index_ = const_cast<Slot*>(map_.index_);
    mask_ = map_.slotMask_;
    shift_ = map_.shift_;
    base_ = map_.base_;
    entries_ = map_.entries_.get();
    slotEntries_ =
        reinterpret_cast<std::uintptr_t>(entries_) - std::uintptr_t{base_} * sizeof(TokenCount);
    held_ = map_.held_.get();
    size_ = map_.size_;
    // As numbers: a map without a block yet has no text pointer (and no room).
    const auto free = reinterpret_cast<std::uintptr_t>(map_.free_);
    textBase_ = free - size_ * kShortText;
    // The texts that fit in the block as StoreText fills it: each needs more free bytes than
    // it takes.
    const std::size_t texts = map_.freeBytes_ == 0 ? 0 : (map_.freeBytes_ - 1) / kShortText;
    room_ = std::min(map_.stop_, size_ + texts);
  }
  // What an add changes.
  void Save() {
    const std::size_t added = size_ - map_.size_;
    map_.size_ = size_;
    map_.free_ += added * kShortText;
    map_.freeBytes_ -= added * kShortText;
  }

  TokenMap& map_;
  Seed seed_;
  Slot* index_;
  std::size_t mask_;
  unsigned shift_;
  std::uint32_t base_;
  TokenCount* entries_;
  // Where entry n is found from the number a slot holds for it, base_ + n: as a number, base_
  // entries before entries_.
  std::uintptr_t slotEntries_;
  std::uint8_t* held_;
  std::size_t size_;
  // The lower of the map's stop_ and the entries whose texts fit in the block's room.
  std::size_t room_;
  // Where the text of entry n goes: textBase_ + n * kShortText (as a number: it lies before the
  // block when the map held entries already).
  std::uintptr_t textBase_;
};

// A filler for one add: its steps are the tokeniser's.
inline bool TokenMap::AddPadded(std::string_view token) {
  Filler filler(*this);
  return filler.Add(token) != Added::kCounted;
}
