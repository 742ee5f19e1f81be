// Opening a message or mailbox file: mailbox recognition, the mail server's envelope block at the
// head of a queued message file, and the header table of the first message.
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kel/exception.h"
#include "kel/path.h"
#include "kel/strings.h"
#include "parser/mailbox.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Parser {

namespace {

// Text between the first '<' at or after byte 4 and the next '>'; false when there is none.
bool AngleValue(std::string_view line, std::string_view& out) {
  std::size_t open = line.find('<', 4);
  if (open == std::string_view::npos) return false;
  std::size_t close = line.find('>', open + 1);
  if (close == std::string_view::npos) return false;
  out = line.substr(open + 1, close - open - 1);
  return true;
}

// Words of a source line looked at: the tag, the account (when given), protocol and address.
constexpr std::size_t kSourceWords = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first kSourceWords words of a line, split at blanks and tabs (runs of them count as one,
// none at either end makes an empty word); returns how many were found.
std::size_t FirstWordsOneByOne(std::string_view line, std::string_view (&words)[kSourceWords]) {
  std::size_t count = 0, i = 0;
  while (count < kSourceWords) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t end = i;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    words[count++] = line.substr(i, end - i);
    i = end;
  }
  return count;
}

// Bytes of a source line that FirstWords reads as one mask.
constexpr std::size_t kMaskedLine = 64;

// FirstWordsOneByOne for a line of at most kMaskedLine bytes: its blanks are found as one mask
// and each word is a run of clear bits, so that the words' lengths cost no branch per byte.
std::size_t FirstWords(std::string_view line, std::string_view (&words)[kSourceWords]) {
#ifdef __SSE2__
  if (line.size() > kMaskedLine) return FirstWordsOneByOne(line, words);
  // Copied, so that whole blocks are read: the bytes after the line are no blanks.
  alignas(16) char bytes[kMaskedLine] = {};
  std::memcpy(bytes, line.data(), line.size());
  std::uint64_t blanks = 0;
  for (std::size_t block = 0; block < kMaskedLine; block += 16) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + block));
    const __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    blanks |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(blank))) << block;
  }
  // The bits of the line's other bytes.
  std::uint64_t rest =
      ~blanks &
      (line.size() == kMaskedLine ? ~std::uint64_t{0} : (std::uint64_t{1} << line.size()) - 1);
  std::size_t count = 0;
  while (count < kSourceWords && rest != 0) {
    const auto start = static_cast<std::size_t>(std::countr_zero(rest));
    const auto length = static_cast<std::size_t>(std::countr_one(rest >> start));
    words[count++] = line.substr(start, length);
    // A word that runs to the 64th bit leaves nothing after it.
    rest = length + start >= kMaskedLine ? 0 : rest & (~std::uint64_t{0} << (start + length));
  }
  return count;
#else
  return FirstWordsOneByOne(line, words);
#endif
}

// The text written over out, whose room it keeps: emptied and appended to, which costs less than
// an assignment's care for overlap.
void SetText(std::string& out, std::string_view text) {
  out.clear();
  out.append(text.data(), text.size());
}

}  // namespace

void Mailbox::ReadEnvelopeLine(std::string_view line, std::string& sender, std::string& account) {
  std::string_view value;
  switch (line.empty() ? '\0' : line[0]) {
    case 'O':
      if (line.size() > 2) {
        trustedSource_ = line[2] == 'T';
        authenticatedSource_ = line[2] == 'L';
      }
      break;
    case 'P':
      if (line.size() > 4 && AngleValue(line, value)) SetText(sender, value);
      break;
    case 'R':
      if (line.size() > 4 && AngleValue(line, value)) AddEnvelopeRecipient(value);
      break;
    case 'S':
      if (line.size() > 2) {
        std::string_view words[kSourceWords];
        const std::size_t count = FirstWords(line, words);
        std::size_t protocol = 1;
        if (count >= 2 && words[1][0] == '<') {
          SetText(account, words[1].size() >= 2 ? words[1].substr(1, words[1].size() - 2)
                                                : std::string_view());
          protocol = 2;
        }
        if (protocol < count) {
          SetText(envelopeProtocol_, words[protocol]);
          for (char& c : envelopeProtocol_)
            c = static_cast<char>(kel::UpperCaseTable[static_cast<unsigned char>(c)]);
        }
        if (protocol + 1 < count) {
          std::string_view address = words[protocol + 1];
          if (!address.empty() && address.front() == '[') address.remove_prefix(1);
          if (!address.empty() && address.back() == ']') address.remove_suffix(1);
          SetText(envelopeSourceAddress_, address);
        }
      }
      break;
    default:
      break;
  }
}

void Mailbox::AddEnvelopeRecipient(std::string_view address) {
  if (spareRecipients_.empty()) {
    envelopeRecipients_.insert(kel::ToLowerCopy(address));
    return;
  }
  // In a spare entry, whose text keeps its room.
  std::set<std::string>::node_type node = std::move(spareRecipients_.back());
  spareRecipients_.pop_back();
  SetText(node.value(), address);
  kel::ToLower(node.value());
  auto placed = envelopeRecipients_.insert(std::move(node));
  if (!placed.inserted) spareRecipients_.push_back(std::move(placed.node));
}

void Mailbox::PrepareOpen() {
  // Nothing of the message read before is kept: its open boundaries were its own notes.
  while (!boundaryStack_.empty()) boundaryStack_.pop();
  Reset(false);
  lineTag_.clear();
  wordFreeUntil_ = 0;
  wordsBlockEnd_ = 0;
  newMessage_ = false;
  Close();
}

bool Mailbox::Open(const std::string& path) {
  PrepareOpen();
  // A directory is not a message file (the input refuses it). The path as spelled is tried
  // first, as the case-insensitive resolution itself does, which saves a lookup per message;
  // a path with backslashes always goes through the resolution, which turns them into slashes.
  const bool asSpelled = path.find('\\') == std::string::npos && input_.Open(path);
  if (!asSpelled && !input_.Open(kel::ResolvePath(path))) {
    Close();
    AddNote("Can't find/open the file: " + path);
    return false;
  }
  return ReadHead(path);
}

bool Mailbox::OpenHeld(const std::string& path, int fd, std::uint64_t size, kel::ByteRoom* whole) {
  // A mailbox file is read in chunks and a large message would be held twice here: both are
  // opened by their path, as Open does.
  if (fd < 0 || size > kMaxHeldReadBytes || IsMailboxPath(path)) return Open(path);
  PrepareOpen();
  const auto want = static_cast<std::size_t>(size);
  std::size_t got = 0;
  if (whole != nullptr) {
    input_.AdoptText(*whole, want);
    got = want;
  } else {
    // Read straight into the input's buffer: the text is not copied again to be read.
    char* const room = input_.TextRoom(want);
    while (got < want) {
      const ssize_t n = ::pread(fd, room + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Open(path);
      if (n == 0) break;  // the file was cut short since its size was taken
      got += static_cast<std::size_t>(n);
    }
    input_.OpenRoom(got);
  }
  const std::string_view text = input_.Text();
  // A text shorter than a line's limit holds no line that the input would cut.
  return ReadHead(path, got < kMaxLineLength ? text : std::string_view());
}

void Mailbox::OpenText(const std::string& name, std::string_view text) {
  PrepareOpen();
  char* const room = input_.TextRoom(text.size());
  if (!text.empty()) std::memcpy(room, text.data(), text.size());
  input_.OpenRoom(text.size());
  ReadHead(name, text.size() < kMaxLineLength ? input_.Text() : std::string_view());
}

bool Mailbox::OpenSource(const std::string& name, ByteSource& source, std::uint64_t size) {
  PrepareOpen();
  input_.OpenSource(source, size);
  return ReadHead(name);
}

bool Mailbox::IsMailboxPath(const std::string& path) {
  return path.ends_with(".mbox") || path.find(".mslc/data") != std::string::npos;
}

bool Mailbox::ReadHead(const std::string& path, std::string_view held) {
  isMailboxFile_ = IsMailboxPath(path);
  messageCount_ = isMailboxFile_ ? 0 : 1;

  // The envelope's lines are looked at where they stand in the input.
  std::string_view line;
  const bool gotFirst = input_.ReadView(line);
  hasEnvelope_ = gotFirst && line.size() >= 3 && kel::IsAlpha(line[0]) && kel::IsSpace(line[1]);
  envelopeProtocol_.clear();
  envelopeSourceAddress_.clear();
  trustedSource_ = authenticatedSource_ = escapeSeen_ = false;

  std::uint64_t start = 0;
  // Both in place: their room serves the next message.
  envelopeSender_.clear();
  envelopeAccount_.clear();
  if (hasEnvelope_) {
    for (;;) {
      // A file with CR LF line ends reads like one with LF: no CR stays in a value.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ReadEnvelopeLine(line, envelopeSender_, envelopeAccount_);
      if (line.empty() || line == "\r" || input_.AtEnd()) break;
      if (!input_.ReadView(line)) break;
    }
    // When the envelope ran to the end of the file, nothing is left to read.
    start = input_.Tell();
  }
  // The account that submitted the message stands for its return path.
  if (!envelopeAccount_.empty()) envelopeSender_.swap(envelopeAccount_);
  kel::ToLower(envelopeSender_);

  input_.Seek(start);
  if (held.data() != nullptr && start <= held.size())
    ReadHeldHeaders(held.substr(static_cast<std::size_t>(start)), start);
  else
    ReadHeaders();
  input_.Seek(start);
  return true;
}

void Mailbox::Close() {
  ForgetHeldLines();
  input_.Close();
  messageCount_ = 0;
}

}  // namespace Parser

MailboxFileGuard::MailboxFileGuard(Parser::Mailbox& reader, const std::string& path, int fd,
                                   std::uint64_t size, kel::ByteRoom* text)
    : reader_(reader) {
  if (!reader_.OpenHeld(path, fd, size, text))
    throw kel::FileNotFoundException(
        "Unexpected error (Tarnquill::FilterMessage), please contact Dorvalune", 0);
}

MailboxFileGuard::~MailboxFileGuard() { reader_.Close(); }
