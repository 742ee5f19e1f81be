#include "parser/html_text_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/strings.h"
#include "parser/byte_masks.h"
#include "parser/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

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
ClassTable MakeClassTable() {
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
std::array<std::uint8_t, 256> KindTable(const ClassTable& classes) {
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
std::array<std::uint8_t, 256> BetweenTable(const ClassTable& classes) {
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
std::array<QuickStep, 256> QuickFirstTable(const std::array<std::uint8_t, 256>& between) {
  std::array<QuickStep, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t kind = between[b];
    t[b].step = kind == kStepBetween || kind == kPunctuationBetween ? 1 : 0;
    t[b].runKept = kind > kStepBetween ? 0 : ~std::uint32_t{0};
  }
  return t;
}
std::array<std::uint32_t, 256> QuickSecondTable(const std::array<std::uint8_t, 256>& between) {
  std::array<std::uint32_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = between[b] == kStepBetween ? 1 : 0;
  return t;
}

// What the byte after a run of letters, digits and hyphens asks of the word: a closer look (a
// byte that may join the word, or a '<' that may open a comment), or one only after a digit (a
// ',' or '.', which join digits alone), and whether it ends the unpunctuated run (as a mask that
// keeps the run or clears it). A blank and most punctuation ask for no look, unless the run ends
// in a hyphen: every byte asks for one then.
enum : std::uint8_t { kLookAfterPlain = 1, kLookAfterDigit = 2, kLookAfterHyphen = 4 };
struct AfterPlain {
  std::uint8_t look;
  std::uint32_t runKept;
};
std::array<AfterPlain, 256> AfterPlainTable(const ClassTable& classes) {
  std::array<AfterPlain, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const unsigned cls = classes[b];
    if ((cls & kMaybeWord) == kBetweenDigits)
      t[b].look = kLookAfterDigit;
    else if ((cls & kMaybeWord) != 0 || b == '<')
      t[b].look = kLookAfterPlain;
    t[b].look |= kLookAfterHyphen;
    t[b].runKept = (cls & kPunctuation) != 0 ? 0 : ~std::uint32_t{0};
  }
  return t;
}
// The looks a word's last byte lets the byte after it ask for: kLookAfterPlain after any byte,
// kLookAfterDigit too after a digit ('0' to '9', the bytes with kDigit), and kLookAfterHyphen
// after a hyphen. A look-up costs fewer steps than working the digit test out.
std::array<std::uint32_t, 256> LooksAfterTable(const ClassTable& classes) {
  std::array<std::uint32_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[b] = kLookAfterPlain | ((classes[b] & kDigit) != 0 ? kLookAfterDigit : 0) |
           (b == '-' ? kLookAfterHyphen : 0);
  return t;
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
  // entry's size. Out of line, so that the
  // first tests above stay small enough to be inlined.
  [[gnu::noinline]] bool Matches(std::string_view word) const {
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
  bool blocksAgree = Parser::ByteMasksAgree(kinds.data());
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
const WalkTables kWalkTables;
const ClassTable& kClasses = kWalkTables.classes;
const auto& kKinds = kWalkTables.kinds;
const auto& kBetween = kWalkTables.between;
const auto& kQuickFirst = kWalkTables.quickFirst;
const auto& kQuickSecond = kWalkTables.quickSecond;
const auto& kAfterPlain = kWalkTables.afterPlain;
const auto& kRunKeptAfter = kWalkTables.runKeptAfter;
const auto& kLooksAfter = kWalkTables.looksAfter;
const auto& kBeginsWord = kWalkTables.beginsWord;
const WordList& kIgnoredWords = kWalkTables.ignoredWords;
const auto& kNameMasks = kWalkTables.nameMasks;
const bool& kBlocksAgree = kWalkTables.blocksAgree;

// A short mark ("</a", "</html") as one number, to compare with eight bytes of a line at once:
// its bytes, with the 0x20 bit of its letters (set in the line's bytes too, so that a letter
// equals the mark's in either case), and the mask of its length.
struct ShortMark {
  std::uint64_t key = 0;
  std::uint64_t folded = 0;
  std::uint64_t mask = 0;
};
consteval ShortMark MakeShortMark(std::string_view mark) {
  if (mark.size() > 8) throw "a short mark has at most eight bytes";
  ShortMark m;
  for (std::size_t i = 0; i < mark.size(); ++i) {
    const auto b = static_cast<unsigned char>(mark[i]);
    m.key |= std::uint64_t{b} << (8 * i);
    m.mask |= std::uint64_t{0xFF} << (8 * i);
    if (b >= 'a' && b <= 'z') m.folded |= std::uint64_t{0x20} << (8 * i);
  }
  return m;
}
// Whether the bytes at p begin with the mark. Eight bytes from p must be readable: in a line that
// ends in a NUL, no mark is matched across its end (the NUL equals no byte of a mark).
inline bool StartsWithMark(const char* p, const ShortMark& mark) {
  return ((LeadingBytes(p, 8) | mark.folded) & mark.mask) == mark.key;
}
constexpr ShortMark kAnchorEnd = MakeShortMark("</a");
constexpr ShortMark kHtmlEnd = MakeShortMark("</html");

inline std::uint64_t WordKey(std::string_view word) {
  const std::size_t kept = std::min(word.size(), kNameBytes + 1);
  return (LeadingBytes(word.data(), 8) | 0x2020202020202020) & kNameMasks[kept];
}

inline bool Has(unsigned char c, unsigned flag) { return (kClasses[c] & flag) != 0; }
inline bool IsDigit(unsigned char c) { return Has(c, kDigit); }
inline bool IsLetter(unsigned char c) { return Has(c, kLetter); }
inline bool IsWordByte(unsigned char b, unsigned char p, unsigned char n) {
  return IsWordByteIn(kClasses, b, p, n);
}

// The end of the run of letters and digits (of gaps) that starts at pos, pos at most the size.
// The walk's bytes end in a NUL. Blocks are classified where the walk may (walk.blocks); for
// WordRunEnd, blocks is the walk's, or true where the caller knows it holds.
template <typename Walk>
inline std::size_t PlainRunEnd(const Walk& walk, std::size_t pos) {
  return Parser::PlainRunEndBeforeNul(walk.bytes, walk.size, pos, kKinds.data(), walk.blocks);
}
// As PlainRunEnd, through hyphens too.
template <typename Walk>
inline std::size_t WordRunEnd(const Walk& walk, std::size_t pos, bool blocks) {
  return Parser::PlainRunEndBeforeNul<true>(walk.bytes, walk.size, pos, kKinds.data(), blocks);
}
template <typename Walk>
inline std::size_t GapRunEnd(const Walk& walk, std::size_t pos) {
  return Parser::RunEnd<kGapByte>(walk.bytes, walk.size, pos, kKinds.data(), walk.blocks);
}

// As IsWordByte for the byte at bytes[at], in a text that ends in a NUL byte: the byte after it
// is read only where a rule looks at it, which a NUL (of no word) never reaches.
inline bool IsWordByteAt(const unsigned char* bytes, std::size_t at, unsigned char p) {
  const unsigned char b = bytes[at];
  if ((kClasses[b] & kMaybeWord) == 0) return false;
  return IsWordByte(b, p, bytes[at + 1]);
}

bool Contains(const std::string& line, std::string_view needle) {
  return Parser::ContainsNoCase(line, needle);
}

// Contains for a needle that begins with "<", in a line whose first "<" stands at first (npos: it
// holds none), where the search begins.
bool ContainsFromOpening(const std::string& line, std::size_t first, std::string_view needle) {
  return first != std::string::npos && Parser::FindNoCase(line, needle, first) != std::string::npos;
}

// Whether the line holds the byte at all: the cheap test before searches that need it.
bool HasByte(const std::string& line, char c) {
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

// Which of those the line holds (a "<" and the name in any case), found in one pass over its "<"
// bytes from the first, at first (npos: the line holds none), rather than one search per name;
// the byte after the "<" names the only tag that can stand there (the line's closing NUL begins
// none).
unsigned OpeningTags(const std::string& line, std::size_t first) {
  unsigned tags = 0;
  const char* const base = line.data();
  for (std::size_t at = first; at < line.size();) {
    const std::size_t i = at + 1;
    const unsigned char next = Parser::FoldAscii(static_cast<unsigned char>(base[i]));
    const TagAfter& candidate = kTagAfter[next];
    if (candidate.tag != 0 && Parser::StartsWithNoCase(line, candidate.name, i))
      tags |= candidate.tag;
    else if (next == '!' || (next == '/' && base[i + 1] == '!'))
      tags |= kDirectiveMark;
    const void* hit = std::memchr(base + i, '<', line.size() - i);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  }
  return tags;
}

// Whether the line holds five dashes in a row, as every armour line does. A dash found that
// cannot begin such a run tells how far the search may skip: a byte other than a dash within
// the four after it ends every run that would hold it.
[[gnu::always_inline]] inline bool HasDashRun(const std::string& line) {
  constexpr std::size_t kRun = 5;
  const char* const base = line.data();
  const std::size_t size = line.size();
  for (std::size_t from = 0; from + kRun <= size;) {
    const void* hit = std::memchr(base + from, '-', size - kRun + 1 - from);
    if (hit == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::size_t k = kRun - 1;
    while (k > 0 && base[at + k] == '-') --k;
    if (k == 0) return true;
    from = at + k + 1;
  }
  return false;
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One numeric reference pass: each introducer starts a reference whose digits run up to the
// first ";" after it (or `window` bytes after its start). The reference ends at its digits: a
// ";" right after them belongs to it, any other byte stays as text ("&#x41 more" is "A more").
// One without digits is not a reference and stays as written. The search resumes at the
// reference's start, so a reference produced by decoding is decoded too. The search begins at
// from, where the line's first "&" stands.
void DecodeNumeric(std::string& line, std::string_view introducer, std::size_t window, int base,
                   std::size_t from) {
  std::size_t start = from;
  while ((start = Parser::FindNoCase(line, introducer, start)) != std::string::npos) {
    std::size_t end = line.find(';', start + 1);
    if (end == std::string::npos) end = start + window;
    if (end >= line.size()) return;
    unsigned value = 0;
    std::size_t i = start + introducer.size();
    for (; i < end; ++i) {
      const int d = base == 16
                        ? HexDigit(static_cast<unsigned char>(line[i]))
                        : (IsDigit(static_cast<unsigned char>(line[i])) ? line[i] - '0' : -1);
      if (d < 0) break;
      value = (value * base + static_cast<unsigned>(d)) & 0xFF;
    }
    if (i == start + introducer.size()) {
      ++start;
      continue;
    }
    const std::size_t stop = line[i] == ';' ? i + 1 : i;
    if (value == 0)
      line.erase(start, stop - start);
    else
      line.replace(start, stop - start, 1, static_cast<char>(value));
  }
}

struct Entity {
  std::string_view name;
  char byte;
  bool operator<(const Entity& other) const { return name < other.name; }
};

// The named references of HTML 4 for ISO 8859-1, sorted for bisection (names are case-sensitive).
const std::array<Entity, 100> kEntities = [] {
  static const char* const kLatin1[] = {
      "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
      "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
      "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
      "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
      "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
      "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
      "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
      "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
      "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
      "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
      "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
  std::array<Entity, 100> t{};
  t[0] = {"quot", '"'};
  t[1] = {"amp", '&'};
  t[2] = {"lt", '<'};
  t[3] = {"gt", '>'};
  for (int i = 0; i < 96; ++i) t[4 + i] = {kLatin1[i], static_cast<char>(160 + i)};
  t[4].byte = ' ';  // "nbsp" is a plain blank, so that it separates words
  std::sort(t.begin(), t.end());
  return t;
}();

// For each first byte, where the names that begin with it stand in kEntities (a few at most).
const std::array<std::pair<std::uint8_t, std::uint8_t>, 256> kEntityRanges = [] {
  std::array<std::pair<std::uint8_t, std::uint8_t>, 256> t{};
  for (std::size_t i = kEntities.size(); i-- > 0;) {
    auto& range = t[static_cast<unsigned char>(kEntities[i].name[0])];
    if (range.second == 0) range.second = static_cast<std::uint8_t>(i + 1);
    range.first = static_cast<std::uint8_t>(i);
  }
  return t;
}();

// The byte of a named reference; false for a name this reader does not know. Only the names
// with its first byte are compared, byte by byte after their lengths.
bool FindEntity(std::string_view name, char& byte) {
  if (name.empty()) return false;
  const auto [first, last] = kEntityRanges[static_cast<unsigned char>(name[0])];
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view known = kEntities[i].name;
    if (known.size() != name.size()) continue;
    std::size_t k = 1;
    while (k < name.size() && known[k] == name[k]) ++k;
    if (k == name.size()) {
      byte = kEntities[i].byte;
      return true;
    }
  }
  return false;
}

// Decodes the named references from the "&" at amp (npos: none) on. The "&" after each one,
// looked for to see whether it stands inside the name, is where the next search begins.
void DecodeNamed(std::string& line, std::size_t amp) {
  while (amp != std::string::npos) {
    std::size_t end = line.find(';', amp + 1);
    if (end == std::string::npos) end = amp + 2;
    if (end >= line.size()) return;
    std::size_t next = line.find('&', amp + 1);
    char byte;
    // Not a reference this reader knows ("AT&T" and "Tom & Jerry;"), or one with another "&"
    // before its end: it stays as written.
    if ((next == std::string::npos || next >= end) &&
        FindEntity(std::string_view(line).substr(amp + 1, end - amp - 1), byte)) {
      line.replace(amp, end - amp + 1, 1, byte);
      // What followed the reference moved back to just after its byte.
      if (next != std::string::npos)
        next = next > end ? next - (end - amp) : line.find('&', amp + 1);
    }
    amp = next;
  }
}

const WordList kKnownTags(
    {"a",        "abbr",     "acronym",  "address",    "applet",   "area",     "b",      "base",
     "basefont", "bdo",      "big",      "blockquote", "body",     "br",       "button", "caption",
     "center",   "cite",     "code",     "col",        "colgroup", "dd",       "del",    "dfn",
     "dir",      "div",      "dl",       "dt",         "em",       "fieldset", "font",   "form",
     "frame",    "frameset", "h1",       "h2",         "h3",       "h4",       "h5",     "h6",
     "head",     "hr",       "html",     "i",          "iframe",   "img",      "input",  "ins",
     "isindex",  "kbd",      "label",    "legend",     "li",       "link",     "map",    "menu",
     "meta",     "noframes", "noscript", "object",     "ol",       "optgroup", "option", "p",
     "param",    "pre",      "q",        "s",          "samp",     "script",   "select", "small",
     "span",     "strike",   "strong",   "style",      "sub",      "sup",      "table",  "tbody",
     "td",       "textarea", "tfoot",    "th",         "thead",    "title",    "tr",     "tt",
     "u",        "ul",       "var",      "o",          "st1"});

static_assert(kLentWordReach <= Parser::kRunEndSlack);

// The least room for words a reader makes, and the most that a finished one leaves to the next
// reader of its thread (a scan reads each message with a reader of its own): the room for a line
// of the longest size read (a quarter of a megabyte), so that a message of long lines does not
// make its own again; only a line put together from several (around a style sheet) may need more.
constexpr std::size_t kMinWordRoom = 64;
constexpr std::size_t kMaxSpareWordRoom = kMaxHtmlLineLength + 1;
// The most room for the line that a finished reader leaves to the next one: that of a line of
// the longest size read with the walk's slack after it, grown as a string grows (twice over).
// The mailbox reader makes room for the usual lines in a new line (Mailbox::GetLine), which a
// reader that takes the last one's room is spared, and so is the last one's release of it.
constexpr std::size_t kMaxSpareLineRoom = 2 * (kMaxHtmlLineLength + 1 + Parser::kRunEndSlack);
struct SpareWordRoom {
  std::unique_ptr<HtmlTextReader::LentWord[]> words;
  std::size_t room = 0;
  std::string line;
};
SpareWordRoom& ThreadSpareWordRoom() {
  thread_local SpareWordRoom spare;
  return spare;
}

}  // namespace

const std::uint8_t* WordByteKinds() { return kKinds.data(); }

bool IsIgnoredHtmlWord(const std::string& word) { return kIgnoredWords.ContainsCopy(word); }

bool IsKnownHtmlTag(const std::string& word) { return kKnownTags.ContainsCopy(word); }

bool IsLightColour(const std::string& code) {
  static const std::set<std::string, std::less<>> kColours = [] {
    std::set<std::string, std::less<>> s;
    const char* const kDigits = "0123456789abcde";
    for (int i = 0; i < 15; ++i) {
      const char d = kDigits[i];
      if (i <= 12) s.insert(std::string("#fffff") + d);  // #fffff0 .. #fffffc
      s.insert(std::string("#f") + d + "ffff");          // #f0ffff .. #feffff
      s.insert(std::string("#fff") + d + "ff");          // #fff0ff .. #fffeff
    }
    for (const char* c : {"#fffffe", "#ffffef", "#fefefe", "#effdef", "#efeeff"}) s.insert(c);
    return s;
  }();
  return kColours.count(code) != 0;
}

namespace {

// Start of the first name + mark + after at or after from (both in any case; the name, of two
// letters or more, ends in a lower-case letter). The first mark is found through memchr,
// which passes over a line without one quickly; from there on the marks with the name's last
// letter before them are picked out sixteen bytes at a time, so that the many marks of a
// tag-laden line cost no call and no branch each, and the marks of other names are looked at
// closer only where they end in the same letter ("type=" for "style=", seldom any for
// "display:").
std::size_t FindMarked(const std::string& line, std::string_view name, char mark,
                       std::string_view after, std::size_t from) {
  const char* const base = line.data();
  const std::size_t size = line.size();
  std::size_t i = from + name.size();
  if (i >= size) return std::string::npos;
  const void* first = std::memchr(base + i, mark, size - i);
  if (first == nullptr) return std::string::npos;
  i = static_cast<std::size_t>(static_cast<const char*>(first) - base);
  const auto last = static_cast<unsigned char>(name.back());
  auto foundAt = [&](std::size_t at) {
    return Parser::StartsWithNoCase(line, name, at - name.size()) &&
           Parser::StartsWithNoCase(line, after, at + 1);
  };
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  // The marks among the block at start whose byte before, lowered, is the name's last letter
  // (the name's other bytes are compared for the few found). A block is read from the byte
  // before it: start is at least the name's length.
  const __m128i marks = _mm_set1_epi8(mark);
  const __m128i lasts = _mm_set1_epi8(static_cast<char>(last));
  const __m128i lower = _mm_set1_epi8(0x20);
  auto candidates = [&](std::size_t start) {
    auto lowered = [&](std::size_t at) {
      return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at)), lower);
    };
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + start));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, marks), _mm_cmpeq_epi8(lowered(start - 1), lasts))));
  };
  // Two blocks a step, whose candidates are rare: a tag-laden line has some on every step.
  for (; i + 2 * kBlock <= size; i += 2 * kBlock) {
    for (std::uint32_t bits = candidates(i) | candidates(i + kBlock) << kBlock; bits != 0;
         bits &= bits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(bits));
      if (foundAt(at)) return at - name.size();
    }
  }
  if (i + kBlock <= size) {
    for (unsigned bits = candidates(i); bits != 0; bits &= bits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(bits));
      if (foundAt(at)) return at - name.size();
    }
    i += kBlock;
  }
  // The rest is looked at in the block that ends with the line, from i on (when the two bytes
  // before that block are the line's).
  if (i < size && size >= kBlock + 2) {
    const std::size_t start = size - kBlock;
    for (unsigned bits = candidates(start) & (~0U << (i - start)); bits != 0; bits &= bits - 1) {
      const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(bits));
      if (foundAt(at)) return at - name.size();
    }
    return std::string::npos;
  }
#endif
  for (; i < size; ++i) {
    if (base[i] == mark && Parser::FoldAscii(static_cast<unsigned char>(base[i - 1])) == last &&
        foundAt(i))
      return i - name.size();
  }
  return std::string::npos;
}

}  // namespace

std::size_t FindLinkStart(const std::string& line, std::size_t from) {
  if (from > line.size()) return std::string::npos;
  // The first two forms both end in a ":", so one walk over the ":" bytes after from looks for
  // both: the first "://" wins wherever it stands, else the first "mailto:".
  const char* const base = line.data();
  const std::size_t size = line.size();
  std::size_t mailto = std::string::npos;
  // Whether the ':' at i begins "://"; else the first "mailto:" is noted.
  auto slashesAt = [&](std::size_t i) {
    if (Parser::StartsWith(line, "//", i + 1)) return true;
    if (mailto == std::string::npos && i >= from + 6 &&
        Parser::FoldAscii(static_cast<unsigned char>(base[i - 1])) == 'o' &&
        Parser::StartsWithNoCase(line, "mailto", i - 6))
      mailto = i - 6;
    return false;
  };
  std::size_t i = from;
#ifdef __SSE2__
  // Sixteen places at a time, the ':' bytes picked out only where "//" follows or an 'o' in
  // either case stands before (as "mailto:" has it): a line of style sheets holds many a ':'
  // and no link, and its ':' bytes cost no branch each. The same blocks pick out the '=' bytes
  // after an 'f' in either case, so that the first "href=\"", the last form, is known by the
  // time the walk ends without "://" or "mailto:" and the line is not searched again for it. A
  // block is read from the byte before it to two bytes after it, all of them the line's (its
  // closing NUL counted).
  constexpr std::size_t kBlock = 16;
  constexpr std::size_t kHrefMark = 4;  // "href" before the '='
  std::size_t href = std::string::npos;
  auto load = [&](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
  };
  auto candidates = [&](std::size_t start) {
    const __m128i here = load(start);
    const __m128i colons = _mm_cmpeq_epi8(here, _mm_set1_epi8(':'));
    const __m128i slashes = _mm_and_si128(_mm_cmpeq_epi8(load(start + 1), _mm_set1_epi8('/')),
                                          _mm_cmpeq_epi8(load(start + 2), _mm_set1_epi8('/')));
    const __m128i before = _mm_or_si128(load(start - 1), _mm_set1_epi8(0x20));
    const __m128i afterO = _mm_cmpeq_epi8(before, _mm_set1_epi8('o'));
    const __m128i hrefs = _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('=')),
                                        _mm_cmpeq_epi8(before, _mm_set1_epi8('f')));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_and_si128(colons, _mm_or_si128(slashes, afterO)), hrefs)));
  };
  auto visit = [&](std::size_t start, unsigned bits) __attribute__((always_inline)) {
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(bits));
      if (base[at] == ':') {
        if (slashesAt(at)) return at;
      } else if (href == std::string::npos && at >= from + kHrefMark &&
                 Parser::StartsWithNoCase(line, "href", at - kHrefMark) && base[at + 1] == '"') {
        href = at - kHrefMark;
      }
    }
    return std::string::npos;
  };
  if (size >= kBlock + 2) {
    // The line's first byte has none before it.
    if (i == 0 && base[0] == ':' && slashesAt(0)) return 3;
    i = std::max<std::size_t>(i, 1);
    for (; i + kBlock + 1 <= size; i += kBlock) {
      const std::size_t at = visit(i, candidates(i));
      if (at != std::string::npos) return at + 3;
    }
    // The rest but the last byte in the last block that may be read, from i on; the last byte
    // (after which neither "//" nor the quote after "href=" can stand) on its own.
    const std::size_t start = size - kBlock - 1;
    if (i < size - 1) {
      const std::size_t at = visit(start, candidates(start) & (~0U << (i - start)));
      if (at != std::string::npos) return at + 3;
    }
    i = std::max(i, size - 1);
    if (i < size && base[i] == ':' && slashesAt(i)) return i + 3;
    if (mailto != std::string::npos) return mailto + 7;
    return href == std::string::npos ? href : href + 6;
  }
#endif
  for (; i < size; ++i)
    if (base[i] == ':' && slashesAt(i)) return i + 3;
  if (mailto != std::string::npos) return mailto + 7;
  const std::size_t at = FindMarked(line, "href", '=', "\"", from);
  if (at != std::string::npos) return at + 6;
  return std::string::npos;
}

void BlankDirective(std::string& line) {
  // Both directives hold "<" and "!"; most lines lack one of them.
  if (!HasByte(line, '!') || !HasByte(line, '<')) return;
  for (std::string_view directive :
       {std::string_view("<!doctype"), std::string_view("</!doctype")}) {
    std::size_t at = 0;
    while ((at = Parser::FindNoCase(line, directive, at)) != std::string::npos) {
      const std::size_t close = line.find('>', at);
      if (close == std::string::npos) break;
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(at),
                line.begin() + static_cast<std::ptrdiff_t>(close) + 1, ' ');
      at = close + 1;
    }
  }
}

HtmlTextReader::HtmlTextReader(Parser::AbstractMailbox& message, Walking walking)
    : message_(message),
      blocks_(kBlocksAgree && walking == Walking::kBlocks),
      lineTag_(&message.GetLineTag()),
      untaggedLine_(lineTag_->empty()),
      messageCount_(message.GetMessageCount()),
      partChanges_(message.PartChanges()),
      htmlType_(Contains(message.GetContentType(), "html")),
      linkStart_(std::string::npos) {
  SpareWordRoom& spare = ThreadSpareWordRoom();
  words_ = std::move(spare.words);
  wordRoom_ = std::exchange(spare.room, 0);
  // What the last line held is of no use; its room is.
  line_ = std::move(spare.line);
  line_.clear();
}

void HtmlTextReader::ResolveLinkStart() {
  if (linkStart_ == kLinkStartDeferred) linkStart_ = FindLinkStart(line_, linkFrom_);
}

void HtmlTextReader::Advance(std::size_t& pos) {
  ++pos;
  if (pos == linkStart_) insideLink_ = true;
}

void DecodeCharacterReferences(std::string& line) {
  const void* amp = std::memchr(line.data(), '&', line.size());
  if (amp == nullptr) return;
  // Nothing before the first "&" ever changes: every pass begins there.
  const std::size_t first = static_cast<std::size_t>(static_cast<const char*>(amp) - line.data());
  // Both numeric forms begin with "&#": a line without one ("&nbsp;", "&amp;") needs neither pass.
  if (line.find("&#", first) != std::string::npos) {
    DecodeNumeric(line, "&#x", 6, 16, first);
    DecodeNumeric(line, "&#", 5, 10, first);
    DecodeNamed(line, line.find('&', first));
  } else {
    DecodeNamed(line, first);
  }
}

void HtmlTextReader::ReadLine() { ReadNextLine(); }

inline void HtmlTextReader::ReadNextLine() {
  if (endOfMessage_) {
    line_.clear();
    firstOpening_ = std::string::npos;
    return;
  }
  const bool read = message_.GetLine(line_);
  if (!read) {
    endOfMessage_ = true;
    line_.clear();
  }
  // The content type and the start of a new message change only where the mailbox says a part
  // changed: most lines of a part are spared both questions. The flag is cleared only by a line
  // that was read, as it always was; while it is not, the next line asks again.
  const std::uint64_t partChanges = message_.PartChanges();
  if (partChanges != partChanges_) {
    if (read) {
      partChanges_ = partChanges;
      if (message_.ClearNewMessage()) {
        EndOfMessage();
        // The count moves only where a new message begins.
        messageCount_ = message_.GetMessageCount();
      }
    }
    htmlType_ = Contains(message_.GetContentType(), "html");
  }
  // The tag's text changes from line to line, the place that holds it does not.
  untaggedLine_ = lineTag_->empty();
  if ((!pgpBegin_ || !pgpEnd_) && HasDashRun(line_)) {
    if (!pgpBegin_ && line_.find("-----BEGIN PGP ") != std::string::npos) pgpBegin_ = true;
    if (!pgpEnd_ && line_.find("-----END PGP ") != std::string::npos) pgpEnd_ = true;
  }
  htmlPart_ = htmlType_;
  if (line_.size() > kMaxHtmlLineLength) {
    line_.clear();
    longLineDropped_ = true;
  }
  // References belong to HTML: an HTML part left open does not reach into a later text part.
  if (insideHtml_ && htmlPart_) DecodeCharacterReferences(line_);
  // The first "<" of the line as it is handed on, where the search for its tags begins.
  const void* opening = std::memchr(line_.data(), '<', line_.size());
  firstOpening_ = opening == nullptr
                      ? std::string::npos
                      : static_cast<std::size_t>(static_cast<const char*>(opening) - line_.data());
  // Each of the message's marks below, once set, holds to the message's end: the searches for
  // it stop then.
  if (!htmlPart_ && opening != nullptr && !suspiciousTitle_ &&
      Parser::FindNoCase(line_, "<html><title>", firstOpening_) != std::string::npos)
    suspiciousTitle_ = true;
  // A "display:none" after a style attribute's start. The rarer of the two is looked for first:
  // most lines of HTML hold no "display:none" anywhere, and need no look for a style at all.
  // FindMarked's own search for the mark is the first look at the line for one; a line too
  // short to hold the name and the mark (an empty one, most often) is not worth the call.
  constexpr std::string_view kHidden = "display";
  if (htmlPart_ && !invisibleStyle_ && line_.size() > kHidden.size()) {
    const std::size_t hidden = FindMarked(line_, kHidden, ':', "none", 0);
    if (hidden != std::string::npos) {
      const std::size_t style = FindMarked(line_, "style", '=', "\"", 0);
      if (style != std::string::npos &&
          (hidden >= style ||
           FindMarked(line_, "display", ':', "none", style) != std::string::npos))
        invisibleStyle_ = true;
    }
  }
}

unsigned HtmlTextReader::LineTags() const {
  if (firstOpening_ == std::string::npos) return 0;
  // Outside HTML only the directive mark is read, and BlankDirective looks for its directives
  // itself (a line without one comes out as it went in): the tags are looked for in HTML alone.
  if (!htmlPart_) return kDirectiveMark;
  return OpeningTags(line_, firstOpening_);
}

unsigned HtmlTextReader::CutStyleSheets() {
  std::size_t open = Parser::FindNoCase(line_, "<style");
  std::string kept = line_.substr(0, open) + " ";
  std::string current = line_;
  std::size_t from = open;
  for (;;) {
    std::size_t close = Parser::FindNoCase(current, "</style", from);
    while (close == std::string::npos && !endOfMessage_) {
      ReadLine();
      current = line_;
      if (Contains(current, "</html")) insideHtml_ = false;
      close = Parser::FindNoCase(current, "</style");
    }
    if (close == std::string::npos) break;  // the message ended inside the style block
    const std::size_t gt = current.find('>', close);
    const std::string rest = gt == std::string::npos ? std::string() : current.substr(gt + 1);
    const std::size_t next = Parser::FindNoCase(rest, "<style");
    if (next == std::string::npos) {
      kept += rest + " ";
      break;
    }
    kept += rest.substr(0, next) + " ";
    current = rest;
    from = next;
  }
  line_ = kept;
  return OpeningTags(line_, line_.find('<'));
}

inline void HtmlTextReader::PrepareLine() {
  insideLink_ = false;
  ReadNextLine();

  // The document head is never handed out. Only an HTML part has one: in plain text,
  // "see <header> below" is text and must not silence the rest of the message. One head is cut
  // per line prepared: the line after it is read as it comes.
  unsigned tags = LineTags();
  if (htmlPart_ && !endOfMessage_ && (tags & kHeadTag) != 0) {
    if (!insideHtml_ && ContainsFromOpening(line_, firstOpening_, "<html")) insideHtml_ = true;
    while (!endOfMessage_ && !ContainsFromOpening(line_, firstOpening_, "</head")) ReadLine();
    if (insideHtml_ && ContainsFromOpening(line_, firstOpening_, "</html")) insideHtml_ = false;
    currentUnpunctuatedRun_ = 0;
    ReadLine();
    tags = LineTags();
  }
  if (line_.empty()) currentUnpunctuatedRun_ = 0;

  // Neither is the title; one that runs over several lines, or never ends, is suspicious.
  if (htmlPart_ && !endOfMessage_ && (tags & kTitleTag) != 0) {
    if (!insideHtml_ && ContainsFromOpening(line_, firstOpening_, "<html")) insideHtml_ = true;
    while (!endOfMessage_ && !ContainsFromOpening(line_, firstOpening_, "</title")) {
      ReadLine();
      if (!ContainsFromOpening(line_, firstOpening_, "</title")) suspiciousTitle_ = true;
    }
    if (ContainsFromOpening(line_, firstOpening_, "</html")) insideHtml_ = false;
    ReadLine();
    tags = LineTags();
  }

  // Style sheets are cut out; the text around them stays.
  if (htmlPart_ && (tags & kStyleTag) != 0) tags = CutStyleSheets();

  if (htmlPart_ && (tags & kFontTag) != 0 && !invisibleStyle_ &&
      (Contains(line_, "<font color=white") || Contains(line_, "<font color=\"white\"")))
    invisibleStyle_ = true;
  if (htmlPart_ && (tags & kBodyTag) != 0 && whiteBackground_) {
    std::size_t at = Parser::FindNoCase(line_, "bgcolor=");
    if (at != std::string::npos) {
      at += 8;
      if (at < line_.size() && line_[at] == '"') ++at;
      if (!Parser::StartsWithNoCase(line_, "white", at) &&
          !Parser::StartsWithNoCase(line_, "#ffffff", at))
        whiteBackground_ = false;
    }
  }
  // Tags are looked for in every line: the directive mark spares BlankDirective its searches in
  // the lines without one.
  if ((tags & kDirectiveMark) != 0) BlankDirective(line_);
  DeferLinkStart(0);
}

void HtmlTextReader::AddEndNotes() {
  if (insideHtml_) message_.AddNote("<HTML> tag unterminated at end of message");
  if (insideComment_) message_.AddNote("HTML comment unterminated at end of message.");
}

void HtmlTextReader::EndOfMessage() {
  AddEndNotes();
  insideHtml_ = insideComment_ = pgpBegin_ = pgpEnd_ = insideTag_ = insideAnchor_ = false;
  longLineDropped_ = tagNameChecked_ = suspiciousTitle_ = invisibleStyle_ = false;
  tagNameKnown_ = whiteBackground_ = true;
  htmlComments_ = hiddenWords_ = longestUnpunctuatedRun_ = currentUnpunctuatedRun_ = 0;
  oneLetterWords_ = currentOneLetterRun_ = longestOneLetterRun_ = bodyWords_ = 0;
  images_ = linkedImages_ = tagOpeningsInsideTag_ = 0;
  hiddenWordUnderway_ = false;
  bodyTag_ = afterTextColourName_ = false;
}

bool HtmlTextReader::GetLine(std::string& word) {
  std::span<char> text;
  if (!GetLine(text)) return false;
  word.assign(text.data(), text.size());
  return true;
}

bool HtmlTextReader::ReadWords(std::span<char>& word) {
  if (!ReadLineWords()) return false;
  HandOut(word);
  return true;
}

bool HtmlTextReader::ReadLineWords() {
  for (;;) {
    // Before the first line, and after each line's words are handed out.
    if (endOfMessage_) {
      // The last message's notes; its counters stay for the caller to read.
      if (!endNotesDone_) AddEndNotes();
      endNotesDone_ = true;
      return false;
    }
    PrepareLine();
    // The walk's run search reads whole blocks of bytes (parser/byte_masks.h): the line has
    // room for one after its end (its NUL and what the string holds beyond it), which also lets
    // a word be read kLentWordReach bytes from its start. A line is kept from one to the next,
    // so this seldom grows it.
    if (line_.capacity() < line_.size() + Parser::kRunEndSlack)
      line_.reserve(line_.size() + Parser::kRunEndSlack);
    if (line_.size() > wordRoom_) MakeRoomForWords(line_.size());
    WalkLine();
    // Lines without words are passed over in this loop, however many there are.
    if (nextWord_ != lastWord_) return true;
  }
}

void HtmlTextReader::MakeRoomForWords(std::size_t size) {
  const std::size_t room = std::max({kMinWordRoom, size, wordRoom_ * 2});
  // Left unset until kept; the words of the line before are handed out by now.
  words_.reset(new LentWord[room]);
  wordRoom_ = room;
  nextWord_ = lastWord_ = words_.get();
}

HtmlTextReader::~HtmlTextReader() {
  SpareWordRoom& spare = ThreadSpareWordRoom();
  if (spare.words == nullptr && wordRoom_ <= kMaxSpareWordRoom) {
    spare.words = std::move(words_);
    spare.room = wordRoom_;
  }
  if (line_.capacity() > spare.line.capacity() && line_.capacity() <= kMaxSpareLineRoom)
    spare.line = std::move(line_);
}

void HtmlTextReader::WalkLine() {
  nextWord_ = lastWord_ = words_.get();
  pieced_.clear();
  // The line stays as it is while its bytes are walked: its bytes and size are held here rather
  // than read again from the members after every store.
  const Walk walk{reinterpret_cast<const unsigned char*>(line_.data()), line_.data(), line_.size(),
                  blocks_};
  std::size_t pos = 0;
  while (pos < walk.size) {
    const unsigned char c = walk.bytes[pos];
    const std::uint8_t kind = kKinds[c];
    if (kind == kGapByte) {
      // Blanks and the other bytes that no rule looks at. The first of a run ends a link and a
      // hidden word; the rest are passed over together, up to the next link start.
      if (insideLink_) {
        insideLink_ = false;
        DeferLinkStart(pos);
      }
      if (hiddenWordUnderway_) {
        ++hiddenWords_;
        hiddenWordUnderway_ = false;
      }
      // Most gaps are one blank: the run is looked for only after two. It ends at the line's end
      // at the latest, or where a link starts.
      std::size_t end = pos + 1;
      if (kKinds[walk.bytes[end]] == kGapByte) {
        end = GapRunEnd(walk, end);
        if (linkStart_ > pos && linkStart_ < end) end = linkStart_;
      }
      pos = end;
      if (pos == linkStart_) insideLink_ = true;
      continue;
    }
    if (kind == kPlainByte && !insideComment_) {
      // A letter or digit outside a comment begins a word, and no rule below looks at it.
      if (static_cast<unsigned>(hiddenWordUnderway_) | static_cast<unsigned>(insideLink_) |
          static_cast<unsigned>(!walk.blocks)) {
        // The walk counts the hidden word at the next byte; a word of a link is no plain word.
        // The loops below find the words' ends by blocks without asking whether they may: here.
        TakeWord(walk, pos, true);
        continue;
      }
      // No link is under way in this loop: it is left where one starts or a word joins one.
      bool afterWord = false;
      for (;;) {
        pos = WalkPlainWords(walk, pos, afterWord);
        // The line's closing NUL is no letter or digit.
        if (insideLink_ || kKinds[walk.bytes[pos]] != kPlainByte) break;
        // A word that WalkPlainWords leaves to the rules in full.
        std::span<char> word;
        if (TakePlainWord<false>(word, walk, pos)) {
          // Outside a link, with no link end pending (as below): no flag but the colour mark
          // can change.
          std::uint8_t colourMark;
          if (FinishWord(word, WordTraits{}, colourMark)) KeepWord(word, colourMark);
        } else {
          TakeWord(walk, pos, false);
          if (insideLink_ || insideComment_) break;
        }
        afterWord = true;
      }
      continue;
    }
    // The byte after c, or the line's closing NUL.
    const unsigned char n = walk.bytes[pos + 1];

    if (Has(c, kLinkMark)) ResolveLinkStart();
    if (insideLink_ && !Has(c, kLink)) {
      insideLink_ = false;
      DeferLinkStart(pos);
    }
    currentUnpunctuatedRun_ &= kAfterPlain[c].runKept;  // cleared at punctuation

    if (kBeginsWord[c]) {
      if (!insideComment_) {
        TakeWord(walk, pos, false);
        continue;
      }
      hiddenWordUnderway_ = true;
    } else if (hiddenWordUnderway_) {
      ++hiddenWords_;
      hiddenWordUnderway_ = false;
    }

    // The tags and markers below all begin with '<', '>' or '-' (no word byte but '-', which is
    // looked at only inside a comment); other bytes need no look. Each marker is looked for only
    // where its second byte stands after c (n); after an opened comment the bytes at pos are
    // "--", which begin no HTML mark.
    if (c == '<') {
      // Whether a tag opens or closes changes from tag to tag: the marks read here are compared
      // whole, without a branch on the bytes after the '<'. The line's bytes end in a NUL, with
      // room after it.
      if (htmlPart_ && !insideComment_) {
        tagOpeningsInsideTag_ += insideTag_ ? 1 : 0;
        if (pos + 1 < walk.size) {
          insideAnchor_ = insideAnchor_ & !StartsWithMark(walk.chars + pos, kAnchorEnd);
          // The byte after the '<' rules out most of the names before they are compared.
          const unsigned char folded = Parser::FoldAscii(n);
          if (folded == 'i' && walk.size - pos - 1 >= 4 &&
              Parser::StartsWithNoCase(line_, "img", pos + 1)) {
            ++images_;
            if (insideAnchor_) ++linkedImages_;
          }
          insideAnchor_ = insideAnchor_ | (folded == 'a');
        }
        insideTag_ = true;
        tagNameChecked_ = false;
        tagNameKnown_ = true;
        bodyTag_ = afterTextColourName_ = false;
      }
      // In any part, inside a comment too.
      insideHtml_ = insideHtml_ & !StartsWithMark(walk.chars + pos, kHtmlEnd);
      if (htmlPart_) {
        if (!insideComment_ && n == '!' && Parser::StartsWith(line_, "<!--", pos)) {
          ++htmlComments_;
          insideComment_ = true;
          pos += 2;
        }
        if (!insideHtml_ && Parser::FoldAscii(n) == 'h' &&
            Parser::StartsWithNoCase(line_, "<html", pos))
          insideHtml_ = true;
      }
    } else if (c == '>') {
      if (htmlPart_ && !insideComment_) insideTag_ = false;
    } else if (c == '-' && htmlPart_ && insideComment_ && n == '-' &&
               Parser::StartsWith(line_, "-->", pos)) {
      insideComment_ = false;
    }
    Advance(pos);
  }
}

// The tag's rules (see FinishWord).
[[gnu::always_inline]] inline int HtmlTextReader::TagWord(std::string_view text) {
  const std::uint64_t key = WordKey(text);
  const bool tagName = !tagNameChecked_;
  if (tagName) {
    tagNameChecked_ = true;
    tagNameKnown_ = kKnownTags.Contains(text);
    bodyTag_ = key == NameKey("body");
  }
  if (!tagNameKnown_) {
    ++hiddenWords_;
    return -1;
  }
  // A colour value follows the name it is given to, in the same tag.
  const int colourMark = afterTextColourName_ ? kTextColourMark : 0;
  // Which word it is changes from word to word: the names are compared without a branch.
  const bool colorWord = key == NameKey("color");
  const bool textWord = key == NameKey("text");
  const bool colourName = colorWord | (bodyTag_ & textWord);
  afterTextColourName_ = colourName & !tagName;
  return colourMark;
}

// The words of WalkLine's word loop, most of a message's, and the bytes between them: each word
// is what TakePlainWord and FinishWord would make of it, with the counters they change and the
// end of the kept words held in registers until the loop ends (as members, each store of a word
// kept could change them as far as the compiler knows, and each was read and written again for
// every word). A word that needs more than these steps (a link starts within it or at its end,
// the byte after it may join it, it is a body word of one letter or too long) is left, with
// nothing of it taken, at its first byte.
[[gnu::always_inline]] inline std::size_t HtmlTextReader::WalkPlainWords(const Walk& walk,
                                                                         std::size_t pos,
                                                                         bool afterWord) {
  // One base for the bytes read and the words lent: they are the same.
  char* const chars = walk.chars;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(chars);
  const std::size_t size = walk.size;
  const bool untagged = untaggedLine_;
  const bool html = htmlPart_;
  bool inTag = insideTag_;
  std::size_t linkStart = linkStart_;
  std::uint32_t run = currentUnpunctuatedRun_;
  std::uint32_t longest = longestUnpunctuatedRun_;
  // The words taken outside a tag: body words in an untagged line, added when the loop ends.
  std::uint32_t untaggedWords = 0;
  // The longest word outside a tag, less kMinWordLength: bounded in an untagged line alone, so
  // that one comparison asks both, with no branch on the kind of line for every word.
  const std::size_t lengthBound = untagged ? kMaxWordLength - kMinWordLength : SIZE_MAX;
  LentWord* kept = lastWord_;
  bool linkStarts = false;
  // From a byte that the quick step below does not pass to the next word's first byte: true when
  // a word begins there.
  const auto stepBetween = [&]() __attribute__((always_inline)) {
    // Most words are followed by blanks and punctuation and the next word: outside a link and
    // a comment, with no hidden word under way, those bytes need no closer look, up to where a
    // link starts.
    std::uint8_t between;
    while ((between = kBetween[bytes[pos]]) != kLookBetween) {
      // Which of these bytes it is changes from byte to byte: what each asks for is done
      // without a branch (nothing, for a blank), and the link start is looked for in the one
      // branch that is seldom taken (it is found at the line's first mark). A byte other than a
      // mark moves the deferred value to one that linkStart never holds, so that one comparison
      // asks both.
      run &= kQuickFirst[bytes[pos]].runKept;
      if (linkStart + static_cast<std::size_t>(between != kLinkMarkBetween) == kLinkStartDeferred) {
        ResolveLinkStart();
        linkStart = linkStart_;
      }
      inTag = inTag & !((between == kTagEndBetween) & html);
      if (++pos == linkStart) {
        linkStarts = true;
        return false;
      }
    }
    // The line's closing NUL is no letter or digit.
    return kKinds[bytes[pos]] == kPlainByte;
  };
  // Most often a blank, or a punctuation byte and a blank, and the next word follow a word. Which
  // of them changes from word to word: they are stepped over as the loop above would, without a
  // branch, unless a link starts among them. The line's closing NUL is none of them, and no
  // letter or digit: the byte after it is not used.
  const auto quickStep = [&](std::size_t at) {
    const QuickStep first = kQuickFirst[bytes[at]];
    return QuickStep{first.step + (kQuickSecond[bytes[at + 1]] & first.step), first.runKept};
  };
  bool word = !afterWord;
  if (afterWord) {
    // After a word taken the general way.
    const QuickStep step = quickStep(pos);
    if (linkStart - pos - 1 >= step.step) {
      run &= step.runKept;
      pos += step.step;
      word = kKinds[bytes[pos]] == kPlainByte;
    }
    if (!word) word = stepBetween();
  }
  while (word) {
    const std::size_t end =
        Parser::PlainRunEndBeforeNul<true>(bytes, size, pos + 1, kKinds.data(), true);
    const std::size_t length = end - pos;
    // The bytes the quick step passes after the word, and the word's start after them.
    const QuickStep step = quickStep(end);
    const std::size_t next = end + step.step;
    // As TakePlainWord: a link start in (pos, end] and a byte after the word that asks for a
    // look leave the word, and so does a body word of one letter (or too long), whose counters
    // FinishWord keeps. So does a link start among the bytes the quick step would pass (where
    // TakePlainWord takes the word and the loop above, not the quick step, the bytes after it):
    // one comparison for both.
    if (linkStart <= next) break;
    const AfterPlain after = kAfterPlain[bytes[end]];
    if ((after.look & kLooksAfter[bytes[end - 1]]) != 0) break;
    // A body word's length is bounded outside a tag in an untagged line.
    if (!inTag && length - kMinWordLength > lengthBound) break;
    // The word is taken; as FinishWord, for a word without traits.
    run &= kRunKeptAfter[bytes[end]];
    char* const text = chars + pos;
    int colourMark = 0;
    if (inTag)
      colourMark = TagWord(std::string_view(text, length));
    else
      ++untaggedWords;
    if (colourMark >= 0 && !kIgnoredWords.Contains(std::string_view(text, length))) {
      ++run;
      longest = std::max(longest, run);
      *kept++ = {text, static_cast<std::uint32_t>(length), static_cast<std::uint8_t>(colourMark)};
    }
    run &= kRunKeptAfter[bytes[end]];
    pos = next;
    word = kKinds[bytes[pos]] == kPlainByte || stepBetween();
  }
  insideTag_ = inTag;
  insideLink_ = linkStarts;
  currentUnpunctuatedRun_ = run;
  longestUnpunctuatedRun_ = longest;
  // Every body word counted ends the run of one-letter words.
  if (untagged && untaggedWords != 0) {
    currentOneLetterRun_ = 0;
    bodyWords_ += untaggedWords;
  }
  lastWord_ = kept;
  return pos;
}

// Takes the word that starts at pos and keeps it when it is handed out, with the marks the
// caller reads of it.
[[gnu::always_inline]] inline void HtmlTextReader::TakeWord(const Walk& walk, std::size_t& pos,
                                                            bool plainStart) {
  std::span<char> word;
  // A plain word has no traits to count: FinishWord is given them as constants, so that its
  // checks of them fall away on this path. The walk byte by byte takes every word the general
  // way.
  if (plainStart && walk.blocks && TakePlainWord<true>(word, walk, pos)) {
    std::uint8_t colourMark;
    if (FinishWord(word, WordTraits{}, colourMark)) KeepWord(word, WordMarks(colourMark));
  } else {
    WordTraits traits;
    std::uint8_t colourMark;
    if (AssembleWord(word, traits, walk, pos) && FinishWord(word, traits, colourMark))
      KeepWord(word, WordMarks(colourMark));
  }
  if (linkEndPending_) {
    insideLink_ = false;
    linkEndPending_ = false;
  }
}

// Most words are a run of letters and digits, with hyphens between them ("font-size"), that no
// link touches, ending at a byte that does not belong to the word (a blank, or a full stop after a
// letter) and opens no comment: such a word is one stretch of the line, taken here without
// AssembleWord's walk, with the same effects (its hyphens are fillers, which a word with a letter
// or digit never holds alone, and trimmed only at its ends). A word of a link is taken so too
// where it holds letters and digits alone (a hyphen ends a link): where the byte after it ends
// the link, the link ends after the word, as AssembleWord has it. False, with nothing changed,
// for any other word. pos is at a letter or digit outside a comment, and the line's blocks may
// be classified by their ranges; kLinkPossible: a link may be under way (else the caller is the
// walk's word loop, which knows none is).
template <bool kLinkPossible>
[[gnu::always_inline]] inline bool HtmlTextReader::TakePlainWord(std::span<char>& word,
                                                                 const Walk& walk,
                                                                 std::size_t& pos) {
  const bool inLink = kLinkPossible && insideLink_;
  // A hyphen in a word of a link ends the run, and asks for a look below.
  const std::size_t end =
      inLink ? PlainRunEnd(walk, pos + 1) : WordRunEnd(walk, pos + 1, /*blocks=*/true);
  // The word holds its first byte at least: the rules below need not ask whether it is empty.
  if (end <= pos) __builtin_unreachable();
  const unsigned char next = walk.bytes[end];
  // Outside a link, a link start in (pos, end] leaves the word to AssembleWord. The walk stops at
  // every start it reaches, so that none lies at or before pos; were one left behind, the
  // comparison would only send the word the general way, which gives the same word. npos and the
  // deferred search lie beyond every line. Inside a link, a start would only mark the link again.
  if (!inLink && linkStart_ <= end) return false;
  // Which byte follows changes from word to word (a blank, a full stop, a tag): one branch, on the
  // few bytes that need a look, and the run is kept or cleared without a branch.
  const AfterPlain after = kAfterPlain[next];
  if ((after.look & kLooksAfter[walk.bytes[end - 1]]) != 0) {
    // AssembleWord drops the hyphens a word ends in.
    if (walk.bytes[end - 1] == '-') return false;
    if (IsWordByteAt(walk.bytes, end, walk.bytes[end - 1])) return false;
    if (next == '<' && htmlPart_ && Parser::StartsWith(line_, "<!--", end)) return false;
  }
  if (inLink && !Has(next, kLink)) {
    // The word still belongs to the link; the mark ends after it.
    linkEndPending_ = true;
    DeferLinkStart(end);
  }
  currentUnpunctuatedRun_ &= after.runKept;
  word = std::span<char>(walk.chars + pos, end - pos);
  pos = end;
  return true;
}

// Collects the word that starts at pos; false when its first byte was only a leading trim byte
// (then scanning goes on after it).
//
// Until a comment interrupts it the word is one stretch of the line, so it is copied out once
// at the end; only a word that a comment splits is built up piece by piece.
[[gnu::always_inline]] inline bool HtmlTextReader::AssembleWord(std::span<char>& word,
                                                                WordTraits& traits,
                                                                const Walk& walk,
                                                                std::size_t& pos) {
  const unsigned char* const bytes = walk.bytes;
  const std::size_t size = walk.size;
  const unsigned char first = bytes[pos];
  if (Has(first, kTrim)) {
    Advance(pos);
    return false;
  }
  const std::size_t start = pos;
  bool contiguous = true;
  std::size_t pieceStart = 0;
  traits.fillers = Has(first, kFiller) ? 1 : 0;
  traits.softHyphen = first == kSoftHyphen;
  unsigned char p = first;
  Advance(pos);
  while (pos < size) {
    // A run of letters and digits (and other bytes that belong to a word whatever stands around
    // them, end no link and break no run) is taken whole: byte by byte the checks below would
    // all come out the same. A link start inside the run only marks the link.
    if (!insideComment_ && !Has(p, kNoStart)) {
      // The line's text ends in a NUL byte, which is not plain: it stops the run at the end.
      const std::size_t end = PlainRunEnd(walk, pos);
      if (end != pos) {
        if (!contiguous) pieced_.append(reinterpret_cast<const char*>(bytes) + pos, end - pos);
        if (linkStart_ > pos && linkStart_ <= end) insideLink_ = true;
        p = bytes[end - 1];
        pos = end;
        if (pos == size) break;
      }
    }
    const unsigned char c = bytes[pos];
    const unsigned char n = bytes[pos + 1];  // the closing NUL after the last byte
    if (insideLink_ && !Has(c, kLink) && !linkEndPending_) {
      // The word under way still belongs to the link; the mark ends after it.
      linkEndPending_ = true;
      DeferLinkStart(pos);
    }
    currentUnpunctuatedRun_ &= kAfterPlain[c].runKept;  // cleared at punctuation
    if (!insideComment_ && IsWordByte(c, p, n)) {
      if (Has(c, kFiller)) ++traits.fillers;
      if (Has(p, kNoStart) && !Has(c, kNoStart)) break;
      if (c == kSoftHyphen) traits.softHyphen = true;
      if (!contiguous) pieced_ += static_cast<char>(c);
      p = c;
      Advance(pos);
      continue;
    }
    if (htmlPart_ && !insideComment_ && c == '<' && Parser::StartsWith(line_, "<!--", pos)) {
      if (contiguous) {
        // The pieced words of a line hold fewer bytes than the line: with room for all of them
        // made at the first, the words kept before stay where they are.
        // The slack after them lets a word be read kLentWordReach bytes from its start.
        if (pieced_.empty()) pieced_.reserve(size + kLentWordReach);
        pieceStart = pieced_.size();
        pieced_.append(reinterpret_cast<const char*>(bytes) + start, pos - start);
        contiguous = false;
      }
      ++htmlComments_;
      insideComment_ = true;
      pos += 2;
      continue;
    }
    if (!insideComment_) break;
    if (c == '-' && Parser::StartsWith(line_, "-->", pos)) {
      insideComment_ = false;
      Advance(pos);
      continue;
    }
    if (!IsWordByte(c, p, n)) ++hiddenWords_;
    if (Has(c, kLinkMark)) ResolveLinkStart();
    Advance(pos);
  }
  if (contiguous) {
    // Trailing trim bytes are left out of the word.
    std::size_t end = pos;
    while (end > start && Has(bytes[end - 1], kTrim)) --end;
    word = std::span<char>(walk.chars + start, end - start);
  } else {
    while (pieced_.size() > pieceStart && Has(static_cast<unsigned char>(pieced_.back()), kTrim))
      pieced_.pop_back();
    word = std::span<char>(pieced_.data() + pieceStart, pieced_.size() - pieceStart);
  }
  return true;
}

// Applies the word rules and updates the counters; true when the word is handed out, with the
// text colour mark (kTextColourMark when the word is the value of a text colour, else 0) set.
[[gnu::always_inline]] inline bool HtmlTextReader::FinishWord(std::span<char>& word,
                                                              const WordTraits& traits,
                                                              std::uint8_t& colourMark) {
  bool knownTagWord = false;
  colourMark = 0;
  if (insideTag_) {
    const int mark = TagWord(std::string_view(word.data(), word.size()));
    if (mark < 0) return false;
    colourMark = static_cast<std::uint8_t>(mark);
    knownTagWord = true;
  }
  // The hyphen is taken out where the word stands: the walk has passed those bytes for good.
  if (traits.softHyphen) {
    // The line's bytes change here: a link start still to be looked for is found first.
    ResolveLinkStart();
    word = word.first(
        static_cast<std::size_t>(std::remove(word.begin(), word.end(), '\xAD') - word.begin()));
  }
  if (word.empty()) return false;
  if (!knownTagWord && untaggedLine_) {
    // One branch for the three tests (which of them holds changes from word to word).
    const bool too_short = word.size() < kMinWordLength;
    const bool too_long = word.size() > kMaxWordLength;
    const bool fillers_only = traits.fillers == word.size();
    if (too_short | too_long | fillers_only) {
      const char lower = kel::ToLowerChar(word[0]);
      const bool exempt =
          lower == 'a' || (htmlPart_ && (lower == 'b' || lower == 'i' || lower == 'u'));
      if (word.size() == 1 && IsLetter(static_cast<unsigned char>(word[0])) && !exempt) {
        ++oneLetterWords_;
        ++currentOneLetterRun_;
        longestOneLetterRun_ = std::max(longestOneLetterRun_, currentOneLetterRun_);
      } else if (!(word.size() == 1 && exempt)) {
        currentOneLetterRun_ = 0;
      }
      return false;
    }
    currentOneLetterRun_ = 0;
    ++bodyWords_;
  }
  if (kIgnoredWords.Contains(std::string_view(word.data(), word.size()))) return false;
  ++currentUnpunctuatedRun_;
  longestUnpunctuatedRun_ = std::max(longestUnpunctuatedRun_, currentUnpunctuatedRun_);
  return true;
}
