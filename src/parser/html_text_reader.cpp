// The HTML-to-text reader's line reading: each line read and prepared (the message's marks looked
// for, the document head and title passed over), and the words of the line handed out. The word
// walk is html_word_walk.cpp; the tags, styles and references html_markup.cpp.
#include "parser/html_text_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "parser/byte_masks.h"
#include "parser/html_reader_tables.h"
#include "parser/text.h"

using namespace HtmlReading;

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
