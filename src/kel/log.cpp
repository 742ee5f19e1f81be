// Output and log lines on standard output, the repeat table, and the Double/Float manipulators.
// Lock order: the log-repeat mutex before the output mutex.
#include "kel/log.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <unordered_map>

#include "kel/log_repeats.h"
#include "kel/log_writes.h"
#include "kel/mutex.h"
#include "kel/safe_text.h"

namespace kel {

namespace {

// The process-wide mutexes and table are never destroyed: threads and static destructors may
// still log while the process exits.
MutexInterface& OutputMutex() {
  static MutexInterface* mutex = new MutexInterface();
  return *mutex;
}

MutexInterface& RepeatMutex() {
  static MutexInterface* mutex = new MutexInterface();
  return *mutex;
}

// The room a thread's line buffer keeps between messages.
constexpr std::size_t kKeptLineBytes = 4096;
// The room PrepareLogThread gives it: a usual log line with its prefix.
constexpr std::size_t kPreparedLineBytes = 256;
// The room PrepareLogThread gives a thread's batched lines: a usual request's lines and its
// answer, which a scan gathers into one write.
constexpr std::size_t kPreparedBatchBytes = 1024;

// Lines handed to the log by this thread (LogWritesOfThisThread).
thread_local std::uint64_t tLogWrites = 0;
// Scopes of QuietLines alive on this thread: while there is one, its lines are dropped.
thread_local int tQuietScopes = 0;
// Where the lines go: -1 for standard output.
std::atomic<int> gOutputDescriptor{-1};
// Scopes of BatchedLines alive on this thread, and the lines they gathered.
thread_local int tBatchScopes = 0;
thread_local std::string tBatched;

// The lines a GatheredLines holds, guarded by the output mutex, and whether this thread made it.
std::string gGathered;
thread_local bool tGathers = false;

struct LastMessage {
  std::string text;
  unsigned int count = 0;
};

// Module name -> its last message; guarded by RepeatMutex, entries never removed.
std::unordered_map<std::string, LastMessage>& RepeatTable() {
  static auto* table = new std::unordered_map<std::string, LastMessage>();
  return *table;
}

// Where text may be cut to at most max bytes without splitting a UTF-8 character: max, moved
// back over at most three continuation bytes.
std::size_t CutPoint(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t at = max;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
       ++back)
    --at;
  return at == 0 ? max : at;
}

// The text with every inner line longer than the server's limit cut, ending in the cut mark.
std::string FittedLines(std::string_view text) {
  constexpr std::size_t kRoom = kMaxServerLine - 1 - kLineCutMark.size();
  std::string fitted;
  fitted.reserve(text.size());
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    if (line.size() + 1 <= kMaxServerLine) {
      fitted.append(line);
    } else {
      fitted.append(line.substr(0, CutPoint(line, kRoom)));
      fitted.append(kLineCutMark);
    }
    if (end == text.size()) break;
    fitted.push_back('\n');
    from = end + 1;
  }
  return fitted;
}

// Writes text to where the lines go, whole unless writing fails.
void WriteAll(std::string_view left) {
  const int chosen = gOutputDescriptor.load(std::memory_order_relaxed);
  const int fd = chosen >= 0 ? chosen : ::fileno(stdout);
  while (!left.empty()) {
    const ssize_t written = ::write(fd, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    // As the stream would, a line that cannot be written is lost.
    if (written <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Whole lines in one write under the output mutex. They go to standard output's descriptor
// itself, as the stream's write and flush of every line would do, without the stream's buffer;
// whatever the stream still holds is written first, so lines keep their order.
void WriteOut(std::string_view left) {
  MutexLock lock(OutputMutex());
  if (::__fpending(stdout) != 0) std::fflush(stdout);
  if (!gGathered.empty()) {
    WriteAll(gGathered);
    gGathered.clear();
  }
  WriteAll(left);
}

// Gathers a line of the thread that made the GatheredLines; under the output mutex.
void Gather(std::string_view text) {
  MutexLock lock(OutputMutex());
  gGathered.append(text);
  gGathered.push_back('\n');
  if (gGathered.size() < kMaxBatchedBytes) return;
  if (::__fpending(stdout) != 0) std::fflush(stdout);
  WriteAll(gGathered);
  gGathered.clear();
}

// Writes the lines the thread gathered, keeping the room for the next ones.
void WriteBatched() {
  if (tBatched.empty()) return;
  WriteOut(tBatched);
  tBatched.clear();
  if (tBatched.capacity() > kMaxBatchedBytes) std::string().swap(tBatched);
}

// The buffer WriteOutputLine copies a thread's line and its end into, kept for its next line.
std::string& KeptOutputLine() {
  thread_local std::string whole;
  return whole;
}

// One whole line (trailing line feeds dropped, one added), written at once or, within a
// BatchedLines, gathered. No line goes out longer than the server's limit.
void WriteOutputLine(std::string_view text) {
  ++tLogWrites;
  if (tQuietScopes != 0) return;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string fitted;
  if (text.size() + 1 > kMaxServerLine) {
    fitted = FittedLines(text);
    text = fitted;
  }
  if (tBatchScopes != 0) {
    tBatched.append(text);
    tBatched.push_back('\n');
    if (tBatched.size() >= kMaxBatchedBytes) WriteBatched();
    return;
  }
  if (tGathers) {
    Gather(text);
    return;
  }
  // The line and its end are copied into one buffer, kept for the thread's next line: a write of
  // one piece costs the kernel less than a writev of two, and the copy is short.
  std::string& whole = KeptOutputLine();
  whole.assign(text);
  whole.push_back('\n');
  WriteOut(whole);
  // A rare long line does not keep its room for the life of the thread.
  if (whole.capacity() > kKeptLineBytes) std::string().swap(whole);
}

}  // namespace

ostream_base::ostream_base() : std::ostream(nullptr) { rdbuf(&buffer_); }

ostream_base::~ostream_base() = default;

outline::~outline() {
  try {
    WriteOutputLine(View());
  } catch (...) {
    // Nothing may leave a destructor; a line that cannot be written is lost.
  }
}

logline::~logline() {
  try {
    WriteLogMessage(request_, module_, View());
  } catch (...) {
    // Nothing may leave a destructor; a message that cannot be written is lost.
  }
}

void WriteLine(std::string_view line) { WriteOutputLine(line); }

std::uint64_t LogWritesOfThisThread() { return tLogWrites; }

namespace {

// The buffer PutLogMessage builds a thread's lines in, kept for its next message.
std::string& KeptLogLine() {
  thread_local std::string line;
  return line;
}

// The line (or lines) of one message that has passed the repeat table, with its prefix, handed to
// where the thread's lines go.
void PutLogMessage(unsigned int request, const std::string& module, std::string_view text) {
  // "* " + "[request] " + "module: ", built in place.
  char number[16];
  const std::size_t digits =
      request != 0 ? static_cast<std::size_t>(
                         std::to_chars(number, number + sizeof number, request).ptr - number)
                   : 0;
  // A module name the server chose (the sequence text of a QUIT) must not fill the line.
  const std::string_view name = std::string_view(module).substr(0, CutPoint(module, kMaxLogModule));
  // Built in a buffer kept for the next message, the prefix written into it at once; while the
  // thread batches its lines, straight after the ones it holds: each inner line is within the
  // server's limit already, so that WriteOutputLine would append it as it stands.
  std::string& line = KeptLogLine();
  const bool batched = tBatchScopes != 0;
  std::string& target = batched ? tBatched : line;
  const std::size_t base = batched ? tBatched.size() : 0;
  const std::size_t prefix =
      2 + (digits != 0 ? digits + 3 : 0) + (name.empty() ? 0 : name.size() + 2);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::size_t room = kMaxServerLine - 1 - prefix;
  // The usual message, one line within the server's limit, is sized with its prefix (and, while
  // batched, its line end) at once and copied in after it.
  const bool one_line = text.size() <= room &&
                        (text.empty() || std::memchr(text.data(), '\n', text.size()) == nullptr);
  const std::size_t line_end = batched ? 1 : 0;
  target.resize(base + prefix + (one_line ? text.size() + line_end : 0));
  char* out = target.data() + base;
  *out++ = '*';
  *out++ = ' ';
  if (digits != 0) {
    *out++ = '[';
    out = std::copy_n(number, digits, out);
    *out++ = ']';
    *out++ = ' ';
  }
  if (!name.empty()) {
    out = std::copy(name.begin(), name.end(), out);
    *out++ = ':';
    *out = ' ';
  }
  if (one_line) {
    if (!text.empty()) std::memcpy(target.data() + base + prefix, text.data(), text.size());
    if (batched) target.back() = '\n';
  } else {
    // The prefix is repeated after every inner line end, and on every piece of an inner line
    // too long for the server: each piece is a log line of its own.
    bool first = true;
    for (std::size_t from = 0;;) {
      std::size_t end = text.find('\n', from);
      if (end == std::string_view::npos) end = text.size();
      std::string_view rest = text.substr(from, end - from);
      do {
        if (!first) {
          target.push_back('\n');
          target.append(target, base, prefix);
        }
        first = false;
        const std::string_view piece = rest.substr(0, CutPoint(rest, room));
        target.append(piece);
        rest.remove_prefix(piece.size());
      } while (!rest.empty());
      if (end == text.size()) break;
      from = end + 1;
    }
    if (batched) target.push_back('\n');
  }
  if (batched) {
    // What WriteOutputLine does with a line while the thread batches.
    ++tLogWrites;
    if (tBatched.size() >= kMaxBatchedBytes) WriteBatched();
    return;
  }
  WriteOutputLine(line);
  // A rare long message does not keep its room for the life of the thread.
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

}  // namespace

void PrepareLogThread() {
  KeptLogLine().reserve(kPreparedLineBytes);
  KeptOutputLine().reserve(kPreparedLineBytes);
  tBatched.reserve(kPreparedBatchBytes);
}

void WriteLogMessage(unsigned int request, const std::string& module, std::string_view text) {
  ++tLogWrites;
  // Nor does a quiet line count as its module's last message.
  if (tQuietScopes != 0) return;
  if (!module.empty()) {
    MutexLock lock(RepeatMutex());
    auto [entry, added] = RepeatTable().try_emplace(module);
    LastMessage& last = entry->second;
    if (!added && last.text == text) {
      ++last.count;
      return;
    }
    if (last.count > 1)
      WriteOutputLine("* " + module + ": (Last message repeated " + std::to_string(last.count) +
                      " times)");
    last.text.assign(text);
    last.count = 1;
  }
  PutLogMessage(request, module, text);
}

void WriteLogMessages(unsigned int request, const std::string& module, std::string_view first,
                      std::string_view second) {
  if (tQuietScopes == 0 && !module.empty()) {
    bool usual = false;
    {
      // The usual case: the module's last message was written once and neither text repeats
      // the one before it, so that the table ends on the second text, written once, and no
      // repeat line is due. Anything else goes the way of two single messages.
      MutexLock lock(RepeatMutex());
      auto& table = RepeatTable();
      const auto entry = table.find(module);
      if (entry != table.end()) {
        LastMessage& last = entry->second;
        usual = last.count == 1 && first != second && last.text != first;
        if (usual) last.text.assign(second);
      }
    }
    if (usual) {
      tLogWrites += 2;
      PutLogMessage(request, module, first);
      PutLogMessage(request, module, second);
      return;
    }
  }
  WriteLogMessage(request, module, first);
  WriteLogMessage(request, module, second);
}

BatchedLines::BatchedLines() { ++tBatchScopes; }

BatchedLines::~BatchedLines() {
  // After FlushBatchedLinesOnCrash the thread gathers nothing.
  if (tBatchScopes == 0 || --tBatchScopes != 0) return;
  try {
    WriteBatched();
  } catch (...) {
    // Nothing may leave a destructor; lines that cannot be written are lost.
  }
}

void FlushBatchedLines() {
  if (tBatchScopes != 0) WriteBatched();
}

void FlushBatchedLinesOnCrash() {
  tBatchScopes = 0;
  WriteAll(tBatched);
  tBatched.clear();
  // Only the thread that gathers may touch its lines without the output mutex.
  if (tGathers) {
    tGathers = false;
    WriteAll(gGathered);
    gGathered.clear();
  }
}

GatheredLines::GatheredLines() { tGathers = true; }

GatheredLines::~GatheredLines() {
  tGathers = false;
  try {
    FlushGatheredLines();
  } catch (...) {
    // Nothing may leave a destructor; lines that cannot be written are lost.
  }
}

void FlushGatheredLines() { WriteOut({}); }

QuietLines::QuietLines() { ++tQuietScopes; }

QuietLines::~QuietLines() { --tQuietScopes; }

void SetOutputDescriptor(int fd) { gOutputDescriptor.store(fd, std::memory_order_relaxed); }

void ResetLogRepeats() {
  MutexLock lock(RepeatMutex());
  RepeatTable().clear();
}

std::string ostream_func::Str() const {
  std::ostringstream out;
  (*this)(out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const ostream_func& func) { return func(out); }

namespace {

std::ostream& WriteFixed(std::ostream& out, double value, int decimals) {
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  out << std::fixed << std::setprecision(decimals) << value;
  out.flags(flags);
  out.precision(precision);
  return out;
}

}  // namespace

std::ostream& Double::operator()(std::ostream& out) const {
  return WriteFixed(out, value_, decimals_);
}

std::ostream& Float::operator()(std::ostream& out) const {
  return WriteFixed(out, value_, decimals_);
}

std::string PeerTextForLog(const std::string& text) {
  SafeTextForm form;
  form.maxBytes = kMaxLoggedPeerText;
  return SafeText(text, form);
}

}  // namespace kel
