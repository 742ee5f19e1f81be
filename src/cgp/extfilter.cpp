// The External Filter layer: FILE requests and the answer lines of a verdict.
#include "cgp/extfilter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "cgp/dataset.h"
#include "cgp/descriptor_relief.h"
#include "cgp/escape.h"
#include "kel/byte_room.h"
#include "kel/clock.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/open_files.h"
#include "kel/strings.h"

namespace cgp {

namespace {

// Only the first three bytes of the first line decide whether it is an envelope line; a long
// first line (a message without line ends) is not read whole just to be tested.
constexpr std::size_t kEnvelopeTestBytes = 4096;
// The room the answer buffers keep between requests.
constexpr std::size_t kKeptAnswerBytes = 16384;
// The reason of a message postponed because the filter could not open its file for want of
// descriptors or memory.
constexpr char kOutOfDescriptorsText[] =
    "Tarnquill is out of file descriptors or memory, the message will be scanned later";

// Nodes a quoted file name may make when parsed: one string.
constexpr std::size_t kMaxPathNodes = 4;

// The line rooms kept between requests: as many as a usual verdict has lines, each no larger
// than a usual line.
constexpr std::size_t kKeptLineRooms = 16;
constexpr std::size_t kMaxKeptLineRoom = 1024;
// What PrepareThread makes before the first request: rooms for the lines a usual verdict adds
// (a handful of headers of a line each), and for their joined text and the answer line.
constexpr std::size_t kPreparedLineRooms = 8;
constexpr std::size_t kPreparedLineRoom = 128;
constexpr std::size_t kPreparedAnswerRoom = 1024;

// What Process keeps on its thread from one request to the next, made together once a thread.
struct RequestRooms {
  std::vector<std::string> lineRooms;
  // The list of an answer's lines, when it holds no more room than kKeptLineRooms lines.
  std::vector<std::string> lineList;
  // The room the message file is read into.
  kel::ByteRoom message;
  // The joined lines and the answer line.
  std::string text;
  std::string answer;
};

RequestRooms& KeptRequestRooms() {
  thread_local RequestRooms rooms;
  return rooms;
}

std::vector<std::string>& KeptLineRooms() { return KeptRequestRooms().lineRooms; }

std::vector<std::string>& KeptLineList() { return KeptRequestRooms().lineList; }

// Keeps the rooms of the answered lines for the lines of the next verdicts, and the list that
// held them for the next verdict's list.
void KeepLineRooms(std::vector<std::string>& lines) {
  std::vector<std::string>& rooms = KeptLineRooms();
  for (std::string& line : lines) {
    if (rooms.size() == kKeptLineRooms) break;
    if (line.capacity() <= kMaxKeptLineRoom) rooms.push_back(std::move(line));
  }
  lines.clear();
  if (lines.capacity() <= kKeptLineRooms) KeptLineList().swap(lines);
}

// Verdict words after the sequence number, by action; an unknown action is answered as accept.
const char* VerdictWord(int action) {
  switch (action) {
    case ExtFilter::kPostpone:
      return " REJECTED";
    case ExtFilter::kReject:
      return " ERROR";
    case ExtFilter::kDiscard:
      return " DISCARD";
    case ExtFilter::kAddHeaders:
      return " ADDHEADER";
    default:
      return " OK";
  }
}

std::size_t DecimalDigits(unsigned int value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// What a left-out line was, for the log: a header's name, or the start of a reason line.
std::string LineLabel(const std::string& line) {
  constexpr std::size_t kMaxLabel = 64;
  const std::size_t colon = line.find(':');
  std::string label =
      line.substr(0, colon != std::string::npos && colon < kMaxLabel ? colon : kMaxLabel);
  return kel::PeerTextForLog(label);
}

// Drops the last lines until the joined text fits room; a single line still too long is cut.
// Logs what was left out.
void FitLines(unsigned int seq, std::vector<std::string>& lines, std::size_t room) {
  std::vector<std::string> left_out;
  std::size_t size = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) size += (i ? 2 : 0) + EscapedSize(lines[i]);
  while (size > room && lines.size() > 1) {
    size -= EscapedSize(lines.back()) + 2;
    left_out.push_back(LineLabel(lines.back()));
    lines.pop_back();
  }
  std::ostringstream log;
  log << "The answer would pass the mail server's line limit of " << kel::kMaxServerLine
      << " bytes: ";
  if (!left_out.empty()) {
    log << "left out " << left_out.size() << (left_out.size() == 1 ? " line" : " lines") << " (";
    for (auto it = left_out.rbegin(); it != left_out.rend(); ++it)
      log << (it == left_out.rbegin() ? "" : ", ") << *it;
    log << ")";
  }
  if (size > room && !lines.empty()) {
    if (!left_out.empty()) log << ", and ";
    log << "cut the line " << LineLabel(lines.front());
    // Cut as its escape is cut, then read back: JoinLines escapes it again.
    lines.front() = Unescape(EscapeToFit(lines.front(), room));
  }
  kel::logline(seq) << log.str();
}

bool IsEmptyLine(const std::string& line) {
  // A line end written as CR LF leaves its CR behind on this platform.
  return line.empty() || line == "\r";
}

}  // namespace

ExtFilter::ExtFilter() : Helper("REJECTED") {
  std::srand(static_cast<unsigned>(kel::SystemTime()));
}

ExtFilter::~ExtFilter() = default;

bool ExtFilter::Accepts(const std::string& command) { return command == "file"; }

std::string ExtFilter::RequestedPath(const std::string& params) {
  if (params.size() < 2 || params.front() != '"') return params;
  bool too_large = false;
  const DataSet value = DataSet::FromStringBounded(params, kMaxPathNodes, too_large);
  if (value.IsNull() || value->type != DataSet::STRING) return params;
  return value->text;
}

std::string ExtFilter::LineRoom() {
  std::vector<std::string>& rooms = KeptLineRooms();
  if (rooms.empty()) return {};
  std::string room = std::move(rooms.back());
  rooms.pop_back();
  room.clear();
  return room;
}

void ExtFilter::PrepareThread() {
  // The rooms a usual request fills: the message's first read, the lines of a verdict that adds
  // headers, their list, and the joined lines and answer. Each kept room is cleared before it
  // is written, so what these hold is never read.
  RequestRooms& rooms = KeptRequestRooms();
  if (rooms.message.capacity() < kel::kFirstReadRoom) rooms.message.Resize(kel::kFirstReadRoom);
  while (rooms.lineRooms.size() < kPreparedLineRooms) {
    rooms.lineRooms.emplace_back();
    rooms.lineRooms.back().reserve(kPreparedLineRoom);
  }
  rooms.lineList.reserve(kKeptLineRooms);
  rooms.text.reserve(kPreparedAnswerRoom);
  rooms.answer.reserve(kPreparedAnswerRoom);
}

std::vector<std::string> ExtFilter::LineList() {
  std::vector<std::string> list;
  list.swap(KeptLineList());
  return list;
}

std::size_t ExtFilter::AnswerTextRoom(unsigned int seq, int action) {
  // The number, the verdict word, a blank and the two quotes, and the line end.
  const std::size_t fixed = DecimalDigits(seq) + std::strlen(VerdictWord(action)) + 3 + 1;
  return kel::kMaxServerLine > fixed ? kel::kMaxServerLine - fixed : 0;
}

void ExtFilter::Process(unsigned int seq, const std::string& /*command*/,
                        const std::string& params) {
  // The request's log lines and its answer go out in one write, when this ends.
  const kel::BatchedLines batch;
  const std::string path = RequestedPath(params);
  // Held open while the scan runs, as the server expects the file to stay put until answered.
  // Only a regular file is a message: a FIFO would hold the request loop, and all mail with
  // it, and a device such as /dev/zero never ends. Opened first: a file that is there needs no
  // other look; one that does not open is then told apart from one that is missing.
  struct HeldFile {
    HeldMessage held;
    ~HeldFile() {
      if (held.fd >= 0) kel::CloseFileDescriptor(held.fd);
    }
  } message;
  // The message is read whole as it is opened, into a room kept from one request to the next.
  RequestRooms& kept = KeptRequestRooms();
  kel::ByteRoom& room = kept.message;
  bool whole = false;
  const auto open = [&] {
    message.held.fd =
        kel::OpenAndReadRegularFile(path, room, &message.held.size, &whole, kMaxHeldMessageBytes);
    message.held.text = whole ? &room : nullptr;
  };
  open();
  // Out of descriptors or memory, the fault is the filter's, not the file's: the parts above
  // let go of what they hold idle and keep from taking more until this request is answered.
  std::optional<DescriptorReliefScope> relief;
  if (const int error = errno; message.held.fd < 0 && kel::IsOutOfDescriptors(error)) {
    kel::logline(seq) << "Error: the filter is out of descriptors or memory ("
                      << std::strerror(error)
                      << ") opening the message file; freeing idle descriptors and trying again";
    relief.emplace();
    open();
    if (const int again = errno; message.held.fd < 0 && kel::IsOutOfDescriptors(again)) {
      // Still out: the server keeps the message and offers it again, rather than let it pass
      // unscanned as an unreadable file would.
      kel::logline(seq) << "Error: still out of descriptors or memory (" << std::strerror(again)
                        << "), the message will be scanned later";
      kel::WriteLogMessage(seq, {}, "Postponing message");
      kel::outline() << seq << " REJECTED \"" << kOutOfDescriptorsText << '"';
      return;
    }
  }
  if (message.held.fd < 0) {
    const char* what =
        kel::FileExists(path) ? "Error: unable to open file " : "Error: File Not Found ";
    const std::size_t room = AnswerTextRoom(seq, kAccept) - std::strlen(what);
    kel::outline() << seq << " OK \"" << what << EscapeToFit(path, room) << '"';
    return;
  }

  Result result = Filter(seq, path, message.held);
  // The joined lines and the answer line are put together in buffers kept for the next request,
  // and written whole, without a stream each.
  std::string& text = kept.text;
  std::string& answer = kept.answer;
  text.clear();
  AppendJoinedLines(text, result.lines);
  int action = result.action;
  if (action == kAddHeaders && text.empty()) action = kAccept;
  if ((action == kPostpone || action == kReject || action == kAddHeaders) &&
      text.size() > AnswerTextRoom(seq, action)) {
    FitLines(seq, result.lines, AnswerTextRoom(seq, action));
    text.clear();
    AppendJoinedLines(text, result.lines);
  }

  answer.clear();
  kel::AppendDecimal(answer, seq);
  const auto quoted = [&answer, &text](const char* verdict) {
    answer += verdict;
    answer += " \"";
    answer += text;
    answer += '"';
  };
  switch (action) {
    case kPostpone:
      kel::WriteLogMessage(seq, {}, "Postponing message");
      quoted(" REJECTED");
      break;
    case kReject:
      kel::WriteLogMessage(seq, {}, "Rejecting message");
      quoted(" ERROR");
      break;
    case kDiscard:
      kel::WriteLogMessage(seq, {}, "Discarding message");
      answer += " DISCARD";
      break;
    case kAddHeaders:
      kel::WriteLogMessage(seq, {}, "Adding Header(s) to message");
      quoted(" ADDHEADER");
      break;
    case kAccept:
      kel::WriteLogMessage(seq, {}, "Accepting message");
      answer += " OK";
      break;
    default:
      // The server waits for one answer per request, so an unknown verdict must still
      // be answered; letting the message through is the safe choice.
      kel::logline(seq) << "Unknown action " << action << ", accepting message";
      answer += " OK";
      break;
  }
  kel::WriteLine(answer);
  KeepLineRooms(result.lines);
  // A rare long answer does not keep its room until the next request.
  if (answer.capacity() > kKeptAnswerBytes) {
    std::string().swap(answer);
    std::string().swap(text);
  }
}

bool ExtFilter::HasEnvelope(std::ifstream& message) {
  if (!message.is_open()) return false;
  message.clear();
  message.seekg(0);
  std::string line;
  char c;
  while (line.size() < kEnvelopeTestBytes && message.get(c) && c != '\n') line += c;
  message.clear();
  message.seekg(0);
  return line.size() >= 3 && kel::IsAlpha(line[0]) && kel::IsSpace(line[1]);
}

bool ExtFilter::SkipEnvelope(std::ifstream& message) {
  if (!HasEnvelope(message)) return false;
  std::string line;
  while (std::getline(message, line)) {
    if (IsEmptyLine(line)) break;
  }
  return true;
}

}  // namespace cgp
