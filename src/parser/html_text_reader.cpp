// The HTML-to-text reader's line reading and word walk: each line read and prepared (the
// message's marks looked for, the document head and title passed over), its words found and kept,
// most of them a block of bytes at a time, with the rules of words in tags, comments and links and
// the counters the heuristic rules read, and the words of the line handed out. The walk shares
// this unit with the reading of lines so that it is inlined where each line is read: as a call of
// its own, each line paid for the call, the registers both sides saved and restored and a frame,
// some twenty instructions. The tags, styles and references are html_markup.cpp.
#include "parser/html_text_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kel/strings.h"
#include "parser/byte_masks.h"
#include "parser/html_reader_tables.h"
#include "parser/text.h"

namespace HtmlReading {

const WalkTables kWalkTables;

}  // namespace HtmlReading

using namespace HtmlReading;

namespace {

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

// The end of the run of letters and digits (of gaps) that starts at pos, pos at most the size.
// The walk's bytes end in a NUL. Blocks are classified where the walk may (walk.blocks); for
// WordRunEnd, blocks is the walk's, or true where the caller knows it holds.
template <typename Walk>
inline std::size_t PlainRunEnd(const Walk& walk, std::size_t pos) {
  return Parser::PlainRunEndBeforeNul(walk.bytes, walk.size, pos, kKinds.data(), walk.blocks);
}
// As PlainRunEnd, through hyphens and apostrophes too.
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

}  // namespace

const std::uint8_t* WordByteKinds() { return kKinds.data(); }

bool IsIgnoredHtmlWord(const std::string& word) { return kIgnoredWords.ContainsCopy(word); }

void HtmlTextReader::ResolveLinkStart() {
  if (linkStart_ == kLinkStartDeferred) linkStart_ = FindLinkStart(line_, linkFrom_);
}

void HtmlTextReader::Advance(std::size_t& pos) {
  ++pos;
  if (pos == linkStart_) insideLink_ = true;
}

inline void HtmlTextReader::WalkLine() {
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
// the byte after it may join it, it is a body word too long) is left, with nothing of it taken,
// at its first byte.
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
  // How many of them came before the last body word of one byte: each of those after it ends
  // the run of one-letter words.
  std::uint32_t wordsBeforeOneByte = 0;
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
    if (!inTag && length - kMinWordLength > lengthBound) [[unlikely]] {
      if (length != 1) break;
      // A body word of one byte ("a", "I", a digit) is not handed out but counted, after the
      // body words before it, which each ended the run of one-letter words.
      if (untaggedWords != wordsBeforeOneByte) currentOneLetterRun_ = 0;
      wordsBeforeOneByte = untaggedWords;
      CountDroppedBodyWord(1, bytes[pos]);
      run &= kRunKeptAfter[bytes[end]];
      pos = next;
      word = kKinds[bytes[pos]] == kPlainByte || stepBetween();
      continue;
    }
    // The word is taken; as FinishWord, for a word without traits.
    run &= kRunKeptAfter[bytes[end]];
    char* const text = chars + pos;
    // A word outside a tag is kept with no mark: a path of its own, with its mark a constant.
    const auto keep = [&](std::uint8_t colourMark) __attribute__((always_inline)) {
      if (kIgnoredWords.Contains(std::string_view(text, length))) return;
      ++run;
      longest = std::max(longest, run);
      *kept++ = {text, static_cast<std::uint32_t>(length), colourMark};
    };
    if (inTag) {
      const int colourMark = TagWord(std::string_view(text, length));
      if (colourMark >= 0) keep(static_cast<std::uint8_t>(colourMark));
    } else {
      ++untaggedWords;
      keep(0);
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
    if (untaggedWords != wordsBeforeOneByte) currentOneLetterRun_ = 0;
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

// Most words are a run of letters and digits, with hyphens and apostrophes between them
// ("font-size", "don't"), that no link touches, ending at a byte that does not belong to the word
// (a blank, or a full stop after a letter) and opens no comment: such a word is one stretch of the
// line, taken here without AssembleWord's walk, with the same effects (its hyphens and
// apostrophes are fillers, which a word with a letter or digit never holds alone, and trimmed
// only at its ends). A word of a link is taken so too where it holds letters and digits alone
// (a hyphen or an apostrophe ends a link): where the byte after it ends
// the link, the link ends after the word, as AssembleWord has it. False, with nothing changed,
// for any other word. pos is at a letter or digit outside a comment, and the line's blocks may
// be classified by their ranges; kLinkPossible: a link may be under way (else the caller is the
// walk's word loop, which knows none is).
template <bool kLinkPossible>
[[gnu::always_inline]] inline bool HtmlTextReader::TakePlainWord(std::span<char>& word,
                                                                 const Walk& walk,
                                                                 std::size_t& pos) {
  const bool inLink = kLinkPossible && insideLink_;
  // A hyphen or an apostrophe in a word of a link ends the run, and asks for a look below.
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
    // AssembleWord drops the hyphens and apostrophes a word ends in.
    if (Has(walk.bytes[end - 1], kTrim)) return false;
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

inline void HtmlTextReader::CountDroppedBodyWord(std::size_t size, unsigned char first) {
  const char lower = kel::ToLowerChar(static_cast<char>(first));
  const bool exempt = lower == 'a' || (htmlPart_ && (lower == 'b' || lower == 'i' || lower == 'u'));
  if (size == 1 && IsLetter(first) && !exempt) {
    ++oneLetterWords_;
    ++currentOneLetterRun_;
    longestOneLetterRun_ = std::max(longestOneLetterRun_, currentOneLetterRun_);
  } else if (!(size == 1 && exempt)) {
    currentOneLetterRun_ = 0;
  }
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
      CountDroppedBodyWord(word.size(), static_cast<unsigned char>(word[0]));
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

namespace {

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
  // The armour's marks are looked for only in a line long enough to hold the shorter of them.
  constexpr std::size_t kShortestArmourMark = std::string_view("-----END PGP ").size();
  if ((!pgpBegin_ || !pgpEnd_) && line_.size() >= kShortestArmourMark && HasDashRun(line_)) {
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
    // An empty line (a paragraph's end, most often) holds no words: its walk would change nothing
    // but where the words of the line before, all handed out by now, were kept.
    if (line_.empty()) continue;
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
