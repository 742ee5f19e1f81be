// The External Filter layer of the helper protocol: serves FILE requests by calling the scan
// (Filter) on the named message file and turning its verdict into the answer line. The file's
// name is the request's parameter as it stands, or, when that is a quoted string of the data
// syntax, the string it holds. A missing or unreadable message file is answered OK with an
// explanatory text, so the message passes; a file that cannot be opened for want of descriptors
// or memory is tried again once after the descriptor relief (cgp/descriptor_relief.h), and then
// postponed (REJECTED), so that the server offers it again rather than let it pass unscanned. No
// answer is longer than the server's line limit (kel::kMaxServerLine): a verdict whose lines
// would not fit loses its last lines, and the log says which. Exceptions of Filter pass through
// to the request loop's caller.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "cgp/helper.h"

namespace kel {
class ByteRoom;
}

namespace cgp {

class ExtFilter : public Helper {
 public:
  // Action codes of a verdict.
  enum Action : int { kAccept = 0, kPostpone = 1, kReject = 2, kDiscard = 3, kAddHeaders = 4 };

  // The verdict of one scan: the action and, for add-headers the header lines, for postpone
  // and reject the lines of the reason text.
  struct Result {
    Result(int action = kAccept) : action(action) {}  // NOLINT: built from a bare code
    int action;
    std::vector<std::string> lines;
  };

  ExtFilter();
  ~ExtFilter() override;

  void Process(unsigned int seq, const std::string& command, const std::string& params) override;
  bool Accepts(const std::string& command) override;

  // The message file a FILE request's parameters name: a quoted data-syntax string read as the
  // string it holds (escapes undone), any other text as it stands.
  static std::string RequestedPath(const std::string& params);
  // The bytes that the quoted text of an answer to seq with the action's verdict may take, so
  // that the whole answer line, its line end included, fits the server's line limit.
  static std::size_t AnswerTextRoom(unsigned int seq, int action);

  // The message file that Process holds open while Filter runs (a regular file): Filter may read
  // it (from any offset, with pread) instead of opening the file again, but never closes it.
  // Process has read a file of at most kMaxHeldMessageBytes whole: text then holds it in its
  // first size bytes, and Filter may take the room over (swap it for another, which serves the
  // next request's read).
  struct HeldMessage {
    int fd = -1;
    std::uint64_t size = 0;  // when it was opened, or the bytes read
    kel::ByteRoom* text = nullptr;
  };
  // The largest message file that Process reads whole before Filter.
  static constexpr std::size_t kMaxHeldMessageBytes = 1 << 20;

  // An empty string for a line of a verdict, with the room of a line of an earlier answer on this
  // thread when one is kept: Process keeps the rooms of the lines it answered with, so that the
  // lines of most verdicts cost no heap request.
  static std::string LineRoom();
  // Makes on the calling thread what Process keeps there from one request to the next: the
  // thread that reads the requests calls it before the first, which then does not.
  static void PrepareThread();
  // An empty list for the lines of a verdict, with the room of the list of an earlier answer on
  // this thread when one is kept, as LineRoom does for a line.
  static std::vector<std::string> LineList();

  // The scan of one message file; the path is passed exactly as received.
  virtual Result Filter(unsigned int seq, const std::string& path, const HeldMessage& held) = 0;

  // True when the opened message file begins with the server's envelope block (its first line
  // is a letter, a white-space character and more); the stream is left at its start.
  static bool HasEnvelope(std::ifstream& message);
  // When HasEnvelope, drops the lines up to and including the first empty one and returns
  // true; otherwise returns false with the stream at its start.
  static bool SkipEnvelope(std::ifstream& message);
};

}  // namespace cgp
