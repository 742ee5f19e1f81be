// Child programs: kel::Process starts a program from an argument vector (never through a
// shell) with its standard input, output and error on pipes, which the caller reaches as C
// streams, and no other descriptor of the filter. Start failures throw (kel::FileNotFoundException,
// kel::ArgumentListTooLongException, kel::FileNotExecutableException, or kel::Exception "Unknown
// Error"). The last handle closes the streams and waits for the child. A caller that must not stall
// on a hanging child waits with a time limit (WaitDiscardingOutput), which kills the child when the
// time runs out.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kel/ptr.h"

namespace kel {

// The record shared by the handles of one child.
struct _process {
  pid_t process = -1;           // the running child; -1 until started and after it was reaped
  int status = 0;               // wait status once reaped
  std::FILE* input = nullptr;   // the parent's end of the child's standard input ("wb")
  std::FILE* output = nullptr;  // the parent's end of the child's standard output ("rb")
  std::FILE* errors = nullptr;  // the parent's end of the child's standard error ("rb")

  _process() = default;
  _process(const _process&) = delete;
  _process& operator=(const _process&) = delete;
  // Closes the streams first, so that a child blocked on a full pipe sees it closed, then waits.
  ~_process();

  void Wait();
  // Non-blocking: reaps the child when it has ended; true when it has (or was reaped before).
  bool TryReap();
};

class Process : public ptr<_process> {
 public:
  Process() = default;
  // Starts program (tested and run exactly at this path, no search) with the arguments after it.
  Process(const std::string& program, const std::vector<std::string>& arguments);
  // The same, with "NAME=value" entries that replace or add to the filter's own environment.
  Process(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment);

  // Waits without time limit until the child has ended; at once when it was already reaped.
  void Wait();
  // For a child whose output nobody needs: closes its standard input, reads and throws away what
  // it writes on its output and error (so it never blocks on a full pipe), and waits until it has
  // ended, at most timeout. True when it ended in time; otherwise the child is killed (SIGKILL),
  // reaped, and false is returned.
  bool WaitDiscardingOutput(std::chrono::milliseconds timeout);

 private:
  void Start(const std::string& program, const std::vector<std::string>& arguments,
             char* const* environment);
};

}  // namespace kel
