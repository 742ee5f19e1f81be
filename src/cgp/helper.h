// The mail server's helper protocol: one request line in, one answer line out, matched by the
// sequence number the server chooses. cgp::Helper runs the request loop, answers the protocol's
// own commands (INTF, KEY, QUIT, CRASH) and hands every other request to its derived class.
// Malformed request lines are answered, never dropped; exceptions of the derived class's
// operations (and the CRASH request's kel::Exception) pass through Run to its caller.
#pragma once
#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "kel/mutex.h"

namespace cgp {

// Longest request line served: a sequence number, a command and a message file's path take a few
// hundred bytes. A longer line is answered FAILURE and skipped up to its line end, never held
// whole.
inline constexpr std::size_t kMaxRequestLine = 8192;
// Longest sequence text the loop's own answers echo; the server's are a few digits, and a longer
// one is cut, so that no answer passes the server's line limit (kel::kMaxServerLine).
inline constexpr std::size_t kMaxEchoedSequence = 256;

class Helper : private kel::noncopyable {
 public:
  // The reject word ("REJECTED" for an External Filter) with a blank before and after it is
  // the text that refused requests carry.
  explicit Helper(const std::string& rejectWord);
  virtual ~Helper();

  // The request loop on standard input; returns when the input ends.
  void Run();
  // The same loop on the given input; answers and log lines still go to standard output.
  void Run(std::istream& input);

  // The lines joined with line feeds and escaped with cgp::Escape; "" for no lines.
  static std::string JoinLines(const std::vector<std::string>& lines);
  // JoinLines's text appended to out.
  static void AppendJoinedLines(std::string& out, const std::vector<std::string>& lines);

  // Called for an INTF request (and once, with 3, before the first request that reaches
  // Process when the server sent none); returns the protocol version to announce.
  virtual unsigned int Intf(unsigned int version);
  // Called for a QUIT request before its answer is written.
  virtual void OnQuit();
  // Serves one request of an accepted (lower-cased) command and writes its one answer line,
  // beginning with the sequence number.
  virtual void Process(unsigned int seq, const std::string& command, const std::string& params) = 0;
  // True when Process serves the lower-cased command.
  virtual bool Accepts(const std::string& command) = 0;

 protected:
  const std::string& RejectText() const { return rejectText_; }
  bool IntfDone() const { return intfDone_; }

 private:
  bool intfDone_ = false;
  std::string rejectText_;
};

}  // namespace cgp
