// The scan's crash guard (Scanner::GuardedFilterMessage, scan/scanner.h). Before each scan
// the record file "data/processing" gets the try count and the message's path; a scan that
// returns clears it. When the filter dies in a scan, the record is still there when the server
// hands the same message over after the restart, so a message that killed the filter twice
// passes unscanned on its third arrival instead of blocking the queue.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cgp/core_values.h"
#include "core/command_line.h"
#include "core/process_state.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "scan/scanner.h"

namespace {

constexpr char kRecordFile[] = "data/processing";
// A message recorded this many times already is not scanned again.
constexpr int kMaxTries = 2;
constexpr char kControllerErrorText[] = "Tarnquill controller communication error";

// The record file, opened on first use and kept open; only the main thread uses it. A file that
// cannot be opened leaves the guard without protection, never without scanning. Read and written
// at its start with pread and pwrite: one system call each, where a stream would seek first. The
// record is read back from the file before every scan, not kept in memory, so that a record
// written by anyone else (a restarted filter's predecessor, an administrator) is what counts.
class ScanRecord {
 public:
  ScanRecord() = default;
  ~ScanRecord() { Close(); }
  ScanRecord(const ScanRecord&) = delete;
  ScanRecord& operator=(const ScanRecord&) = delete;

  // Opens the file below base (again when base changed, as tests do).
  void Open(const std::string& base) {
    if (base == base_ && fd_ >= 0) return;
    Close();
    base_ = base;
    path_ = base + kRecordFile;
    // Made when missing (as any new file of the process, 0666 less the umask), then opened for
    // reading and writing.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }

  // The try count and path of the record; 0 and "" when there is none. The path is valid until
  // the next Read.
  void Read(int& count, std::string_view& path) {
    count = 0;
    path = {};
    std::string& line = line_;
    line.clear();
    if (!ReadFirstLine(line)) return;
    const std::size_t blank = line.find(' ');
    const std::string number = line.substr(0, blank);
    char* end = nullptr;
    const long value = std::strtol(number.c_str(), &end, 10);
    if (end == number.c_str()) return;
    count = static_cast<int>(std::min<long>(std::max<long>(value, 0), kMaxTries + 1));
    if (blank != std::string::npos) path = std::string_view(line).substr(blank + 1);
  }

  // Writes count, a blank and the path over the start of the file.
  void Write(int count, const std::string& path) {
    std::string& text = written_;
    text.clear();
    kel::AppendDecimal(text, static_cast<unsigned long long>(count));
    text += ' ';
    text += path;
    text += '\n';
    WriteAtStart(text);
  }
  // A line end over the first character: no readable record is left.
  void Clear() { WriteAtStart("\n"); }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The file's first line without its line end; false when the file is empty or unreadable.
  bool ReadFirstLine(std::string& line) {
    if (fd_ < 0) return false;
    char block[kReadBlock];
    off_t offset = 0;
    for (;;) {
      const ssize_t got = ::pread(fd_, block, sizeof block, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return offset > 0;
      const auto size = static_cast<std::size_t>(got);
      const void* lf = std::memchr(block, '\n', size);
      if (lf != nullptr) {
        line.append(block, static_cast<std::size_t>(static_cast<const char*>(lf) - block));
        return true;
      }
      line.append(block, size);
      offset += got;
    }
  }

  void WriteAtStart(const std::string& text) {
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t put =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      done += static_cast<std::size_t>(put);
    }
  }

  // The first line is read in blocks of this size; a record's line is shorter than one.
  static constexpr std::size_t kReadBlock = 8192;

  std::string base_;
  std::string path_;
  int fd_ = -1;
  // The last line read and the last record written, kept for their room.
  std::string line_;
  std::string written_;
};

ScanRecord& Record() {
  static ScanRecord record;
  return record;
}

}  // namespace

cgp::ExtFilter::Result Scanner::GuardedFilterMessage(int seq, const std::string& path, int fd,
                                                     std::uint64_t size) {
  const auto useq = static_cast<unsigned int>(seq);
  ScanRecord& record = Record();
  record.Open(state_.GetBaseDirectory());
  int count = 0;
  std::string_view recorded;
  record.Read(count, recorded);
  const bool same = recorded == path;
  if (same && count >= kMaxTries) {
    kel::logline(useq) << "Attempt to scan this message already done twice, skipping message as "
                          "it would likely crash the filter again";
    return Result(cgp::ExtFilter::kAccept);
  }
  record.Write(same ? count + 1 : 1, path);

  try {
    Result result = FilterMessage(seq, path, fd, size);
    record.Clear();
    return result;
  } catch (const ControllerException& e) {
    kel::logline(useq) << "Controller communication error: " << e.what();
    if (ClientMode && CommandLine().nowait) return Result(cgp::ExtFilter::kAccept);
    Result result(cgp::ExtFilter::kPostpone);
    result.lines.push_back(kControllerErrorText);
    return result;
  } catch (const kel::Exception& e) {
    kel::logline(useq) << "Exception caught: " << e.what() << "\nMessage scanning skipped";
  } catch (...) {
    kel::logline(useq)
        << "Unhandled exception caught, message skipped as it would likely crash the filter";
  }
  return Result(cgp::ExtFilter::kAccept);
}
