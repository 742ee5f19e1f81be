#include "parser/mailbox.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "kel/strings.h"
#include "parser/text.h"

namespace Parser {

namespace {

const char kCtrlASeparator[] = "\x01\x01\x01\x30";

bool StartsWithSeparator(const std::string& line) {
  return StartsWith(line, "From ") || StartsWith(line, kCtrlASeparator);
}

// Value of the "boundary=" parameter of a message's Content-Type line, which begins at position
// begin, after the '=': quoted, up to the closing quotation mark (or the end of the line), else up
// to ';' or white space. Blanks may stand before the value (RFC 2045).
void MessageBoundaryValue(const std::string& line, std::size_t begin, std::string& out) {
  while (begin < line.size() && IsWhite(static_cast<unsigned char>(line[begin]))) ++begin;
  std::size_t end;
  if (begin < line.size() && line[begin] == '"') {
    ++begin;
    end = line.find('"', begin);
  } else {
    // An unquoted value ends at ';' or white space, as in part headers; taking the rest of
    // the line would lose every part of the message.
    end = line.find_first_of("; \t\r\n\v\f", begin);
  }
  if (end == std::string::npos) end = line.size();
  out.assign(line, begin, end - begin);
}

// Bytes [begin, end) of the line written over value, whose room it keeps: emptied and appended
// to, which costs less than an assignment's care for overlap.
void SetValue(std::string& value, const std::string& line, std::size_t begin, std::size_t end) {
  value.clear();
  value.append(line, begin, end - begin);
}

// Where a search for the text begins: at a byte that mail seldom holds (neither a letter, a
// digit, nor a dash, dot or colon), found with one memchr each; else at its first.
std::size_t AnchorOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool common = (c >= '0' && c <= '9') || (FoldAscii(c) >= 'a' && FoldAscii(c) <= 'z') ||
                        c == '-' || c == '.' || c == ':';
    if (!common) return i;
  }
  return 0;
}

// Whether bytes hold text (not empty), looked for at its anchor byte.
bool HoldsText(std::string_view bytes, std::string_view text, std::size_t anchor) {
  if (bytes.size() < text.size()) return false;
  const char* const base = bytes.data();
  // The anchor of a text that begins at the last place it could.
  const std::size_t last = bytes.size() - text.size() + anchor;
  for (std::size_t from = anchor; from <= last;) {
    const void* hit = std::memchr(base + from, text[anchor], last + 1 - from);
    if (hit == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (std::memcmp(base + at - anchor, text.data(), text.size()) == 0) return true;
    from = at + 1;
  }
  return false;
}

const char kNestingNote[] = "Note: MIME parts nested too deeply, the deepest read as text.";

// A ZIP local file header whose general-purpose flags have bit 0 (encryption) set.
bool IsEncryptedZipStart(const std::string& bytes) {
  return bytes.size() >= 8 && bytes.compare(0, 4, "PK\x03\x04") == 0 && (bytes[6] & 1) != 0;
}

}  // namespace

ContentTypeParameters FindContentTypeParameters(std::string_view line) {
  constexpr std::size_t kNone = std::string::npos;
  ContentTypeParameters found;
  for (std::size_t eq = line.find('=', 1); eq != kNone; eq = line.find('=', eq + 1)) {
    // The byte before the '=' tells which of the names may end there.
    const unsigned char last = FoldAscii(static_cast<unsigned char>(line[eq - 1]));
    if (last == 't') {
      if (found.charset == kNone && eq >= 7 && StartsWithNoCase(line, "charset", eq - 7))
        found.charset = eq + 1;
    } else if (last == 'e') {
      if (found.name == kNone && eq >= 4 && StartsWithNoCase(line, "name", eq - 4))
        found.name = eq + 1;
    } else if (last == 'y') {
      if (found.boundary == kNone && eq >= 8 && StartsWithNoCase(line, "boundary", eq - 8))
        found.boundary = eq + 1;
    }
  }
  return found;
}

Mailbox::Mailbox()
    : sink_(input_, *this),
      identity_(input_, *this),
      base64_(input_, *this),
      quotedPrintable_(input_, *this),
      eucDecoder_(*this),
      big5Decoder_(*this),
      utf8Decoder_(*this),
      utf16Decoder_(*this, true),
      sjisDecoder_(*this),
      gb2312_(eucDecoder_),
      big5_(big5Decoder_),
      kr_(eucDecoder_),
      unicode8_(utf8Decoder_),
      unicode16_(utf16Decoder_),
      sjis_(sjisDecoder_),
      headers_(kHeaderBuckets),
      freshBuckets_(headers_.bucket_count()) {}

Mailbox::~Mailbox() { Close(); }

void Mailbox::SetLineHook(void* context, LineHook hook, const kel::ptr<UserData>& data,
                          bool changedOnly, std::size_t minLength, std::string_view text) {
  hookContext_ = context;
  hook_ = hook;
  lineHookData_ = data;
  hookEscapeSeen_ = false;
  hookChangedOnly_ = changedOnly;
  hookMinLength_ = hook == nullptr ? kNoHook : minLength;
  // The scan sets the same text for every message: what its bytes tell is worked out again only
  // for a text whose bytes differ from the last one's (not merely its place: a caller may write
  // another text where the last one stood).
  if (text != std::string_view(lastHookText_)) {
    lastHookText_.assign(text);
    // A text with a white byte may be joined by an unfolding from two lines: no line is nothing
    // to the hook then.
    lastHookTextWhite_ = std::any_of(text.begin(), text.end(),
                                     [](char c) { return IsWhite(static_cast<unsigned char>(c)); });
    lastHookAnchor_ = AnchorOf(lastHookTextWhite_ ? std::string_view() : text);
  }
  hookText_ = lastHookTextWhite_ ? std::string_view() : text;
  hookAnchor_ = lastHookAnchor_;
  inputHookText_ = 0;
}

void Mailbox::ClearLineHook() {
  hookContext_ = nullptr;
  hook_ = nullptr;
  hookMinLength_ = kNoHook;
  hookText_ = {};
  inputHookText_ = 0;
  lineHookData_.Release();
}

void Mailbox::FindHookTextInInput() {
  inputHookText_ =
      !hookText_.empty() && input_.HoldsWhole() && !HoldsText(input_.Text(), hookText_, hookAnchor_)
          ? 2
          : 1;
}

inline void Mailbox::CallHook(const std::string& line, bool fromInput) {
  // Without a hook no line is long enough: one test for both. A line of input bytes holds the
  // hook's text only where the input does (unfolding joins with a blank, which the text lacks).
  if (line.size() >= hookMinLength_ && !(fromInput && HookBlindToInput()))
    hook_(hookContext_, line, lineHookData_);
}

void Mailbox::NoteLongLine() { AddNote(kLongLineNote); }

void Mailbox::ForgetHeldLines() {
  passFrom_ = kNoPassing;
  heldLine_ = 0;
  inputHookText_ = 0;
  if (heldStarts_.capacity() > kMaxKeptHeldStarts)
    std::vector<std::uint32_t>().swap(heldStarts_);
  else
    heldStarts_.clear();
}

void Mailbox::PassOverHeldLines() {
  // Only the message's own header block is held: a part's, or an attached message's, is read
  // line by line, and so is everything once the block is behind. GetLine reads the block's lines
  // in order, so the read position is the start of the marked line it waits for, unless it has
  // left the block.
  if (!inMessageHeaders_ || inPartHeaders_ || attachedHeaders_ || isMailboxFile_ ||
      input_.Tell() != passFrom_) {
    passFrom_ = kNoPassing;
    return;
  }
  const auto start = [this](std::size_t i) { return heldOffset_ + (heldStarts_[i] & kHeldOffset); };
  std::size_t i = heldLine_;
  // A line is read with the lines that continue it, and passed over with them while they hold no
  // escape byte nor, as ReadMessageHeader tells, an encoded word, the hook would not see them
  // (too short for its first look and its second alike, the unfolded line being shorter than
  // they are, or without the hook's text), and the line limit is not reached.
  while ((heldStarts_[i] & kPassable) != 0) {
    std::size_t next = i + 1;
    while ((heldStarts_[next] & kContinues) != 0) ++next;
    const std::uint64_t end = start(next);
    if (end > wordFreeUntil_ && (end <= wordsEnd_ || end > wordsBlockEnd_)) break;
    if (!input_.EscapeFreeBefore(end)) break;
    if (end - start(i) - 1 >= hookMinLength_ && !HookBlindToInput()) break;
    if (static_cast<std::uint32_t>(lineCount_) >= lineLimit_ - 1) break;
    ++lineCount_;
    i = next;
  }
  if (i > heldLine_) {
    input_.Seek(start(i));
    previousLineBlank_ = false;
    lineTag_.clear();
  }
  // The line there is read as any other; the next look is at the next line marked.
  FindMarkedHeldLine(i + 1);
}

void Mailbox::FindMarkedHeldLine(std::size_t from) {
  passFrom_ = kNoPassing;
  for (std::size_t i = from; i + 1 < heldStarts_.size(); ++i) {
    if ((heldStarts_[i] & kPassable) != 0) {
      heldLine_ = i;
      passFrom_ = heldOffset_ + (heldStarts_[i] & kHeldOffset);
      return;
    }
  }
}

bool Mailbox::ReadInputLine(std::string& line) {
  if (input_.AtEnd()) return false;
  return input_.ReadLine(line);
}

void Mailbox::Reset(bool partOnly) {
  NotePartChange();
  partContentType_.clear();
  partCharset_.clear();
  partTransferEncoding_.clear();
  partName_.clear();
  partFilename_.clear();
  partBoundary_.clear();
  currentDecoder_ = nullptr;
  currentInterpreter_ = nullptr;
  lineCount_ = 0;
  escapeSeen_ = false;
  if (partOnly) return;
  attachmentTypes_.clear();
  origRecipients_.clear();
  notes_.clear();
  while (!envelopeRecipients_.empty() && spareRecipients_.size() < kMaxSpareRecipients)
    spareRecipients_.push_back(envelopeRecipients_.extract(envelopeRecipients_.begin()));
  envelopeRecipients_.clear();
  inMessageHeaders_ = true;
  inPartHeaders_ = false;
  partMode_ = false;
  previousLineBlank_ = true;
  hasEnvelope_ = false;
  seekAttached_ = attachedFound_ = attachedDone_ = false;
  messageContentType_.clear();
  messageName_.clear();
  fromValue_.clear();
  toCcText_.clear();
  toCcSettled_ = 0;
  toCcRetries_ = 0;
  messageCharset_.clear();
  messageTransferEncoding_.clear();
  envelopeSender_.clear();
  receivedAccount_.clear();
  // Every message starts from no boundary: a boundary kept from the message before would make
  // a following message without one lose lines at anything that looks like its delimiter.
  currentBoundary_.clear();
  zipCheck_ = false;
  attachedHeaders_ = false;
  ReportOpenBoundaries();
}

void Mailbox::ReportOpenBoundaries() {
  while (!boundaryStack_.empty()) {
    AddNote("Orphaned part boundary on stack :" + boundaryStack_.top());
    boundaryStack_.pop();
  }
}

void Mailbox::AddAttachmentName(const std::string& name) {
  std::string ext = GetAttachmentExtension(name);
  zipCheck_ = StartsWithNoCase(ext, "zip");
  attachmentTypes_.insert(ext);
}

// Picks the transfer decoder and charset interpreter of a text part.
void Mailbox::ChoosePartReaders() {
  if (partCharset_ == "gb2312")
    currentInterpreter_ = &gb2312_;
  else if (partCharset_ == "big5")
    currentInterpreter_ = &big5_;
  else if (partCharset_ == "utf-8")
    currentInterpreter_ = &unicode8_;
  else if (partCharset_ == "utf-16")
    currentInterpreter_ = &unicode16_;
  else if (partCharset_ == "euc-kr")
    currentInterpreter_ = &kr_;
  else if (partCharset_ == "shift-jis")
    currentInterpreter_ = &sjis_;
  else
    currentInterpreter_ = nullptr;
  interpreterPassesAscii_ = currentInterpreter_ != nullptr && currentInterpreter_->PassesAscii();

  const std::string& te = partTransferEncoding_;
  if (StartsWithAsWrittenOrNoCase(te, "7bit") || StartsWithAsWrittenOrNoCase(te, "8bit") ||
      StartsWithAsWrittenOrNoCase(te, "ascii") || te.empty())
    currentDecoder_ = &identity_;
  else if (StartsWithAsWrittenOrNoCase(te, "base64"))
    currentDecoder_ = &base64_;
  else if (StartsWithAsWrittenOrNoCase(te, "quoted-printable"))
    currentDecoder_ = &quotedPrintable_;
  else if (StartsWithAsWrittenOrNoCase(te, "binary"))
    currentDecoder_ = &identity_;  // text in any bytes: read as 8bit text is
  else {
    currentDecoder_ = &sink_;
    AddNote("Note: No decoder for this character encoding (" + te + ").");
  }
}

// Reads the next line of the current part through its decoder; false when the part has ended.
// fromInput tells whether the line holds only bytes of the input as they stand there (a
// plain-text line), not decoded ones.
// Inline in GetLine, which calls it for every body line of a part.
inline bool Mailbox::ReadDecodedLine(std::string& line, bool& fromInput) {
  // The reader's own decoders are called directly: a part's lines all go to the same one, which
  // a test predicts better than an indirect call. Plain text, the most common body, is inline.
  fromInput = currentDecoder_ == &identity_;
  if (fromInput) return identity_.Identity::ReadLine(line);
  if (currentDecoder_ == &quotedPrintable_) return quotedPrintable_.QuotedPrintable::ReadLine(line);
  if (currentDecoder_ == &base64_) return base64_.Base64::ReadLine(line);
  return currentDecoder_->ReadLine(line);
}

bool Mailbox::EndPart(std::string& line) {
  // The part has ended: look at the line that ended it (a raw line, or none).
  line = currentDecoder_->Boundary();
  const bool atEnd = currentDecoder_->AtEnd();
  if (atEnd) line.clear();
  if (zipCheck_ && currentDecoder_ == &sink_) {
    // A part sent unencoded (binary, 8bit or no encoding) holds the archive's bytes as they are.
    const std::string& first = sink_.FirstLine();
    bool encrypted;
    if (StartsWithNoCase(partTransferEncoding_, "base64"))
      encrypted = IsEncryptedZipStart(Decoder::MIME::DecodeBase64Text(first));
    else if (StartsWithNoCase(partTransferEncoding_, "quoted-printable"))
      encrypted = IsEncryptedZipStart(Decoder::MIME::DecodeQuotedPrintableText(first));
    else
      encrypted = IsEncryptedZipStart(first);
    if (encrypted) attachmentTypes_.insert("zip.pw");
  }
  if (isMailboxFile_ && StartsWithSeparator(line)) {
    // The next message of the mailbox starts with this line; it resets everything.
    previousLineBlank_ = true;
    return false;
  }
  Reset(true);
  // The closing delimiter "--" + boundary + "--", compared in place.
  inPartHeaders_ = !atEnd && !(StartsWith(line, "--") && StartsWith(line, currentBoundary_, 2) &&
                               StartsWith(line, "--", 2 + currentBoundary_.size()));
  // An empty boundary is contained in every line, so the end of a boundary-less body is
  // never handed out; input ending inside a bounded part gives one empty line.
  const bool suppress = line.find(currentBoundary_) != std::string::npos;
  if (!inPartHeaders_ && !boundaryStack_.empty()) {
    currentBoundary_ = boundaryStack_.top();
    boundaryStack_.pop();
  }
  return suppress;
}

// The blank line that ends a header block: choose how the body that follows is read.
Mailbox::BlockEnd Mailbox::EndHeaderBlock() {
  NotePartChange();
  // The body after a part-header block, an attached message's header block or a promoted
  // message is a part of its own; only the preamble of a multipart message is not.
  bool part = inPartHeaders_ || attachedHeaders_;
  if (inMessageHeaders_ && !partMode_ && !messageTransferEncoding_.empty()) {
    part = true;
    // A single-part message with a transfer encoding is read as one part.
    partCharset_ = messageCharset_;
    partTransferEncoding_ = messageTransferEncoding_;
    partContentType_ = messageContentType_;
    partName_ = messageName_;
    partMode_ = true;
    currentBoundary_.clear();
  }
  inMessageHeaders_ = inPartHeaders_ = attachedHeaders_ = false;
  if (!partMode_) {
    currentDecoder_ = &identity_;
    identity_.SetBoundary("");
    currentInterpreter_ = nullptr;
    return BlockEnd::kGoOn;
  }
  if (currentDecoder_ != nullptr) {
    AddNote("Decoder already set");
    return BlockEnd::kEndMessage;
  }
  // A part without a type is plain text (RFC 2045), whatever its transfer encoding.
  if (part && partContentType_.empty()) partContentType_ = "text/plain";
  if (StartsWithAsWrittenOrNoCase(partContentType_, "multipart/") && !partBoundary_.empty()) {
    if (boundaryStack_.size() >= kMaxBoundaryDepth) {
      AddNote(kNestingNote);
      currentDecoder_ = &identity_;
      currentInterpreter_ = nullptr;
      identity_.SetBoundary(currentBoundary_);
      return BlockEnd::kGoOn;
    }
    boundaryStack_.push(currentBoundary_);
    currentBoundary_ = partBoundary_;
  }
  for (char& c : partCharset_) c = kel::ToLowerChar(c);
  if (StartsWithAsWrittenOrNoCase(partContentType_, "plain/txt") ||
      StartsWithAsWrittenOrNoCase(partContentType_, "text/") ||
      StartsWithAsWrittenOrNoCase(partContentType_, "message/rfc822")) {
    ChoosePartReaders();
    if (StartsWithAsWrittenOrNoCase(partContentType_, "message/rfc822")) {
      // An attached message: back to a message-header block, whose MIME headers then say how
      // the attached body is read.
      inMessageHeaders_ = true;
      attachedHeaders_ = true;
      Reset(true);
      if (seekAttached_ && !attachedFound_ && !attachedDone_) {
        attachedFound_ = attachedDone_ = true;
        const std::uint64_t position = input_.Tell();
        ReadHeaders();
        input_.Seek(position);
        return BlockEnd::kHandOutEmpty;
      }
    }
  } else {
    currentDecoder_ = &sink_;
    currentInterpreter_ = nullptr;
  }
  if (currentDecoder_ != nullptr) currentDecoder_->SetBoundary(currentBoundary_);
  return BlockEnd::kGoOn;
}

// Whether the next input line continues a header line: it begins with a white byte and is more
// than the lone CR of a CR LF file's blank line. Looked at in the input, so that a line that
// does not continue the header is read only once, as the next line.
inline bool Mailbox::NextLineIsFolded() {
  if (input_.AtEnd()) return false;
  const int first = input_.Peek(0);
  // One look-up: every header line asks about the line after it.
  if (first < 0 || !kMayBeginFold[static_cast<unsigned char>(first)]) return false;
  if (first != '\r') return true;
  const int second = input_.Peek(1);
  return second >= 0 && second != '\n';
}

// Appends the continuation lines of a header line. A line holding only the CR of a CR LF file
// is the blank line that ends the block, not a continuation.
void Mailbox::UnfoldHeader(std::string& line) {
  bool cut = false;
  // A continuation line is looked at where it stands in the input, and only its text copied.
  std::string_view foldLine;
  while ((inMessageHeaders_ || inPartHeaders_) && NextLineIsFolded() && !input_.AtEnd() &&
         input_.ReadView(foldLine)) {
    // Continuations past the line limit are read and dropped: a header folded over many lines
    // is no longer than any other line.
    if (line.size() >= kMaxLineLength) {
      if (!cut) AddNote(kLongLineNote);
      cut = true;
      continue;
    }
    std::size_t end = foldLine.size();
    while (end > 1 && IsWhite(static_cast<unsigned char>(foldLine[end - 1]))) --end;
    std::size_t begin = 0;
    while (begin < end && IsWhite(static_cast<unsigned char>(foldLine[begin]))) ++begin;
    // The blank that joins the text is appended with it, in place of the white byte before the
    // text (a continuation line begins with one), and then made a space.
    const std::size_t joined = line.size();
    line.append(foldLine.substr(begin - 1, 1 + std::min(end - begin, kMaxLineLength - joined - 1)));
    line[joined] = ' ';
  }
}

// A line of a message-header block: the values handed out (From, To/Cc, Subject) go to out;
// the MIME headers set the message's type, encoding and boundary.
// Inlined in GetLine: every message-header line comes here, and most are none of the looked-for
// ones and hold no encoded word, so the call would cost more than the two look-ups.
[[gnu::always_inline]] inline bool Mailbox::ReadMessageHeader(std::string& line, std::string& out,
                                                              bool& suppress, bool mayHoldWords) {
  // A line can only be one of the headers whose name begins with its first letter; most header
  // lines (Received, X-..., Date) are none of them and are asked about no name at all, nor given
  // the room the others need.
  if (mayHoldWords) {
    const std::uint64_t end = input_.Tell();
    mayHoldWords = end <= wordsEnd_ || end > wordsBlockEnd_;
  }
  const unsigned char first = line.empty() ? 0 : FoldAscii(static_cast<unsigned char>(line[0]));
  // One look-up rather than a branch per letter.
  if (kBeginsLookedForName[first]) {
    const NamedHeader named = ReadNamedMessageHeader(first, line, out, mayHoldWords);
    if (named.suppress) suppress = true;
    if (named.words != LineWords::kToDecode) return named.words == LineWords::kDecoded;
  }
  return mayHoldWords && DecodeEncodedWords(line);
}

Mailbox::LineWords Mailbox::DecodeValueAndLine(std::string& line, std::string& value,
                                               std::size_t begin, std::size_t end) {
  // Decoding the line as well would do the same work again: what it holds before and after the
  // value (the name, white bytes, a ';') can neither begin nor end a word.
  if (!DecodeEncodedWords(value)) return LineWords::kNone;
  line.replace(begin, end - begin, value);
  return LineWords::kDecoded;
}

Mailbox::NamedHeader Mailbox::ReadNamedMessageHeader(unsigned char first, std::string& line,
                                                     std::string& out, bool mayHoldWords) {
  LineWords words = LineWords::kToDecode;
  bool suppress = false;
  std::size_t begin, end;
  if (first == 'f' && FindHeaderValue("from:", line, begin, end)) {
    SetValue(fromValue_, line, begin, end);
    words = mayHoldWords ? DecodeValueAndLine(line, fromValue_, begin, end) : LineWords::kNone;
    out = fromValue_;
    lineTag_ = "FROM";
  }
  if ((first == 't' && MatchHeader("to:", line, out)) ||
      (first == 'c' && MatchHeader("cc:", line, out))) {
    DecodeToCcText();
    // The recipients' text is bounded like a line: a header block of endless To lines would
    // otherwise grow it without end.
    if (toCcText_.size() < kMaxLineLength) {
      toCcText_ += out;
      toCcText_ += ';';
    }
    lineTag_ = "TOCC";
  }
  if (first == 's' && FindHeaderValue("subject:", line, begin, end)) {
    SetValue(out, line, begin, end);
    words = mayHoldWords ? DecodeValueAndLine(line, out, begin, end) : LineWords::kNone;
    lineTag_ = "SUBJ";
  }
  if (first != 'c') {
    // No Content-Type or Content-Transfer-Encoding header.
  } else if (attachedHeaders_) {
    // An attached message's type and encoding are those of the part it is: a multipart one
    // pushes the enclosing boundary, so the enclosing message goes on after it.
    std::size_t boundary;
    if (ReadContentType(line, partContentType_, partCharset_, partName_, boundary)) {
      suppress = true;
      if (boundary != std::string::npos) MessageBoundaryValue(line, boundary, partBoundary_);
    } else if (MatchHeader("content-transfer-encoding:", line, partTransferEncoding_)) {
      suppress = true;
    }
  } else {
    std::size_t boundary;
    if (ReadContentType(line, messageContentType_, messageCharset_, messageName_, boundary)) {
      suppress = true;
      if (boundary != std::string::npos) {
        partMode_ = true;
        MessageBoundaryValue(line, boundary, currentBoundary_);
      }
    } else if (MatchHeader("content-transfer-encoding:", line, messageTransferEncoding_)) {
      // A Content-Type line is no Content-Transfer-Encoding line: it is not asked.
      suppress = true;
    }
  }
  return {words, suppress};
}

// Decodes the encoded words of the To/Cc text collected so far. Everything before the first "=?"
// that earlier passes left in place decodes to itself, so only the rest is decoded again; this
// keeps long recipient lists linear. A "=?" still undecoded after kMaxToCcRetries further To/Cc
// lines is taken as plain text, so a hostile header block cannot make the work quadratic.
void Mailbox::DecodeToCcText() {
  if (toCcSettled_ >= toCcText_.size()) return;
  // One byte back: a "=" there and a "?" after it would begin a word.
  const std::size_t from = toCcSettled_ > 0 ? toCcSettled_ - 1 : 0;
  std::string rest = toCcText_.substr(from);
  DecodeEncodedWords(rest);
  toCcText_.resize(from);
  toCcText_ += rest;
  const std::size_t open = toCcText_.find("=?", from);
  if (open == std::string::npos || ++toCcRetries_ > kMaxToCcRetries) {
    toCcSettled_ = toCcText_.size();
    toCcRetries_ = 0;
  } else {
    toCcSettled_ = open;
  }
}

// A Content-Type line: its value, charset and the file type of its name, and where the value of
// its boundary parameter begins (npos when it has none); false for other lines.
bool Mailbox::ReadContentType(const std::string& line, std::string& type, std::string& charset,
                              std::string& name, std::size_t& boundary) {
  NotePartChange();
  if (!MatchHeader("content-type:", line, type)) return false;
  const ContentTypeParameters found = FindContentTypeParameters(line);
  if (found.charset != std::string::npos) ReadHeaderParameterValue(line, found.charset, charset);
  if (found.name != std::string::npos && ReadHeaderParameterValue(line, found.name, name))
    AddAttachmentName(name);
  boundary = found.boundary;
  return true;
}

bool Mailbox::ReadPartHeader(const std::string& line) {
  // Every header looked at here begins with "content-".
  if (line.empty() || FoldAscii(static_cast<unsigned char>(line[0])) != 'c') return false;
  std::string scratch;
  std::size_t boundary;
  if (ReadContentType(line, partContentType_, partCharset_, partName_, boundary)) {
    if (boundary != std::string::npos) ReadHeaderParameterValue(line, boundary, partBoundary_);
    // A Content-Type line is none of the others.
    return true;
  }
  MatchHeader("content-transfer-encoding:", line, partTransferEncoding_);
  if (MatchHeader("content-disposition:", line, scratch) &&
      GetHeaderParameter("filename=", line, partFilename_))
    AddAttachmentName(partFilename_);
  return false;
}

// Whether a raw body line is a delimiter of the current part ("--" + boundary, not the closing
// one). A body without a boundary has no delimiters ("-- " signatures, "-->"). Compared in
// place: a boundary from outside may be huge, and this runs for every line.
inline bool Mailbox::IsPartDelimiter(const std::string& line) const {
  return !currentBoundary_.empty() && StartsWith(line, "--") &&
         StartsWith(line, currentBoundary_, 2) &&
         !StartsWith(line, "--", 2 + currentBoundary_.size());
}

void Mailbox::StartPartHeaders() {
  NotePartChange();
  inPartHeaders_ = true;
  zipCheck_ = false;
  partContentType_.clear();
  partCharset_.clear();
  partTransferEncoding_.clear();
  partBoundary_.clear();
}

// GetLine's work on a line read inside a header block (a message's or a part's), already
// trimmed: whether the line (or the header value that stands for it) is handed out, the next line
// is to be read, or the message ended.
inline Mailbox::HeaderLine Mailbox::ReadHeaderBlockLine(std::string& line, bool suppress,
                                                        bool fromInput) {
  // The value handed out of a header line; kept in the reader, so that its room serves the
  // next message too and the line keeps its own.
  std::string& out = headerOut_;
  out.clear();
  // Whether the hook's second look sees more than the first one did without trailing white.
  bool changed = false;
  if (line.empty()) {
    // The blank line itself is handed out as an empty body line.
    const BlockEnd end = EndHeaderBlock();
    if (end == BlockEnd::kEndMessage) {
      ReportOpenBoundaries();
      return HeaderLine::kEnd;
    }
    if (end == BlockEnd::kHandOutEmpty) return HeaderLine::kHandOut;
  }
  // Most header lines are not folded: they are spared the call.
  if (NextLineIsFolded()) {
    UnfoldHeader(line);
    changed = true;
  }
  lineTag_.clear();
  if (inMessageHeaders_ &&
      ReadMessageHeader(line, out, suppress, !fromInput || input_.Tell() > wordFreeUntil_)) {
    fromInput = false;
    changed = true;
  }
  // Unfolding and decoded words can bring an escape byte that the hook's second look at the
  // line sees; elsewhere the line is the one searched above, at most trimmed.
  if (hook_ != nullptr && !hookEscapeSeen_ && (!fromInput || !input_.EscapeFreeSoFar()) &&
      line.find('\x1B') != std::string::npos)
    hookEscapeSeen_ = true;

  if (partMode_) {
    if (inPartHeaders_ && ReadPartHeader(line)) suppress = true;
    // Delimiters are lines of a body that has a boundary (raw ones: decoded lines never come
    // here).
    if (!inMessageHeaders_ && IsPartDelimiter(line)) {
      StartPartHeaders();
      suppress = true;
    }
  }

  if (changed || !hookChangedOnly_) CallHook(line, fromInput);

  if (currentInterpreter_ != nullptr && !inMessageHeaders_ && !inPartHeaders_)
    currentInterpreter_->InterpretInPlace(line);
  if (!inMessageHeaders_ && !inPartHeaders_ && !suppress) return HeaderLine::kHandOut;
  if (out.empty()) return HeaderLine::kNext;
  line.assign(out);
  return HeaderLine::kHandOut;
}

// The first steps of every fetched line: the hook's first look, the escape search and the
// count; false when the line limit ends the message at this line.
[[gnu::always_inline]] inline bool Mailbox::CountFetchedLine(const std::string& line,
                                                             bool fromInput) {
  CallHook(line, fromInput);
  // One search serves the part's flag and the hook's, which outlives the part. The input
  // knows whether its bytes so far hold an escape: a line of them is searched only then, and
  // so is a quoted-printable line while no escape sequence of its part decoded to one.
  const bool inputEscapesOnly =
      fromInput || (currentDecoder_ == &quotedPrintable_ && !quotedPrintable_.DecodedEscape());
  if ((!escapeSeen_ || (hook_ != nullptr && !hookEscapeSeen_)) &&
      (!inputEscapesOnly || !input_.EscapeFreeSoFar()) && line.find('\x1B') != std::string::npos) {
    escapeSeen_ = true;
    if (hook_ != nullptr) hookEscapeSeen_ = true;
  }
  ++lineCount_;

  // Only single messages end at the line limit: a mailbox file must reach its next
  // separator, and no caller limits one. No limit (0) wraps to one that no count reaches, so
  // a line asks one question here.
  if (static_cast<std::uint32_t>(lineCount_) - 1 >= lineLimit_ - 1 && !isMailboxFile_) {
    if (!hookChangedOnly_) CallHook(line, fromInput);
    return false;
  }
  return true;
}

bool Mailbox::GetLine(std::string& line) {
  for (;;) {
    // fromInput tells whether the line holds only bytes of the input as they stand there (a
    // raw line or a plain-text body line).
    bool suppress = false, fromInput = true;
    if (currentDecoder_ != nullptr) {
      if (ReadDecodedLine(line, fromInput)) {
        // A decoded line is a body line: a decoder reads only after a header block, and only
        // the raw lines are delimiters and separators. The header, delimiter and separator
        // tests are left to the other lines, which come one or two a part.
        if (!CountFetchedLine(line, fromInput)) return false;
        if (input_.TakeCut()) NoteLongLine();
        TrimRightWhite(line);
        previousLineBlank_ = line.empty();
        if (!hookChangedOnly_) CallHook(line, fromInput);
        // Most lines of a part in a charset are plain ASCII, which its interpreter leaves as it
        // is: they are told so here, without the call.
        if (currentInterpreter_ != nullptr &&
            !(interpreterPassesAscii_ && Interpreter::MBCS::IsAscii(line)))
          currentInterpreter_->InterpretInPlace(line);
        return true;
      }
      // The part has ended: the line that ended it (or none) is a raw one.
      fromInput = true;
      suppress = EndPart(line);
    } else {
      // A caller's new line gets room for the usual lines at once instead of growing step by
      // step with the first lines of every message. Those are header lines, read here: the
      // body lines of a part are spared the question.
      if (line.capacity() < kLineRoom) line.reserve(kLineRoom);
      if (input_.Tell() >= passFrom_) PassOverHeldLines();
      if (!ReadInputLine(line)) {
        // Boundaries still open belong to this message's notes, not to the next one's.
        ReportOpenBoundaries();
        return false;
      }
    }
    // From here on the line came straight from the input: only such a line can be a delimiter or
    // a mailbox separator.
    if (!CountFetchedLine(line, fromInput)) return false;

    if (isMailboxFile_ && !line.empty() &&
        ((previousLineBlank_ && StartsWith(line, "From ")) || StartsWith(line, kCtrlASeparator))) {
      // The separator line itself is read as a message-header line and not handed out.
      newMessage_ = true;
      ++messageCount_;
      Reset(false);
    }
    if (input_.TakeCut()) NoteLongLine();

    TrimRightWhite(line);
    previousLineBlank_ = line.empty();

    if (!inMessageHeaders_ && !inPartHeaders_) {
      // A body line, most lines of most messages: none of the header work below applies, and
      // it is handed out unless it ends the part.
      if (partMode_ && IsPartDelimiter(line)) {
        StartPartHeaders();
        suppress = true;
      }
      if (!hookChangedOnly_) CallHook(line, fromInput);
      if (inPartHeaders_) continue;
      if (currentInterpreter_ != nullptr) currentInterpreter_->InterpretInPlace(line);
      if (!suppress) return true;
      continue;
    }
    const HeaderLine read = ReadHeaderBlockLine(line, suppress, fromInput);
    if (read != HeaderLine::kNext) return read == HeaderLine::kHandOut;
  }
}

}  // namespace Parser
