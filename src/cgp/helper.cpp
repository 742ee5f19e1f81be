// The helper protocol's request loop.
#include "cgp/helper.h"

#include <iostream>

#include "cgp/escape.h"
#include "kel/exception.h"
#include "kel/log.h"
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

}  // namespace

Helper::Helper(const std::string& rejectWord) : reject_text_(" " + rejectWord + " ") {}

Helper::~Helper() = default;

unsigned int Helper::Intf(unsigned int /*version*/) { return 3; }

void Helper::OnQuit() {}

std::string Helper::JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return Escape(joined);
}

void Helper::Run() { Run(std::cin); }

void Helper::Run(std::istream& input) {
  kel::logline() << "Ready to receive INTF command.";
  bool quitting = false;
  std::string line;
  std::vector<std::string> pieces;
  for (;;) {
    if (!input.good()) break;
    std::getline(input, line);
    // A last line without a line end is still served; an empty read at the end is not.
    if (line.empty() && !input.good()) break;

    kel::SplitInto(line, kDelimiters, pieces, 3);
    const std::string seqText = pieces.size() > 0 ? pieces[0] : std::string();
    const std::string command = pieces.size() > 1 ? kel::ToLowerCopy(pieces[1]) : std::string();
    const std::string params = pieces.size() > 2 ? pieces[2] : std::string();

    if (seqText.empty()) {
      kel::outline() << "(null) FAILURE";
      continue;
    }
    const unsigned int seq = kel::FromString<unsigned int>(seqText);

    if (quitting) {
      kel::outline() << seqText << reject_text_ << '"' << kQuitRefusal << '"';
      continue;
    }
    if (command.empty()) {
      kel::outline() << seqText << " FAILURE";
      continue;
    }

    // The protocol's own commands echo the sequence text before it is examined.
    if (command == "intf") {
      intf_done_ = true;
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
      kel::outline() << seqText << reject_text_ << '"' << kSeqNotNumber << '"';
    } else if (params.empty()) {
      kel::outline() << seqText << " FAILURE \"" << kMissingParameters << '"';
    } else if (!Accepts(command)) {
      kel::outline() << seqText << " FAILURE";
    } else {
      // The derived class's initialisation must run before its first request, also when
      // the server sends no INTF.
      if (!intf_done_) {
        Intf(3);
        intf_done_ = true;
      }
      Process(seq, command, params);
    }
  }
}

}  // namespace cgp
