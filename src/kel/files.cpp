// Files, directories and dated backups (see files.h).
#include "kel/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kel/byte_room.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/open_files.h"
#include "kel/path.h"
#include "kel/strings.h"

namespace kel {
namespace {

// Block size of file copies.
constexpr std::size_t kCopyBlock = 4096;
// A dated copy's eight-digit date number must exceed this.
constexpr long long kMinDateNumber = 20000000;

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies what is left of in to out from their positions. The kernel copies the size the source
// had when it was opened from file to file in a few calls, with no pass through this process;
// whatever it does not copy (another file system, an old kernel, a file that grew) goes through a
// buffer up to the end of the source. Sets errno on failure.
bool CopyRest(int in, int out, off_t size) {
  for (off_t copied = 0; copied < size;) {
    const ssize_t n =
        ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF)
      return false;
    break;
  }
  char block[kCopyBlock];
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, block, static_cast<std::size_t>(n))) return false;
  }
}

// Makes a rename durable; a failure here does not undo the rename, so it is ignored.
void SyncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::atomic<unsigned> temp_counter{0};

// Writes a resolved target through a temporary file beside it: fill, fsync, rename over the
// target. The temporary's name starts with "." so that listings never see a left-over one.
bool WriteThroughTemporary(const std::string& target, mode_t mode,
                           const std::function<bool(int)>& fill) {
  if (target.empty() || target.back() == '/') return false;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string temp =
      dir + "." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  bool ok = fill(fd);
  if (ok && mode != 0) ok = ::fchmod(fd, mode) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncDirectoryOf(target);
  return true;
}

bool StatOf(const std::string& path, struct stat& st) {
  bool spelled = false;
  const std::string real = ResolvePath(path, st, spelled);
  // What the resolution's lstat found is what stat would find, unless it is a link.
  if (spelled && !S_ISLNK(st.st_mode)) return true;
  return ::stat(real.c_str(), &st) == 0;
}

// The decimal number at the start of the text, as a string stream reads it.
long long NumberAt(const std::string& text, std::size_t position) {
  if (position >= text.size()) return 0;
  return FromString<long long>(text.substr(position));
}

// Copies through a temporary file; the copy gets mode, or the source's permissions for 0.
bool CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  const int in = ::open(ResolvePath(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  bool copied = false;
  if (::fstat(in, &st) == 0) {
    if (mode == 0) mode = st.st_mode & 07777;
    copied = WriteThroughTemporary(ResolvePath(target), mode,
                                   [in, &st](int out) { return CopyRest(in, out, st.st_size); });
  }
  ::close(in);
  return copied;
}

// The part BackupFile adds to a file's name: suffix, the UTC date and time, and ".1" as often as
// needed for a name that is not taken.
std::string DatedCopySuffix(const std::string& file, const std::string& suffix) {
  std::string added = suffix + DateTime::Now(false).Format(".YYYYMMDD-hhmmss");
  while (FileExists(file + added) && !IsDirectory(file + added)) added += ".1";
  return added;
}

// A symbolic link is copied as a link with the same text; a file or link already at the target
// is replaced, a directory there is left alone.
void CopyLink(const std::string& source, const std::string& target) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(ResolvePath(source).c_str(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return;
  text.resize(static_cast<std::size_t>(n));
  const std::string real = ResolvePath(target);
  struct stat st;
  if (::lstat(real.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    ::unlink(real.c_str());
  }
  // A link that cannot be made is left out of the copy, as an unreadable one is above.
  if (::symlink(text.c_str(), real.c_str()) != 0) return;
}

void CopyTreeContents(const std::string& source, const std::string& target, int depth) {
  ::mkdir(ResolvePath(target.substr(0, target.size() - 1)).c_str(), 0777);
  if (depth >= kMaxCopyDepth) return;
  DirIterator it(source);
  while (it.Next()) {
    const std::string name = it.Name();
    struct stat st;
    if (::lstat(ResolvePath(source + name).c_str(), &st) != 0) continue;
    // Never through a link: two links to "." would make the walk double at every level.
    if (S_ISLNK(st.st_mode)) {
      CopyLink(source + name, target + name);
    } else if (S_ISDIR(st.st_mode)) {
      CopyTreeContents(source + name + "/", target + name + "/", depth + 1);
    } else {
      CopyFile(source + name, target + name, 0);
    }
  }
}

}  // namespace

DirIterator::DirIterator(const std::string& directory) : DirIterator(directory, "*") {}

DirIterator::DirIterator(const std::string& directory, const std::string& pattern)
    : search_(ToLowerCopy(directory)) {
  if (search_.empty() || search_.back() != '/') search_ += '/';
  search_ += pattern;
}

DirIterator::~DirIterator() { Close(); }

void DirIterator::Close() {
  if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
  handle_ = nullptr;
}

bool DirIterator::Next() {
  const std::size_t slash = search_.rfind('/');
  const std::string dir = search_.substr(0, slash + 1);
  std::string pattern = search_.substr(slash + 1);
  if (pattern == "*.*") pattern = "*";  // the old wildcard for "every name"
  if (handle_ == nullptr) {
    if (failed_ || result_ != 0) return false;
    handle_ = ::opendir(ResolvePath(dir).c_str());
    if (handle_ == nullptr) {
      failed_ = true;
      result_ = -1;
      name_.clear();
      return false;
    }
  }
  if (result_ != 0) return false;
  while (const dirent* e = ::readdir(static_cast<DIR*>(handle_))) {
    if (e->d_name[0] == '.') continue;
    // Name patterns ignore case, as the names themselves do.
    if (::fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
    name_ = e->d_name;
    kind_ = e->d_type == DT_REG   ? Kind::kFile
            : e->d_type == DT_DIR ? Kind::kFolder
                                  : Kind::kUnknown;
    return true;
  }
  result_ = -1;
  name_.clear();
  return false;
}

std::string DirIterator::Name() const { return result_ == 0 ? name_ : std::string(); }

int DirIterator::FolderDescriptor() const {
  return handle_ == nullptr ? -1 : ::dirfd(static_cast<DIR*>(handle_));
}

void DirIterator::Rewind() {
  Close();
  failed_ = false;
  result_ = 0;
  name_.clear();
}

bool FileExists(const std::string& path) {
  struct stat st;
  bool spelled = false;
  const std::string real = ResolvePath(path, st, spelled);
  // A file that stat cannot describe but that is there still exists.
  if ((!spelled || S_ISLNK(st.st_mode)) && ::stat(real.c_str(), &st) != 0)
    return ::access(real.c_str(), F_OK) == 0;
  return !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return StatOf(path, st) && S_ISDIR(st.st_mode);
}

bool IsReadable(const std::string& path) { return ::access(ResolvePath(path).c_str(), R_OK) == 0; }

int ReadAccessError(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool IsWritable(const std::string& path) {
  const std::string real = ResolvePath(path);
  if (::access(real.c_str(), R_OK) != 0) return false;
  std::FILE* f = std::fopen(real.c_str(), "ab");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::int32_t FileSize(const std::string& path) {
  struct stat st;
  if (!StatOf(path, st)) return -1;
  // Sizes beyond 32 bits are capped rather than wrapped into a negative "failure".
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(st.st_size);
}

std::int64_t FileTime(const std::string& path) {
  struct stat st;
  return StatOf(path, st) ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

std::string FullPath(const std::string& path) {
  std::string text = path;
  NormalizePath(text, false);
  if (text.empty()) return {};
  if (text[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    text = std::string(cwd) + "/" + text;
  }
  // Folds ".", ".." and repeated separators without touching the disk, keeping the spelling.
  std::vector<std::string> parts;
  for (const std::string& part : Split(text, "/")) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full = "/" + Join("/", parts);
  if (text.back() == '/' && full.back() != '/') full += '/';
  return full.size() > kMaxFullPath ? std::string() : full;
}

std::string& NormalizePath(std::string& path, bool lower) {
  if (lower) ToLower(path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string DirectoryOf(const std::string& path) {
  std::string text = path;
  NormalizePath(text, true);
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "./" : text.substr(0, slash + 1);
}

bool RemoveFile(const std::string& path) { return ::unlink(ResolvePath(path).c_str()) == 0; }

bool RenameFile(const std::string& old_path, const std::string& new_path) {
  const std::string from = ResolvePath(old_path);
  const std::string to = ResolvePath(new_path);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

int OpenFileDescriptor(const std::string& path) {
  return ::open(ResolvePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

void CloseFileDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

bool MakePath(std::string path, bool recursive, unsigned mode) {
  NormalizePath(path, false);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  const std::size_t slash = path.rfind('/');
  // Climbs up to the root "/"; a name without "/" has no parent to make.
  if (recursive && slash != std::string::npos && slash > 0) {
    if (!MakePath(path.substr(0, slash), true, mode)) return false;
  }
  if (::mkdir(ResolvePath(path).c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // Another thread or process may have made it in the meantime.
  return errno == EEXIST && IsDirectory(path);
}

bool RemovePath(const std::string& path, bool recursive) {
  if (recursive) {
    DirIterator it(path);
    while (it.Next()) {
      const std::string full = path + "/" + it.Name();
      struct stat st;
      // A link to a directory is removed as a link: its target lies outside this tree.
      if (::lstat(ResolvePath(full).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemovePath(full, true);
      } else {
        RemoveFile(full);
      }
    }
  }
  return ::rmdir(ResolvePath(path).c_str()) == 0;
}

void CopyTree(std::string source, std::string target) {
  NormalizePath(source, true);
  NormalizePath(target, true);
  if (source.empty() || source.back() != '/') source += '/';
  if (target.empty() || target.back() != '/') target += '/';
  CopyTreeContents(source, target, 0);
}

bool SafeWriteFile(const std::string& path, std::string_view data) {
  return SafeWriteFile(path, data, 0);
}

bool SafeWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string target = ResolvePath(path);
  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return false;
    if (mode == 0) mode = old.st_mode & 07777;  // a rewritten file keeps its permissions
  }
  return WriteThroughTemporary(target, static_cast<mode_t>(mode),
                               [data](int fd) { return WriteAll(fd, data.data(), data.size()); });
}

bool SafeWriteFilePieces(
    const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& write) {
  const std::string target = ResolvePath(path);
  struct stat old;
  mode_t mode = 0;
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return false;
    mode = old.st_mode & 07777;  // a rewritten file keeps its permissions
  }
  return WriteThroughTemporary(target, mode, [&write](int fd) {
    bool ok = true;
    const bool made = write([fd, &ok](std::string_view piece) {
      ok = ok && WriteAll(fd, piece.data(), piece.size());
      return ok;
    });
    return made && ok;
  });
}

bool SafeAppendFile(const std::string& path, std::string_view data) {
  return SafeAppendFilePieces(
      path, [data](const std::function<bool(std::string_view)>& put) { return put(data); });
}

bool SafeAppendFilePieces(
    const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& write) {
  const std::string target = ResolvePath(path);
  const int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 && errno != ENOENT) return false;
  struct stat old {};
  if (in >= 0 && ::fstat(in, &old) != 0) {
    ::close(in);
    return false;
  }
  int failure = 0;
  const bool written =
      WriteThroughTemporary(target, in >= 0 ? static_cast<mode_t>(old.st_mode & 07777) : 0,
                            [in, &old, &write, &failure](int out) {
                              if (in >= 0 && !CopyRest(in, out, old.st_size)) {
                                failure = errno;
                                return false;
                              }
                              bool ok = true;
                              const bool made = write([out, &ok, &failure](std::string_view piece) {
                                if (ok && !WriteAll(out, piece.data(), piece.size())) {
                                  failure = errno;
                                  ok = false;
                                }
                                return ok;
                              });
                              return made && ok;
                            });
  if (in >= 0) ::close(in);
  if (!written && failure != 0) errno = failure;
  return written;
}

std::string BackupFile(const std::string& file, const std::string& suffix) {
  std::string added = DatedCopySuffix(file, suffix);
  if (!RenameFile(file, file + added)) return {};
  SyncDirectoryOf(ResolvePath(file + added));
  return added;
}

std::string BackupFileCopy(const std::string& file, const std::string& suffix, unsigned mode) {
  std::string added = DatedCopySuffix(file, suffix);
  if (!CopyFile(file, file + added, static_cast<mode_t>(mode))) return {};
  return added;
}

bool ListDatedCopies(const std::string& file, const std::string& suffix,
                     std::set<std::string>& copies) {
  const std::string full = file + suffix;
  const std::size_t slash = full.rfind('/');
  const bool has_dir = slash != std::string::npos;
  const std::string dir = has_dir ? full.substr(0, slash) : ".";
  const std::string base = has_dir ? full.substr(slash + 1) : full;
  copies.clear();
  DirIterator it(dir);
  while (it.Next()) {
    const std::string name = it.Name();
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
    if (NumberAt(name, base.size() + 1) <= kMinDateNumber) continue;
    copies.insert(has_dir ? dir + "/" + name : name);
  }
  return !copies.empty();
}

bool PurgeDatedCopies(const std::string& file, const std::string& suffix, unsigned days) {
  std::set<std::string> copies;
  ListDatedCopies(file, suffix, copies);
  const std::int64_t then = SystemTime() - static_cast<std::int64_t>(days) * 86400;
  const long long cutoff = FromString<long long>(DateTime(then).Format("YYYYMMDD"));
  bool deleted = false;
  for (const std::string& path : copies) {
    if (NumberAt(path, file.size() + suffix.size() + 1) < cutoff && RemoveFile(path))
      deleted = true;
  }
  return deleted;
}

}  // namespace kel

namespace kel {

namespace {

// The process id of a SafeWriteFile temporary's name (".<name>.tmp<pid>-<n>"); 0 for any other
// name.
pid_t TemporaryOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const std::size_t tmp = name.rfind(".tmp");
  const std::size_t dash = name.rfind('-');
  if (tmp == std::string::npos || tmp == 0 || dash == std::string::npos || dash < tmp + 5 ||
      dash + 1 == name.size())
    return 0;
  const auto digits = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return to - from <= 9;
  };
  if (!digits(tmp + 4, dash) || !digits(dash + 1, name.size())) return 0;
  return static_cast<pid_t>(std::stol(name.substr(tmp + 4, dash - tmp - 4)));
}

}  // namespace

namespace {

// Opens the file for reading without ever blocking (a FIFO would wait for a writer).
int OpenForReading(const std::string& path) {
  // A path spelled as on disk (the common case) opens as it is, which is what its resolution
  // would give; only a path that does not open so is resolved first.
  const bool asWritten = path.find('\\') == std::string::npos;
  int fd = asWritten ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  // Out of descriptors, the resolution could not list a folder either, and its own failure would
  // hide why the file did not open.
  if (fd < 0 && (!asWritten || !IsOutOfDescriptors(errno)))
    fd = ::open(ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return fd;
}

// Keeps fd when it is a regular file, storing its size; otherwise closes it (errno EINVAL for
// another kind of file).
int KeepRegularFile(int fd, std::uint64_t* size) {
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    const int error = statted ? EINVAL : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads from offset until want bytes or the end; the bytes read, negative on failure.
ssize_t ReadAt(int fd, char* to, std::size_t want, std::size_t offset) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, to + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

int OpenRegularFileForReading(const std::string& path, std::uint64_t* size) {
  const int fd = OpenForReading(path);
  return fd < 0 ? -1 : KeepRegularFile(fd, size);
}

int OpenAndReadRegularFile(const std::string& path, ByteRoom& text, std::uint64_t* size,
                           bool* whole, std::size_t maxBytes) {
  *whole = false;
  *size = 0;
  const int fd = OpenForReading(path);
  if (fd < 0) return -1;
  return ReadOpenedRegularFile(fd, text, size, whole, maxBytes);
}

int ReadOpenedRegularFile(int fd, ByteRoom& text, std::uint64_t* size, bool* whole,
                          std::size_t maxBytes) {
  *whole = false;
  *size = 0;
  const std::size_t room = std::min(std::max(text.size(), kFirstReadRoom), maxBytes + 1);
  if (text.size() < room) text.Resize(room);
  // One read at an offset: a FIFO, a socket or a terminal refuses it (ESPIPE), and a regular file
  // answers with fewer bytes than asked only at its end. Whatever else comes back (nothing, a full
  // room, a failure) is looked at as any file is.
  ssize_t first = 0;
  do {
    first = ::pread(fd, text.data(), room, 0);
  } while (first < 0 && errno == EINTR);
  if (first > 0 && static_cast<std::size_t>(first) < room) {
    *size = static_cast<std::uint64_t>(first);
    *whole = true;
    return fd;
  }
  if (KeepRegularFile(fd, size) < 0) return -1;
  if (first < 0 || *size > maxBytes) return fd;
  // The message is what the file held when it was looked at: larger than the room, the rest is
  // read after the first bytes; cut short since the first read, its first bytes are the message.
  const auto want = static_cast<std::size_t>(*size);
  const auto done = static_cast<std::size_t>(first);
  if (want > done) {
    if (text.size() < want) text.Resize(want);
    const ssize_t rest = ReadAt(fd, text.data() + done, want - done, done);
    if (rest < 0) return fd;
    *size = done + static_cast<std::size_t>(rest);
  }
  *whole = true;
  return fd;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& directory) {
  std::vector<std::string> stale;
  // Listed directly: the directory iterator leaves hidden names out.
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      const pid_t owner = TemporaryOwner(name);
      if (owner <= 0) continue;
      if (owner == ::getpid() || (::kill(owner, 0) != 0 && errno == ESRCH)) stale.push_back(name);
    }
    ::closedir(listing);
  }
  std::vector<std::string> removed;
  const std::string folder =
      directory.empty() || directory.back() == '/' ? directory : directory + "/";
  for (const std::string& name : stale) {
    if (::unlink((folder + name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace kel
