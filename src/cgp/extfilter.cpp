// The External Filter layer: FILE requests and the answer lines of a verdict.
#include "cgp/extfilter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cgp/descriptor_relief.h"
#include "cgp/escape.h"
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

void ExtFilter::Process(unsigned int seq, const std::string& /*command*/,
                        const std::string& params) {
  const std::string& path = params;
  // Held open while the scan runs, as the server expects the file to stay put until answered.
  // Only a regular file is a message: a FIFO would hold the request loop, and all mail with
  // it, and a device such as /dev/zero never ends. Opened first: a file that is there needs no
  // other look; one that does not open is then told apart from one that is missing.
  struct HeldFile {
    int fd;
    ~HeldFile() {
      if (fd >= 0) kel::CloseFileDescriptor(fd);
    }
  } message{kel::OpenRegularFileForReading(path, &heldMessageSize_)};
  // Out of descriptors or memory, the fault is the filter's, not the file's: the parts above
  // let go of what they hold idle and keep from taking more until this request is answered.
  std::optional<DescriptorReliefScope> relief;
  if (const int error = errno; message.fd < 0 && kel::IsOutOfDescriptors(error)) {
    kel::logline(seq) << "Error: the filter is out of descriptors or memory ("
                      << std::strerror(error)
                      << ") opening the message file; freeing idle descriptors and trying again";
    relief.emplace();
    message.fd = kel::OpenRegularFileForReading(path, &heldMessageSize_);
    if (const int again = errno; message.fd < 0 && kel::IsOutOfDescriptors(again)) {
      // Still out: the server keeps the message and offers it again, rather than let it pass
      // unscanned as an unreadable file would.
      kel::logline(seq) << "Error: still out of descriptors or memory (" << std::strerror(again)
                        << "), the message will be scanned later";
      kel::WriteLogMessage(seq, {}, "Postponing message");
      kel::outline() << seq << " REJECTED \"" << kOutOfDescriptorsText << '"';
      return;
    }
  }
  if (message.fd < 0) {
    if (!kel::FileExists(path)) {
      kel::outline() << seq << " OK \"Error: File Not Found " << Escape(path) << '"';
    } else {
      kel::outline() << seq << " OK \"Error: unable to open file " << Escape(path) << '"';
    }
    return;
  }

  // Filter may read the held file for the time of its run only (also when it throws).
  struct Lending {
    int& slot;
    ~Lending() { slot = -1; }
  } lending{heldMessageFile_};
  heldMessageFile_ = message.fd;
  Result result = Filter(seq, path);
  // The joined lines and the answer line are put together in buffers kept for the next request,
  // and written whole, without a stream each.
  thread_local std::string text;
  thread_local std::string answer;
  text.clear();
  AppendJoinedLines(text, result.lines);
  int action = result.action;
  if (action == kAddHeaders && text.empty()) action = kAccept;

  answer.clear();
  kel::AppendDecimal(answer, seq);
  const auto quoted = [](const char* verdict) {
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
