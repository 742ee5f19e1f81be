// What the two token sets answered for short token texts, kept by the token database from one
// message's scoring to the next. Mail repeats itself: most of a message's distinct tokens were
// scored in the messages just before it too, and answering them here spares their keys, the
// look-ups in the sets' tables (large, so that each read misses the processor's caches) and,
// for tokens neither set holds, the variant search.
//
// An entry is good for one generation only. The token database starts a new one whenever either
// set has changed since the cache was last used (TokenSet::ChangeNumber), so a count is never
// answered from a generation older than the sets: a new generation leaves every older entry
// unmatched rather than clearing them one by one. The caller holds TokenDatabaseMutex for as
// long as it uses the cache. Never throws but for std::bad_alloc when it is made.
//
// Direct-mapped, placed by a hash anyone can work out: crafted tokens can only make their
// entries share a slot and evict one another, which costs the next look-up of each a miss, and
// a miss costs what a look-up without the cache costs plus one slot read and written. An entry
// holds its whole text, so a slot shared never answers one token with another's counts, and
// nothing an outsider sends makes a look-up here longer than one slot. A secret seed would buy
// nothing.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

class TokenCountCache {
  struct Entry;

 public:
  // 131,072 entries of 32 bytes: 4 MB, which stays in the processor's last-level cache (8 MB and
  // up on the servers the filter runs on) beside what the rest of a scan reads, where a read of
  // the sets' tables goes to memory. Over generated mail with a Zipf law over 40,000 words, it
  // answers 79 % of a message's distinct tokens, where half the size answers 75 % (its misses
  // are a fifth more, each a look-up in the sets and for a token they lack a variant search) and
  // an eighth three in five. A miss costs the scan far more than the cache's reads.
  static constexpr std::size_t kDefaultEntries = std::size_t{1} << 17;
  // Longer texts are rare and are looked up in the sets every time.
  static constexpr std::size_t kLongestText = 16;

  // What the sets answered for a text and how far its variant search (which only tokens that
  // neither set holds go through) went.
  enum Kind : std::uint32_t {
    kKnown = 0,      // spam and good are the text's own counts, not both 0
    kAbsent = 1,     // neither set holds the text; its variants have not been searched
    kNoVariant = 2,  // neither holds it nor any of its variants
    kVariant = 3,    // neither holds it; spam and good are those of the variant found
  };
  // Sixteen bytes, so that a look-up copies an entry's answer as one block (its last four bytes
  // take the entry's check, which the answer does not use).
  struct alignas(16) Answer {
    std::int32_t spam = 0;
    std::int32_t good = 0;
    Kind kind = kAbsent;
  };

  // A text as the cache compares it: its sixteen bytes, zero past its end, as two numbers, and
  // its size with the cache's generation, so that one comparison of three numbers tells a match;
  // and where the slot it would be kept in lies, in bytes from the first slot (an address made
  // without scaling the slot's number).
  struct Text {
    std::uint64_t first;
    std::uint64_t last;
    std::uint32_t check;
    std::size_t offset;
  };

  // What a look-up reads of the cache, copied into the caller's registers for a message's
  // tokens (the cache's own fields would be read again after every store the caller makes).
  // A view made without a cache finds nothing and keeps nothing.
  class View {
   public:
    View() = default;

    // The text of a token that lies as the token map keeps its texts: kLongestText bytes from
    // its start may be read, and those past the end of a text of at most kLongestText bytes are
    // zero. No branch on the size.
    Text TextOf(std::string_view token) const {
      const char* const p = token.data();
      // A longer text is taken as one of kLongestText + 1 bytes, which no entry has.
      const std::size_t taken = std::min(token.size(), kLongestText + 1);
      const std::uint64_t first = Load(p);
      const std::uint64_t last = Load(p + 8);
      // One product: its top bits, which pick the slot, depend on every bit multiplied.
      const std::uint64_t mixed = (first ^ std::rotl(last, kTurn) ^ taken) * kMix;
      return Text{first, last, static_cast<std::uint32_t>(taken) | generation_,
                  static_cast<std::size_t>(mixed >> shift_) & mask_};
    }
    // Whether the text may be kept: it is short enough, and there is a cache.
    bool Keeps(const Text& text) const { return (text.check & kSizeMask) < kept_; }
    // Copies the answer kept in the text's slot into answer, and tells whether it is the text's
    // in this generation (answer is meaningless otherwise). A text that is not kept never
    // matches.
    bool Find(const Text& text, Answer& answer) const {
      const Entry& entry = At(text);
      static_assert(std::is_trivially_copyable_v<Answer>);
      std::memcpy(static_cast<void*>(&answer), &entry.spam, sizeof answer);
      return ((entry.first ^ text.first) | (entry.last ^ text.last) | (entry.check ^ text.check)) ==
             0;
    }
    // Asks the processor to fetch the text's slot, which a look-up a few tokens later reads.
    void Prefetch(const Text& text) const { __builtin_prefetch(&At(text)); }
    // Keeps the answer in the text's slot, in place of what the slot held, when the text may be
    // kept.
    void Store(const Text& text, const Answer& answer) const {
      if (!Keeps(text)) return;
      At(text) = Entry{text.first, text.last, answer.spam, answer.good, answer.kind, text.check};
    }
    // Keeps the answer of the text's variant search, unless another text took its slot since.
    void StoreVariant(const Text& text, bool found, std::int32_t spam, std::int32_t good) const {
      Answer kept;
      if (!Find(text, kept)) return;
      Entry& entry = At(text);
      entry.kind = found ? kVariant : kNoVariant;
      entry.spam = found ? spam : 0;
      entry.good = found ? good : 0;
    }

   private:
    friend class TokenCountCache;
    // mask and shift: those of the slot's number, taken here for its offset.
    View(Entry* entries, std::uint32_t mask, unsigned shift, std::uint32_t generation)
        : entries_(entries),
          mask_(std::size_t{mask} << kEntryBits),
          shift_(shift - kEntryBits),
          generation_(generation),
          kept_(kLongestText + 1) {}

    Entry& At(const Text& text) const {
      return *reinterpret_cast<Entry*>(reinterpret_cast<char*>(entries_) + text.offset);
    }

    // Without a cache: one empty entry, which is never written (no text has a slot) and which
    // no check matches (a check holds a generation, never 0).
    Entry* entries_ = &none_;
    std::size_t mask_ = 0;
    unsigned shift_ = 63 - kEntryBits;
    std::uint32_t generation_ = std::uint32_t{1} << kSizeBits;
    std::uint32_t kept_ = 0;  // texts shorter than this are kept
  };

  // entries: a power of two, up to 2^32.
  explicit TokenCountCache(std::size_t entries = kDefaultEntries)
      : entries_(std::make_unique<Entry[]>(entries)),
        mask_(static_cast<std::uint32_t>(entries - 1)),
        // The top bits of the product; a cache of one entry takes one bit and masks it off.
        shift_(entries > 1 ? 64 - std::countr_zero(entries) : 63),
        count_(entries) {}

  // The view for this generation.
  View Viewed() { return View(entries_.get(), mask_, shift_, generation_ << kSizeBits); }

  // Makes the cache answer for sets with these change numbers: when either differs from those
  // it was filled under, every entry is forgotten.
  void Follow(std::uint64_t good_changes, std::uint64_t spam_changes) {
    if (good_changes == goodChanges_ && spam_changes == spamChanges_) return;
    goodChanges_ = good_changes;
    spamChanges_ = spam_changes;
    NextGeneration();
  }
  std::size_t Entries() const { return count_; }

 private:
  static constexpr unsigned kSizeBits = 5;
  static constexpr std::uint32_t kSizeMask = (1u << kSizeBits) - 1;
  static_assert(kLongestText + 1 < (1u << kSizeBits));
  // The generation takes the bits above the size; when it would run out, the entries are
  // cleared and it starts again, so that no entry of an old generation can ever match.
  static constexpr std::uint32_t kLastGeneration = ~std::uint32_t{0} >> kSizeBits;
  static constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
  // The second eight bytes are turned so that they do not meet the first eight in place.
  static constexpr int kTurn = 29;

  // 32 bytes, two to a cache line, none across two. The answer's fields lie as in Answer, and
  // the check after them fills its sixteen bytes.
  struct alignas(32) Entry {
    std::uint64_t first;
    std::uint64_t last;
    std::int32_t spam;
    std::int32_t good;
    Kind kind;
    std::uint32_t check;  // 0: empty (generations start at 1)
  };
  static_assert(sizeof(Entry) == 32);
  static_assert(offsetof(Entry, good) == offsetof(Entry, spam) + offsetof(Answer, good) &&
                offsetof(Entry, kind) == offsetof(Entry, spam) + offsetof(Answer, kind) &&
                offsetof(Entry, check) + sizeof(std::uint32_t) ==
                    offsetof(Entry, spam) + sizeof(Answer));
  static constexpr unsigned kEntryBits = 5;
  static_assert(sizeof(Entry) == std::size_t{1} << kEntryBits);
  static inline Entry none_{};

  static std::uint64_t Load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  void NextGeneration() {
    if (generation_ == kLastGeneration) {
      std::fill_n(entries_.get(), count_, Entry{});
      generation_ = 0;
    }
    ++generation_;
  }

  std::unique_ptr<Entry[]> entries_;
  std::uint32_t mask_;
  unsigned shift_;
  std::size_t count_;
  std::uint32_t generation_ = 1;
  // The change numbers the entries were found under; none yet (a set's number never reaches
  // this).
  std::uint64_t goodChanges_ = ~std::uint64_t{0};
  std::uint64_t spamChanges_ = ~std::uint64_t{0};
};
