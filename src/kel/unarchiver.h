// Program package unpacker: a tar archive, gzip-compressed (".tgz") or plain, extracted into a
// destination folder with its directories, file modification times and (masked) modes. The
// gzip layer's DEFLATE data are decoded by the members in inflate.cpp, which hand the decoded
// bytes to the tar reader in 512-byte blocks.
// Failures throw kel::UnarchiverException or one of its subclasses (exception.h); what was
// extracted before a failure stays in place. Entries that would land outside the destination
// (absolute names, "..", backslashes, a symbolic link on the way) fail the whole archive, and so
// does an archive past kMaxEntries entries or kMaxTotalBytes of file data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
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

  // One entry of a Huffman lookup table. op: 16 literal (value = the byte), 15 end of block,
  // 0..13 a length or distance base (value) plus that many extra bits, 17.. a link to the
  // sub-table at entry offset value, indexed by the next (op - 16) bits, 99 an invalid code.
  // bits: how many bits the entry consumes at its level.
  struct HuffmanEntry {
    std::uint8_t op;
    std::uint8_t bits;
    std::uint16_t value;
  };
  // The lookup tables of one code set: the root table of 2^width entries, sub-tables after it.
  struct HuffmanTable {
    std::vector<HuffmanEntry> entries;
    unsigned width = 0;
  };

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

  // Builds the lookup tables of a code set: lengths[0..count) (0 = unused, at most 15), the
  // first `simple` symbols literals (below 256) or end of block, the others taking op and value
  // from extra[] and base[]; width is the wanted root width. 0 complete, 1 incomplete (unused
  // codes remain and the longest code is longer than 1 bit), 2 over-subscribed. All-zero lengths
  // give an empty table (width 0, every lookup invalid) and 0.
  static int BuildHuffman(const unsigned char* lengths, unsigned count, unsigned simple,
                          const std::uint16_t* base, const std::uint8_t* extra, unsigned width,
                          HuffmanTable& table);

 protected:
  // Hands the first n decoded bytes of the window on: whole 512-byte blocks to TarBlock, from
  // the start, until it reports the end of the archive. A last part shorter than a block is not
  // delivered (a tar stream is a whole number of blocks).
  virtual void FlushWindow(std::size_t n);
  const unsigned char* Window() const { return window_; }

 private:
  // DEFLATE members (inflate.cpp).
  int InflateBlock(bool& last);
  int InflateStored();
  int InflateFixed();
  int InflateDynamic();
  int InflateCodes(const HuffmanTable& literals, const HuffmanTable& distances);
  bool FillInput();
  // Refills the bit buffer to at least n bits (n <= 56); past the end of the input it adds zero
  // bits and counts them, so that taking one of them is detected (InputOverrun).
  void NeedBits(unsigned n) {
    while (bitCount_ < n) {
      if (next_ == end_ && !FillInput()) {
        padBits_ += 8;
      } else {
        bitBuffer_ |= static_cast<std::uint64_t>(*next_++) << bitCount_;
      }
      bitCount_ += 8;
    }
  }
  void DumpBits(unsigned n) {
    bitBuffer_ >>= n;
    bitCount_ -= n;
  }
  // True once a decoded code took bits from beyond the end of the input.
  bool InputOverrun() const { return bitCount_ < padBits_; }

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

  // DEFLATE state.
  std::istream* input_ = nullptr;
  std::unique_ptr<unsigned char[]> inputBuffer_;
  const unsigned char* next_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint64_t bitBuffer_ = 0;
  unsigned bitCount_ = 0;
  unsigned padBits_ = 0;
  unsigned w_ = 0;             // window position
  bool windowFilled_ = false;  // the window wrapped at least once: every distance is valid
  HuffmanTable literalTable_;  // kept between blocks so their storage is reused
  HuffmanTable distanceTable_;
  unsigned char window_[kWindowSize] = {};
};

}  // namespace kel
