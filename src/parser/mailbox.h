// The message reader: reads one message file, or a mailbox file of many messages, line by line
// and hands out the tagged From, To/Cc and Subject values and the decoded body lines of every
// text part. Along the way it keeps the header table, attachment types, parser notes, the mail
// server's envelope and the Received addresses. Malformed mail never throws: problems become
// notes, and the reader ends the message where it cannot go on.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stack>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kel/keyed_hash.h"
#include "kel/ptr.h"
#include "parser/abstract_mailbox.h"
#include "parser/line_input.h"
#include "parser/mbcs.h"
#include "parser/mime_decoders.h"

class DESCipher;

namespace Parser {

// Base of the data handed to the per-line hook; shared through kel::ptr.
class UserData {
 public:
  virtual ~UserData() = default;
};

// Keyed by the names a message brings: placed by a keyed hash (kel/keyed_hash.h).
using HeaderTable = std::unordered_map<std::string, std::vector<std::string>, kel::TextHash>;

// Deepest nesting of multipart boundaries the reader follows. A multipart deeper than this is
// read as text, so a hostile message can neither grow the stack without bound nor hide text
// below the limit.
inline constexpr std::size_t kMaxBoundaryDepth = 100;

// Most the header table holds of one header block, counting each entry's bookkeeping too; later
// header lines are read and not kept, with a note, so a block of endless headers stays bounded.
inline constexpr std::size_t kMaxHeaderTableBytes = 8 << 20;
// Bookkeeping counted per header table entry.
inline constexpr std::size_t kHeaderEntryCost = 64;
// Buckets of a new header table: room for the headers of most messages without a rehash.
inline constexpr std::size_t kHeaderBuckets = 67;
// Largest message that OpenHeld reads whole through the caller's descriptor; a larger one is
// opened by its path and read in chunks.
inline constexpr std::size_t kMaxHeldReadBytes = 1 << 20;

// The first letters (lower case) of the message headers the reader looks for in a message's
// header block: From, To, Cc, Content-Type, Content-Transfer-Encoding and Subject.
inline constexpr std::array<bool, 256> kBeginsLookedForName = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'f', 't', 'c', 's'}) table[c] = true;
  return table;
}();

// The white bytes but LF, with which a line that continues a header line begins.
inline constexpr std::array<bool, 256> kMayBeginFold = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = c != '\n' && (c == ' ' || (c >= 0x09 && c <= 0x0D));
  return table;
}();

// Called with (context, line, data) for every line the reader fetches. The data is lent, not
// copied: a copy of a handle joins and leaves its ring, twice for every line of every message.
using LineHook = void (*)(void* context, const std::string& line, const kel::ptr<UserData>& data);

// Value of a header line whose name is given with its colon ("subject:"); false when the line
// does not begin with the name (any case) or holds nothing after it.
bool MatchHeader(std::string_view name, const std::string& line, std::string& out);
// Where MatchHeader's value stands in the line: bytes [begin, end), which are empty at the
// line's end when it holds nothing after the name; false as MatchHeader.
bool FindHeaderValue(std::string_view name, std::string_view line, std::size_t& begin,
                     std::size_t& end);
// Value of a parameter such as "charset=" in a header line.
bool GetHeaderParameter(std::string_view parameter, const std::string& line, std::string& out);
// GetHeaderParameter's reading of the value that begins at position i of the line, just after a
// parameter's '='.
bool ReadHeaderParameterValue(const std::string& line, std::size_t i, std::string& out);
// Where the values of a Content-Type line's parameters begin (just after the '='): those of the
// first "charset=", "name=" and "boundary=" in any case, wherever they stand, as FindNoCase finds
// each; npos for one the line lacks. One walk over the line's '=' bytes finds all three.
struct ContentTypeParameters {
  std::size_t charset = std::string::npos;
  std::size_t name = std::string::npos;
  std::size_t boundary = std::string::npos;
};
ContentTypeParameters FindContentTypeParameters(std::string_view line);
// Lower-case file type of an attachment name; "..." when it has none.
std::string GetAttachmentExtension(const std::string& name);
// The IPv4 address of a Received header value: the first text that the pattern
// \W\[?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\]?\W finds (group 1), matched without a regex
// engine because every message has several Received headers.
bool FindReceivedIPv4(const std::string& value, std::string& out);
// The IPv6 address of a Received header value, for one without an IPv4 address: group 1 of the
// first text that \W\[?([a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4})\]?\W finds, the
// letters in any case, matched without a regex engine as FindReceivedIPv4 is.
bool FindReceivedIPv6(const std::string& value, std::string& out);

class Mailbox : public AbstractMailbox {
 public:
  Mailbox();
  ~Mailbox() override;

  bool GetLine(std::string& line) override;
  void AddNote(const std::string& text) override { notes_.insert(text); }
  const std::set<std::string>& GetAttachments() const override { return attachmentTypes_; }
  void AllowNewMessage() override { previousLineBlank_ = true; }
  int GetMessageCount() const override { return messageCount_; }
  int GetLineCount() const override { return lineCount_; }
  bool ClearNewMessage() override {
    bool was = newMessage_;
    newMessage_ = false;
    return was;
  }
  bool IsMailboxFile() const override { return isMailboxFile_; }
  // Whether the file at path is read as a mailbox of many messages.
  static bool IsMailboxPath(const std::string& path);
  const std::set<std::string>& GetNotes() const override { return notes_; }
  const std::set<std::string>& GetRecipients() const override { return envelopeRecipients_; }
  std::string GetReturnPath() const override { return ReturnPath(); }
  // GetReturnPath without a copy: the text the reader holds, until it opens the next message.
  const std::string& ReturnPath() const {
    return receivedAccount_.empty() ? envelopeSender_ : receivedAccount_;
  }
  const std::string& GetLineTag() const override { return lineTag_; }
  const std::string& GetContentType() const override {
    return partContentType_.empty() ? messageContentType_ : partContentType_;
  }

  // Opens a message or mailbox file, reads the server's envelope and the header table and
  // leaves the input at the first header line; false (with a note) when it cannot be opened.
  bool Open(const std::string& path);
  // Open of a message file that the caller holds open as fd, size bytes long (as fstat gave it):
  // read through the descriptor, which stays the caller's, so the file is not opened again. A
  // mailbox file, a message larger than kMaxHeldReadBytes and fd -1 are opened by path (Open).
  // With whole, which holds the whole file in its first size bytes, the room is taken over
  // (LineInput::AdoptText) and the file is not read again.
  bool OpenHeld(const std::string& path, int fd, std::uint64_t size,
                kel::ByteRoom* whole = nullptr);
  bool OpenFile(const std::string& path) { return Open(path); }
  // Open of a message held in text (copied into the input's buffer), read as OpenHeld reads a
  // held file; name stands for its path, which is not a mailbox's.
  void OpenText(const std::string& name, std::string_view text);
  // Open of a message (or, by its name as for Open, a mailbox) that source hands out, size bytes
  // long (0 when unknown), in pieces of the source's choosing: the reader opens nothing itself.
  // source outlives the reading.
  bool OpenSource(const std::string& name, ByteSource& source, std::uint64_t size = 0);
  void Close();
  void Reset(bool partOnly);
  // Gives the reader spare header entries and value rooms before its first message, which then
  // finds rooms for the header names and values its predecessor lacked, as every later message
  // finds those an earlier one left. Nothing read changes; only where the rooms come from.
  void PrepareSpareHeaders();

  // The hook sees every line twice: as fetched, and after the reader's work on it (trailing
  // white bytes taken off, a header line unfolded and its encoded words decoded). A hook whose
  // answer does not change when a line loses its trailing white bytes, and which a second look
  // at the same line never changes, passes changedOnly: the second look is then made only at a
  // line that changed more than that. A hook that can make nothing of a line shorter than
  // minLength bytes is not called with one (HookSawEscape still covers every line). A hook that
  // can make something only of a line holding text (without white bytes, so that no unfolding
  // joins it; it outlives the hook) passes it: in a message held whole that lacks it, the header
  // lines the reader would only count are passed over, and no line of the message's own bytes
  // (as opposed to decoded ones) is handed to the hook.
  void SetLineHook(void* context, LineHook hook, const kel::ptr<UserData>& data,
                   bool changedOnly = false, std::size_t minLength = 0, std::string_view text = {});
  void ClearLineHook();
  // Whether any line handed to the hook since SetLineHook held an escape byte. Unlike SawEscape
  // it is not cleared at the end of a part or message, so a hook need not search each line
  // itself.
  bool HookSawEscape() const { return hookEscapeSeen_; }
  void SeekAttachedMessage() { seekAttached_ = true; }
  bool AttachedMessageFound() const { return attachedFound_; }
  void SetLineLimit(std::uint32_t n) { lineLimit_ = n; }

  const HeaderTable& GetHeaders() const { return headers_; }
  // The values of a header by its lower-case name, as GetHeaders().find gives them; null when the
  // table holds no entry of that name. Asked of the names' slots, without hashing the name, while
  // the table holds only the entries that the last block's slots hold (nearly always).
  const std::vector<std::string>* FindHeader(std::string_view key) const;
  const std::string& GetReturnPathHeader() const { return envelopeSender_; }
  const std::string& GetEnvelopeProtocol() const { return envelopeProtocol_; }
  const std::string& GetEnvelopeSourceAddress() const { return envelopeSourceAddress_; }
  bool IsTrustedSource() const { return trustedSource_; }
  bool IsAuthenticatedSource() const { return authenticatedSource_; }
  // The address of each Received value that has one, in order. Found when first asked after a
  // header block, not while the block is read: only a source address on the ignored list needs
  // them, so most messages never ask.
  const std::vector<std::string>& GetReceivedAddresses() const;
  const std::string& GetToCcText() const { return toCcText_; }
  bool SawEscape() const { return escapeSeen_; }
  // Number of enclosing boundaries held while reading; never more than kMaxBoundaryDepth.
  std::size_t BoundaryDepth() const { return boundaryStack_.size(); }

  // Decodes the RFC 2047 encoded words of one header text in place; false when it holds none.
  bool DecodeEncodedWords(std::string& text);
  // Reads the header block at the current input position into the header table.
  void ReadHeaders();
  // Recipients carried, encrypted with the filter's cipher, in the filter's own
  // X-Orig-Recipients header; bare names get the server's main domain (or the domain of the
  // recipient before them). Empty unless allowUserSettings (the setting "allowusersettings").
  const std::vector<std::string>& GetOrigRecipients(const DESCipher& cipher,
                                                    bool allowUserSettings);

 protected:
  // Lets an in-memory reader put its own entries into the header table.
  HeaderTable& MutableHeaders() {
    // The addresses stay those of the block as it was read.
    GetReceivedAddresses();
    slotsHoldTable_ = false;
    return headers_;
  }

 private:
  enum class BlockEnd { kGoOn, kHandOutEmpty, kEndMessage };
  enum class HeaderLine { kHandOut, kNext, kEnd };

  // The start of both opens: nothing of the message before is kept.
  void PrepareOpen();
  // The rest of both opens: the envelope and the header table of the opened input; held is the
  // input's whole text when OpenHeld holds it (else null).
  bool ReadHead(const std::string& path, std::string_view held = {});
  bool ReadInputLine(std::string& line);
  // The note of a line cut at kMaxLineLength; out of line, as are the header readers' flags
  // (answers, not references), so that GetLine keeps no string nor flag in memory for them.
  [[gnu::noinline]] void NoteLongLine();
  bool ReadDecodedLine(std::string& line, bool& fromInput);
  // The first steps of every line GetLine fetches; false when the line limit ends the message.
  [[gnu::always_inline]] bool CountFetchedLine(const std::string& line, bool fromInput);
  // The end of the current part: line becomes the line that ended it; true when that line is
  // not handed out.
  bool EndPart(std::string& line);
  void ReportOpenBoundaries();
  bool ReadContentType(const std::string& line, std::string& type, std::string& charset,
                       std::string& name, std::size_t& boundary);
  BlockEnd EndHeaderBlock();
  bool NextLineIsFolded();
  void UnfoldHeader(std::string& line);
  // True when the line's encoded words were decoded (it then holds more than input bytes).
  // Without mayHoldWords the line is known to hold none.
  bool ReadMessageHeader(std::string& line, std::string& out, bool& suppress, bool mayHoldWords);
  // ReadMessageHeader of a line whose first letter (first, lower case) begins one of the names
  // it looks for.
  // What the reading of a line left of the decoding of its encoded words.
  enum class LineWords { kToDecode, kNone, kDecoded };
  // Its answer: what the reading left of the decoding, and whether the line is not handed out.
  struct NamedHeader {
    LineWords words;
    bool suppress;
  };
  [[gnu::noinline]] NamedHeader ReadNamedMessageHeader(unsigned char first, std::string& line,
                                                       std::string& out, bool mayHoldWords);
  // The encoded words of a header value (bytes [begin, end) of its line, copied into value)
  // decoded in both: the line's words are the value's, as the bytes around the value hold no
  // '?' that a word needs.
  LineWords DecodeValueAndLine(std::string& line, std::string& value, std::size_t begin,
                               std::size_t end);
  // True when the line is not handed out.
  bool ReadPartHeader(const std::string& line);
  // GetLine's part for a line of a header block (see mailbox.cpp).
  [[gnu::always_inline]] HeaderLine ReadHeaderBlockLine(std::string& line, bool suppress,
                                                        bool fromInput);
  // A raw body line that is a delimiter of the current part, and the part headers it begins.
  bool IsPartDelimiter(const std::string& line) const;
  void StartPartHeaders();
  void DecodeToCcText();
  // The hook's look at a line; fromInput: the line holds input bytes as they stand.
  [[gnu::always_inline]] void CallHook(const std::string& line, bool fromInput);
  void ChoosePartReaders();
  void AddAttachmentName(const std::string& name);
  void ReadEnvelopeLine(std::string_view line, std::string& sender, std::string& account);
  void AddEnvelopeRecipient(std::string_view address);

  LineInput input_;
  std::string envelopeSender_;
  // The account of the envelope's source line, while the envelope is read.
  std::string envelopeAccount_;
  std::string messageContentType_;
  std::string messageName_;
  std::string partFilename_;
  std::string partContentType_;
  std::string partBoundary_;
  std::string partName_;
  std::string currentBoundary_;
  std::set<std::string> envelopeRecipients_;
  // The recipients' entries of the messages before, for the next envelope to fill: each spares
  // the heap a request for the entry and one for a long address. Bounded as the spare headers.
  static constexpr std::size_t kMaxSpareRecipients = 64;
  std::vector<std::set<std::string>::node_type> spareRecipients_;
  std::set<std::string> attachmentTypes_;
  std::stack<std::string> boundaryStack_;
  std::int32_t lineCount_ = 0;
  std::int32_t messageCount_ = 0;
  bool seekAttached_ = false, attachedFound_ = false, attachedDone_ = false;
  std::set<std::string> notes_;
  std::vector<std::string> origRecipients_;
  Decoder::MIME::Interface* currentDecoder_ = nullptr;
  Decoder::MIME::Sink sink_;
  Decoder::MIME::Identity identity_;
  Decoder::MIME::Base64 base64_;
  Decoder::MIME::QuotedPrintable quotedPrintable_;
  Decoder::MBCS::EUC eucDecoder_;
  Decoder::MBCS::Big5 big5Decoder_;
  Decoder::MBCS::UTF8 utf8Decoder_;
  Decoder::MBCS::UTF16 utf16Decoder_;
  Decoder::MBCS::SJis sjisDecoder_;
  Interpreter::MBCS::Interface* currentInterpreter_ = nullptr;
  // Whether the interpreter ChoosePartReaders chose last leaves plain ASCII as it is.
  bool interpreterPassesAscii_ = false;
  Interpreter::MBCS::GB2312 gb2312_;
  Interpreter::MBCS::Big5 big5_;
  Interpreter::MBCS::KR kr_;
  Interpreter::MBCS::Unicode unicode8_;
  Interpreter::MBCS::Unicode unicode16_;
  Interpreter::MBCS::SJis sjis_;
  std::string messageTransferEncoding_;
  std::string messageCharset_;
  std::string fromValue_;
  std::string partCharset_;
  std::string partTransferEncoding_;
  std::string toCcText_;
  // toCcText_ before this position holds no encoded word and never changes again.
  std::size_t toCcSettled_ = 0;
  int toCcRetries_ = 0;
  static constexpr int kMaxToCcRetries = 16;
  std::string lineTag_;
  std::string headerOut_;
  // Room given to a caller's line that has less.
  static constexpr std::size_t kLineRoom = 1024;
  bool hasEnvelope_ = false, isMailboxFile_ = false;
  bool inMessageHeaders_ = true, inPartHeaders_ = false, partMode_ = false;
  bool previousLineBlank_ = true, zipCheck_ = false, newMessage_ = false;
  // The header block being read is an attached message's: its MIME headers describe the part
  // that follows it, not the outer message.
  bool attachedHeaders_ = false;
  std::uint32_t lineLimit_ = 0;
  HeaderTable headers_;
  // Buckets of a new header table (kHeaderBuckets rounded up by the table).
  std::size_t freshBuckets_;
  // Entries of earlier header blocks, emptied, for the next one to fill: reusing them spares the
  // heap a request per entry. Bounded, so that one message with a huge header block leaves no
  // large store behind.
  static constexpr std::size_t kMaxSpareHeaders = 128;
  std::vector<HeaderTable::node_type> spareHeaders_;
  // Values kept for the next block to write over: at most this many, each with at most this much
  // room.
  static constexpr std::size_t kMaxKeptValues = 256;
  static constexpr std::size_t kMaxKeptValueBytes = 1024;
  // Rooms of values that a block left unused (those of an entry it did not name, or past the
  // ones it wrote), for the new values of later blocks: mail names a header in one message and
  // not in the next, or fewer times, and each such value would give its room back to the heap
  // only to ask for it again. At most this many, each of at most kMaxKeptValueBytes.
  static constexpr std::size_t kMaxSpareValues = 64;
  std::vector<std::string> spareValues_;
  // What PrepareSpareHeaders makes: a usual message names a few headers the one before did not.
  static constexpr std::size_t kPreparedSpareHeaders = 8;
  static constexpr std::size_t kPreparedSpareValues = 8;
  static constexpr std::size_t kPreparedValueRoom = 128;
  // Keeps the rooms of the values from the first one on (heap rooms that are not too large),
  // which are left empty, for NewValue.
  void KeepValueRooms(std::vector<std::string>& values, std::size_t first);
  // A value added to an entry, in a kept room when there is one: what it holds is to be
  // written over.
  std::string& NewValue(std::vector<std::string>& values);
  // Readies the header table for the next block: an entry that its name's slot holds keeps its
  // values for that block to write over; every other entry is emptied.
  void ClearHeaders();
  // Ends a block read into the table: the entries it named keep the values it wrote, the others
  // are removed.
  void DropUnnamedHeaders();
  // The lower-case name of a header line: what stands before its first colon, which is not its
  // first byte and has no blank or tab before it; empty for a line that names no header. The
  // name stays valid until the next call.
  std::string_view LowerHeaderName(std::string_view line);
  // Room for the lower-case header names: short ones, and any one looked up in the table.
  static constexpr std::size_t kShortName = 128;
  std::array<char, kShortName> shortName_{};
  std::string headerName_;
  // Entries found before, each in a slot chosen by a cheap mix of its name: a header block names
  // mostly the headers of the block before, and a name found here is not hashed and looked up
  // again. A slot's entry stays valid while the entry is in the table; one that leaves it (or a
  // table that is replaced) clears its slot.
  // The entry a slot holds keeps its values from block to block, and each block writes over them
  // in place (a value's room serves the same header of the next message) and cuts off the ones
  // it did not write. A slot counts the values written in the block that last used it; once a
  // block used a slot, no other name takes it in that block, and an entry that a slot does not
  // hold is filled from empty.
  struct NameSlot {
    std::string name;
    std::vector<std::string>* entry = nullptr;
    // Where the entry stands in the table, set with entry: while the table has not grown (no
    // rehash), an entry the next block does not name is taken out there, its name not hashed
    // again.
    HeaderTable::iterator place{};
    std::uint64_t block = 0;  // the block that last used the entry (blockNumber_)
    std::size_t written = 0;  // its values that block wrote
  };
  static constexpr int kNameSlotBits = 10;
  std::array<NameSlot, std::size_t{1} << kNameSlotBits> nameSlots_;
  static std::size_t NameSlotOf(std::string_view name);
  // Number of the header block being read; no slot was used by a block before the first.
  std::uint64_t blockNumber_ = 0;
  // What the block being read (or the last one, between blocks) did, so that the table need not
  // be walked at its start and end: the slots that held an entry when it began, the slots it
  // used (each once), the entries it filled from empty, and the names of entries whose slot
  // another name took (emptied then).
  // A block names each slot at most once, so a list of its slots never outgrows the slots: it is
  // written without a check for room, as every header line may add to it.
  class SlotList {
   public:
    void push_back(std::size_t slot) { slots_[size_++] = static_cast<std::uint16_t>(slot); }
    const std::uint16_t* begin() const { return slots_.get(); }
    const std::uint16_t* end() const { return slots_.get() + size_; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    void swap(SlotList& other) noexcept {
      slots_.swap(other.slots_);
      std::swap(size_, other.size_);
    }

   private:
    std::unique_ptr<std::uint16_t[]> slots_ =
        std::make_unique<std::uint16_t[]>(std::size_t{1} << kNameSlotBits);
    std::size_t size_ = 0;
  };
  static_assert(kNameSlotBits <= 16, "a slot number is kept in 16 bits");
  SlotList heldSlots_;
  SlotList usedSlots_;
  // The values that the last block wrote through its slots, and whether it made one of them
  // larger than kMaxKeptValueBytes: the next block need not walk them to keep its bounds.
  std::size_t slotValues_ = 0;
  bool largeValue_ = false;
  // Whether every entry of the table is one that a slot used by the last block holds, so that a
  // name whose slot holds another one (or none) is not in the table.
  bool slotsHoldTable_ = false;
  // FindHeader of the table itself, out of line: the slots nearly always answer.
  [[gnu::noinline]] const std::vector<std::string>* FindHeaderInTable(std::string_view key) const;
  std::vector<std::vector<std::string>*> unheldEntries_;
  std::vector<std::string> releasedNames_;
  // Bounds the values an entry keeps for the next block, kept counting those of entries before.
  static void KeepValues(std::vector<std::string>& values, std::size_t& kept);
  // Removes an entry from the table, keeping it emptied as a spare one.
  void DropEntry(HeaderTable::node_type node);
  // The table's entry for a lower-case header name, made (from a spare one if any) when absent.
  HeaderTable::iterator FindOrAddEntry(std::string_view name);
  // The value of the header line's name that the line is to fill, whose bytes it writes over: one
  // of the last block's in place when the name's slot holds its entry, a new one otherwise.
  std::string& NextHeaderValue(std::string_view name);
  // NextHeaderValue for a slot that does not hold the name's entry: the new value when the entry
  // is filled from empty, else null with the slot holding the entry.
  std::string* TakeSlot(NameSlot& slot, std::string_view name);
  // The header table of the block whose lines next_line hands out (a std::string_view each;
  // false at the end of the input).
  template <typename NextLine>
  void ReadHeaderBlock(NextLine next_line);
  // ReadHeaders over the text of a message held in memory, from its first header line on (at
  // input offset offset); the text holds no line as long as the input's line limit, and
  // kByteSearchReach bytes after it are readable (it stands in the input's buffer).
  void ReadHeldHeaders(std::string_view text, std::uint64_t offset);
  // The held header block's lines, as ReadHeldHeaders found them, for GetLine to pass over the
  // ones it would only count: where each line begins in the held text (which begins at input
  // offset heldOffset_), with its mark, and after them where the block ends. Bounded by the
  // text, and cleared with it.
  std::uint64_t heldOffset_ = 0;
  std::vector<std::uint32_t> heldStarts_;
  // The input offset where the next marked line begins, at which GetLine asks PassOverHeldLines
  // (a read position past it means the block is left); kNoPassing when no marked line is ahead.
  static constexpr std::uint64_t kNoPassing = ~std::uint64_t{0};
  std::uint64_t passFrom_ = kNoPassing;
  // That line's index in heldStarts_.
  std::size_t heldLine_ = 0;
  // The mark of a line start whose line GetLine may only count, as ReadHeldHeaders finds it: it
  // and the lines that continue it end at an LF, and it is neither blank, nor folded, nor a
  // header GetLine looks for. GetLine reads such a line with its continuations as one line.
  static constexpr std::uint32_t kPassable = std::uint32_t{1} << 31;
  // The mark of a line that continues the one before (GetLine's unfolding reads it with that
  // one); an offset is far below both marks.
  static constexpr std::uint32_t kContinues = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kHeldOffset = kContinues - 1;
  // Whether the input, held whole, holds the hook's text, asked once a message when a line could
  // be spared the hook for it: 0 not asked yet, 1 it does (or is not held whole), 2 it does not.
  std::uint8_t inputHookText_ = 0;
  // Whether the hook can make nothing of a line of input bytes as they stand (unfolded or
  // trimmed, not decoded), whatever its length.
  [[gnu::always_inline]] bool HookBlindToInput() {
    if (inputHookText_ == 0) FindHookTextInInput();
    return inputHookText_ == 2;
  }
  void FindHookTextInInput();
  // Makes the first marked line from index from on the one GetLine looks at next.
  void FindMarkedHeldLine(std::size_t from);
  // Most line starts kept between messages: a larger list is let go.
  static constexpr std::size_t kMaxKeptHeldStarts = 4096;
  // Forgets the held block's lines.
  void ForgetHeldLines();
  // At the read position, a line of the held message-header block: reads on past the marked
  // lines from there that are too short for the hook, counting them as GetLine would. Out of
  // line: a block calls it once for each run of such lines.
  [[gnu::noinline]] void PassOverHeldLines();
  // A line of the input that ends before this offset (the read position after it is not past
  // it) holds no encoded word: it lies in the header block before the first "=?".
  std::uint64_t wordFreeUntil_ = 0;
  // Nor does a line that ends after wordsEnd_ and not after wordsBlockEnd_: it lies in the held
  // header block after the unfolded line of its last "=?" (the block's end is 0 for a block read
  // otherwise).
  std::uint64_t wordsEnd_ = 0, wordsBlockEnd_ = 0;
  bool trustedSource_ = false, authenticatedSource_ = false;
  bool escapeSeen_ = false;
  std::string envelopeProtocol_, envelopeSourceAddress_;
  // Filled by GetReceivedAddresses (hence mutable) while receivedAddressesFound_ is false.
  mutable std::vector<std::string> receivedAddresses_;
  mutable bool receivedAddressesFound_ = false;
  std::string receivedAccount_;
  void* hookContext_ = nullptr;
  LineHook hook_ = nullptr;
  kel::ptr<UserData> lineHookData_;
  bool hookEscapeSeen_ = false;
  bool hookChangedOnly_ = false;
  // The shortest line the hook is called with; kNoHook while there is none.
  static constexpr std::size_t kNoHook = ~std::size_t{0};
  std::size_t hookMinLength_ = kNoHook;
  // The text without which a line is nothing to the hook; empty: any line may be something.
  std::string_view hookText_;
  // The place in hookText_ of the byte that a search for it looks for first.
  std::size_t hookAnchor_ = 0;
  // The text last given to SetLineHook (a copy), whether it holds a white byte, and its anchor.
  std::string lastHookText_;
  bool lastHookTextWhite_ = false;
  std::size_t lastHookAnchor_ = 0;
};

[[gnu::always_inline]] inline std::size_t Mailbox::NameSlotOf(std::string_view name) {
  // The length and a few bytes tell the usual header names apart; a clash costs a look-up on
  // every line of two names that both stand in each block. The byte before the last is mixed in
  // too: without it, "delivered-to" and "authentication-results" shared a slot.
  std::uint32_t h = static_cast<std::uint32_t>(name.size());
  if (!name.empty()) {
    h = h * 131 + static_cast<unsigned char>(name.front());
    h = h * 131 + static_cast<unsigned char>(name[name.size() / 2]);
    h = h * 131 + static_cast<unsigned char>(name[name.size() - (name.size() > 1 ? 2 : 1)]);
    h = h * 131 + static_cast<unsigned char>(name.back());
  }
  return (h * 0x9E3779B1U) >> (32 - kNameSlotBits);
}

// Inline, so that each caller's branches are its own: one asks for a header most messages have,
// another for one they seldom have.
inline const std::vector<std::string>* Mailbox::FindHeader(std::string_view key) const {
  if (!slotsHoldTable_) return FindHeaderInTable(key);
  const NameSlot& slot = nameSlots_[NameSlotOf(key)];
  const bool held = slot.entry != nullptr && slot.block == blockNumber_ && slot.name == key;
  return held ? slot.entry : nullptr;
}

}  // namespace Parser

// Opens the scanner's reader on a message file for one scan and closes it afterwards; throws
// kel::FileNotFoundException when the file cannot be opened. With fd (the caller's open
// descriptor of the file, size bytes long) the file is read through it, or taken from text when
// that holds it (Mailbox::OpenHeld).
class MailboxFileGuard {
 public:
  MailboxFileGuard(Parser::Mailbox& reader, const std::string& path, int fd = -1,
                   std::uint64_t size = 0, kel::ByteRoom* text = nullptr);
  ~MailboxFileGuard();
  MailboxFileGuard(const MailboxFileGuard&) = delete;
  MailboxFileGuard& operator=(const MailboxFileGuard&) = delete;

 private:
  Parser::Mailbox& reader_;
};
