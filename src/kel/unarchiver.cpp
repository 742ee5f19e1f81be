// Archive unpacker: the gzip header, the tar reader and the safe writing of entries (see
// unarchiver.h). Every entry is created relative to the destination folder's descriptor, one
// component at a time and never through a symbolic link.
#include "kel/unarchiver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kel/exception.h"
#include "kel/files.h"
#include "kel/path.h"
#include "kel/strings.h"

namespace kel {
namespace {

// Bytes of an entry gathered before one write.
constexpr std::size_t kWriteChunk = 65536;

constexpr unsigned char kGzipMagic0 = 31;
constexpr unsigned char kGzipMagic1 = 139;
constexpr unsigned char kGzipDeflate = 8;
constexpr unsigned char kGzipNameFlag = 0x08;
constexpr std::size_t kGzipHeaderSize = 10;

// Header fields: offset and length.
constexpr std::size_t kNameField = 0, kNameLength = 100;
constexpr std::size_t kModeField = 100, kModeLength = 8;
constexpr std::size_t kSizeField = 124, kSizeLength = 12;
constexpr std::size_t kTimeField = 136, kTimeLength = 12;
constexpr std::size_t kChecksumField = 148, kChecksumLength = 8;
constexpr std::size_t kTypeField = 156;
constexpr std::size_t kPrefixField = 345, kPrefixLength = 155;

// Every octal digit of the field in order; blanks, NULs and anything else are skipped.
std::uint64_t Octal(const unsigned char* field, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (field[i] >= '0' && field[i] <= '7') value = value * 8 + (field[i] - '0');
  return value;
}

std::string Text(const unsigned char* field, std::size_t length) {
  const void* nul = std::memchr(field, 0, length);
  const std::size_t size =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field)
                     : length;
  return std::string(reinterpret_cast<const char*>(field), size);
}

[[noreturn]] void Unsafe(const std::string& name) {
  throw UnarchiverException("Unsafe Entry: " + name);
}

// The folders and file name of an entry below the destination. Empty and "." components are
// dropped; an absolute name, a ".." component or a backslash (a separator on the system the
// package may have been made on) could reach outside the destination and fail the archive.
std::vector<std::string> Components(const std::string& name) {
  if (name.front() == '/' || name.find('\\') != std::string::npos) Unsafe(name);
  std::vector<std::string> components;
  SplitInto(name, "/", components);
  std::erase(components, std::string("."));
  for (const std::string& c : components)
    if (c == "..") Unsafe(name);
  return components;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Unarchiver::Create(ptr<Unarchiver>& handle, const std::string& archivePath) {
  handle = ptr<Unarchiver>(new Unarchiver(archivePath));
}

void Unarchiver::Extract(ptr<Unarchiver>& handle, const std::string& destination) {
  if (handle.IsNull()) throw UnarchiverIOException("Unable To Open Archive: ");
  handle->destination_ = destination;
  handle->Run();
}

void Unarchiver::Destroy(ptr<Unarchiver>& handle) { handle.Release(); }

Unarchiver::Unarchiver(std::string archivePath) : archivePath_(std::move(archivePath)) {}

Unarchiver::~Unarchiver() {
  if (outputFd_ >= 0) ::close(outputFd_);
  if (destinationFd_ >= 0) ::close(destinationFd_);
}

long Unarchiver::HeaderChecksum(const unsigned char* header, bool isSigned) {
  long sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    if (i >= kChecksumField && i < kChecksumField + kChecksumLength)
      sum += ' ';
    else
      sum += isSigned ? static_cast<signed char>(header[i]) : header[i];
  }
  return sum;
}

void Unarchiver::PrepareDestination() {
  std::string destination = destination_;
  NormalizePath(destination, true);
  if (!destination.empty() && destination.back() == '/') destination.pop_back();
  if (!IsDirectory(destination)) MakePath(destination, true);
  if (destinationFd_ >= 0) ::close(destinationFd_);
  destinationFd_ = ::open(ResolvePath(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  destination_ = destination + "/";
  if (destinationFd_ < 0) throw UnarchiverIOException("Unable To Create Path: " + destination_);
}

void Unarchiver::Run() {
  kel::ifstream archive(archivePath_, std::ios::in | std::ios::binary);
  if (!archive.is_open()) throw UnarchiverIOException("Unable To Open Archive: " + archivePath_);
  PrepareDestination();
  remaining_ = 0;
  firstHeader_ = true;
  std::memset(window_, 0, kBlockSize);

  archive.read(reinterpret_cast<char*>(window_), kGzipHeaderSize);
  std::size_t got = static_cast<std::size_t>(archive.gcount());
  if (got >= 2 && window_[0] == kGzipMagic0 && window_[1] == kGzipMagic1) {
    if (window_[2] != kGzipDeflate)
      throw UnarchiverCapabilityException("Unsupported Compression Type");
    if ((window_[3] & kGzipNameFlag) != 0) {
      for (int c = archive.get(); c != std::char_traits<char>::eof() && c != 0; c = archive.get()) {
      }
    }
    if (Inflate(archive) != 0) throw UnarchiverException("Bad Compression Data");
  } else {
    archive.clear();
    archive.read(reinterpret_cast<char*>(window_) + got, kBlockSize - got);
    got += static_cast<std::size_t>(archive.gcount());
    // Less than one block is no archive at all (an empty or cut-off download).
    if (got < kBlockSize) throw UnarchiverException("Invalid Tar File");
    while (TarBlock(window_)) {
      archive.read(reinterpret_cast<char*>(window_), kBlockSize);
      const std::streamsize read = archive.gcount();
      if (read == static_cast<std::streamsize>(kBlockSize)) continue;
      // A block cut off before the end-of-archive block lost data or a header.
      if (read > 0) throw UnarchiverException("Unexpected End Of Archive");
      break;
    }
  }
  // A file whose data stop early would be installed cut off: the archive is incomplete.
  if (remaining_ > 0) throw UnarchiverException("Unexpected End Of Archive");
  ::close(destinationFd_);
  destinationFd_ = -1;
}

void Unarchiver::FlushWindow(std::size_t n) {
  for (std::size_t offset = 0; offset + kBlockSize <= n; offset += kBlockSize)
    if (!TarBlock(window_ + offset)) break;
}

bool Unarchiver::TarBlock(const unsigned char* block) {
  if (remaining_ > kBlockSize) {
    WriteData(block, kBlockSize);
    remaining_ -= kBlockSize;
    return true;
  }
  if (remaining_ > 0) {
    WriteData(block, static_cast<std::size_t>(remaining_));
    remaining_ = 0;
    FinishFile(true);
    return true;
  }
  if (block[0] == 0) return false;
  StartEntry(block);
  return true;
}

void Unarchiver::StartEntry(const unsigned char* header) {
  if (header[kNameField + kNameLength - 1] != 0 ||
      !(header[kSizeField] == ' ' || (header[kSizeField] >= '0' && header[kSizeField] <= '9')))
    throw UnarchiverException(firstHeader_ ? "Invalid Tar File" : "Garbage Detected");
  std::string name = Text(header + kNameField, kNameLength);
  const std::string prefix = Text(header + kPrefixField, kPrefixLength);
  if (!prefix.empty()) name = prefix + "/" + name;

  const std::uint64_t stored = Octal(header + kChecksumField, kChecksumLength);
  if (static_cast<std::uint64_t>(HeaderChecksum(header, false)) != stored &&
      static_cast<std::uint64_t>(HeaderChecksum(header, true)) != stored)
    throw UnarchiverBadChecksumException();
  firstHeader_ = false;
  if (++entries_ > kMaxEntries) throw UnarchiverException("Too Many Entries");

  char type = static_cast<char>(header[kTypeField]);
  if (name.back() == '/') type = '5';
  remaining_ = Octal(header + kSizeField, kSizeLength);
  // Checked on the announced size, before a byte of it is written.
  totalBytes_ += std::min<std::uint64_t>(remaining_, kMaxTotalBytes + 1);
  if (totalBytes_ > kMaxTotalBytes) throw UnarchiverException("Archive Too Large");
  modificationTime_ = static_cast<std::int64_t>(Octal(header + kTimeField, kTimeLength));
  mode_ = static_cast<unsigned>(Octal(header + kModeField, kModeLength));
  entryPath_ = destination_ + name;
  const std::vector<std::string> components = Components(name);

  switch (type) {
    case '1':  // hard and symbolic links, devices and FIFOs are not created
    case '2':
    case '3':
    case '4':
    case '6':
      remaining_ = 0;
      return;
    case '5':
      ::close(OpenDirectory(components, components.size(), name));
      return;
  }
  // Every other type letter (NUL, "0", "7", extension headers) is a regular file.
  if (components.empty()) throw UnarchiverIOException("Unable To Create Path: " + entryPath_);
  const int folder = OpenDirectory(components, components.size() - 1, name);
  outputFd_ = ::openat(folder, components.back().c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int error = errno;
  ::close(folder);
  if (outputFd_ < 0) {
    if (error == ELOOP) Unsafe(name);
    throw UnarchiverIOException("Unable To Create Path: " + entryPath_);
  }
  output_.clear();
  if (remaining_ == 0) FinishFile(false);  // an empty file: created, its time and mode kept
}

int Unarchiver::OpenDirectory(const std::vector<std::string>& components, std::size_t count,
                              const std::string& name) {
  int fd = ::fcntl(destinationFd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw UnarchiverIOException("Unable To Create Path: " + entryPath_);
  for (std::size_t i = 0; i < count; ++i) {
    const char* component = components[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, component, kFlags);
    if (next < 0 && errno == ENOENT && (::mkdirat(fd, component, 0777) == 0 || errno == EEXIST))
      next = ::openat(fd, component, kFlags);
    if (next < 0) {
      struct stat st;
      const bool link =
          ::fstatat(fd, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      if (link) Unsafe(name);
      throw UnarchiverIOException("Unable To Create Path: " + entryPath_);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

void Unarchiver::WriteData(const unsigned char* data, std::size_t size) {
  if (outputFd_ < 0) return;  // data of an entry that is not a file (a directory with a size)
  output_.insert(output_.end(), data, data + size);
  if (output_.size() >= kWriteChunk) {
    if (!WriteAll(outputFd_, output_.data(), output_.size()))
      throw UnarchiverIOException("Unable To Write File: " + entryPath_);
    output_.clear();
  }
}

void Unarchiver::FinishFile(bool applyTimeAndMode) {
  if (outputFd_ < 0) return;
  const int fd = outputFd_;
  outputFd_ = -1;
  bool ok = WriteAll(fd, output_.data(), output_.size());
  output_.clear();
  if (ok && applyTimeAndMode) {
    ::fchmod(fd, mode_ & kModeMask);
    SetFileTimes(fd, modificationTime_, modificationTime_);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) throw UnarchiverIOException("Unable To Write File: " + entryPath_);
}

void Unarchiver::SetFileTimes(int fd, std::int64_t accessTime, std::int64_t modificationTime) {
  const timespec times[2] = {{static_cast<time_t>(accessTime), 0},
                             {static_cast<time_t>(modificationTime), 0}};
  ::futimens(fd, times);
}

}  // namespace kel
