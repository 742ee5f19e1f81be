// Opening a message or mailbox file: mailbox recognition, the mail server's envelope block at the
// head of a queued message file, and the header table of the first message.
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kel/exception.h"
#include "kel/path.h"
#include "kel/strings.h"
#include "parser/mailbox.h"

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

// The first kSourceWords words of a line, split at blanks and tabs (runs of them count as one,
// none at either end makes an empty word); returns how many were found.
std::size_t FirstWords(std::string_view line, std::string_view (&words)[kSourceWords]) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t count = 0, i = 0;
  while (count < kSourceWords) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t end = i;
    while (end < line.size() && !blank(line[end])) ++end;
    words[count++] = line.substr(i, end - i);
    i = end;
  }
  return count;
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
      if (line.size() > 4 && AngleValue(line, value)) sender.assign(value);
      break;
    case 'R':
      if (line.size() > 4 && AngleValue(line, value))
        envelopeRecipients_.insert(kel::ToLowerCopy(value));
      break;
    case 'S':
      if (line.size() > 2) {
        std::string_view words[kSourceWords];
        const std::size_t count = FirstWords(line, words);
        std::size_t protocol = 1;
        if (count >= 2 && words[1][0] == '<') {
          account.assign(words[1].size() >= 2 ? words[1].substr(1, words[1].size() - 2)
                                              : std::string_view());
          protocol = 2;
        }
        if (protocol < count) envelopeProtocol_ = kel::ToUpperCopy(words[protocol]);
        if (protocol + 1 < count) {
          std::string_view address = words[protocol + 1];
          if (!address.empty() && address.front() == '[') address.remove_prefix(1);
          if (!address.empty() && address.back() == ']') address.remove_suffix(1);
          envelopeSourceAddress_.assign(address);
        }
      }
      break;
    default:
      break;
  }
}

void Mailbox::PrepareOpen() {
  // Nothing of the message read before is kept: its open boundaries were its own notes.
  while (!boundaryStack_.empty()) boundaryStack_.pop();
  Reset(false);
  lineTag_.clear();
  wordFreeUntil_ = 0;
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

bool Mailbox::OpenHeld(const std::string& path, int fd, std::uint64_t size) {
  // A mailbox file is read in chunks and a large message would be held twice here: both are
  // opened by their path, as Open does.
  if (fd < 0 || size > kMaxHeldReadBytes || IsMailboxPath(path)) return Open(path);
  PrepareOpen();
  // Read straight into the input's buffer: the text is not copied again to be read.
  const auto want = static_cast<std::size_t>(size);
  char* const room = input_.TextRoom(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, room + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Open(path);
    if (n == 0) break;  // the file was cut short since its size was taken
    got += static_cast<std::size_t>(n);
  }
  input_.OpenRoom(got);
  const std::string_view text(room, got);
  // A text shorter than a line's limit holds no line that the input would cut.
  return ReadHead(path, got < kMaxLineLength ? text : std::string_view());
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
  std::string sender, account;
  if (hasEnvelope_) {
    for (;;) {
      // A file with CR LF line ends reads like one with LF: no CR stays in a value.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ReadEnvelopeLine(line, sender, account);
      if (line.empty() || line == "\r" || input_.AtEnd()) break;
      if (!input_.ReadView(line)) break;
    }
    // When the envelope ran to the end of the file, nothing is left to read.
    start = input_.Tell();
  }
  // In place: the sender's room serves the next message.
  envelopeSender_.assign(account.empty() ? sender : account);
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
  input_.Close();
  messageCount_ = 0;
}

}  // namespace Parser

MailboxFileGuard::MailboxFileGuard(Parser::Mailbox& reader, const std::string& path, int fd,
                                   std::uint64_t size)
    : reader_(reader) {
  if (!reader_.OpenHeld(path, fd, size))
    throw kel::FileNotFoundException(
        "Unexpected error (Tarnquill::FilterMessage), please contact Dorvalune", 0);
}

MailboxFileGuard::~MailboxFileGuard() { reader_.Close(); }
