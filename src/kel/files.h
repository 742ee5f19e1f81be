// Files, directories and dated backups: small helpers every subsystem uses to look at and change
// the file system. Every path goes through the case-insensitive path layer (kel/path.h) first.
// None of them throws for a file-system failure: tests give false, queries -1 or an empty text.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

class ByteRoom;

// One directory listing. Names that begin with "." are never returned.
class DirIterator {
 public:
  explicit DirIterator(const std::string& directory);
  DirIterator(const std::string& directory, const std::string& pattern);
  ~DirIterator();
  DirIterator(const DirIterator&) = delete;
  DirIterator& operator=(const DirIterator&) = delete;

  // Advances to the next entry; the first call opens the listing. False at the end or when the
  // directory cannot be listed.
  bool Next();
  // The current entry's name without its directory; empty when there is none.
  std::string Name() const;
  // What the listing itself says the current entry is, so that a walk need not look at each
  // entry again: a plain file, a folder, or unknown (a link, another kind, or a file system
  // whose listings do not tell).
  enum class Kind { kUnknown, kFile, kFolder };
  Kind EntryKind() const { return result_ == 0 ? kind_ : Kind::kUnknown; }
  // Closes the listing so that the next Next starts from the first entry again.
  void Rewind();
  // The descriptor of the open folder, for opening an entry by its name (openat); -1 while the
  // listing is closed. Valid until the listing closes.
  int FolderDescriptor() const;

 private:
  void Close();

  std::string name_;  // current entry
  Kind kind_ = Kind::kUnknown;
  void* handle_ = nullptr;  // the open listing (DIR*), null while closed
  bool failed_ = false;     // the open failed
  std::string search_;      // lower-cased directory with "/" + file pattern
  int result_ = 0;          // 0 = the current entry is valid
};

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsReadable(const std::string& path);
bool IsWritable(const std::string& path);
// 0 when the file (an exact path: one of our own files) opens for reading; otherwise the
// system's error number, ENOENT when nothing is there.
int ReadAccessError(const std::string& path);
// Size in bytes, capped to what 32 bits hold; -1 when the status cannot be read.
std::int32_t FileSize(const std::string& path);
// Modification time in seconds since 1970 UTC; -1 when the status cannot be read.
std::int64_t FileTime(const std::string& path);
// Longest text FullPath gives, as the rest of the system keeps paths in buffers of that size.
inline constexpr std::size_t kMaxFullPath = 256;
// Absolute form of the path against the current directory (at most kMaxFullPath bytes); empty on
// failure.
std::string FullPath(const std::string& path);

// Optionally lower-cases the text, then turns every backslash into "/"; returns the path.
std::string& NormalizePath(std::string& path, bool lower);
// The lower-cased, normalised path cut after its last "/"; "./" when there is none.
std::string DirectoryOf(const std::string& path);

bool RemoveFile(const std::string& path);
// Never replaces an existing new path.
bool RenameFile(const std::string& old_path, const std::string& new_path);
// Opens for reading and writing, created with mode 0666 when missing; negative on failure.
int OpenFileDescriptor(const std::string& path);
void CloseFileDescriptor(int fd);
// Opens a regular file for reading without ever blocking (a FIFO would wait for a writer);
// negative when it cannot be opened (errno tells why) or is not a regular file (a FIFO, a device,
// a folder: errno EINVAL). With size, the file's size when it was opened is stored there.
int OpenRegularFileForReading(const std::string& path, std::uint64_t* size = nullptr);
// The room OpenAndReadRegularFile's first read of a file asks for: most messages fit it whole.
inline constexpr std::size_t kFirstReadRoom = 64 * 1024;

// Opens a file as OpenRegularFileForReading does and reads it whole into text when it holds at
// most maxBytes: text's first *size bytes are then the file's and *whole is true. A file that
// answers one read from its start with fewer bytes than the room asked for is a regular file
// read to its end, and takes no other look; a file that reads as empty, fills the room or fails
// is looked at as OpenRegularFileForReading looks at it, so that a FIFO, a device or a folder is
// refused the same way (negative, errno EINVAL). A larger file is left unread (*whole false, its
// size in *size). text keeps its room between calls: it grows to the largest file read, and
// what it holds past the file's bytes is left as it was.
int OpenAndReadRegularFile(const std::string& path, ByteRoom& text, std::uint64_t* size,
                           bool* whole, std::size_t maxBytes);
// Reads a descriptor opened without blocking (O_NONBLOCK) as OpenAndReadRegularFile reads the file
// it opens; fd is closed when it is refused (negative), and returned otherwise.
int ReadOpenedRegularFile(int fd, ByteRoom& text, std::uint64_t* size, bool* whole,
                          std::size_t maxBytes);
// Makes the directory (and, when recursive, its missing parents) with the permission bits of
// mode (less the process's umask); true when it exists afterwards.
bool MakePath(std::string path, bool recursive, unsigned mode = 0777);
bool RemovePath(const std::string& path, bool recursive);

// Deepest folder level CopyTree descends to; deeper folders are made but left empty.
inline constexpr int kMaxCopyDepth = 64;
// Copies files and folders; a symbolic link is copied as a link and never followed. Reports
// nothing: what cannot be read or written is missing in the copy.
void CopyTree(std::string source, std::string target);

// Writes the data to a temporary file beside the target, flushes and syncs it, then renames it
// over the target. False on any failure; the old file is then left whole.
bool SafeWriteFile(const std::string& path, std::string_view data);
// The same; the file gets exactly the permission bits of mode (0: as above, a rewritten file
// keeps its own, a new one gets 0666 less the umask).
bool SafeWriteFile(const std::string& path, std::string_view data, unsigned mode);
// SafeWriteFile for contents made piece by piece, so that no buffer need hold them all: write
// is called once and hands each piece to put, in order. False when write answers false (put
// answers false once a write has failed: write may stop then) or the file cannot be written.
bool SafeWriteFilePieces(
    const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& write);
// Appends data to the file by writing it anew: its bytes and then data go to a temporary file
// beside it, which is synced and renamed over it, so that the file is never left cut inside
// what was appended. A missing file is made. False on failure (errno says why), the file as it
// was.
bool SafeAppendFile(const std::string& path, std::string_view data);
// SafeAppendFile for data made piece by piece (as SafeWriteFilePieces).
bool SafeAppendFilePieces(
    const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& write);

// Removes the temporary files that SafeWriteFile left in the directory when its process was
// killed (".<name>.tmp<pid>-<n>"): those of processes that no longer run, and those that carry
// this process's own id (left by an earlier process of that number, since this one has not
// written yet when it calls this at start). Returns the names removed.
std::vector<std::string> RemoveStaleTemporaries(const std::string& directory);

// Renames the file to its dated copy; returns the part added to the name, or "" on failure.
std::string BackupFile(const std::string& file, const std::string& suffix);
// Copies the file to the dated copy BackupFile would make, leaving the file in place; the copy
// gets the permission bits of mode (0: the file's). Returns the part added to the name, or "".
std::string BackupFileCopy(const std::string& file, const std::string& suffix, unsigned mode);
bool ListDatedCopies(const std::string& file, const std::string& suffix,
                     std::set<std::string>& copies);
bool PurgeDatedCopies(const std::string& file, const std::string& suffix, unsigned days);

}  // namespace kel
