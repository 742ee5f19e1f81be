// Whole-line output on standard output, the mail server's helper channel. outline writes one
// line as it is; logline writes a prefixed log message and counts a message that repeats its
// module's previous one instead of printing it. Both collect text with << and write when they
// are destroyed, one block under the process-wide output mutex. No line written is longer than
// kMaxServerLine: a log line is split into lines that each carry its prefix, any other line is
// cut (its callers build answers that fit). Nothing here throws from a destructor. Also the base
// of stream manipulators (ostream_func) and Double/Float.
#pragma once
#include <charconv>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace kel {

// Longest line the mail server takes from a helper program, its line end included. Every answer
// and log line on standard output stays within it; what the server does with a longer one is
// unknown.
inline constexpr std::size_t kMaxServerLine = 4096;
// Ends a line that had to be cut to kMaxServerLine.
inline constexpr std::string_view kLineCutMark = "\xE2\x80\xA6";  // "…"
// Longest module name a log line carries; a longer one (a sequence text the server sent) is cut.
inline constexpr std::size_t kMaxLogModule = 256;

// Collects text; writes nothing itself.
class ostream_base : public std::ostream {
 public:
  ostream_base();
  ~ostream_base() override;
  ostream_base(const ostream_base&) = delete;
  ostream_base& operator=(const ostream_base&) = delete;

  // The text collected so far.
  std::string Text() const { return buffer_.str(); }

 protected:
  // The text collected so far, without a copy; valid until more is collected.
  std::string_view View() const { return buffer_.view(); }

 private:
  std::stringbuf buffer_;
};

// One output line: trailing line feeds are dropped and exactly one is written.
class outline : public ostream_base {
 public:
  outline() = default;
  ~outline() override;
};

// One log message: "* " + "[request] " (when not 0) + "module: " (when not empty) + text, the
// prefix repeated on every inner line.
class logline : public ostream_base {
 public:
  logline() = default;
  explicit logline(unsigned int request) : request_(request) {}
  explicit logline(const std::string& module) : module_(module) {}
  logline(unsigned int request, const std::string& module) : module_(module), request_(request) {}
  ~logline() override;

 private:
  std::string module_;
  unsigned int request_ = 0;
};

// What outline and logline write, for a caller that has the whole text already (a stream costs
// more to set up than a short line costs to write). WriteLine writes text as one output line
// (each inner line longer than the limit cut, ending in kLineCutMark); WriteLogMessage writes it
// as the log message of request (0: none) and module (empty: none), a long line split into
// several that each carry the prefix. Both throw what writing a string may throw.
void WriteLine(std::string_view text);
void WriteLogMessage(unsigned int request, const std::string& module, std::string_view text);
// Makes on the calling thread the buffers its log messages are built and written in, with room
// for a usual line (the scan's thread calls it at the start, so that its first message does
// not). Writes nothing.
void PrepareLogThread();
// Two messages of one request and module, written as WriteLogMessage would write each in turn.
void WriteLogMessages(unsigned int request, const std::string& module, std::string_view first,
                      std::string_view second);

// While one lives on a thread, the log and output lines of that thread are dropped (and still
// counted by LogWritesOfThisThread): an explanation runs the scan without writing its log.
class QuietLines {
 public:
  QuietLines();
  ~QuietLines();
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;
};

// While one lives on a thread, the lines that thread writes are gathered instead of written, and
// go out together in one write when the outermost one ends (or once they pass kMaxBatchedBytes):
// a request's log lines and its answer cost the reader of the pipe one wake-up, not one a line.
// Lines keep their order; another thread's lines may go out in between.
class BatchedLines {
 public:
  BatchedLines();
  ~BatchedLines();
  BatchedLines(const BatchedLines&) = delete;
  BatchedLines& operator=(const BatchedLines&) = delete;
};
inline constexpr std::size_t kMaxBatchedBytes = 64 * 1024;
// Writes what this thread gathered so far and goes on gathering: called before a step that may
// take long (a program run on the message), so that a request which hangs there, or is killed
// for it, has left its lines in the server's log.
void FlushBatchedLines();
// For a crash handler, before its own lines: writes what this thread gathered, without the output
// mutex (the thread that crashed may hold it), and ends the gathering on the thread for good.
void FlushBatchedLinesOnCrash();

// While one lives, the lines of the thread that made it are gathered and go out together in one
// write: when they pass kMaxBatchedBytes, when FlushGatheredLines is called, when another thread
// writes a line (the gathered ones go out first, so lines keep the order they were written in,
// whichever thread wrote them), and when it ends. A learning run's line for each file then costs
// the reader of the pipe one wake-up in hundreds. At most one lives at a time.
class GatheredLines {
 public:
  GatheredLines();
  ~GatheredLines();
  GatheredLines(const GatheredLines&) = delete;
  GatheredLines& operator=(const GatheredLines&) = delete;
};
// Writes what was gathered so far, from any thread.
void FlushGatheredLines();

// Where every log and output line goes from now on: the descriptor fd, or standard output for
// -1 (the default). The explain mode keeps standard output for its answers.
void SetOutputDescriptor(int fd);

// Appends the decimal text of an unsigned number, as a stream prints it.
inline void AppendDecimal(std::string& out, unsigned long long value) {
  char digits[24];
  out.append(digits, static_cast<std::size_t>(
                         std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// Base of values that print themselves into a stream with <<.
class ostream_func {
 public:
  virtual std::ostream& operator()(std::ostream& out) const = 0;
  virtual ~ostream_func() = default;
  // The text the value prints.
  std::string Str() const;
};

std::ostream& operator<<(std::ostream& out, const ostream_func& func);

// Prints a value in fixed notation with the given number of decimals, leaving the stream's
// format as it was.
class Double : public ostream_func {
 public:
  Double(double value, int decimals) : value_(value), decimals_(decimals) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  double value_;
  int decimals_;
};

class Float : public ostream_func {
 public:
  Float(float value, int decimals) : value_(value), decimals_(decimals) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  float value_;
  int decimals_;
};

// Most bytes of a peer's text that a log line or message shows; longer text is cut and ends
// in "…".
inline constexpr std::size_t kMaxLoggedPeerText = 1024;

// A peer's text made fit for a log line: control bytes escaped ("\x1B"), cut after
// kMaxLoggedPeerText bytes.
std::string PeerTextForLog(const std::string& text);

}  // namespace kel
