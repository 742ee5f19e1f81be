// One token set, the Good or the Spam statistics of the filter: for every token learned into it
// the number of times it was seen, keyed by the low 48 bits of kel::Hash40 of the token, plus
// the number of messages learned and a few flags; and its ".db72" file (big-endian: a 32-byte
// header, then 9-byte records of a 6-byte key and a 3-byte count).
//
// Failures are flags, never exceptions: a malformed file sets load failed, a folder where no
// file can be made sets read-only; either makes the set count nothing and refuse every change
// and every write, so that a bad file is never overwritten. A TokenSet has no lock of its own:
// the token database's lock guards every use.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data_options.h"
#include "kel/mutex.h"
#include "tokens/token_table.h"

class TokenMap;

// The largest count a record holds (24 bits).
inline constexpr std::int32_t kMaxTokenCount = 0xFFFFFF;
// Size of the file header, and the data offset of every file this system writes.
inline constexpr std::size_t kTokenSetHeaderSize = 32;
inline constexpr std::size_t kTokenRecordSize = 9;
// Default of the setting "keepdbdays".

// The token key of a token: the low 48 bits of kel::Hash40 of its bytes.
std::uint64_t TokenKey(std::string_view token);

// How TokenKey works. One byte's step of the 48-bit register of kel::Hash40 is g' = A(g) ^ s(c),
// with A(g) = ((g << 8) & mask) ^ table[g >> 40] and s(c) the byte widened as a signed char, both
// kept to 48 bits (no higher bit ever reaches a later step). A is linear over GF(2) (the table is
// a carry-less product of its index), so the key of a text of n bytes is
// A^n(start) ^ A^(n-1)(s(c0)) ^ ... ^ A(s(c[n-2])) ^ s(c[n-1]): each byte adds a term that
// depends only on the byte and on how far it stands from the end. For texts up to kTableReach
// bytes those terms and A^n(start) come from tables, one independent look-up per byte. Longer
// texts run the register four bytes at a time: A^4(g) splits by the bytes of g (the low two only
// shift, the high four each go through a table), eight look-ups per four bytes. Either way the
// keys are those of the hash, which stored sets need. A loop that keys many tokens takes the
// tables once (Get) and keys each token inline.
class TokenKeySteps {
 public:
  // Texts up to this long are keyed through the position tables (nearly every token).
  static constexpr std::size_t kTableReach = 32;

  static const TokenKeySteps& Get() {
    // Inline: the scoring asks for the tables once for every variant it keys.
    static const TokenKeySteps steps;
    return steps;
  }

  [[gnu::always_inline]] std::uint64_t Key(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    if (left > kTableReach) return LongKey(p, left);
    std::uint64_t g = startOf_[left];
    // The byte at p is left - 1 places before the last: its term is in row left - 1.
    for (; left >= 4; left -= 4, p += 4) {
      const std::uint64_t* const rows = at_ + (left - 4) * 256;
      g ^= rows[3 * 256 + p[0]] ^ rows[2 * 256 + p[1]] ^ rows[256 + p[2]] ^ rows[p[3]];
    }
    // The last bytes at once, not in a loop of their own.
    switch (left) {
      case 3:
        return g ^ at_[2 * 256 + p[0]] ^ at_[256 + p[1]] ^ at_[p[2]];
      case 2:
        return g ^ at_[256 + p[0]] ^ at_[p[1]];
      case 1:
        return g ^ at_[p[0]];
      default:
        return g;
    }
  }
  // Key for a text of which kReadAhead bytes from its start may be read whatever its size (the
  // token map's texts): most tokens are short, and their bytes are taken as one or two numbers
  // and keyed eight at a time, with no branch on the size but whether it is past eight. A
  // number holds the last eight bytes (up to eight) at its top, so that a byte's place in it
  // says how far it stands from the end; a short text's number has zero bytes below it, and
  // the term of a zero byte is 0 at any distance (A is linear), so they add nothing.
  static constexpr std::size_t kReadAhead = 8;
  [[gnu::always_inline]] std::uint64_t ReadableKey(std::string_view text) const {
    const char* const p = text.data();
    const std::size_t n = text.size();
    if (n - 1 >= 2 * kReadAhead) [[unlikely]]
      return Key(text);
    std::uint64_t g = startOf_[n];
    if (n > kReadAhead) {
      g ^= Eight(Load(p + n - 8), 0);
      return g ^ Eight(Load(p) << (8 * (16 - n)), 8);
    }
    return g ^ Eight(Load(p) << (8 * (8 - n)), 0);
  }
  // The parts of the key of a text of n <= kTableReach bytes, for working out the keys of texts
  // that differ from a keyed one in a few bytes: A^n(start), and the terms of the bytes that
  // stand m < kTableReach places before the last (indexed by the byte).
  std::uint64_t Start(std::size_t n) const { return startOf_[n]; }
  const std::uint64_t* Terms(std::size_t m) const { return at_ + m * 256; }

 private:
  TokenKeySteps();
  static std::uint64_t Widened(char c) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c))) &
           TokenTable::kKeyMask;
  }
  static std::uint64_t Load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // The terms of the eight bytes of v (little-endian): its top byte stands first places before
  // the last, its bottom one first + 7.
  std::uint64_t Eight(std::uint64_t v, std::size_t first) const {
    const std::uint64_t* const t = at_ + first * 256;
    return t[7 * 256 + (v & 0xFF)] ^ t[6 * 256 + (v >> 8 & 0xFF)] ^ t[5 * 256 + (v >> 16 & 0xFF)] ^
           t[4 * 256 + (v >> 24 & 0xFF)] ^ t[3 * 256 + (v >> 32 & 0xFF)] ^
           t[2 * 256 + (v >> 40 & 0xFF)] ^ t[256 + (v >> 48 & 0xFF)] ^ t[v >> 56];
  }
  std::uint64_t LongKey(const unsigned char* p, std::size_t left) const {
    std::uint64_t g = startOf_[0];
    for (; left >= 4; left -= 4, p += 4) {
      g = ((g << 32) & TokenTable::kKeyMask) ^ state_[0][(g >> 16) & 0xFF] ^
          state_[1][(g >> 24) & 0xFF] ^ state_[2][(g >> 32) & 0xFF] ^ state_[3][g >> 40] ^
          at_[3 * 256 + p[0]] ^ at_[2 * 256 + p[1]] ^ at_[256 + p[2]] ^ at_[p[3]];
    }
    for (; left > 0; --left, ++p) {
      g = ((g << 8) & TokenTable::kKeyMask) ^ one_[g >> 40] ^ at_[*p];
    }
    return g;
  }

  std::uint64_t startOf_[kTableReach + 1];  // A^n(start): the key of n bytes before their terms
  std::uint64_t at_[kTableReach * 256];     // row m: A^m(s(b)), the term of byte b m places
                                            // before the last
  std::uint64_t one_[256];                  // table[b]: one step of the top byte
  std::uint64_t state_[4][256];             // A^4 of byte b at bytes 2 to 5 of the register
};

// The texts of tokens new to a set since the last save, for "tokens.list": taken in byte order,
// each once. Learning adds tens of thousands of them, so they are gathered as they come and put
// in order when taken, which costs a fraction of keeping them in order all along. A text of up
// to kInlineBytes (nearly every token) is held whole in its entry; the bytes of longer ones are
// kept end to end in one buffer, each text followed by its line end, so that a text costs no
// allocation of its own. Putting them in order moves only the entries, and the list's lines are
// written from the texts where they lie. Repeats are folded away whenever the queue has doubled
// since it last was, so that it never holds more than twice the distinct texts.
class NewTokenQueue {
 public:
  void Add(std::string_view token);
  // Add for a text of which kPaddedBytes bytes from its start may be read, those past the end
  // of a shorter text being zero (the token map's texts): a short one is taken into its entry
  // as two numbers, without a copy of its bytes.
  static constexpr std::size_t kPaddedBytes = 16;
  void AddPadded(std::string_view token);
  bool empty() const { return entries_.empty(); }
  // The texts in byte order, each once; the queue is empty afterwards.
  std::vector<std::string> Take();
  // Hands the texts in byte order, each once and each ended by a line end ("\n"), to put in
  // pieces of at most kLinesBlock bytes (a longer text in a piece of its own), and stops at the
  // first put that answers false; false then. The queue keeps them (clear empties it once they
  // are kept).
  static constexpr std::size_t kLinesBlock = std::size_t{64} << 10;
  bool WriteLines(const std::function<bool(std::string_view)>& put);
  void clear();

 private:
  // Below this many texts (a few MB) the queue is not folded: learning a few thousand messages
  // then sorts its new texts once, when they are saved.
  static constexpr std::size_t kMinFold = std::size_t{1} << 16;
  // Bytes of room for each text that the queue's buffer is given at first: most texts are held
  // in their entries.
  static constexpr std::size_t kReservedBytesPerText = 2;
  // Bits of a buffer text's place that hold its size; the rest hold where it starts.
  static constexpr unsigned kSizeBits = 24;
  // Texts up to this long are held in their entries: the prefix's eight bytes and six more.
  static constexpr std::size_t kInlineBytes = 14;
  // The place of a text held in its entry has this bit set, its bytes from the ninth (as a
  // big-endian number, zeros after its end) above bit 8, and its size below.
  static constexpr std::uint64_t kInline = std::uint64_t{1} << 63;
  // A text: its first eight bytes as a big-endian number (zeros after a short text), which
  // orders most pairs by one comparison of integers in the same order as the texts themselves,
  // and the rest of a short text, or where a longer one's bytes stand in the buffer (offset
  // above size, in one word: sixteen bytes an entry, which the sort moves and the memory holds).
  struct Entry {
    std::uint64_t prefix;
    std::uint64_t place;
  };
  static bool IsInline(const Entry& entry) { return (entry.place & kInline) != 0; }
  static std::size_t SizeOf(const Entry& entry) {
    return IsInline(entry) ? entry.place & 0xFF
                           : entry.place & ((std::uint64_t{1} << kSizeBits) - 1);
  }
  // The bytes of a text held in its entry and what follows them up to kPaddedBytes, at out.
  static void CopyInline(const Entry& entry, char* out) {
    std::uint64_t first = entry.prefix;
    std::uint64_t rest = entry.place >> 8 << 16;
    if constexpr (std::endian::native == std::endian::little) {
      first = __builtin_bswap64(first);
      rest = __builtin_bswap64(rest);
    }
    std::memcpy(out, &first, sizeof first);
    std::memcpy(out + sizeof first, &rest, sizeof rest);
  }
  // The entry of a text of at most kInlineBytes of which kPaddedBytes may be read, those past
  // its end being zero.
  static Entry InlineEntry(const char* padded, std::size_t size) {
    std::uint64_t first;
    std::uint64_t rest;
    std::memcpy(&first, padded, sizeof first);
    std::memcpy(&rest, padded + sizeof first, sizeof rest);
    if constexpr (std::endian::native == std::endian::little) {
      first = __builtin_bswap64(first);
      rest = __builtin_bswap64(rest);
    }
    return Entry{first, kInline | rest >> 16 << 8 | size};
  }
  // Whether two entries hold the same text: one held in its entry is its whole text, and a
  // longer one is never held so.
  bool SameText(const Entry& a, const Entry& b) const {
    if (a.prefix != b.prefix) return false;
    if (IsInline(a) || IsInline(b)) return a.place == b.place;
    return Text(a) == Text(b);
  }
  // Bytes in one block of memory, not filled when it is made, with kPaddedBytes bytes more after
  // its room, so that a block of that many bytes may be read or written from any place up to its
  // size. Growing copies what it holds.
  class Room {
   public:
    char* data() { return reinterpret_cast<char*>(bytes_.get()); }
    const char* data() const { return reinterpret_cast<const char*>(bytes_.get()); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void Resize(std::size_t size) { size_ = size; }
    // Room for at least bytes in all; what it holds stays.
    void Reserve(std::size_t bytes);
    void swap(Room& other) noexcept {
      bytes_.swap(other.bytes_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
    }

   private:
    // Bytes, in which the sort places its entries between passes as well.
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  // The text of an entry that is not held in it.
  std::string_view Text(const Entry& entry) const {
    return std::string_view(bytes_.data() + (entry.place >> kSizeBits),
                            entry.place & ((std::uint64_t{1} << kSizeBits) - 1));
  }
  // The room for one more entry, and with text for a text of size bytes in the buffer with its
  // line end (and the padding after it); false when a text that long cannot be kept
  // (kSizeBits). Nearly every text finds its rooms there and the entries' pages mapped ahead:
  // the rest (the first text, growth, the next step of mapping) is PrepareMore's.
  [[gnu::always_inline]] bool Prepare(std::size_t size, bool text) {
    if (entries_.data() == entriesRoom_ && entries_.size() * sizeof(Entry) < entriesReady_ &&
        (!text || bytes_.size() + size < bytes_.capacity())) [[likely]]
      return true;
    return PrepareMore(size);
  }
  bool PrepareMore(std::size_t size);
  [[gnu::always_inline]] void Push(std::uint64_t prefix, std::size_t size) {
    bytes_.Resize(bytes_.size() + size + 1);
    PushEntry(Entry{prefix, std::uint64_t{bytes_.size() - size - 1} << kSizeBits | size});
  }
  [[gnu::always_inline]] void PushEntry(const Entry& entry) {
    entries_.push_back(entry);
    folded_ = false;
    if (entries_.size() >= 2 * std::max(foldedSize_, kMinFold)) Fold();
  }
  void Fold();
  // Copies the texts the entries name, in their order, to the spare room, which becomes the
  // buffer: the bytes of the repeats a fold dropped are freed for the texts to come.
  void Compact();
  // Puts the entries in the order of their texts: by the prefix's first byte, in place (one pass
  // counts, one moves every entry straight to its group), then each group by the rest of its
  // prefix (SortGroup), then each run of equal prefixes by the rest of its texts.
  void SortTexts();
  // Puts a group of n entries in the order of their prefixes, the spare room (n entries) holding
  // them between passes: a byte at a time from the prefix's last (each pass moves every entry
  // once, in the order it had, to the place its byte gives it, 256 places whose next lines the
  // cache holds; a byte that every entry shares is passed over). A small group is sorted by
  // comparison.
  static void SortGroup(Entry* group, std::size_t n, Entry* spare);
  // The next eight bytes of a text after its prefix as a big-endian number, zeros past its end:
  // orders the texts of a run of equal prefixes as their bytes do, all but those whose sixteen
  // first bytes are alike.
  std::uint64_t SecondPrefix(const Entry& entry) const;

  // Each text and its line end. A fold sorts through spareBytes_ (as much of it as the largest
  // group of entries needs); a compaction writes the texts in order to it and swaps the two.
  // Both keep their room from one save to the next, so that a learning run grows them once.
  Room bytes_;
  Room spareBytes_;
  std::vector<Entry> entries_;
  std::size_t foldedSize_ = 0;    // entries after the last fold
  std::size_t droppedBytes_ = 0;  // bytes of bytes_ that no entry names (repeats folded away)
  bool folded_ = true;            // entries_ are in the order of their texts, each text once
  // How far the pages of entries_ are mapped ahead of their writes, and where their room stood
  // then (PrefaultAhead in token_set.cpp). The few longer texts fault their buffer's pages in
  // as they come: a step mapped ahead would be more than they use.
  std::size_t entriesReady_ = 0;
  const void* entriesRoom_ = nullptr;
};

class TokenSet : private kel::noncopyable {
 public:
  // Unloaded: load failed and read-only, so it counts nothing and accepts no change.
  TokenSet();
  // Writes a modified set; errors are swallowed.
  ~TokenSet();

  // When the name is not empty, the path becomes base + name + ".db72". Clears the four flags;
  // unless the contents are kept, empties the counts and resets the header.
  void SetName(const std::string& base, const std::string& name, bool keep_contents = false);
  void Open(const std::string& base, const std::string& name);
  // Reads the file at the path. A missing file is replaced by its newest dated copy, else by a
  // new empty set file. Merging keeps the present tokens and counts and adds the message counts.
  void Load(bool import = false, bool merge = false);
  // True when the file at the path is there and whole as far as its header and size tell: Load
  // then reads it without falling back to a copy or making a new file, and writes no log line
  // unless reading fails half way.
  bool FileLooksWhole() const;
  // Reads another file into the set; the caller checks LoadFailed and IsReadOnly.
  void ImportFile(const std::string& file, bool merge);
  // Writes the set through a temporary file, keeping the old file as a dated copy and deleting
  // copies older than the keep days. False when the set is not usable or nothing could be written;
  // the old file then stays in place.
  bool Save();

  void AddToken(std::string_view token, std::int32_t count);
  // AddToken for every entry of a message's map in its order, with its count or (subtract) the
  // count negated. The keys come from the map's texts as the scan works them out (ReadableKey)
  // and what a text holds (a star, the wide-character mark) from the map, so that no text is
  // searched again.
  void AddTokens(const TokenMap& tokens, bool subtract);
  std::int32_t GetCount(std::string_view token) const { return GetCountByKey(TokenKey(token)); }
  std::int32_t GetCountByKey(std::uint64_t key) const {
    return loadFailed_ || readOnly_ ? 0 : table_.Find(key);
  }
  // GetCountByKey and GetCountsByKey for keys that the set's table has scrambled already
  // (TokenTable::Scramble).
  std::int32_t GetCountByScrambled(std::uint64_t scrambled) const {
    return loadFailed_ || readOnly_ ? 0 : table_.FindScrambled(scrambled);
  }
  void GetCountsByScrambled(const std::uint64_t* scrambled, std::size_t n,
                            std::int32_t* counts) const {
    if (loadFailed_ || readOnly_) {
      std::fill_n(counts, n, 0);
    } else {
      table_.FindManyScrambled(scrambled, n, counts);
    }
  }
  // GetCountsByScrambled of two sets whose tables have the same key, in one walk over the keys.
  static void GetCountsByScrambled(const TokenSet& first, const TokenSet& second,
                                   const std::uint64_t* scrambled, std::size_t n,
                                   std::int32_t* first_counts, std::int32_t* second_counts) {
    if (first.loadFailed_ || first.readOnly_ || second.loadFailed_ || second.readOnly_) {
      first.GetCountsByScrambled(scrambled, n, first_counts);
      second.GetCountsByScrambled(scrambled, n, second_counts);
    } else {
      TokenTable::FindManyScrambled(first.table_, second.table_, scrambled, n, first_counts,
                                    second_counts);
    }
  }
  // GetCountByKey for many keys at once.
  void GetCountsByKey(const std::uint64_t* keys, std::size_t n, std::int32_t* counts) const {
    if (loadFailed_ || readOnly_) {
      std::fill_n(counts, n, 0);
    } else {
      table_.FindMany(keys, n, counts);
    }
  }
  // The key that places the tokens in memory (TableKey); the set file is written in its order.
  // Unless given one, a set uses the process's own random key.
  void SetTableKey(const TableKey& key) {
    table_.SetKey(key);
    ++changes_;
  }
  const TokenTable& Table() const { return table_; }
  // See TokenTable::Prefetch.
  void Prefetch(std::uint64_t key) const { table_.Prefetch(key); }
  void PrefetchScrambled(std::uint64_t scrambled) const { table_.PrefetchScrambled(scrambled); }
  std::size_t GetTokenCount() const { return table_.Size(); }
  std::uint32_t GetMessageCount() const;
  void AddMessageCount(std::int32_t delta);
  // Empties the counts: message count 0, current layout, no maker mark; the case-sensitive,
  // reserved and contextual bytes stay.
  void Clear();

  bool IsCurrentLayout() const { return header_[kLayoutByte] != 0; }
  bool IsCaseSensitive() const { return header_[kCaseSensitiveByte] != 0; }
  bool HasContextualTokens() const { return header_[kContextualByte] != 0; }

  // Raised by every change to what a look-up in the set may answer: a count, the table key, the
  // contents read or emptied, the load-failed and read-only flags. A cache of the set's answers
  // (TokenCountCache) that saw another number is out of date. The message count and the flags
  // of the header are no part of an answer.
  std::uint64_t ChangeNumber() const { return changes_; }

  bool LoadFailed() const { return loadFailed_; }
  bool IsReadOnly() const { return readOnly_; }
  bool IsModified() const { return modified_; }
  bool IsNotWritable() const { return notWritable_; }
  // Modification time of the file last read or written; -1 when it could not be read.
  std::int64_t GetFileTime() const { return fileTime_; }
  const std::string& GetPath() const { return path_; }
  std::size_t MemoryBytes() const { return table_.MemoryBytes(); }

  // Where the texts of tokens new to the set go for "tokens.list" (null: nowhere), and whether
  // they go there at all (the setting "m_savefulltokens").
  void SetNewTokenQueue(NewTokenQueue* queue) { newTokens_ = queue; }
  void SetSaveFullTokens(bool on) { saveFullTokens_ = on; }
  // The setting "keepdbdays".
  void SetKeepDays(int days) { keepDays_ = days; }

 private:
  static constexpr std::size_t kMessageCountOffset = 12;
  static constexpr std::size_t kCaseSensitiveByte = 16;
  static constexpr std::size_t kContextualByte = 18;
  static constexpr std::size_t kLayoutByte = 19;

  void ResetHeader();
  // The change of AddToken to the count of a token, its key worked out and scrambled for the
  // table; a token new to the set goes to queue when it is given.
  void ApplyCount(std::uint64_t scrambled, std::string_view token, std::int32_t count,
                  NewTokenQueue* queue);
  // Where the texts of new tokens go now: null when nowhere.
  NewTokenQueue* NewTokens() const;
  void SetMessageCount(std::uint32_t count);
  // Reads header and records from an open descriptor; false on a malformed or short file.
  bool ReadFile(int fd, std::uint32_t previous_messages);

  std::int64_t fileTime_ = 0;
  std::uint64_t changes_ = 0;  // ChangeNumber
  TokenTable table_;
  std::string path_;
  bool loadFailed_ = true;
  bool readOnly_ = true;
  bool modified_ = false;
  bool notWritable_ = false;
  std::array<std::uint8_t, kTokenSetHeaderSize> header_{};
  NewTokenQueue* newTokens_ = nullptr;
  std::atomic<bool> saveFullTokens_{true};
  std::atomic<int> keepDays_{kDefaultKeepDbDays};
};
