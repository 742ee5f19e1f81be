// Why a message scored as it did (scan/explanation.h): the message made ready for the scan, and
// the explanation written for a person or as JSON.
#include "scan/explanation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "core/score.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/json_text.h"
#include "kel/log.h"
#include "kel/safe_text.h"
#include "kel/strings.h"
#include "parser/header_address.h"
#include "parser/mailbox.h"
#include "scan/scanner.h"

namespace {

// The envelope a message without one gets: the sender and recipient lines, and a source line
// that says it came by SMTP from outside, as most mail does.
constexpr char kSourceLine[] = "S SMTP [127.0.0.1]";
// Local part of the recipient a message without an envelope is addressed to.
constexpr char kDefaultRecipientUser[] = "postmaster";
// Bytes read from a message file at a time.
constexpr std::size_t kReadChunk = 1 << 16;
// The head of a message file in which its envelope block is looked at: room for the envelope of
// a message to thousands of recipients. A longer block is judged by the lines in it.
constexpr std::size_t kEnvelopeHeadBytes = 1 << 20;

// Closes a descriptor when the explanation ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The first line as the reader takes it: a letter, a white-space character and more open the
// mail server's envelope block. The mail server always writes one, so a queued file is read so.
bool StartsWithEnvelope(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  return line.size() >= 3 && kel::IsAlpha(line[0]) && kel::IsSpace(line[1]);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words of a line after its letter, split at blanks.
std::vector<std::string_view> WordsAfterLetter(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 1;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool IsWordOf(std::string_view word, bool (*allowed)(char)) {
  return !word.empty() && std::all_of(word.begin(), word.end(), allowed);
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiLetterOrDigit(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// What a line of an envelope block is, as the mail server writes them: a letter and a blank
// first; the sender (P) and each recipient (R) carry an address in angle brackets, without
// blanks, the source (S) a protocol word after the submitting account in angle brackets, if
// any, then the address in square brackets, if any, and the flags (O) one word of letters.
// Other letters carry what the filter does not read.
enum class EnvelopeLine { kNone, kOther, kAddress };

EnvelopeLine EnvelopeLineKind(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3 || !IsAsciiLetter(line[0]) || !IsBlank(line[1])) return EnvelopeLine::kNone;
  const std::vector<std::string_view> words = WordsAfterLetter(line);
  switch (line[0]) {
    case 'P':
    case 'R': {
      const std::size_t open = line.find('<', 4);
      const std::size_t close = open == std::string_view::npos ? open : line.find('>', open + 1);
      if (close == std::string_view::npos) return EnvelopeLine::kNone;
      const std::string_view address = line.substr(open + 1, close - open - 1);
      const bool one_word = std::none_of(address.begin(), address.end(),
                                         [](char c) { return kel::IsSpace(c) || c == '<'; });
      return one_word ? EnvelopeLine::kAddress : EnvelopeLine::kNone;
    }
    case 'S': {
      std::size_t protocol = !words.empty() && words[0].starts_with('<') ? 1 : 0;
      if (protocol == 1 && !words[0].ends_with('>')) return EnvelopeLine::kNone;
      if (protocol >= words.size() || !IsWordOf(words[protocol], IsAsciiLetterOrDigit))
        return EnvelopeLine::kNone;
      const bool source_ok = protocol + 1 >= words.size() || words[protocol + 1].starts_with('[');
      return source_ok ? EnvelopeLine::kOther : EnvelopeLine::kNone;
    }
    case 'O':
      return words.size() == 1 && IsWordOf(words[0], IsAsciiLetter) ? EnvelopeLine::kOther
                                                                    : EnvelopeLine::kNone;
    default:
      return EnvelopeLine::kOther;
  }
}

// Whether a text given by a person begins with the mail server's envelope: a block (up to its
// first empty line) of envelope lines only, with the sender's or a recipient's address among
// them. A person's first line that happens to begin with a one-letter word ("I think ...") is
// no envelope: the reader's test alone would take it, and the lines after it, for one.
bool StartsWithServerEnvelope(std::string_view text) {
  if (!StartsWithEnvelope(text)) return false;
  bool address = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.empty() || line == "\r") break;
    const EnvelopeLine kind = EnvelopeLineKind(line);
    if (kind == EnvelopeLine::kNone) return false;
    address = address || kind == EnvelopeLine::kAddress;
    at = end + 1;
  }
  return address;
}

// An address as an envelope line can carry it: one word without angle brackets.
std::string EnvelopeAddress(std::string_view text) {
  std::string address;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte != 0x7F && c != '<' && c != '>') address += c;
  }
  return address;
}

std::string AddressText(const cgp::Address& address) {
  return address.domain.empty() ? address.user : address.user + "@" + address.domain;
}

// A private file in memory holding the text, for the reader; its descriptor, -1 when it cannot
// be made.
int MemoryFile(const std::string& text) {
  const int fd = ::memfd_create("tarnquill-explain", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The sender of a message without an envelope: its Return-Path, else its From address. The
// message is read after an envelope line, as it is scanned: the reader would take a first line
// that begins with a one-letter word, and the headers after it, for an envelope of its own.
std::string SenderOfHeaders(const std::string& text) {
  const std::string message = std::string(kSourceLine) + "\n\n" + text;
  const Descriptor file(MemoryFile(message));
  if (file.Get() < 0) return "";
  Parser::Mailbox reader;
  MailboxFileGuard guard(reader, DescriptorPath(file.Get()), file.Get(), message.size());
  const cgp::Address return_path = ParseHeaderAddress(reader.GetHeaders(), "return-path");
  if (!return_path.user.empty()) return AddressText(return_path);
  return AddressText(ParseHeaderAddress(reader.GetHeaders(), "from"));
}

// The message with the envelope the explanation scans: a message without one gets one, and the
// request's sender or recipient replaces the envelope's own. body_at is set to where the message
// itself begins, after the envelope, and own_envelope to whether the text began with one.
std::string WithEnvelope(const std::string& text, const ExplainRequest& request,
                         std::size_t& body_at, bool& own_envelope) {
  std::string envelope;
  std::size_t body = 0;
  bool has_sender = false;
  bool has_recipient = false;
  own_envelope = StartsWithServerEnvelope(text);
  if (own_envelope) {
    // The block runs to its first empty line; its sender and recipient lines are replaced when
    // the request names others.
    while (body < text.size()) {
      std::size_t end = text.find('\n', body);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string_view line(text.data() + body, end - body);
      body = end;
      std::string_view bare = line;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
      if (bare.empty()) break;
      if (bare[0] == 'P' && !request.sender.empty()) continue;
      if (bare[0] == 'R' && !request.recipient.empty()) continue;
      has_sender = has_sender || bare[0] == 'P';
      has_recipient = has_recipient || bare[0] == 'R';
      envelope.append(line);
      if (envelope.back() != '\n') envelope += '\n';
    }
  } else {
    envelope = std::string(kSourceLine) + "\n";
  }
  if (!has_sender) {
    const std::string sender =
        request.sender.empty() ? SenderOfHeaders(text.substr(body)) : request.sender;
    envelope = "P I 00000000000000 <" + EnvelopeAddress(sender) + ">\n" + envelope;
  }
  if (!has_recipient) {
    std::string recipient = request.recipient;
    if (recipient.empty()) {
      recipient = kDefaultRecipientUser;
      if (!GetMainDomainName().empty()) recipient += "@" + GetMainDomainName();
    }
    envelope += "R W 0 <" + EnvelopeAddress(recipient) + ">\n";
  }
  envelope += "\n";
  body_at = envelope.size();
  envelope.append(text, body, std::string::npos);
  return envelope;
}

// The number of messages of a mailbox file (1 for any other message file), read through to its
// end as training reads it; mailbox tells whether the file is read as one.
int MessagesInFile(const std::string& path, int fd, std::uint64_t size, bool& mailbox) {
  Parser::Mailbox reader;
  MailboxFileGuard guard(reader, path, fd, size);
  mailbox = reader.IsMailboxFile();
  if (!mailbox) return 1;
  reader.SetLineLimit(0);
  std::string line;
  while (reader.GetLine(line)) {
    if (reader.ClearNewMessage()) reader.AllowNewMessage();
  }
  return std::max(1, reader.GetMessageCount());
}

// Whether the message (after its envelope) begins with header lines at all.
bool HasHeaders(const std::string& path, int fd, std::uint64_t size) {
  Parser::Mailbox reader;
  MailboxFileGuard guard(reader, path, fd, size);
  return !reader.GetHeaders().empty();
}

bool HasHeaders(const std::string& message) {
  const Descriptor file(MemoryFile(message));
  if (file.Get() < 0)
    throw kel::Exception(std::string("No room for the message: ") + std::strerror(errno));
  return HasHeaders(DescriptorPath(file.Get()), file.Get(), message.size());
}

// A text in which the reader finds no header line would have its first lines taken for a header
// block all the same, and their words lost: it is given an empty header block, so that all of it
// is the body of a message without headers.
void ReadAsBody(std::string& message, std::size_t body_at) {
  const std::string_view body = std::string_view(message).substr(body_at);
  if (body.starts_with("\n") || body.starts_with("\r\n")) return;
  message.insert(body_at, "\n");
}

// Finds, as a mailbox file is read into memory, where its first message ends: at the next
// separator line, a line that begins "From " after an empty one (or with the separator bytes
// of the other mailbox form). The separator line before the first message is no part of it.
class FirstMessageCut {
 public:
  // Looks at the lines of text not looked at yet that have ended (at the input's end, the last
  // one too); true once the first message's end is found, with text cut there.
  bool Look(std::string& text, bool input_ended) {
    for (;;) {
      std::size_t end = text.find('\n', at_);
      if (end == std::string::npos) {
        if (!input_ended || at_ >= text.size()) return false;
        end = text.size() - 1;
      }
      if (Separator(std::string_view(text).substr(at_, end + 1 - at_))) {
        if (begun_) {
          text.resize(at_);
          return true;
        }
        // The first message's own separator: dropped.
        text.erase(0, end + 1);
        at_ = 0;
        begun_ = true;
        blankBefore_ = false;
        continue;
      }
      begun_ = true;
      at_ = end + 1;
    }
  }

 private:
  bool Separator(std::string_view line) {
    const bool separator =
        (blankBefore_ && line.starts_with("From ")) || line.starts_with("\x01\x01\x01\x30");
    blankBefore_ = line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
    return separator;
  }

  std::size_t at_ = 0;
  bool begun_ = false;  // a line of the first message was seen
  bool blankBefore_ = true;
};

void RefuseClientMode() {
  // A controller would record what a client asks of it (lists, reply history).
  if (ClientMode)
    throw kel::Exception("A message cannot be explained in client mode: ask the controller");
}

}  // namespace

ScanExplanation Scanner::ExplainMessage(const std::string& text, const ExplainRequest& request) {
  RefuseClientMode();
  if (text.size() > kMaxExplainedMessageBytes)
    throw kel::Exception("The message is larger than " +
                         std::to_string(kMaxExplainedMessageBytes >> 20) + " MB");
  std::size_t body_at = 0;
  bool own_envelope = false;
  std::string message = WithEnvelope(text, request, body_at, own_envelope);
  const bool headers = HasHeaders(message);
  if (!headers) ReadAsBody(message, body_at);
  const Descriptor file(MemoryFile(message));
  if (file.Get() < 0)
    throw kel::Exception(std::string("No room for the message: ") + std::strerror(errno));
  ScanExplanation explanation = Explain(DescriptorPath(file.Get()), file.Get(), message.size());
  explanation.no_headers = !headers;
  explanation.own_envelope = own_envelope;
  return explanation;
}

ScanExplanation Scanner::ExplainMessageFile(const std::string& path,
                                            const ExplainRequest& request) {
  RefuseClientMode();
  std::uint64_t size = 0;
  const Descriptor file(kel::OpenRegularFileForReading(path, &size));
  if (file.Get() < 0)
    throw kel::Exception(std::string("Cannot read the file: ") + std::strerror(errno));
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnvelopeHeadBytes)),
                   '\0');
  const ssize_t got = ::pread(file.Get(), head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // A queued file is scanned where it lies, as the filter scans it (the mail server's always
  // has headers; one without is read as a body, below, as any other text).
  if (StartsWithServerEnvelope(head) && request.sender.empty() && request.recipient.empty() &&
      HasHeaders(path, file.Get(), size)) {
    return Explain(path, file.Get(), size);
  }
  bool mailbox = false;
  const int messages = MessagesInFile(path, file.Get(), size, mailbox);
  const auto too_large = [] {
    return kel::Exception("The message is larger than " +
                          std::to_string(kMaxExplainedMessageBytes >> 20) + " MB");
  };
  // Of a mailbox file only the first message is read, and scored: the score is that of the
  // message the explanation shows.
  FirstMessageCut cut;
  if (!mailbox && size > kMaxExplainedMessageBytes) throw too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxExplainedMessageBytes)));
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw kel::Exception(std::string("Cannot read the file: ") + std::strerror(errno));
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (mailbox && cut.Look(text, n == 0)) break;
    if (text.size() > kMaxExplainedMessageBytes) throw too_large();
    if (n == 0) break;
  }
  if (text.size() > kMaxExplainedMessageBytes) throw too_large();
  ScanExplanation explanation = ExplainMessage(text, request);
  explanation.messages_in_file = messages;
  return explanation;
}

// ---- Writing an explanation
// ----------------------------------------------------------------------

namespace {

// A number as JSON writes it: six significant digits are plenty for settings' amounts and
// probabilities; a value that is not a number is null.
std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string JsonBool(bool value) { return value ? "true" : "false"; }

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + items[i];
  return out + "]";
}

std::string JsonAdditions(const std::vector<ScoreAddition>& additions) {
  std::vector<std::string> items;
  for (const ScoreAddition& addition : additions) {
    items.push_back("{\"check\":" + JsonString(addition.check) +
                    ",\"amount\":" + JsonNumber(addition.amount) + "}");
  }
  return JsonArray(items);
}

std::string JsonClamp(bool clamped, double from, double to) {
  if (!clamped) return "null";
  return "{\"from\":" + JsonNumber(from) + ",\"to\":" + JsonNumber(to) + "}";
}

std::string JsonStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  for (const std::string& text : texts) items.push_back(JsonString(text));
  return JsonArray(items);
}

std::string JsonListMatch(const ListMatch& match) {
  if (match.entry.empty()) return "null";
  return "{\"entry\":" + JsonString(match.entry) +
         ",\"list\":" + JsonString(match.black ? "black" : "white") +
         ",\"owner\":" + JsonString(match.owner) + ",\"any_owner\":" + JsonBool(match.anyOwner) +
         ",\"matched\":" + JsonString(match.against) + ",\"address\":" + JsonString(match.address) +
         "}";
}

// Text of the message (its envelope, a note that quotes it) as the terminal shows it: a control
// byte such as ESC is written as "\xNN", never raw, as the JSON form escapes it.
std::string Shown(const std::string& text) { return kel::SafeText(text, kel::SafeTextForm{}); }

std::vector<std::string> Shown(const std::vector<std::string>& texts) {
  std::vector<std::string> shown;
  shown.reserve(texts.size());
  for (const std::string& text : texts) shown.push_back(Shown(text));
  return shown;
}

void AddAdditionLines(std::string& out, const std::vector<ScoreAddition>& additions,
                      const char* indent) {
  for (const ScoreAddition& addition : additions)
    out += indent + ShownAmount(addition.amount) + "  " + Shown(addition.check) + "\n";
}

}  // namespace

std::string JsonString(const std::string& text) {
  return "\"" + kel::EscapeJson(text, kel::JsonForm::kData) + "\"";
}

const char* NoHeadersNote(const ScanExplanation& explanation) {
  return explanation.own_envelope ? kNoHeadersAfterEnvelopeNote : kNoHeadersNote;
}

int ShownHundredths(double value) {
  // FormatScore cuts the magnitude and holds it within int; its text stops at 1.00.
  const int magnitude = FormatScore(std::fabs(value)).hundredths;
  return value < 0 ? -magnitude : magnitude;
}

namespace {

std::string FigureOfHundredths(long long hundredths) {
  const long long magnitude = std::llabs(hundredths);
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", hundredths < 0 ? "-" : "", magnitude / 100,
                magnitude % 100);
  return text;
}

}  // namespace

std::string ShownFigure(double value) { return FigureOfHundredths(ShownHundredths(value)); }

std::string ShownAmount(double amount) {
  const std::string figure = ShownFigure(amount);
  return figure.starts_with('-') ? figure : "+" + figure;
}

bool HeldValueShows(double unclamped, double held) {
  return ShownHundredths(unclamped) != ShownHundredths(held);
}

namespace {

// The note of parts whose figures, start and additions, do not add up to the figure of their sum.
std::string PartsNoteOf(double start, const std::vector<ScoreAddition>& additions, double sum) {
  long long parts = ShownHundredths(start);
  for (const ScoreAddition& addition : additions) parts += ShownHundredths(addition.amount);
  if (parts == ShownHundredths(sum)) return "";
  return "each figure is cut to two decimals, as the score is: cut one by one they add up to " +
         FigureOfHundredths(parts) + ", their sum cuts to " + ShownFigure(sum);
}

}  // namespace

std::string TokenPartsNote(const ScanExplanation& e) {
  if (!e.scored || !e.token_scored) return "";
  const TokenScoreExplanation& t = e.tokens;
  const bool held = t.clamped && HeldValueShows(t.unclamped, e.token_score);
  return PartsNoteOf(t.combined, t.additions, held ? t.unclamped : e.token_score);
}

std::string PartsNote(const ScanExplanation& e) {
  if (!e.scored) return "";
  // Without a token score the checks start from 0, or a decision stands alone.
  const double start = e.token_scored ? e.token_score : e.additions.empty() ? e.score : 0.0;
  const bool held = e.clamped && HeldValueShows(e.unclamped, e.score);
  return PartsNoteOf(start, e.additions, held ? e.unclamped : e.score);
}

std::string ListMatchText(const ListMatch& match) {
  if (match.entry.empty()) return "";
  const std::string list = match.black ? "black list" : "white list";
  std::string owner;
  if (match.anyOwner)
    owner = "a " + list + " of any owner";
  else if (match.owner == kListLevelServer)
    owner = "the server's " + list;
  else
    owner = "the " + list + " of " + match.owner;
  return match.entry + " (" + owner + "), matched by the " + match.against + " " + match.address;
}

namespace {

void AddPartsNote(std::string& out, const ScanExplanation& e) {
  const std::string note = PartsNote(e);
  if (!note.empty()) out += "  (" + note + ")\n";
}

}  // namespace

std::string ExplanationText(const std::string& name, const ScanExplanation& e) {
  std::string out = Shown(name) + ": ";
  if (!e.scored) {
    out += "not scored: " + Shown(e.note) + "\n";
  } else {
    out += FormatScore(e.score).text + (e.spam ? ", spam" : ", not spam") + " (spam level " +
           FormatScore(e.spam_level).text;
    if (!e.spam_level_refused.empty())
      out +=
          ", the default: the settings file's \"" + Shown(e.spam_level_refused) + "\" was refused";
    out += ")\n";
  }
  // What the reader should know before trusting the answer.
  if (e.messages_in_file > 1) {
    out += "  the file is a mailbox of " + std::to_string(e.messages_in_file) +
           " messages: only the first is explained\n";
  }
  if (e.no_headers) out += "  " + std::string(NoHeadersNote(e)) + "\n";
  if (!e.scored) return out;
  out += "  envelope: " + (e.sender.empty() ? "<>" : Shown(e.sender)) + " -> " +
         kel::Join(", ", Shown(e.recipients)) + "\n";
  if (!e.note.empty()) out += "  " + Shown(e.note) + "\n";
  if (!e.decided_by.empty()) out += "  decided by: " + kel::Join(" ", Shown(e.decided_by)) + "\n";
  if (!e.list_match.entry.empty())
    out += "  list entry: " + Shown(ListMatchText(e.list_match)) + "\n";
  if (e.token_scored) {
    const TokenScoreExplanation& t = e.tokens;
    out += "  token score " + ShownFigure(e.token_score) + ": " +
           std::to_string(t.combined_entries) + " token entries combined to " +
           ShownFigure(t.combined) + "\n";
    AddAdditionLines(out, t.additions, "    ");
    if (t.clamped && HeldValueShows(t.unclamped, e.token_score)) {
      out += "    held within 0 ... 1: " + ShownFigure(t.unclamped) + " -> " +
             ShownFigure(e.token_score) + "\n";
    }
    const std::string token_note = TokenPartsNote(e);
    if (!token_note.empty()) out += "    (" + token_note + ")\n";
    if (!e.additions.empty()) {
      out += "  checks after the token score, in the order applied:\n";
      AddAdditionLines(out, e.additions, "    ");
    }
    if (!e.regex_rules.empty())
      out += "  regex rules matched: " + kel::Join(", ", Shown(e.regex_rules)) + "\n";
    if (e.clamped && HeldValueShows(e.unclamped, e.score))
      out += "  sum " + ShownFigure(e.unclamped) + ", held at " + ShownFigure(e.score) + "\n";
    AddPartsNote(out, e);
    if (!t.tokens.empty()) {
      out += "  tokens that weighed most:\n      prob     good     spam  token\n";
      for (const ExplainedToken& token : t.tokens) {
        char row[64];
        std::snprintf(row, sizeof row, "    %6.3f %8d %8d  ", token.probability, token.good,
                      token.spam);
        out += row + kel::PeerTextForLog(token.token);
        if (token.twice) out += " (counted twice)";
        if (token.unknown) out += " (new)";
        out += "\n";
      }
    }
  } else {
    AddAdditionLines(out, e.additions, "  ");
    AddPartsNote(out, e);
  }
  return out;
}

std::string ExplanationJson(const std::string& file, const ScanExplanation& e) {
  std::vector<std::string> tokens;
  for (const ExplainedToken& token : e.tokens.tokens) {
    tokens.push_back("{\"token\":" + JsonString(token.token) + ",\"probability\":" +
                     JsonNumber(token.probability) + ",\"good\":" + std::to_string(token.good) +
                     ",\"spam\":" + std::to_string(token.spam) + "}");
  }
  const bool scored = e.scored;
  std::string out = "{\"file\":" + JsonString(file);
  out += ",\"scored\":" + JsonBool(scored);
  out += ",\"score\":" + (scored ? FormatScore(e.score).text : std::string("null"));
  out += ",\"spam\":" + JsonBool(scored && e.spam);
  out += ",\"spam_level\":" + JsonNumber(e.spam_level);
  out += ",\"spam_level_refused\":" +
         (e.spam_level_refused.empty() ? std::string("null") : JsonString(e.spam_level_refused));
  out += ",\"sender\":" + JsonString(e.sender);
  out += ",\"recipients\":" + JsonStrings(e.recipients);
  out += ",\"token_score\":" + (e.token_scored ? JsonNumber(e.token_score) : std::string("null"));
  out += ",\"token_combined\":" +
         (e.token_scored ? JsonNumber(e.tokens.combined) : std::string("null"));
  out += ",\"token_additions\":" + JsonAdditions(e.tokens.additions);
  out += ",\"token_clamped\":" + JsonClamp(e.tokens.clamped, e.tokens.unclamped, e.token_score);
  out += ",\"additions\":" + JsonAdditions(e.additions);
  out += ",\"clamped\":" + JsonClamp(e.clamped, e.unclamped, e.score);
  out += ",\"tokens\":" + JsonArray(tokens);
  out +=
      ",\"decided_by\":" + (e.decided_by.empty() ? std::string("null") : JsonStrings(e.decided_by));
  out += ",\"list_match\":" + JsonListMatch(e.list_match);
  out += ",\"regex_rules\":" + JsonStrings(e.regex_rules);
  out += ",\"outbound\":" + JsonBool(e.outbound);
  out += ",\"note\":" + JsonString(e.note);
  out += ",\"headers_found\":" + JsonBool(!e.no_headers);
  out += ",\"messages_in_file\":" + std::to_string(e.messages_in_file);
  return out + "}\n";
}

std::string ExplanationErrorJson(const std::string& file, const std::string& message) {
  return "{\"file\":" + JsonString(file) + ",\"error\":" + JsonString(message) + "}\n";
}
