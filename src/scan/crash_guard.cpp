// The scan's crash guard (Scanner::GuardedFilterMessage, scan/scanner.h). Before each scan
// the record file "data/processing" gets the try count and the message's path; a scan that
// returns clears it. When the filter dies in a scan, the record is still there when the server
// hands the same message over after the restart, so a message that killed the filter twice
// passes unscanned on its third arrival instead of blocking the queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cgp/core_values.h"
#include "core/command_line.h"
#include "core/process_state.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/mapped_file.h"
#include "scan/scanner.h"

namespace {

constexpr char kRecordFile[] = "data/processing";
// A message recorded this many times already is not scanned again.
constexpr int kMaxTries = 2;
constexpr char kControllerErrorText[] = "Tarnquill controller communication error";

// The record file, opened on first use and kept open; only the main thread uses it. A file that
// cannot be opened leaves the guard without protection, never without scanning. A record written
// by anyone else (a restarted filter's predecessor, an administrator) is what counts, so the file
// is read before every scan. While the change check in front of the scan vouches that nobody
// has put another file under the record's name, nor written or cut the file (by name or through a
// descriptor), since the last scan, the file's size is known and the record is read and written
// through a shared mapping of its first bytes: a store there reaches the page cache as a write
// does, so a filter that dies in a scan leaves the same bytes in the file, with no system call for
// the record. When the check cannot vouch, the file's size is looked at again and the mapping
// made again where it was lost; when it cannot vouch at all, and when the mapping fails (the file
// was cut short during the scan), the record is read and written at the file's start with pread
// and pwrite, which the next check sees. Either way the file holds the same bytes: a record is
// written over the start, the file grows to the longest record written, and a clear writes one
// line end. A file that another program cuts short is therefore whole again at the guard's next
// record.
class ScanRecord {
 public:
  ScanRecord() = default;
  ~ScanRecord() { Close(); }
  ScanRecord(const ScanRecord&) = delete;
  ScanRecord& operator=(const ScanRecord&) = delete;

  // Opens the file below base (again when base changed, as tests do). stamp is the change
  // check's word on the record's name (Scanner::GuardedFilterMessage); when it is empty the file
  // is read and written with system calls. When it moved since the last scan, whatever the name
  // now leads to is opened, so that a file renamed over the record, or made after its removal,
  // is the one read and written; the same file is looked at again for its size.
  void Open(const std::string& base, const std::optional<std::uint64_t>& stamp) {
    const bool moved = stamp != stamp_;
    stamp_ = stamp;
    if (base != base_ || fd_ < 0) {
      OpenFile(base);
    } else if (stamp && moved) {
      // Opened again only when the name leads elsewhere: a close of the file raises an event
      // about its name itself. A link is followed by the open, but a write through its target
      // is seen by no watch of the name: the file is read as long as the name is a link.
      struct stat info {};
      const bool found = ::lstat(path_.c_str(), &info) == 0;
      linked_ = found && S_ISLNK(info.st_mode);
      if (!found || info.st_dev != device_ || info.st_ino != inode_) {
        OpenFile(base);
      } else {
        // Written or cut by someone (or by the guard's own pwrite): its size as it is now.
        sizeKnown_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
        size_ = sizeKnown_ ? static_cast<std::size_t>(info.st_size) : 0;
        if (sizeKnown_ && !map_.Mapped()) map_.Map(fd_, kMaxRecordLine);
      }
    } else if (!stamp) {
      // Nobody vouches for the file until the stamp comes back, which counts as a move.
      sizeKnown_ = false;
    }
    mapped_ = stamp && !linked_ && sizeKnown_ && map_.Mapped();
  }

  // The try count and path of the record; 0 and "" when there is none. The path is valid until
  // the next Read or Write.
  void Read(int& count, std::string_view& path) {
    count = 0;
    path = {};
    if (!mapped_ || !ReadMappedLine()) ReadFirstLine();
    const std::string& line = line_;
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
    map_.Unmap();
    mapped_ = sizeKnown_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void OpenFile(const std::string& base) {
    Close();
    base_ = base;
    path_ = base + kRecordFile;
    // Made when missing (as any new file of the process, 0666 less the umask), then opened for
    // reading and writing.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat info {};
    const bool found = fd_ >= 0 && ::fstat(fd_, &info) == 0;
    device_ = found ? info.st_dev : 0;
    inode_ = found ? info.st_ino : 0;
    sizeKnown_ = found && S_ISREG(info.st_mode);
    size_ = sizeKnown_ ? static_cast<std::size_t>(info.st_size) : 0;
    if (sizeKnown_) map_.Map(fd_, kMaxRecordLine);
  }

  // The mapping cannot be trusted once a touch of it failed: the file was cut short since the
  // check. The record is then written with pwrite, which moves the watch's stamp, so the next
  // scan looks at the file again and maps it anew.
  void DropMapping() {
    map_.Unmap();
    mapped_ = sizeKnown_ = false;
  }

  // The first line through the mapping, as ReadFirstLine reads it; false when the mapping failed.
  bool ReadMappedLine() {
    const std::size_t n = std::min(size_, kMaxRecordLine);
    std::size_t end = 0;
    if (!map_.Find('\n', n, end)) {
      DropMapping();
      return false;
    }
    line_.resize(end);
    if (!map_.Copy(0, end, line_.data())) {
      DropMapping();
      return false;
    }
    return true;
  }

  // The file's first line without its line end into line_, empty when the file is empty or
  // unreadable. Past the bound the line is taken as read so far: no message path is that long, so
  // such a record names no message, however much more the file holds.
  void ReadFirstLine() {
    line_.clear();
    if (fd_ < 0) return;
    char block[kReadBlock];
    off_t offset = 0;
    while (line_.size() < kMaxRecordLine) {
      const ssize_t got = ::pread(fd_, block, sizeof block, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const auto size = static_cast<std::size_t>(got);
      const void* lf = std::memchr(block, '\n', size);
      if (lf != nullptr) {
        line_.append(block, static_cast<std::size_t>(static_cast<const char*>(lf) - block));
        return;
      }
      line_.append(block, size);
      offset += got;
    }
  }

  // Writes text over the file's start, through the mapping when it can be trusted (the file made
  // as long as the text first), else with pwrite.
  void WriteAtStart(std::string_view text) {
    if (fd_ < 0) return;
    if (mapped_ && text.size() <= map_.Length()) {
      if (text.size() > size_) {
        if (::ftruncate(fd_, static_cast<off_t>(text.size())) == 0)
          size_ = text.size();
        else
          DropMapping();
      }
      if (mapped_ && map_.Store(0, text)) return;
      DropMapping();
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t put =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      done += static_cast<std::size_t>(put);
    }
    size_ = std::max(size_, done);
  }

  // The first line is read in blocks of this size; a record's line is shorter than one.
  static constexpr std::size_t kReadBlock = 8192;
  // The most of the first line that is read: a count, a blank and a message file's path. The
  // mapping covers as much.
  static constexpr std::size_t kMaxRecordLine = 64 * 1024;

  std::string base_;
  std::string path_;
  int fd_ = -1;
  // The open file, told from whatever its name may lead to later.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The change check's stamp at the last scan, and whether the name was a link when it last
  // moved.
  std::optional<std::uint64_t> stamp_;
  bool linked_ = false;
  // The file's size as last looked at and grown by the guard's own writes, while sizeKnown_.
  std::size_t size_ = 0;
  bool sizeKnown_ = false;
  // The mapping of the file's first bytes, and whether this scan reads and writes through it.
  kel::SharedFileMapping map_;
  bool mapped_ = false;
  // The first line as last read; the room of the last record written.
  std::string line_;
  std::string written_;
};

ScanRecord& Record() {
  static ScanRecord record;
  return record;
}

}  // namespace

std::string Scanner::CrashRecordPath() const { return state_.GetBaseDirectory() + kRecordFile; }

cgp::ExtFilter::Result Scanner::GuardedFilterMessage(
    int seq, const std::string& path, int fd, std::uint64_t size,
    const std::optional<std::uint64_t>& recordStamp, kel::ByteRoom* text) {
  const auto useq = static_cast<unsigned int>(seq);
  ScanRecord& record = Record();
  record.Open(state_.GetBaseDirectory(), recordStamp);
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
    Result result = FilterMessage(seq, path, fd, size, text);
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
