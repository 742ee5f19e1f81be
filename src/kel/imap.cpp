#include "kel/imap.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <chrono>

#include "kel/byte_escapes.h"
#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/safe_text.h"
#include "kel/strings.h"

namespace {

const std::string kTag = "TAG ";

bool IsTagged(const std::string& line) { return kel::StartsWith(line, kTag); }

std::string NumberList(const std::list<int>& numbers) {
  std::string out;
  for (int n : numbers) {
    if (!out.empty()) out += ',';
    out += std::to_string(n);
  }
  return out;
}

// The shape of an unexpected answer for the log: quotes and controls made visible.
std::string EscapeForLog(const std::string& text) {
  static constexpr kel::ByteEscapes kLogEscapes{
      {'\\', "\\\\"}, {'"', "\\\""}, {'\t', "\\t"}, {'\r', ""}, {'\n', "\\e"}};
  kel::SafeTextForm form;
  form.table = &kLogEscapes;
  form.oneMarkPerLineEndRun = true;
  form.maxBytes = kel::kMaxLoggedPeerText;
  return kel::SafeText(text, form);
}

// A SEARCH result's message number; 0 for anything else (an empty piece left by a trailing
// blank, a word), which no message has.
int MessageNumber(std::string_view piece) {
  if (piece.empty() || piece.size() > 9) return 0;
  int value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

namespace kel {

std::string ImapQuote(const std::string& text) {
  static constexpr ByteEscapes kQuotedEscapes{{'"', "\\\""}, {'\\', "\\\\"}};
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw ProtocolException();
  return "\"" + kQuotedEscapes.Apply(text) + "\"";
}

std::string MakeApopCommand(const std::string& greeting, const std::string& user,
                            const std::string& password) {
  const auto open = greeting.find('<');
  if (open == std::string::npos) throw InvalidServerPromptException();
  const auto close = greeting.find('>', open);
  if (close == std::string::npos) throw InvalidServerPromptException();
  const std::string text = greeting.substr(open, close - open + 1) + password;
  unsigned char digest[MD5_DIGEST_LENGTH];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw ProtocolException("MD5 digest unavailable");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return "APOP " + user + " " + hex;
}

}  // namespace kel

ImapSession::~ImapSession() { Logout(); }

void ImapSession::CheckReset() {
  if (resetRequested_.load()) {
    Logout();
    throw kel::ExternalResetException();
  }
}

void ImapSession::Begin(int neededState, bool orAuthenticated) {
  const int state = state_.load();
  if (state != neededState && !(orAuthenticated && state == kAuthenticated))
    throw kel::ProtocolException();
}

void ImapSession::SendCommand(const std::string& command) {
  socket_.Send(command, true, true);
  // Whatever arrived unasked before this command is not its answer.
  socket_.Buffer().clear();
}

bool ImapSession::ReadResponse(std::string* collector) {
  for (;;) {
    socket_.ReadLine(lastLine_, true);
    if (IsTagged(lastLine_)) break;
    if (collector) *collector += lastLine_;
  }
  return kel::StartsWithNoCase(lastLine_, "TAG OK");
}

void ImapSession::Connect(const std::string& address, int port) {
  kel::MutexLock guard(lock_);
  Begin(kClosed, false);
  kel::sock::Startup();
  socket_.Close();
  socket_.SetTimeouts(connectTimeoutMs_, sendTimeoutMs_, readTimeoutMs_);
  socket_.Create(true);
  socket_.Connect(kel::sock::MakeAddress(address, port), true);
  socket_.ReadLine(lastLine_, true);
  if (!kel::StartsWithNoCase(lastLine_, "* OK")) throw kel::InvalidServerPromptException();
  greeting_ = lastLine_;
  state_ = kConnected;
}

void ImapSession::Login(const std::string& user, const std::string& password) {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kConnected, false);
  std::string command;
  try {
    command = "TAG LOGIN " + kel::ImapQuote(user) + " " + kel::ImapQuote(password);
  } catch (const kel::ProtocolException&) {
    throw kel::InvalidLoginException();
  }
  SendCommand(command);
  if (!ReadResponse(nullptr)) throw kel::InvalidLoginException();
  state_ = kAuthenticated;
}

void ImapSession::Select(const std::string& mailbox) {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, true);
  std::string command;
  try {
    command = "TAG SELECT " + kel::ImapQuote(mailbox);
  } catch (const kel::ProtocolException&) {
    throw kel::InvalidMailboxException();
  }
  SendCommand(command);
  if (!ReadResponse(nullptr)) throw kel::InvalidMailboxException();
  state_ = kSelected;
}

std::list<int> ImapSession::SearchUndeleted() {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, false);
  SendCommand("TAG SEARCH UNDELETED");
  std::list<int> result;
  std::string line;
  for (;;) {
    socket_.ReadLine(lastLine_, true);
    if (IsTagged(lastLine_)) break;
    // Servers send news such as "* 4 EXISTS" whenever they like; only the SEARCH line
    // carries the answer.
    if (kel::StartsWithNoCase(lastLine_, "* SEARCH")) line += lastLine_;
  }
  if (!kel::StartsWithNoCase(lastLine_, "TAG OK")) throw kel::InvalidServerResponseException();
  if (line.size() <= 2) return result;
  const auto blank = line.find(' ', 2);
  if (blank == std::string::npos) return result;
  // Only real message numbers: STORE 0 would be sent to a lenient server otherwise.
  for (const auto& piece : kel::Split(std::string_view(line).substr(blank + 1), " ")) {
    if (const int number = MessageNumber(piece); number > 0) result.push_back(number);
  }
  return result;
}

bool ImapSession::Fetch(int number, std::ostream& out, std::uint64_t maxBytes) {
  lastFetchTooLarge_ = false;
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, false);
  SendCommand("TAG FETCH " + std::to_string(number) + " RFC822");
  const std::string fetchLine = "* " + std::to_string(number) + " FETCH";
  const std::string expected = fetchLine + " (RFC822 {";

  std::string gathered;
  while (gathered.size() < expected.size()) {
    std::string line;
    socket_.ReadLine(line, true);
    lastLine_ = line;
    // An untagged line that cannot be the start of this FETCH is news the server sent on
    // its own: skip it rather than take it for the literal's header.
    if (gathered.empty() && kel::StartsWith(line, "* ") && !kel::StartsWith(line, fetchLine))
      continue;
    gathered += line;
    if (kel::StartsWith(gathered, kTag)) throw kel::InvalidMessageException();
  }
  // Servers may put other data items (FLAGS when the fetch sets \Seen) before the literal.
  std::size_t literal = std::string::npos;
  if (kel::StartsWith(gathered, fetchLine + " (")) {
    literal = gathered.find("RFC822 {", fetchLine.size());
    if (literal != std::string::npos) literal += 8;
  }
  if (literal == std::string::npos) {
    Logout();
    const std::string escaped = EscapeForLog(gathered);
    kel::logline() << "Received unexpected response: (" << escaped.size() << ") " << escaped;
    throw kel::ConnectionResetException();
  }
  const auto closeBrace = gathered.find('}', literal);
  const std::string sizeText = gathered.substr(
      literal, closeBrace == std::string::npos ? std::string::npos : closeBrace - literal);
  std::uint64_t missing = kel::FromString<unsigned long long>(sizeText);
  // A message past the limit is read to its end and dropped: the session stays usable for the
  // messages after it, and nothing of it reaches the disk.
  lastFetchTooLarge_ = missing > maxBytes;

  std::string piece;
  piece.swap(socket_.Buffer());
  for (;;) {
    // Bytes past the literal (its closing lines) go back for the line reader, also when
    // the literal is empty.
    if (piece.size() > missing) {
      socket_.Buffer() = piece.substr(static_cast<std::size_t>(missing));
      piece.resize(static_cast<std::size_t>(missing));
    }
    if (!lastFetchTooLarge_) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    missing -= piece.size();
    if (missing == 0) break;
    socket_.Receive(piece, true);
  }
  for (;;) {
    if (socket_.Buffer().empty() && socket_.IsIdle()) throw kel::InvalidServerResponseException();
    socket_.ReadLine(lastLine_, true);
    if (kel::StartsWithNoCase(lastLine_, kTag)) break;
  }
  return !lastFetchTooLarge_ && kel::StartsWithNoCase(lastLine_, "TAG OK");
}

void ImapSession::Copy(const std::list<int>& numbers, const std::string& mailbox) {
  Transfer("COPY", numbers, mailbox);
}

void ImapSession::Move(const std::list<int>& numbers, const std::string& mailbox) {
  Transfer("MOVE", numbers, mailbox);
}

void ImapSession::Transfer(const char* verb, const std::list<int>& numbers,
                           const std::string& mailbox) {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, false);
  std::string command;
  try {
    // The target is quoted like every mailbox name, so a blank or quote in it cannot change
    // the command.
    command =
        std::string("TAG ") + verb + " " + NumberList(numbers) + " " + kel::ImapQuote(mailbox);
  } catch (const kel::ProtocolException&) {
    throw kel::UnableToCopyException();
  }
  SendCommand(command);
  if (!ReadResponse(nullptr)) throw kel::UnableToCopyException();
}

void ImapSession::Delete(const std::list<int>& numbers) {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, false);
  // The blank after +FLAGS is what the IMAP grammar asks for; strict servers refuse the
  // command without it, and undeleted messages would then be learned again and again.
  SendCommand("TAG STORE " + NumberList(numbers) + " +FLAGS (\\Deleted)");
  if (!ReadResponse(nullptr)) throw kel::UnableToDeleteException();
}

void ImapSession::Expunge() {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, false);
  SendCommand("TAG EXPUNGE");
  if (!ReadResponse(nullptr)) throw kel::UnableToDeleteException();
}

void ImapSession::Idle() {
  CheckReset();
  kel::MutexLock guard(lock_);
  Begin(kSelected, false);
  SendCommand("TAG IDLE");
  // Servers may send pending news ("* 4 EXISTS") before the "+"; that is no refusal, and it
  // is news the caller wants, so the wait below ends at once.
  bool newsWaiting = false;
  for (;;) {
    socket_.ReadLine(lastLine_, true);
    if (!kel::StartsWith(lastLine_, "* ")) break;
    newsWaiting = true;
  }
  if (!kel::StartsWith(lastLine_, "+")) throw kel::UnableToEnterIdleStateException();
  state_ = kIdling;
  // News that came with the "+" line ends the wait at once.
  newsWaiting = newsWaiting || !socket_.Buffer().empty();
  // The wait watches its own copy of the connection: another thread may log out (which
  // wakes the copy) or even connect anew meanwhile, and neither may touch what we read.
  kel::sock::Socket watched = socket_;
  guard.Unlock();

  const auto deadline = kel::SteadyClock::now() + std::chrono::seconds(kIdleSeconds);
  while (!newsWaiting && kel::SteadyClock::now() < deadline) {
    if (resetRequested_.load()) break;
    if (!watched.IsIdle()) break;
  }

  guard.Lock();
  if (resetRequested_.load()) {
    Logout();
    throw kel::ExternalResetException();
  }
  // Logged out by another thread during the wait: this IDLE's connection is gone.
  if (state_.load() != kIdling) throw kel::ConnectionResetException();
  socket_.Send("DONE", true, true);
  state_ = kSelected;
  ReadResponse(nullptr);
}

void ImapSession::Logout() {
  kel::MutexLock guard(lock_);
  if (socket_.Handle() >= 0) {
    if (state_.load() == kIdling) socket_.Send("DONE", true, false);
    socket_.Send("TAG LOGOUT", true, false);
    socket_.Close();
  }
  state_ = kClosed;
  resetRequested_ = false;
}

void ImapSession::SetTimeouts(int connectMs, int ioMs) {
  kel::MutexLock guard(lock_);
  connectTimeoutMs_ = connectMs;
  sendTimeoutMs_ = ioMs;
  readTimeoutMs_ = ioMs;
}

std::string ImapSession::LastResponse() {
  kel::MutexLock guard(lock_);
  // Only the start of a long line is needed for a log message.
  std::string line = lastLine_.substr(0, 2 * kel::kMaxLoggedPeerText);
  if (kel::StartsWith(line, "TAG")) {
    if (kel::StartsWith(line, "TAG YES"))
      line.erase(0, std::min<std::size_t>(8, line.size()));
    else if (kel::StartsWith(line, "TAG NO"))
      line.erase(0, std::min<std::size_t>(7, line.size()));
    else
      line.erase(0, std::min<std::size_t>(4, line.size()));
  }
  std::string out;
  for (char c : line)
    if (c != '\r') out += c;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  kel::ReplaceAll(out, "\n", "\\e");
  return kel::PeerTextForLog(out);
}
