// What the HTML-to-text reader's parts share (html_text_reader.cpp reads and prepares the lines
// and walks them for words, html_markup.cpp looks at their tags, styles and character
// references): the classes of the bytes, the tables the word walk reads for every
// word, the word lists, and the searches more than one part makes. Private to the reader.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kel/strings.h"
#include "parser/byte_masks.h"
#include "parser/html_text_reader.h"
#include "parser/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace HtmlReading {

// Properties of a byte (one table for all readers, built once before main).
enum : std::uint16_t {
  kWord = 1,             // may belong to a word
  kFiller = 2,           // a body word made only of these is dropped
  kTrim = 4,             // dropped at the start and the end of a word
  kNoStart = 8,          // cannot begin a word; ends a word when a byte without it follows
  kBetweenLetters = 16,  // belongs to a word only between two letters
  kFirstOnly = 32,       // belongs to a word only as its first byte
  kBetweenDigits = 64,   // belongs to a word only between two digits
  kLink = 128,           // may continue a link
  kPunctuation = 256,    // ends an unpunctuated run
  kLetter = 512,
  kDigit = 1024,
  kLinkMark = 2048,  // ':' or '=', which every link start follows
  kMaybeWord = kWord | kBetweenLetters | kFirstOnly | kBetweenDigits,
  // A byte whose flags under this mask are kWord | kLink alone always continues a word.
  kPlainTest = kWord | kLink | kFiller | kTrim | kNoStart | kBetweenLetters | kFirstOnly |
               kBetweenDigits | kPunctuation,
};

// The classes of the bytes, built once before main into the walk's tables (WalkTables below),
// which the byte loops read directly, with no guard of a function-local static on every byte.
// kel's tables are constant-initialised, so they are ready.
using ClassTable = std::array<std::uint16_t, 256>;
inline ClassTable MakeClassTable() {
  ClassTable t{};
  auto add = [&](std::string_view bytes, unsigned flags) {
    for (char c : bytes) t[static_cast<unsigned char>(c)] |= static_cast<std::uint16_t>(flags);
  };
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (kel::IsAlpha(c)) t[b] |= kWord | kLink | kLetter;
    if (b >= '0' && b <= '9') t[b] |= kWord | kLink | kDigit;
  }
  add("!$'-_\xA4\xAD", kWord);
  add("!$'-_\xA4", kFiller);
  add("'-", kTrim);
  add("!$", kNoStart);
  add("|\xA6", kBetweenLetters);
  add("#", kFirstOnly);
  add(",.", kBetweenDigits);
  add("%&+/:=?@._", kLink);
  add("!$%&+/:=?@,;<>.|\xA6\xA4", kPunctuation);  // 0xA4 also ends a run
  add(":=", kLinkMark);
  return t;
}

// What the walk does first with a byte: pass it over with the blanks, begin a word of letters and
// digits, or look at it closely. One look-up where the class and the plain tables took two; the
// line's masks (byte_masks.h) are made by it too.
using Parser::kGapByte;
using Parser::kOtherByte;
using Parser::kPlainByte;
inline std::array<std::uint8_t, 256> KindTable(const ClassTable& classes) {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    // Letters and digits: their flags under kPlainTest are kWord | kLink alone.
    const bool plain = (classes[b] & kPlainTest) == (kWord | kLink);
    t[b] = classes[b] == 0 ? kGapByte : plain ? kPlainByte : kOtherByte;
  }
  return t;
}

// The soft hyphen joins a word and is dropped from it.
constexpr unsigned char kSoftHyphen = 0xAD;

// The n bytes at p (n at most 8, with 8 readable) as a little-endian number, the bytes after them
// left out.
inline std::uint64_t LeadingBytes(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return n >= sizeof v ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
}

// The names a tag's words are compared with, and the words themselves, as one number each: the
// first bytes (up to seven), each with 0x20 set, and zero bytes after them. A byte with 0x20 set
// equals a small letter only where it is that letter in either case, and is never zero, so that
// the number tells the length too: a word's number equals a name's only where the word is the
// name in any case. Every word of a tag is compared: one comparison for each name, without a
// branch on the length.
constexpr std::size_t kNameBytes = 7;
consteval std::uint64_t NameKey(std::string_view name) {
  if (name.empty() || name.size() > kNameBytes) throw "a name has one to seven bytes";
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] < 'a' || name[i] > 'z') throw "a name has small letters only";
    key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  return key;
}
// The bytes a word's number keeps, by its length: none of a word longer than any name, whose
// number is then zero, which no name's is. kLentWordReach bytes from the word's start must be
// readable.
constexpr std::array<std::uint64_t, kNameBytes + 2> kNameMaskTable = [] {
  std::array<std::uint64_t, kNameBytes + 2> t{};
  for (std::size_t n = 0; n <= kNameBytes; ++n) t[n] = (std::uint64_t{1} << (8 * n)) - 1;
  return t;
}();

// Whether b belongs to a word, given the word's last byte p (0 when empty) and the byte n after b.
inline bool IsWordByteIn(const ClassTable& classes, unsigned char b, unsigned char p,
                         unsigned char n) {
  const unsigned cls = classes[b];
  if ((cls & kMaybeWord) == 0) return false;
  if (cls & kFirstOnly) return p == 0;
  if (cls & kBetweenDigits) return (classes[p] & classes[n] & kDigit) != 0;
  if (cls & kBetweenLetters) return (classes[p] & classes[n] & kLetter) != 0;
  if (p == 0 && (cls & kNoStart)) return false;
  return (cls & kWord) != 0;
}

// What a byte between two words asks of the walk outside a comment and a link, with no hidden
// word under way: nothing but a step (a blank); a step that ends the unpunctuated run (a
// punctuation byte that begins no word and opens no tag), and for a ':' or '=' the search for
// the next link start, and for a '>' the end of a tag in HTML; or a closer look (any other byte).
enum BetweenKind : std::uint8_t {
  kLookBetween,
  kStepBetween,
  kPunctuationBetween,
  kLinkMarkBetween,
  kTagEndBetween
};
inline std::array<std::uint8_t, 256> BetweenTable(const ClassTable& classes) {
  auto has = [&](unsigned char c, unsigned flag) { return (classes[c] & flag) != 0; };
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    // No byte after it makes a word begin with it.
    bool beginsNoWord = true;
    for (int n = 0; n < 256; ++n) beginsNoWord = beginsNoWord && !IsWordByteIn(classes, c, 0, n);
    // The line's closing NUL ends the walk between words, so that it needs no test of the size;
    // a NUL within the line is passed by the general walk, as a gap.
    if (c == 0)
      t[c] = kLookBetween;
    else if (classes[c] == 0)
      t[c] = kStepBetween;
    else if (has(c, kLinkMark))
      t[c] = kLinkMarkBetween;
    else if (c == '>')
      t[c] = kTagEndBetween;
    else if (beginsNoWord && c != '<')
      t[c] = has(c, kPunctuation) ? kPunctuationBetween : kStepBetween;
  }
  return t;
}

// The bytes after a word that the walk steps over without the loop between words: a first that
// is a blank or a punctuation byte that asks for nothing more (no link mark, no tag's end), and a
// second that is a blank. With each byte, whether the loop between words ends the unpunctuated
// run at it (a punctuation byte, a link mark, a tag's end), as a mask that keeps the run or
// clears it: a byte that is not stepped over here is the loop's next, which clears the run at it
// all the same.
struct QuickStep {
  std::uint32_t step;
  std::uint32_t runKept;
};
inline std::array<QuickStep, 256> QuickFirstTable(const std::array<std::uint8_t, 256>& between) {
  std::array<QuickStep, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t kind = between[b];
    t[b].step = kind == kStepBetween || kind == kPunctuationBetween ? 1 : 0;
    t[b].runKept = kind > kStepBetween ? 0 : ~std::uint32_t{0};
  }
  return t;
}
inline std::array<std::uint32_t, 256> QuickSecondTable(
    const std::array<std::uint8_t, 256>& between) {
  std::array<std::uint32_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = between[b] == kStepBetween ? 1 : 0;
  return t;
}

// What the byte after a run of letters, digits, hyphens and apostrophes asks of the word: a
// closer look (a byte that may join the word, or a '<' that may open a comment), or one only
// after a digit (a ',' or '.', which join digits alone), and whether it ends the unpunctuated
// run (as a mask that keeps the run or clears it). A blank and most punctuation ask for no look,
// unless the run ends in a hyphen or an apostrophe (trimmed from the word): every byte asks for
// one then.
enum : std::uint8_t { kLookAfterPlain = 1, kLookAfterDigit = 2, kLookAfterTrim = 4 };
struct AfterPlain {
  std::uint8_t look;
  std::uint32_t runKept;
};
inline std::array<AfterPlain, 256> AfterPlainTable(const ClassTable& classes) {
  std::array<AfterPlain, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const unsigned cls = classes[b];
    if ((cls & kMaybeWord) == kBetweenDigits)
      t[b].look = kLookAfterDigit;
    else if ((cls & kMaybeWord) != 0 || b == '<')
      t[b].look = kLookAfterPlain;
    t[b].look |= kLookAfterTrim;
    t[b].runKept = (cls & kPunctuation) != 0 ? 0 : ~std::uint32_t{0};
  }
  return t;
}
// The looks a word's last byte lets the byte after it ask for: kLookAfterPlain after any byte,
// kLookAfterDigit too after a digit ('0' to '9', the bytes with kDigit), and kLookAfterTrim
// after a byte trimmed from a word's end (a hyphen, an apostrophe). A look-up costs fewer steps
// than working the digit test out.
inline std::array<std::uint32_t, 256> LooksAfterTable(const ClassTable& classes) {
  std::array<std::uint32_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[b] = kLookAfterPlain | ((classes[b] & kDigit) != 0 ? kLookAfterDigit : 0) |
           ((classes[b] & kTrim) != 0 ? kLookAfterTrim : 0);
  return t;
}

// Whether the bytes that a plain run takes with its letters and digits (Parser::IsJoiner: hyphens
// and apostrophes) are the bytes trimmed from a word's ends, and belong to a word whatever stands
// around them, with no other rule: a run through them then holds the word AssembleWord would
// make, its joiners counted as fillers that a word with a letter or digit never holds alone.
inline bool JoinersAgree(const ClassTable& classes) {
  for (int b = 0; b < 256; ++b) {
    const bool joiner = Parser::IsJoiner(static_cast<unsigned char>(b));
    if (joiner != ((classes[b] & kTrim) != 0)) return false;
    if (joiner && classes[b] != (kWord | kFiller | kTrim)) return false;
  }
  return true;
}

// A word list searched without allocating: a word whose length, first two bytes and last byte no
// entry has (most words of a message) is not in it; any other is compared, lowered, with the one
// entry that could be it.
class WordList {
 public:
  WordList(std::initializer_list<std::string_view> words) {
    entries_.push_back(Entry{});  // the empty slots' entry: its length is no word's
    for (std::string_view w : words) {
      // Keyed by the bytes as they stand in the word, so that the first test lowers nothing:
      // every byte that lowers to the entry's last byte, and every pair that lowers to its first
      // two, carries the entry's length.
      for (int b = 0; b < 256; ++b) {
        const char lower = kel::ToLowerChar(static_cast<char>(b));
        if (lower == w.back()) lastLengths_[b] |= LengthBit(w.size());
        if (lower != w.front()) continue;
        for (int second = 0; second < 256; ++second) {
          // An entry of one byte has no second: any byte lets it through.
          if (w.size() < 2 || kel::ToLowerChar(static_cast<char>(second)) == w[1])
            pairLengths_[PairOf(static_cast<unsigned char>(b),
                                static_cast<unsigned char>(second))] |= LengthBit(w.size());
        }
      }
      Entry entry{};
      std::memcpy(entry.head, w.data(), std::min(w.size(), kBlock));
      if (w.size() > kBlock) std::memcpy(entry.tail, w.data() + w.size() - kBlock, kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) {
        entry.headFold[i] = FoldOf(entry.head[i]);
        entry.tailFold[i] = FoldOf(entry.tail[i]);
      }
      entry.text = w;
      entry.size = static_cast<std::uint8_t>(w.size());
      entries_.push_back(entry);
    }
    // The first multiplier, in a fixed order, that gives every entry a slot of its own.
    for (multiplier_ = kFirstMultiplier;; multiplier_ += kMultiplierStep) {
      slots_.fill(0);
      std::size_t i = 1;
      for (; i < entries_.size(); ++i) {
        std::uint8_t& slot = slots_[Slot(entries_[i].head, entries_[i].size)];
        if (slot != 0) break;
        slot = static_cast<std::uint8_t>(i);
      }
      if (i == entries_.size()) break;
    }
  }
  // Every word of a message is asked about: the lengths of the entries with its first two bytes
  // and with its last byte answer for nearly all of them in one test, before anything is lowered
  // or hashed (common words such as "that" share the first and the last byte and the length with
  // an entry, seldom the first two), and the word is compared only where it could be an entry.
  // The word is not empty, and kLentWordReach bytes from its start must be readable: a word of one
  // byte takes the byte after it as its second, which no entry of one byte asks about. A word
  // longer than any entry takes the bit of its size less a multiple of 32, without a test of its
  // size: that of no entry (none is empty) or, seldom, one that the comparison tells apart.
  [[gnu::always_inline]] bool Contains(std::string_view word) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    const std::uint32_t lengths = pairLengths_[PairOf(bytes[0], bytes[1])] &
                                  lastLengths_[static_cast<unsigned char>(word.back())];
    // The length's bit is tested in place (one bit test), not made and masked.
    if (((lengths >> (word.size() % 32)) & 1) == 0) return false;
    return Matches(word);
  }
  // As Contains, for a word with no readable bytes after it.
  bool ContainsCopy(std::string_view word) const {
    if (word.empty() || word.size() > kMaxLength) return false;
    char copy[kMaxLength + kLentWordReach] = {};
    std::memcpy(copy, word.data(), word.size());
    return Contains(std::string_view(copy, word.size()));
  }

 private:
  static constexpr std::size_t kMaxLength = 31;  // no entry is longer
  static constexpr std::size_t kBlock = 16;      // bytes compared together
  static_assert(kMaxLength <= 2 * kBlock && kBlock <= kLentWordReach && kMaxLength < 32);
  static std::uint32_t LengthBit(std::size_t length) { return std::uint32_t{1} << length; }
  static char FoldOf(char entryByte) { return entryByte >= 'a' && entryByte <= 'z' ? 0x20 : 0; }
  // Where the lengths of a first and second byte are kept: the low five bits of each, which tell
  // the letters apart in either case (the other bytes share them with letters, and only let more
  // words through to the comparison), read as one 16-bit number.
  static constexpr std::size_t kPairSlots = 0x2000;
  static std::size_t PairOf(unsigned char first, unsigned char second) {
    return (first | static_cast<std::size_t>(second) << 8) & 0x1F1F;
  }

  // An entry's bytes: its first sixteen, and its last sixteen when it is longer; with each, the
  // bit that lowers a letter (0x20) where the entry holds one, to be set in the word's bytes
  // there: a byte then equals the entry's where it is that letter in either case, and elsewhere
  // only where it is the entry's byte itself (the entries are ASCII, in small letters). One OR
  // where the capitals of the word were found and lowered.
  struct Entry {
    alignas(kBlock) char head[kBlock];
    char tail[kBlock];
    char headFold[kBlock];
    char tailFold[kBlock];
    std::string_view text;
    std::uint8_t size;
  };

  // The one slot a word can be in, from its length and its first eight bytes (lowered as far as
  // the entries' bytes need: each of them has 0x20 set, so that a word equal to an entry in any
  // case gives the entry's number).
  static constexpr int kSlotBits = 11;
  static constexpr std::uint64_t kFirstMultiplier = 0x9E3779B97F4A7C15;
  static constexpr std::uint64_t kMultiplierStep = 0x2545F4914F6CDD1E;  // even: the sum stays odd
  std::size_t Slot(const char* bytes, std::size_t size) const {
    const std::uint64_t key = (LeadingBytes(bytes, size) | 0x2020202020202020) ^ size;
    return static_cast<std::size_t>((key * multiplier_) >> (64 - kSlotBits));
  }

  // Whether the word (not empty) equals, lowered, the entry of its slot: the bytes are compared a
  // block at a time, without a branch on what they hold; a word longer than kMaxLength is no
  // entry's size. Inline: the words that get this far are mostly the names a tag holds ("font",
  // "style", "face"), tens in a message, and a call from the word walk costs it the values it
  // keeps in registers.
  [[gnu::always_inline]] bool Matches(std::string_view word) const {
    const std::size_t size = word.size();
    const Entry& entry = entries_[slots_[Slot(word.data(), size)]];
#ifdef __SSE2__
    unsigned differs = ~SameLowered(word.data(), entry.head, entry.headFold) &
                       ((1u << std::min(size, kBlock)) - 1);
    if (size > kBlock)
      differs |= ~SameLowered(word.data() + size - kBlock, entry.tail, entry.tailFold) & 0xFFFF;
    return (differs == 0) & (entry.size == size);
#else
    if (entry.size != size) return false;
    for (std::size_t i = 0; i < size; ++i)
      if (kel::ToLowerChar(word[i]) != entry.text[i]) return false;
    return true;
#endif
  }
#ifdef __SSE2__
  // The bits of the sixteen bytes at p that equal those of the entry's block, with the letters'
  // fold (Entry) set.
  static unsigned SameLowered(const char* p, const char* block, const char* fold) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold)));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(folded, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)))));
  }
#endif

  std::vector<Entry> entries_;
  std::array<std::uint8_t, std::size_t{1} << kSlotBits> slots_{};
  std::uint64_t multiplier_;
  // The lengths of the entries that begin with a pair of bytes (PairOf) and that end with a byte,
  // in any case, as bits.
  std::array<std::uint32_t, kPairSlots> pairLengths_{};
  std::array<std::uint32_t, 256> lastLengths_{};
};

// The tables the word walk reads for every word, in one object: a position-independent program
// works out the address of each object it reads on its own, and one address serves them all.
struct WalkTables {
  ClassTable classes = MakeClassTable();
  std::array<std::uint8_t, 256> kinds = KindTable(classes);
  std::array<std::uint8_t, 256> between = BetweenTable(classes);
  std::array<QuickStep, 256> quickFirst = QuickFirstTable(between);
  std::array<std::uint32_t, 256> quickSecond = QuickSecondTable(between);
  std::array<AfterPlain, 256> afterPlain = AfterPlainTable(classes);
  // The run masks of afterPlain alone, for the quick loop of plain words, which clears the run
  // with the byte after a word both before it keeps the word and after, where the loop between
  // words clears it with the quick step's mask (quickFirst): read from memory, the masks need no
  // register through the loop. The two agree for every byte that asks for no look after a word
  // (punctuation, a link mark and a tag's end clear both runs); a byte on which they differed
  // would be made to ask for one, so that the quick loop leaves its word to the general steps.
  std::array<std::uint32_t, 256> runKeptAfter = [this] {
    std::array<std::uint32_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      t[b] = afterPlain[b].runKept;
      if (quickFirst[b].runKept != t[b]) afterPlain[b].look |= kLookAfterPlain;
    }
    return t;
  }();
  std::array<std::uint32_t, 256> looksAfter = LooksAfterTable(classes);
  // Whether a byte begins a word (IsWordByteIn with no byte before it): the rules that look at
  // the byte after it (between digits, between letters) want one before it too, so that the
  // answer is the byte's alone, one look-up rather than the rules' tests in turn.
  std::array<bool, 256> beginsWord = [this] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = IsWordByteIn(classes, static_cast<unsigned char>(b), 0, 0);
    return t;
  }();
  // Whether the ASCII blocks of a line may be classified by their ranges (the tests check that
  // they may): a table that no longer agreed would have every block looked up byte by byte.
  bool blocksAgree = Parser::ByteMasksAgree(kinds.data()) && JoinersAgree(classes);
  // The bytes a word's number keeps (WordKey), asked for every word of a tag.
  std::array<std::uint64_t, kNameBytes + 2> nameMasks = kNameMaskTable;
  // Words that are markup rather than text, handed out by no reader: asked about every word.
  WordList ignoredWords{"face",
                        "content-type",
                        "arial",
                        "http",
                        "html",
                        "font",
                        "mailto",
                        "doctype",
                        "body",
                        "style",
                        "div",
                        "head",
                        "bgcolor",
                        "size",
                        "meta",
                        "http-equiv",
                        "content",
                        "text",
                        "charset",
                        "name",
                        "generator",
                        "iso-8859-1",
                        "content-disposition",
                        "content-transfer-encoding",
                        "spam",
                        "#ffffff"};
};
// Made once before main (html_text_reader.cpp).
extern const WalkTables kWalkTables;
inline const ClassTable& kClasses = kWalkTables.classes;
inline const auto& kKinds = kWalkTables.kinds;
inline const auto& kBetween = kWalkTables.between;
inline const auto& kQuickFirst = kWalkTables.quickFirst;
inline const auto& kQuickSecond = kWalkTables.quickSecond;
inline const auto& kAfterPlain = kWalkTables.afterPlain;
inline const auto& kRunKeptAfter = kWalkTables.runKeptAfter;
inline const auto& kLooksAfter = kWalkTables.looksAfter;
inline const auto& kBeginsWord = kWalkTables.beginsWord;
inline const WordList& kIgnoredWords = kWalkTables.ignoredWords;
inline const auto& kNameMasks = kWalkTables.nameMasks;
inline const bool& kBlocksAgree = kWalkTables.blocksAgree;

inline bool Has(unsigned char c, unsigned flag) { return (kClasses[c] & flag) != 0; }
inline bool IsDigit(unsigned char c) { return Has(c, kDigit); }
inline bool IsLetter(unsigned char c) { return Has(c, kLetter); }
inline bool IsWordByte(unsigned char b, unsigned char p, unsigned char n) {
  return IsWordByteIn(kClasses, b, p, n);
}

inline bool Contains(const std::string& line, std::string_view needle) {
  return Parser::ContainsNoCase(line, needle);
}

// Contains for a needle that begins with "<", in a line whose first "<" stands at first (npos: it
// holds none), where the search begins.
inline bool ContainsFromOpening(const std::string& line, std::size_t first,
                                std::string_view needle) {
  return first != std::string::npos && Parser::FindNoCase(line, needle, first) != std::string::npos;
}

// Whether the line holds the byte at all: the cheap test before searches that need it.
inline bool HasByte(const std::string& line, char c) {
  return std::memchr(line.data(), c, line.size()) != nullptr;
}

// The opening tags a prepared HTML line is looked at for, as bits, and whether it may hold a
// directive for BlankDirective ("<!" or "</!").
enum OpeningTag : unsigned {
  kHeadTag = 1,
  kTitleTag = 2,
  kStyleTag = 4,
  kFontTag = 8,
  kBodyTag = 16,
  kDirectiveMark = 32
};

// The one tag name that can stand after a "<" whose next byte, folded, is the index.
struct TagAfter {
  std::string_view name;
  unsigned tag = 0;
};
constexpr std::array<TagAfter, 256> kTagAfter = [] {
  std::array<TagAfter, 256> t{};
  for (const TagAfter& entry :
       {TagAfter{"head", kHeadTag}, TagAfter{"title", kTitleTag}, TagAfter{"style", kStyleTag},
        TagAfter{"font", kFontTag}, TagAfter{"body", kBodyTag}})
    t[static_cast<unsigned char>(entry.name[0])] = entry;
  return t;
}();

// Which of those the line holds, looked for from its first "<" at first (npos: the line holds
// none).
unsigned OpeningTags(const std::string& line, std::size_t first);

// Start of the first name + mark + after at or after from (both in any case; the name, of two
// letters or more, ends in a lower-case letter); npos when the line holds none.
std::size_t FindMarked(const std::string& line, std::string_view name, char mark,
                       std::string_view after, std::size_t from);

// The names of the tags of HTML 4 (and the few of word processors), in small letters.
extern const WordList kKnownTags;

}  // namespace HtmlReading
