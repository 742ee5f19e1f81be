// The helper protocol's request loop.
#include "cgp/helper.h"

#include <istream>
#include <streambuf>

#include "cgp/escape.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/standard_input.h"
#include "kel/strings.h"

namespace cgp {

namespace {

// Request lines are split at runs of these; a line end inside a line counts as a blank.
constexpr const char* kDelimiters = " \r\n";

// The request loop's own answers.
constexpr const char* kQuitRefusal =
    "QUIT command received, filter is shut down. Please restart the filter.";
constexpr const char* kQuitAnswer =
    "Filter is shut down and waiting for standard output to be closed";
constexpr const char* kSeqNotNumber = "Error: seqID should be a number";
constexpr const char* kMissingParameters = "Missing parameter(s)";

enum class LineRead { kLine, kTooLong, kEnd };

// One request line without its LF. A line longer than kMaxRequestLine keeps only its first
// kMaxRequestLine bytes; the rest is read and dropped up to the line end. kEnd when the input
// ended before anything was read; a last line without a line end is still a line.
LineRead ReadRequestLine(std::istream& input, std::string& line) {
  line.clear();
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr || !input.good()) return LineRead::kEnd;
  bool any = false;
  bool tooLong = false;
  for (;;) {
    // Straight from the buffer: a request is read byte by byte, and the stream's own get
    // would flush its tied stream before every byte.
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      input.setstate(std::ios::eofbit);
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxRequestLine)
      line.push_back(static_cast<char>(c));
    else
      tooLong = true;
  }
  if (!any) return LineRead::kEnd;
  return tooLong ? LineRead::kTooLong : LineRead::kLine;
}

}  // namespace

Helper::Helper(const std::string& rejectWord) : rejectText_(" " + rejectWord + " ") {}

Helper::~Helper() = default;

unsigned int Helper::Intf(unsigned int /*version*/) { return 3; }

void Helper::OnQuit() {}

std::string Helper::JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  AppendJoinedLines(joined, lines);
  return joined;
}

void Helper::AppendJoinedLines(std::string& out, const std::vector<std::string>& lines) {
  // The escapes go byte by byte, so each line is escaped on its own, straight into the result,
  // and the line end between two lines is written as its escape.
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  out.reserve(out.size() + size + size / 8);
  const char* lineEnd = kDataEscapes.Find('\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += lineEnd;
    AppendEscaped(out, lines[i]);
  }
}

void Helper::Run() { Run(kel::StandardInput()); }

void Helper::Run(std::istream& input) {
  kel::logline() << "Ready to receive INTF command.";
  bool quitting = false;
  std::string line;
  std::vector<std::string> pieces;
  for (;;) {
    // A last line without a line end is still served; an empty read at the end is not.
    const LineRead read = ReadRequestLine(input, line);
    if (read == LineRead::kEnd) break;

    kel::SplitInto(line, kDelimiters, pieces, 3);
    std::string seqText = pieces.size() > 0 ? pieces[0] : std::string();
    const std::string command = pieces.size() > 1 ? kel::ToLowerCopy(pieces[1]) : std::string();
    const std::string params = pieces.size() > 2 ? pieces[2] : std::string();

    if (seqText.empty()) {
      kel::outline() << "(null) FAILURE";
      continue;
    }
    const unsigned int seq = kel::FromString<unsigned int>(seqText);
    if (seqText.size() > kMaxEchoedSequence) seqText.resize(kMaxEchoedSequence);

    if (quitting) {
      kel::outline() << seqText << rejectText_ << '"' << kQuitRefusal << '"';
      continue;
    }
    if (read == LineRead::kTooLong) {
      kel::logline() << "Request line longer than " << kMaxRequestLine << " bytes skipped";
      kel::outline() << seqText << " FAILURE";
      continue;
    }
    if (command.empty()) {
      kel::outline() << seqText << " FAILURE";
      continue;
    }

    // The protocol's own commands echo the sequence text before it is examined.
    if (command == "intf") {
      intfDone_ = true;
      const unsigned int version = params.empty() ? 1 : kel::FromString<unsigned int>(params);
      const unsigned int announced = Intf(version);
      kel::outline() << seqText << " INTF " << announced;
      continue;
    }
    if (command == "key") {
      kel::outline() << seqText << " OK";
      continue;
    }
    if (command == "quit") {
      quitting = true;
      kel::logline(seqText) << "Filter is shutting down...";
      OnQuit();
      kel::outline() << seqText << " OK \"" << kQuitAnswer << '"';
      continue;
    }
    if (command == "crash") throw kel::Exception("unhandled exception request", 0);

    if (seq == 0 && seqText != "0") {
      kel::outline() << seqText << rejectText_ << '"' << kSeqNotNumber << '"';
    } else if (params.empty()) {
      kel::outline() << seqText << " FAILURE \"" << kMissingParameters << '"';
    } else if (!Accepts(command)) {
      kel::outline() << seqText << " FAILURE";
    } else {
      // The derived class's initialisation must run before its first request, also when
      // the server sends no INTF.
      if (!intfDone_) {
        Intf(3);
        intfDone_ = true;
      }
      Process(seq, command, params);
    }
  }
}

}  // namespace cgp
