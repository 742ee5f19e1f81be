// HTML-to-text reader: reads the decoded lines of one message (or mailbox file) and hands out its
// words one at a time, with markup, comments, the document head, the title and style sheets taken
// out, character references decoded and links marked. While reading it counts what the heuristic
// rules look at (comments, hidden words, images, one-letter words, unpunctuated runs, signs of
// invisible text). It never fails: malformed HTML is read as text, and unterminated comments or
// HTML become notes of the message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "parser/abstract_mailbox.h"

// Decoded lines longer than this are dropped unread.
inline constexpr std::size_t kMaxHtmlLineLength = 16383;
// Bytes that may be read from the start of a word the reader lends (GetLine).
inline constexpr std::size_t kLentWordReach = 16;

bool IsIgnoredHtmlWord(const std::string& word);
bool IsKnownHtmlTag(const std::string& word);
// One of the 48 near-white colour codes ("#fffff0" and kin), lower case.
bool IsLightColour(const std::string& code);
// Position just after the first "://" at or after from, else after "mailto:", else after
// "href=" and a double quote; npos when the line holds none.
std::size_t FindLinkStart(const std::string& line, std::size_t from);
// The kind of each byte to the word walk (Parser::ByteKind, parser/byte_masks.h), 256 entries.
const std::uint8_t* WordByteKinds();
// Overwrites each "<!doctype" and "</!doctype" directive, up to its ">", with blanks.
void BlankDirective(std::string& line);
// Decodes the numeric ("&#x41;", "&#65;") and then the named ("&amp;") character references of
// a line of HTML; unknown names and references without digits stay as written.
void DecodeCharacterReferences(std::string& line);

class HtmlTextReader {
 public:
  // How the walk finds the ends of words and gaps: classifying blocks of bytes at once, as every
  // reader of mail does, or looking at each byte in turn, the plain walk that tests hold the
  // other to. Both give the same words, marks and counters.
  enum class Walking { kBlocks, kByteByByte };
  explicit HtmlTextReader(Parser::AbstractMailbox& message, Walking walking = Walking::kBlocks);
  HtmlTextReader(const HtmlTextReader&) = delete;
  HtmlTextReader& operator=(const HtmlTextReader&) = delete;
  // Leaves its room for words to the next reader made on the same thread.
  ~HtmlTextReader();

  // The next word; false at the end of the message. (One word per call.)
  bool GetLine(std::string& word);
  // The same, without a copy: the word's bytes stay in the reader, which never reads them again,
  // so the caller may change them in place (lower them, say). They hold until the next call.
  // The words of a line are found together when it is read; handing them out costs no call.
  // kLentWordReach bytes from the word's start may be read, whatever those past it hold, so
  // that a short word can be taken as two numbers; those past the word may be written back as
  // they stand, so that a short word can be lowered as one block.
  bool GetLine(std::span<char>& word) {
    if (nextWord_ == lastWord_) return ReadWords(word);
    HandOut(word);
    return true;
  }

  // A word lent with its marks (as InsideLink and TextColourValue tell of a word handed out).
  struct LentWord {
    char* bytes;
    std::uint32_t size;  // a line is far shorter
    std::uint8_t marks;
    std::span<char> Bytes() const { return {bytes, size}; }
    bool InsideLink() const { return (marks & kInsideLinkMark) != 0; }
    bool TextColourValue() const { return (marks & kTextColourMark) != 0; }
  };
  // The words not yet handed out of the line read, else those of the next line that holds any,
  // all lent at once as GetLine lends one (until the next call, with the same reach), in the
  // order GetLine hands them out; false at the end. LineTag and MessageCount hold for all of
  // them; InsideLink and TextColourValue are not set (each word holds its own).
  bool GetLineWords(std::span<const LentWord>& words) {
    if (nextWord_ == lastWord_ && !ReadLineWords()) return false;
    words = {nextWord_, lastWord_};
    nextWord_ = lastWord_;
    return true;
  }

  // The message's tag of the current line ("SUBJ", "FROM", "TOCC" or empty), as the message
  // reports it; asked once per line read rather than once per word.
  const std::string& LineTag() const { return *lineTag_; }
  // The message's count of messages read (a mailbox file holds several), as of the current line.
  int MessageCount() const { return messageCount_; }

  // Flags read by the tokeniser after each word or after the pass.
  bool InsideLink() const { return (wordMarks_ & kInsideLinkMark) != 0; }
  bool PgpBeginSeen() const { return pgpBegin_; }
  bool PgpEndSeen() const { return pgpEnd_; }
  bool LongLineDropped() const { return longLineDropped_; }
  bool SuspiciousTitle() const { return suspiciousTitle_; }
  bool InvisibleStyle() const { return invisibleStyle_; }
  bool WhiteBackground() const { return whiteBackground_; }
  bool InsideHtml() const { return insideHtml_; }
  bool InsideComment() const { return insideComment_; }
  // Whether the word just handed out is the value of a text colour: a word of a tag right after
  // "color" (the attribute of a font, a property of a style) or after "text" in a body tag.
  // Background colours ("bgcolor", "background", "background-color") are not: they hide no text.
  bool TextColourValue() const { return (wordMarks_ & kTextColourMark) != 0; }

  // Counters.
  std::uint32_t HtmlComments() const { return htmlComments_; }
  std::uint32_t HiddenWords() const { return hiddenWords_; }
  std::uint32_t LongestUnpunctuatedRun() const { return longestUnpunctuatedRun_; }
  std::uint32_t OneLetterWords() const { return oneLetterWords_; }
  std::uint32_t LongestOneLetterRun() const { return longestOneLetterRun_; }
  std::uint32_t BodyWords() const { return bodyWords_; }
  std::uint32_t Images() const { return images_; }
  std::uint32_t LinkedImages() const { return linkedImages_; }
  std::uint32_t TagOpeningsInsideTag() const { return tagOpeningsInsideTag_; }

 private:
  static constexpr std::size_t kMinWordLength = 2;
  static constexpr std::size_t kMaxWordLength = 64;

  static constexpr std::uint8_t kInsideLinkMark = 1;
  static constexpr std::uint8_t kTextColourMark = 2;
  // The marks of a word kept now, with the colour mark FinishWord gave it.
  std::uint8_t WordMarks(std::uint8_t colourMark) const {
    return static_cast<std::uint8_t>((insideLink_ ? kInsideLinkMark : 0) | colourMark);
  }
  // Room for every word of the line is made before it is walked (MakeRoomForWords).
  void KeepWord(std::span<char> word, std::uint8_t marks) {
    *lastWord_++ = {word.data(), static_cast<std::uint32_t>(word.size()), marks};
  }
  // Room for the words of a line of size bytes, more than the room there is: no word is empty,
  // and no two take the same byte of the line, so that a line holds no more words than bytes.
  void MakeRoomForWords(std::size_t size);
  void HandOut(std::span<char>& word) {
    word = std::span<char>(nextWord_->bytes, nextWord_->size);
    wordMarks_ = nextWord_->marks;
    ++nextWord_;
  }
  // Reads lines until one holds words, and hands out its first; false at the end.
  bool ReadWords(std::span<char>& word);
  // Reads lines until one holds words; false at the end.
  bool ReadLineWords();
  // Walks the prepared line, keeping the words it hands out. Inlined in ReadLineWords, its one
  // caller, which runs it for every line that holds any byte.
  [[gnu::always_inline]] void WalkLine();
  // Reads the next line into line_ and looks at it for the marks that hold for the whole
  // message; ReadLine is the call for the rare further lines that PrepareLine reads (around a
  // head, a title, a style sheet), ReadNextLine is inlined where each line is read first.
  void ReadLine();
  [[gnu::always_inline]] void ReadNextLine();
  // The opening tags of the line read (as bits), looked for from its first "<".
  unsigned LineTags() const;
  // Inlined in ReadLineWords, its one caller, which runs it for every line.
  [[gnu::always_inline]] void PrepareLine();
  // Cuts the style sheets out of a line that opens one (reading on to each one's end), and gives
  // the opening tags of what is left. Out of line: few lines need it.
  [[gnu::noinline]] unsigned CutStyleSheets();
  void EndOfMessage();
  void AddEndNotes();
  // The bytes of the line being walked (line_ while GetLine walks it), followed by a NUL byte.
  struct Walk {
    const unsigned char* bytes;
    char* chars;  // the same bytes, as the words lent out hold them
    std::size_t size;
    bool blocks;  // whether runs are found a block at a time (blocks_)
  };
  // Steps past one byte at pos; a link begins where its start is reached.
  void Advance(std::size_t& pos);
  // Every link start lies after a ':' or '=' that the walk reaches first: the search for the
  // next start from a position waits until then, and most lines never need it. Until it is made
  // linkStart_ holds a value beyond every line, which no position reaches.
  static constexpr std::size_t kLinkStartDeferred = static_cast<std::size_t>(-2);
  void DeferLinkStart(std::size_t from) {
    linkStart_ = kLinkStartDeferred;
    linkFrom_ = from;
  }
  void ResolveLinkStart();
  // What AssembleWord saw of the word's bytes.
  struct WordTraits {
    unsigned fillers = 0;     // bytes of the filler set
    bool softHyphen = false;  // holds a soft hyphen, to be dropped
  };
  void TakeWord(const Walk& walk, std::size_t& pos, bool plainStart);
  // From pos, the words of letters, digits and hyphens and the bytes between them that the word
  // loop of WalkLine takes on its own; the word at pos first unless afterWord (pos is then just
  // after one). Returns where it stopped: at a word that needs the rules in full (a letter or
  // digit), where a link starts (insideLink_ set), or at a byte the loop between words does
  // not step over.
  std::size_t WalkPlainWords(const Walk& walk, std::size_t pos, bool afterWord);
  // The rules of a word inside a tag: the word's colour mark (kTextColourMark or 0), or -1 when
  // the word is not handed out (a word of a tag of an unknown name, counted as hidden).
  int TagWord(std::string_view text);
  template <bool kLinkPossible>
  [[gnu::always_inline]] bool TakePlainWord(std::span<char>& word, const Walk& walk,
                                            std::size_t& pos);
  bool AssembleWord(std::span<char>& word, WordTraits& traits, const Walk& walk, std::size_t& pos);
  bool FinishWord(std::span<char>& word, const WordTraits& traits, std::uint8_t& colourMark);
  // Counts a body word that is not handed out (of one byte, too long, or fillers alone) of size
  // bytes, the first of them first: one of one letter, but for the few that are words of their
  // own, raises the one-letter counters; any other ends their run.
  void CountDroppedBodyWord(std::size_t size, unsigned char first);

  Parser::AbstractMailbox& message_;
  // Whether the walk may classify blocks of bytes (the table agrees and the caller wants it).
  const bool blocks_;
  const std::string* lineTag_;
  // Whether the current line has no tag (a body line), as read with it.
  bool untaggedLine_ = true;
  int messageCount_;
  // The mailbox's part changes when the content type was last asked about, and whether that
  // type names HTML.
  std::uint64_t partChanges_;
  bool htmlType_;
  std::string line_;
  // The words of the line that a comment splits, each put together from its pieces.
  std::string pieced_;
  // The line's words, and the next and the end of those not yet handed out.
  std::unique_ptr<LentWord[]> words_;
  std::size_t wordRoom_ = 0;  // the words words_ has room for
  LentWord* nextWord_ = nullptr;
  LentWord* lastWord_ = nullptr;
  // The marks of the word last handed out.
  std::uint8_t wordMarks_ = 0;
  std::size_t linkStart_;
  std::size_t linkFrom_ = 0;                      // where the deferred search for linkStart_ begins
  std::size_t firstOpening_ = std::string::npos;  // the first '<' of the line read
  bool endNotesDone_ = false;
  bool linkEndPending_ = false;
  bool hiddenWordUnderway_ = false;

  bool endOfMessage_ = false;
  bool insideHtml_ = false;
  bool htmlPart_ = false;
  bool insideLink_ = false;
  bool insideComment_ = false;
  bool pgpBegin_ = false;
  bool pgpEnd_ = false;
  bool insideTag_ = false;
  bool insideAnchor_ = false;
  bool longLineDropped_ = false;
  bool tagNameChecked_ = false;
  bool tagNameKnown_ = true;
  bool suspiciousTitle_ = false;
  bool invisibleStyle_ = false;
  bool whiteBackground_ = true;
  // Within the current tag: its name is "body"; its last word names a text colour.
  bool bodyTag_ = false;
  bool afterTextColourName_ = false;

  std::uint32_t htmlComments_ = 0;
  std::uint32_t hiddenWords_ = 0;
  std::uint32_t longestUnpunctuatedRun_ = 0;
  std::uint32_t currentUnpunctuatedRun_ = 0;
  std::uint32_t oneLetterWords_ = 0;
  std::uint32_t currentOneLetterRun_ = 0;
  std::uint32_t longestOneLetterRun_ = 0;
  std::uint32_t bodyWords_ = 0;
  std::uint32_t images_ = 0;
  std::uint32_t linkedImages_ = 0;
  std::uint32_t tagOpeningsInsideTag_ = 0;
};
