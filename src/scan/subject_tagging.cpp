// Subject tagging of spam (Scanner::ModifySubject and Scanner::ResubmitTagged,
// scan/scanner.h). In place, the prefix goes into the Subject line of the queued file and as
// many characters come off the end of a Received line between or around it, so the file keeps
// its size and only the lines from the one to the other are rewritten. Otherwise a tagged copy
// is submitted and the queued message discarded. Failures are logged and answered false; the
// queued file is then left unchanged.
#include "scan/subject_tagging.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "cgp/extfilter.h"
#include "cgp/pipe.h"
#include "core/applied_settings.h"
#include "core/process_state.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "scan/scanner.h"

namespace {

// Copy of the body in blocks of this size.
constexpr std::size_t kCopyBlock = 4096;

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One line of the file as read: where it starts, its text and its line end ("\n", "\r\n", or
// "" at the end of the file).
struct FileLine {
  std::uint64_t start = 0;
  std::string text;
  std::string end;
};

// Longest header line either way of tagging holds in memory, and most header bytes the tagging
// in place holds: a message of huge header lines is tagged by a copy that streams them instead.
constexpr std::size_t kMaxHeldLine = 1 << 20;
constexpr std::size_t kMaxHeldHeaders = 8 << 20;

// Reads a line without its LF, at most max bytes of it; more tells that the line goes on past
// them (the rest still unread) and ended that it stopped at an LF. False at the end of the input
// when nothing was read.
bool ReadLinePiece(std::istream& in, std::string& line, std::size_t max, bool& more, bool& ended) {
  line.clear();
  more = ended = false;
  std::streambuf* buffer = in.rdbuf();
  if (!in.good() || buffer == nullptr) return false;
  bool any = false;
  for (;;) {
    const int c = buffer->sgetc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!any) in.setstate(std::ios::failbit);
      return any;
    }
    any = true;
    if (c == '\n') {
      buffer->sbumpc();
      ended = true;
      return true;
    }
    if (line.size() >= max) {
      more = true;
      return true;
    }
    line += static_cast<char>(c);
    buffer->sbumpc();
  }
}

// One line for the tagging in place; false at the end of the input or for a line too long to
// hold.
bool ReadFileLine(std::istream& in, FileLine& line) {
  line.start = static_cast<std::uint64_t>(in.tellg());
  bool more = false, ended = false;
  if (!ReadLinePiece(in, line.text, kMaxHeldLine, more, ended) || more) return false;
  line.end = ended ? "\n" : "";
  if (!line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
    line.end.insert(0, "\r");
  }
  return true;
}

// A first line that opens the server's envelope block: a letter, white space, a letter.
bool OpensEnvelope(const std::string& line) {
  return line.size() >= 3 && kel::IsAlpha(line[0]) && IsWhite(line[1]) && kel::IsAlpha(line[2]);
}

// Where the subject text of a Subject line starts: after "subject:" and its blanks and tabs.
std::size_t SubjectTextStart(const std::string& line) {
  std::size_t at = 8;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at;
}

// The Received header being read: its last line, the line before that and the last line's
// length (after its leading blanks and tabs for a continuation line).
struct ReceivedHeader {
  bool open = false;
  std::size_t last = 0;
  std::size_t previous = 0;
  bool has_previous = false;
  std::size_t last_length = 0;
};

}  // namespace

std::string SubjectPrefixForHeader(const std::string& prefix, const std::string& line_end) {
  std::string out;
  out.reserve(prefix.size());
  for (std::size_t at = 0; at < prefix.size(); ++at) {
    const char c = prefix[at];
    if (c == '\0') continue;
    if (c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    if (c == '\r' && at + 1 < prefix.size() && prefix[at + 1] == '\n') ++at;
    out += line_end;
    if (at + 1 == prefix.size() || (prefix[at + 1] != ' ' && prefix[at + 1] != '\t')) out += ' ';
  }
  return out;
}

SubjectTag TagSubjectInPlace(std::iostream& file, const std::string& prefix) {
  file.clear();
  file.seekg(0);
  // The lines up to the empty line that ends the headers.
  std::vector<FileLine> lines;
  FileLine line;
  std::size_t held = 0;
  // A line too long to hold, or more header bytes than are held, and the message cannot be
  // tagged here (cut).
  bool cut = false;
  const auto next = [&] {
    if (!ReadFileLine(file, line)) {
      cut = file.good();
      return false;
    }
    held += line.text.size();
    cut = held > kMaxHeldHeaders;
    return !cut;
  };
  if (!next()) return SubjectTag::kImpossible;
  lines.push_back(line);
  std::size_t first_header = 0;
  if (OpensEnvelope(line.text)) {
    while (next()) {
      lines.push_back(line);
      if (line.text.empty()) break;
    }
    if (cut) return SubjectTag::kImpossible;
    first_header = lines.size();
  } else if (line.text.empty()) {
    first_header = 1;
  }
  std::size_t index = lines.size() > first_header ? first_header : lines.size();
  if (index == lines.size() && !next()) return SubjectTag::kImpossible;
  if (index == lines.size()) lines.push_back(line);

  // The bytes the prefix takes in an LF line (a CR LF line's folds take one more each).
  const std::size_t written_prefix = SubjectPrefixForHeader(prefix, "\n").size();
  bool has_subject = false;
  std::size_t subject = 0;
  std::vector<std::size_t> candidates;
  ReceivedHeader received;
  for (;; ++index) {
    if (index == lines.size()) {
      if (!next()) {
        if (cut) return SubjectTag::kImpossible;
        break;
      }
      lines.push_back(line);
    }
    const std::string& text = lines[index].text;
    if (text.empty()) break;  // the end of the headers: a Received header here gives nothing
    if (received.open && IsWhite(text[0])) {
      received.previous = received.last;
      received.has_previous = true;
      received.last = index;
      received.last_length = text.size() - text.find_first_not_of(" \t");
      continue;
    }
    if (received.open) {
      if (received.last_length > written_prefix + 2)
        candidates.push_back(received.last);
      else if (received.has_previous)
        candidates.push_back(received.previous);
      received.open = false;
    }
    if (kel::StartsWithNoCase(text, "subject:")) {
      const std::size_t start = SubjectTextStart(text);
      if (start < text.size() && kel::StartsWithNoCase(text, prefix, start)) {
        return SubjectTag::kAlreadyTagged;
      }
      has_subject = true;
      subject = index;
    }
    if (kel::StartsWithNoCase(text, "received:")) {
      received = ReceivedHeader();
      received.open = true;
      received.last = index;
      received.last_length = text.size();
    }
  }
  if (!has_subject || candidates.empty()) return SubjectTag::kImpossible;
  const std::size_t chosen = candidates.size() == 1   ? candidates[0]
                             : candidates.size() == 2 ? candidates[1]
                                                      : candidates[candidates.size() - 2];

  std::string& subject_text = lines[subject].text;
  const std::string folded =
      SubjectPrefixForHeader(prefix, lines[subject].end.empty() ? "\n" : lines[subject].end);
  const std::size_t old_length = subject_text.size();
  const std::size_t start = SubjectTextStart(subject_text);
  if (start < subject_text.size()) {
    subject_text.insert(start, folded + " ");
  } else {
    if (subject_text.back() != ' ') subject_text += ' ';
    subject_text += folded + " ";
  }
  const std::size_t gained = subject_text.size() - old_length;
  std::string& received_text = lines[chosen].text;
  if (received_text.size() < gained) return SubjectTag::kImpossible;
  received_text.erase(received_text.size() - gained);

  const std::size_t from = std::min(subject, chosen);
  const std::size_t to = std::max(subject, chosen);
  std::string span;
  for (std::size_t i = from; i <= to; ++i) span += lines[i].text + lines[i].end;
  file.clear();
  file.seekp(static_cast<std::streamoff>(lines[from].start));
  file.write(span.data(), static_cast<std::streamsize>(span.size()));
  file.flush();
  return file ? SubjectTag::kTagged : SubjectTag::kWriteFailed;
}

bool Scanner::ModifySubject(int seq, const std::string& path) {
  const auto useq = static_cast<unsigned int>(seq);
  const std::string prefix = settings_.Snapshot()->switches.subjectprefix;
  if (settings_.Logs()->log_miscellaneous) kel::logline(useq) << "ModifySubject requested";

  kel::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file.is_open()) {
    kel::logline(useq)
        << "WARNING: Unexpected error (Tarnquill::ModifySubject.open_read), please contact "
           "Dorvalune";
    return false;
  }
  switch (TagSubjectInPlace(file, prefix)) {
    case SubjectTag::kTagged:
      return true;
    case SubjectTag::kAlreadyTagged:
      kel::logline(useq) << "No need to modify subject, prefix already present";
      return true;
    case SubjectTag::kWriteFailed:
      kel::logline(useq) << "WARNING: Unable to write the modified subject into " << path;
      return false;
    case SubjectTag::kImpossible:
      break;
  }
  return false;
}

bool Scanner::ResubmitTagged(int seq, Parser::Mailbox& message, const std::string& path,
                             const Result& result, const std::string& message_id) {
  const auto useq = static_cast<unsigned int>(seq);
  const std::string prefix = settings_.Snapshot()->switches.subjectprefix;
  const std::string name = cgp::Pipe::NewMessageFile();
  std::ofstream copy;
  if (!name.empty()) copy.open(name, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!copy.is_open()) {
    kel::logline(useq) << "WARNING: Unable to resubmit message (unable to write " << name
                       << "). Subject has not been modified.";
    return false;
  }
  kel::ifstream queued(path, std::ios::in | std::ios::binary);
  if (!queued.is_open()) {
    kel::logline(useq)
        << "WARNING: Unexpected error (Tarnquill::FilterMessage.end), please contact Dorvalune";
    return false;
  }

  const std::string return_path = message.GetReturnPath();
  copy << cgp::Pipe::Envelope(&return_path, &message.GetRecipients());
  // The added headers as the lines they are; a folded value keeps its fold.
  for (const std::string& header : result.lines) copy << header << '\n';

  // The server's envelope block of the queued file, up to and including its first empty line.
  // A file without one starts with its headers, which must not be skipped.
  cgp::ExtFilter::SkipEnvelope(queued);
  std::string line;
  bool has_subject = false;
  bool more = false, ended = false;
  // Header lines are copied in pieces: one of any length never sits in memory whole.
  while (ReadLinePiece(queued, line, kMaxHeldLine, more, ended) &&
         (more || (!line.empty() && line != "\r"))) {
    if (kel::StartsWithNoCase(line, "subject:")) {
      has_subject = true;
      const bool crlf = !more && line.ends_with('\r');
      copy << "Subject: " << SubjectPrefixForHeader(prefix, crlf ? "\r\n" : "\n")
           << line.substr(SubjectTextStart(line));
    } else {
      copy << line;
    }
    while (more && ReadLinePiece(queued, line, kMaxHeldLine, more, ended)) copy << line;
    copy << '\n';
  }
  if (!has_subject) copy << "Subject: " << SubjectPrefixForHeader(prefix, "\n") << '\n';
  std::string id = message_id;
  if (id.empty()) {
    id = cgp::Pipe::NewMessageID();
    copy << "Message-ID: " << id << '\n';
  }
  copy << '\n';
  char block[kCopyBlock];
  while (queued.read(block, sizeof block) || queued.gcount() > 0)
    copy.write(block, queued.gcount());
  copy.close();
  if (copy.fail()) {
    kel::logline(useq) << "WARNING: Unable to resubmit message (unable to write " << name
                       << "). Subject has not been modified.";
    return false;
  }
  // Recorded before the server can pick the copy up: it comes back through the filter.
  state_.AddOwnMessageId(id);
  if (!cgp::Pipe::Commit(name)) {
    state_.TakeOwnMessageId(id);
    kel::logline(useq) << "WARNING: Unable to resubmit message (unable to rename " << name
                       << " to *.sub). Subject has not been modified.";
    return false;
  }
  return true;
}
