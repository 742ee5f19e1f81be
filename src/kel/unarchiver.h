// Program package unpacker: a tar archive, gzip-compressed (".tgz") or plain, extracted into a
// destination folder with its directories, file modification times and (masked) modes. The
// gzip layer's DEFLATE data are decoded by zlib (inflate.cpp) into the window, which is handed
// to the tar reader in 512-byte blocks.
// Failures throw kel::UnarchiverException or one of its subclasses (exception.h); what was
// extracted before a failure stays in place. Entries that would land outside the destination
// (absolute names, "..", backslashes, a symbolic link on the way) fail the whole archive, and so
// does an archive past kMaxEntries entries or kMaxTotalBytes of file data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "kel/ptr.h"

namespace kel {

class Unarchiver {
 public:
  // The decoding window: the farthest a DEFLATE match reaches back, and the unit of delivery.
  static constexpr std::size_t kWindowSize = 32768;
  // A tar block.
  static constexpr std::size_t kBlockSize = 512;
  // Mode bits an extracted file may keep: no setuid, setgid, sticky or world-write bit.
  static constexpr unsigned kModeMask = 0775;
  // Most entries and most bytes of file data one archive may hold, far above a program package
  // (some dozen files, some ten megabytes): a small download must not fill the disk or the
  // folder.
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::uint64_t kMaxTotalBytes = std::uint64_t{1} << 30;

  // The owning-handle interface: Create allocates (opens nothing), Extract unpacks the whole
  // archive into the destination (throws), Destroy closes and frees (also after a throw).
  static void Create(ptr<Unarchiver>& handle, const std::string& archivePath);
  static void Extract(ptr<Unarchiver>& handle, const std::string& destination);
  static void Destroy(ptr<Unarchiver>& handle);

  explicit Unarchiver(std::string archivePath);
  virtual ~Unarchiver();
  Unarchiver(const Unarchiver&) = delete;
  Unarchiver& operator=(const Unarchiver&) = delete;

  // The body of Extract, into the destination set by Extract.
  void Run();

  // Decodes one raw DEFLATE stream read from `in` (which may hold more after it); the decoded
  // bytes go to FlushWindow each time the window fills and once at the end. 0 when the whole
  // stream was decoded; non-zero for corrupt data, including input that ends before the final
  // block. Throws kel::UnarchiverException "Incomplete Literal Tree" / "Incomplete Distance
  // Tree" for such dynamic code sets, and whatever FlushWindow throws.
  int Inflate(std::istream& in);

  // Takes the next 512-byte block of the tar stream; false at the end-of-archive block.
  bool TarBlock(const unsigned char* block);

  // Sum of the 512 header bytes with the 8 checksum bytes counted as blanks; the bytes taken as
  // unsigned values, or as signed ones (what some old tar programs wrote).
  static long HeaderChecksum(const unsigned char* header, bool isSigned);

 protected:
  // Hands the first n decoded bytes of the window on: whole 512-byte blocks to TarBlock, from
  // the start, until it reports the end of the archive. A last part shorter than a block is not
  // delivered (a tar stream is a whole number of blocks).
  virtual void FlushWindow(std::size_t n);
  const unsigned char* Window() const { return window_; }

 private:
  // Tar members (unarchiver.cpp).
  void PrepareDestination();
  void StartEntry(const unsigned char* header);
  int OpenDirectory(const std::vector<std::string>& components, std::size_t count,
                    const std::string& name);
  void WriteData(const unsigned char* data, std::size_t size);
  void FinishFile(bool applyTimeAndMode);
  static void SetFileTimes(int fd, std::int64_t accessTime, std::int64_t modificationTime);

  std::string archivePath_;
  std::string destination_;            // lower-cased, normalised, ending in "/"
  std::string entryPath_;              // destination + name of the entry being written
  int destinationFd_ = -1;             // the destination folder, held open while extracting
  int outputFd_ = -1;                  // the entry being written
  std::vector<unsigned char> output_;  // bytes of the entry not yet written
  std::int64_t modificationTime_ = 0;
  std::uint64_t remaining_ = 0;  // bytes of the current entry still to come; 0: next is a header
  unsigned mode_ = 0;
  bool firstHeader_ = true;
  std::size_t entries_ = 0;
  std::uint64_t totalBytes_ = 0;  // file data announced by the headers so far

  unsigned char window_[kWindowSize] = {};
};

}  // namespace kel
