// The token set and its file (see token_set.h).
#include "tokens/token_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "kel/files.h"
#include "kel/hash.h"
#include "kel/log.h"
#include "kel/memory.h"
#include "kel/path.h"
#include "kel/strings.h"
#include "tokens/token_bytes.h"
#include "tokens/token_map.h"

namespace {

// Header bytes read from a file; the rest of the header stays zero in memory.
constexpr std::size_t kHeaderBytesRead = 20;
constexpr std::uint8_t kMagic[4] = {'D', 'D', 'B', 0};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKeyBits = 48;
constexpr std::uint8_t kCountBits = 24;
// Records read per block: about 64 KB, a buffer that stays in the cache and costs its page
// faults once, where a buffer for the whole file would cost one for every 4 KB of it.
constexpr std::size_t kReadBlockRecords = 7168;
// Records written per block when a set is saved: about 64 KB.
constexpr std::size_t kSaveBlockRecords = 7168;
// How many records ahead the loader asks for their table slots.
constexpr std::size_t kPrefetchAhead = 16;
// Bytes of a growing buffer whose pages are mapped at once, ahead of its writes: 64 pages.
constexpr std::size_t kPrefaultStep = std::size_t{256} << 10;

// Before a write at used bytes into a buffer's room of room bytes at data: maps the pages of
// the next step of the room when the writes have reached ready, how far they were mapped. at
// is where the room stood then; room that moved (grew) was written up to used by the move.
inline void PrefaultAhead(void* data, std::size_t used, std::size_t room, std::size_t& ready,
                          const void*& at) {
  if (data != at) {
    at = data;
    ready = used;
  }
  if (used < ready || used >= room) return;
  ready = std::min(room, used + kPrefaultStep);
  kel::PrefaultForWriting(static_cast<char*>(data) + used, ready - used);
}

// The wide-character mark of the charset interpreters.
constexpr char kWideCharMark = static_cast<char>(0xA4);

// token != kel::ToLowerCopy(token), without the copy.
bool HasUpperCase(std::string_view token) {
  for (const char c : token) {
    if (kel::ToLowerChar(c) != c) return true;
  }
  return false;
}

std::uint32_t GetBig32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Unaligned big-endian loads of whole words.
std::uint64_t BigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

void PutBig32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

int OpenForReading(const std::string& path) {
  return ::open(kel::ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

// Reads exactly size bytes at the offset; false on an error or an early end.
bool ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

constexpr const char* kLogModule = "Database";

// A file that holds a whole token set as far as its header and size tell.
bool LooksWhole(const std::string& path) {
  const int fd = OpenForReading(path);
  if (fd < 0) return false;
  std::uint8_t header[kHeaderBytesRead] = {};
  struct stat st;
  bool whole = ::fstat(fd, &st) == 0 && ReadAt(fd, header, sizeof header, 0);
  ::close(fd);
  if (!whole) return false;
  const std::uint64_t offset = GetBig32(&header[8]);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  return std::equal(std::begin(kMagic), std::end(kMagic), header) && header[4] == kVersion &&
         header[6] == kKeyBits && header[7] == kCountBits && size >= offset &&
         (size - offset) % kTokenRecordSize == 0;
}

// The newest dated copy of the set's file that looks whole; "" when none.
std::string NewestGoodCopy(const std::string& path) {
  std::set<std::string> copies;
  if (!kel::ListDatedCopies(path, "", copies)) return "";
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    if (LooksWhole(*copy)) return *copy;
  }
  return "";
}

// The end of a log line about a set's file that cannot be used.
std::string CopyAdvice(const std::string& path) {
  const std::string copy = NewestGoodCopy(path);
  if (copy.empty()) return "no good dated copy was found";
  return "a good dated copy exists: " + copy + " (restore it in place of the file)";
}

}  // namespace

TokenKeySteps::TokenKeySteps() {
  const std::uint64_t* table = kel::HashTable48();
  const auto step = [table](std::uint64_t g) {
    return ((g << 8) & TokenTable::kKeyMask) ^ table[(g >> 40) & 0xFF];
  };
  startOf_[0] = kel::Hash48({}) & TokenTable::kKeyMask;
  for (std::size_t n = 1; n <= kTableReach; ++n) startOf_[n] = step(startOf_[n - 1]);
  for (unsigned b = 0; b < 256; ++b) {
    one_[b] = table[b];
    for (int k = 2; k < 6; ++k) {
      std::uint64_t g = std::uint64_t{b} << (8 * k);
      for (int n = 0; n < 4; ++n) g = step(g);
      state_[k - 2][b] = g;
    }
    std::uint64_t g = Widened(static_cast<char>(b));
    for (std::size_t m = 0; m < kTableReach; ++m) {
      at_[m * 256 + b] = g;
      g = step(g);
    }
  }
}

std::uint64_t TokenKey(std::string_view token) { return TokenKeySteps::Get().Key(token); }

static_assert(TokenMap::kPaddedText >= NewTokenQueue::kPaddedBytes,
              "AddTokens hands the map's texts to AddPadded");

void NewTokenQueue::Room::Reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // Not value-initialised: the pages are only mapped, and taken as the texts fill them.
  std::unique_ptr<unsigned char[]> room(new unsigned char[bytes + kPaddedBytes]);
  if (size_ != 0) std::memcpy(room.get(), bytes_.get(), size_);
  bytes_ = std::move(room);
  capacity_ = bytes;
}

bool NewTokenQueue::PrepareMore(std::size_t size) {
  // A text's size has kSizeBits bits: tokens come from lines, which are far shorter.
  if (size >> kSizeBits != 0) return false;
  if (entries_.capacity() == 0) {
    // Room for as many texts as are gathered before the first fold, asked for at once: the
    // memory is only mapped, and taken page by page as the texts fill it, where growing a little
    // at a time would copy the texts to new memory at each step, and fault every page in anew.
    entries_.reserve(2 * kMinFold);
    bytes_.Reserve(2 * kMinFold * kReservedBytesPerText);
  }
  if (bytes_.size() + size + 1 > bytes_.capacity()) {
    bytes_.Reserve(std::max(2 * bytes_.capacity(), bytes_.size() + size + 1));
  }
  // Learning writes megabytes of entries: their pages are mapped a step at a time, not one by
  // one as the writes reach them.
  PrefaultAhead(entries_.data(), entries_.size() * sizeof(Entry),
                entries_.capacity() * sizeof(Entry), entriesReady_, entriesRoom_);
  return true;
}

void NewTokenQueue::Add(std::string_view token) {
  if (token.size() <= kInlineBytes) {
    char padded[kPaddedBytes] = {};
    if (!token.empty()) std::memcpy(padded, token.data(), token.size());
    Prepare(0, false);
    PushEntry(InlineEntry(padded, token.size()));
    return;
  }
  if (!Prepare(token.size(), true)) return;
  std::uint64_t prefix = 0;
  if (!token.empty()) {
    std::memcpy(&prefix, token.data(), std::min<std::size_t>(token.size(), sizeof prefix));
  }
  if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
  char* const out = bytes_.data() + bytes_.size();
  if (!token.empty()) std::memcpy(out, token.data(), token.size());
  out[token.size()] = '\n';
  Push(prefix, token.size());
}

void NewTokenQueue::AddPadded(std::string_view token) {
  if (token.size() > kInlineBytes) {
    Add(token);
    return;
  }
  // The bytes after a short text are zero, as its entry holds them.
  Prepare(0, false);
  PushEntry(InlineEntry(token.data(), token.size()));
}

std::uint64_t NewTokenQueue::SecondPrefix(const Entry& entry) const {
  if (IsInline(entry)) return entry.place >> 8 << 16;
  const std::size_t size = entry.place & ((std::uint64_t{1} << kSizeBits) - 1);
  if (size <= sizeof(std::uint64_t)) return 0;
  // Eight bytes from the ninth may be read: the buffer has kPaddedBytes after its end.
  std::uint64_t second;
  std::memcpy(&second, bytes_.data() + (entry.place >> kSizeBits) + sizeof second, sizeof second);
  if constexpr (std::endian::native == std::endian::little) second = __builtin_bswap64(second);
  const std::size_t past = 2 * sizeof second - std::min(size, 2 * sizeof second);
  // The bytes past the end (the line end and what follows) become zeros.
  return past == 0 ? second : second >> (8 * past) << (8 * past);
}

void NewTokenQueue::SortGroup(Entry* group, std::size_t n, Entry* spare) {
  // Below this many entries a comparison sort costs less than the counts of seven passes.
  constexpr std::size_t kSmallGroup = 128;
  if (n <= kSmallGroup) {
    std::sort(group, group + n, [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
    return;
  }
  constexpr int kBytes = sizeof(std::uint64_t) - 1;
  // The counts of every byte, taken in one pass. 32 bits count the entries: each takes sixteen
  // bytes and its text at least one, so that 2^32 of them would not fit the memory of a process
  // that learns mail.
  std::uint32_t counts[kBytes][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t prefix = group[i].prefix;
#pragma GCC unroll 8
    for (int b = 0; b < kBytes; ++b) ++counts[b][prefix >> (8 * b) & 0xFF];
  }
  Entry* from = group;
  Entry* to = spare;
  for (int b = 0; b < kBytes; ++b) {
    std::uint32_t* const next = counts[b];
    const int shift = 8 * b;
    if (next[from[0].prefix >> shift & 0xFF] == n) continue;
    std::uint32_t start = 0;
    for (std::size_t v = 0; v < 256; ++v) {
      const std::uint32_t c = next[v];
      next[v] = start;
      start += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Entry entry = from[i];
      to[next[entry.prefix >> shift & 0xFF]++] = entry;
    }
    std::swap(from, to);
  }
  if (from != group) std::memcpy(group, from, n * sizeof(Entry));
}

void NewTokenQueue::SortTexts() {
  const std::size_t n = entries_.size();
  if (n < 2) return;
  Entry* const first = entries_.data();
  const auto top = [](const Entry& entry) { return static_cast<std::size_t>(entry.prefix >> 56); };
  std::size_t counts[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++counts[top(first[i])];
  std::size_t next[256];
  std::size_t end[256];
  std::size_t start = 0;
  std::size_t largest = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    next[b] = start;
    start += counts[b];
    end[b] = start;
    largest = std::max(largest, counts[b]);
  }
  // Each entry out of place is swapped into the next free place of its group, and the one found
  // there goes on in its stead, until the entry that belongs here comes round.
  for (std::size_t b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      Entry moving = first[next[b]];
      for (std::size_t d = top(moving); d != b; d = top(moving)) {
        std::swap(moving, first[next[d]++]);
      }
      first[next[b]++] = moving;
    }
  }
  // Each group by the rest of its prefix, through as much spare room as the largest needs.
  if (spareBytes_.capacity() < largest * sizeof(Entry)) {
    spareBytes_.Resize(0);
    spareBytes_.Reserve(largest * sizeof(Entry));
  }
  Entry* const spare = reinterpret_cast<Entry*>(spareBytes_.data());
  kel::PrefaultForWriting(spare, largest * sizeof(Entry));
  std::size_t from = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    if (end[b] - from > 1) SortGroup(first + from, end[b] - from, spare);
    from = end[b];
  }
  // Texts that share their first eight bytes (longer ones, and repeats) are put in the order of
  // their texts, by their next eight bytes first. Of two texts alike in their first sixteen
  // bytes and zeros after them, one held in its entry is the start of the other, or the same.
  const auto by_text = [this](const Entry& a, const Entry& b) {
    const std::uint64_t second_a = SecondPrefix(a);
    const std::uint64_t second_b = SecondPrefix(b);
    if (second_a != second_b) return second_a < second_b;
    if (IsInline(a) != IsInline(b)) return IsInline(a);
    return IsInline(a) ? SizeOf(a) < SizeOf(b) : Text(a) < Text(b);
  };
  for (std::size_t i = 0; i + 1 < n;) {
    std::size_t j = i + 1;
    while (j < n && first[j].prefix == first[i].prefix) ++j;
    if (j - i > 1) std::sort(first + i, first + j, by_text);
    i = j;
  }
}

void NewTokenQueue::Fold() {
  if (folded_) return;
  SortTexts();
  // Only the entries move: a repeat's bytes stay where they lie, named by no entry, until
  // Compact.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry entry = entries_[i];
    if (kept != 0 && SameText(entries_[kept - 1], entry)) {
      if (!IsInline(entry)) droppedBytes_ += SizeOf(entry) + 1;
      continue;
    }
    entries_[kept++] = entry;
  }
  entries_.resize(kept);
  foldedSize_ = kept;
  folded_ = true;
  // Learning new tokens drops few repeats, and the save writes the lines from where the texts
  // lie: the buffer is written anew only once repeats fill half of it.
  if (2 * droppedBytes_ > bytes_.size()) Compact();
}

void NewTokenQueue::Compact() {
  // As much room as the buffer it replaces: the texts still to come grow it no sooner.
  if (spareBytes_.capacity() < bytes_.capacity()) {
    spareBytes_.Resize(0);
    spareBytes_.Reserve(bytes_.capacity());
  }
  kel::PrefaultForWriting(spareBytes_.data(), bytes_.size() - droppedBytes_);
  char* const out = spareBytes_.data();
  std::size_t used = 0;
  for (Entry& entry : entries_) {
    if (IsInline(entry)) continue;
    const std::size_t size = entry.place & ((std::uint64_t{1} << kSizeBits) - 1);
    const char* const text = bytes_.data() + (entry.place >> kSizeBits);
    // A text is followed by its line end in the buffer: both go at once, as one block when they
    // fit one (both rooms have that many bytes after their ends).
    if (size < kPaddedBytes) {
      std::memcpy(out + used, text, kPaddedBytes);
    } else {
      std::memcpy(out + used, text, size + 1);
    }
    entry.place = std::uint64_t{used} << kSizeBits | size;
    used += size + 1;
  }
  spareBytes_.Resize(used);
  bytes_.swap(spareBytes_);
  droppedBytes_ = 0;
}

std::vector<std::string> NewTokenQueue::Take() {
  Fold();
  std::vector<std::string> taken;
  taken.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    if (IsInline(entry)) {
      char text[kPaddedBytes];
      CopyInline(entry, text);
      taken.emplace_back(text, SizeOf(entry));
    } else {
      taken.emplace_back(Text(entry));
    }
  }
  clear();
  return taken;
}

bool NewTokenQueue::WriteLines(const std::function<bool(std::string_view)>& put) {
  Fold();
  if (entries_.empty()) return true;
  // The lines are gathered in a block that stays in the cache, rather than a buffer of the
  // whole list: a learning run's list is megabytes the process never wrote before.
  const std::unique_ptr<char[]> block(new char[kLinesBlock + kPaddedBytes]);
  std::size_t used = 0;
  for (const Entry& entry : entries_) {
    const std::size_t size = SizeOf(entry);
    if (used + size + 1 > kLinesBlock) {
      if (used != 0 && !put(std::string_view(block.get(), used))) return false;
      used = 0;
    }
    if (IsInline(entry)) {
      // Its bytes and the zeros after them, then its line end over the first zero.
      CopyInline(entry, block.get() + used);
      block[used + size] = '\n';
      used += size + 1;
      continue;
    }
    // The text and its line end, which follows it in the buffer.
    const char* const text = bytes_.data() + (entry.place >> kSizeBits);
    if (size + 1 > kLinesBlock) {
      if (!put(std::string_view(text, size + 1))) return false;
      continue;
    }
    // As one block of kPaddedBytes when it fits one: the buffer and the block have that many
    // bytes after their ends.
    if (size < kPaddedBytes) {
      std::memcpy(block.get() + used, text, kPaddedBytes);
    } else {
      std::memcpy(block.get() + used, text, size + 1);
    }
    used += size + 1;
  }
  return used == 0 || put(std::string_view(block.get(), used));
}

void NewTokenQueue::clear() {
  bytes_.Resize(0);
  droppedBytes_ = 0;
  entries_.clear();
  foldedSize_ = 0;
  folded_ = true;
}

// Unloaded, the header holds the magic alone; SetName and Load give it the current layout.
TokenSet::TokenSet() { std::copy(std::begin(kMagic), std::end(kMagic), header_.begin()); }

TokenSet::~TokenSet() {
  if (!modified_) return;
  try {
    Save();
  } catch (...) {
  }
}

void TokenSet::ResetHeader() {
  header_.fill(0);
  std::copy(std::begin(kMagic), std::end(kMagic), header_.begin());
  header_[kLayoutByte] = 1;
}

std::uint32_t TokenSet::GetMessageCount() const { return GetBig32(&header_[kMessageCountOffset]); }

void TokenSet::SetMessageCount(std::uint32_t count) {
  PutBig32(&header_[kMessageCountOffset], count);
}

void TokenSet::AddMessageCount(std::int32_t delta) {
  const std::int64_t sum = std::int64_t{GetMessageCount()} + delta;
  SetMessageCount(sum < 1 ? 0
                          : static_cast<std::uint32_t>(std::min<std::int64_t>(sum, UINT32_MAX)));
  modified_ = true;
}

void TokenSet::SetName(const std::string& base, const std::string& name, bool keep_contents) {
  if (!name.empty()) path_ = base + name + ".db72";
  ++changes_;
  loadFailed_ = readOnly_ = modified_ = notWritable_ = false;
  if (!keep_contents) {
    table_.Clear();
    ResetHeader();
  }
}

void TokenSet::Open(const std::string& base, const std::string& name) {
  SetName(base, name);
  Load();
}

void TokenSet::Load(bool import, bool merge) {
  // SetName below raises the change number before anything else changes; the whole load runs
  // under the lock of whoever calls it, so no look-up sees the set half read.
  int fd = OpenForReading(path_);
  const std::uint32_t previous_messages = merge ? GetMessageCount() : 0;
  SetName("", "", merge);
  if (fd < 0) {
    if (import) {
      readOnly_ = true;
      return;
    }
    std::set<std::string> copies;
    if (kel::ListDatedCopies(path_, "", copies)) {
      kel::logline(kLogModule) << "The token set file " << path_
                               << " is missing: loading its newest dated copy " << *copies.rbegin();
      fd = OpenForReading(*copies.rbegin());
    }
  }
  if (fd < 0) {
    kel::logline(kLogModule) << "The token set file " << path_
                             << " was not found and has no dated copy: a new, empty set is made";
    kel::CloseFileDescriptor(kel::OpenFileDescriptor(path_));
    if (!kel::IsWritable(path_)) {
      readOnly_ = true;
      table_.Clear();
      return;
    }
    ResetHeader();
    modified_ = true;
    Save();
    fd = OpenForReading(path_);
    if (fd < 0) {
      readOnly_ = true;
      return;
    }
  }
  struct stat st;
  const bool has_stat = ::fstat(fd, &st) == 0;
  if (!ReadFile(fd, previous_messages)) {
    loadFailed_ = true;
    const bool empty = has_stat && st.st_size == 0;
    kel::logline(kLogModule) << "The token set file " << path_
                             << (empty ? " is empty (0 bytes); " : " is damaged; ")
                             << (import ? "nothing was imported" : CopyAdvice(path_));
  }
  fileTime_ = has_stat ? static_cast<std::int64_t>(st.st_mtime) : -1;
  ::close(fd);
  // An imported file's own rights say nothing about the set's file.
  if (!import) notWritable_ = kel::FileExists(path_) && !kel::IsWritable(path_);
}

bool TokenSet::ReadFile(int fd, std::uint32_t previous_messages) {
  ++changes_;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  header_.fill(0);
  if (!ReadAt(fd, header_.data(), kHeaderBytesRead, 0)) return false;
  // A merge adds the message counts; a sum past 32 bits stops at the largest count.
  SetMessageCount(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{previous_messages} + GetMessageCount(), UINT32_MAX)));

  const std::uint64_t offset = GetBig32(&header_[8]);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t area = size > offset ? size - offset : 0;
  if (area % kTokenRecordSize != 0 ||
      !std::equal(std::begin(kMagic), std::end(kMagic), header_.begin()) ||
      header_[4] != kVersion || header_[6] != kKeyBits || header_[7] != kCountBits) {
    return false;
  }

  const std::uint64_t records = area / kTokenRecordSize;
  table_.Reserve(table_.Size() + static_cast<std::size_t>(records));
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(records, kReadBlockRecords)) *
      kTokenRecordSize);
  TokenTable::OrderedFill fill(table_);
  std::uint64_t position = offset;
  for (std::uint64_t left = records; left > 0;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBlockRecords));
    if (!ReadAt(fd, block.data(), n * kTokenRecordSize, static_cast<off_t>(position))) return false;
    // A record is a big-endian 6-byte key and 3-byte count: one 8-byte load gives the key, one
    // 4-byte load of its last bytes the count, both inside the record.
    const auto key_at = [&block](std::size_t i) {
      return BigEndian64(&block[i * kTokenRecordSize]) >> 16;
    };
    // Each record lands on a slot of its own in a table far larger than the cache: the slots of
    // the records a little ahead are asked for early, so that their memory reads overlap.
    for (std::size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) table_.Prefetch(key_at(i));
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) table_.Prefetch(key_at(i + kPrefetchAhead));
      const auto count =
          static_cast<std::int32_t>(BigEndian32(&block[i * kTokenRecordSize + 5]) & 0xFFFFFF);
      // A zero count means an absent token; a key already present keeps its count.
      if (count != 0) table_.InsertIfAbsent(key_at(i), count, fill);
    }
    position += n * kTokenRecordSize;
    left -= n;
  }
  return true;
}

bool TokenSet::FileLooksWhole() const { return LooksWhole(path_); }

void TokenSet::ImportFile(const std::string& file, bool merge) {
  const std::string own = path_;
  path_ = file;
  Load(true, merge);
  path_ = own;
  modified_ = !loadFailed_ && !readOnly_;
}

bool TokenSet::Save() {
  if (loadFailed_ || readOnly_) {
    if (modified_) {
      kel::logline(kLogModule) << "Unable to save the token set " << path_
                               << ": it could not be loaded or is read-only";
    }
    return false;
  }
  if (!modified_ && kel::FileExists(path_)) return true;

  // The fixed fields are written as the format has them, whatever the header in memory holds.
  std::array<std::uint8_t, kTokenSetHeaderSize> header = header_;
  header[4] = kVersion;
  header[6] = kKeyBits;
  header[7] = kCountBits;
  PutBig32(&header[8], kTokenSetHeaderSize);
  // The records go out through a block of kSaveBlockRecords, not a buffer of the whole file:
  // a set of a million tokens would take 9 MB of memory the process never wrote before.
  const std::size_t records = table_.Size();
  std::vector<char> block(kTokenRecordSize * std::min(records, kSaveBlockRecords));
  const auto write = [&](const std::function<bool(std::string_view)>& put) {
    if (!put(std::string_view(reinterpret_cast<const char*>(header.data()), header.size())))
      return false;
    char* const start = block.data();
    char* out = start;
    bool ok = true;
    table_.ForEach([&](std::uint64_t key, std::int32_t count) {
      const auto c = static_cast<std::uint32_t>(std::clamp(count, 0, kMaxTokenCount));
      // The 6-byte key and the count's top two bytes as one big-endian word, then its last
      // byte.
      std::uint64_t word = key << 16 | c >> 8;
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      std::memcpy(out, &word, sizeof word);
      out[sizeof word] = static_cast<char>(c);
      out += kTokenRecordSize;
      if (out == start + block.size()) {
        ok = ok && put(std::string_view(start, block.size()));
        out = start;
      }
    });
    return ok && put(std::string_view(start, static_cast<std::size_t>(out - start)));
  };

  // The new file is complete and synced before the old one is touched. Between the two renames
  // below the set's own name is missing for a moment; a load then falls back to the newest
  // dated copy, which is the old file whole.
  const std::string fresh = path_ + ".new";
  if (!kel::SafeWriteFilePieces(fresh, write)) {
    kel::logline(kLogModule) << "Unable to save the token set " << path_ << ": writing " << fresh
                             << " failed (" << std::strerror(errno) << ")";
    return false;
  }
  if (kel::FileExists(path_) && kel::FileSize(path_) == 0) {
    kel::RemoveFile(path_);
  } else if (kel::BackupFile(path_, "").empty()) {
    kel::RemoveFile(path_);
  }
  if (!kel::RenameFile(fresh, path_)) {
    kel::logline(kLogModule) << "Unable to save the token set " << path_ << ": renaming " << fresh
                             << " over it failed (" << std::strerror(errno) << ")";
    return false;
  }
  // "keepdbdays" is a count: never below 0 (its row's rule).
  kel::PurgeDatedCopies(path_, "", static_cast<unsigned>(keepDays_.load()));
  fileTime_ = kel::FileTime(path_);
  modified_ = false;
  return true;
}

void TokenSet::AddToken(std::string_view token, std::int32_t count) {
  if (loadFailed_ || readOnly_) return;
  const bool contextual = token.find('*') != std::string_view::npos;
  if (contextual) header_[kContextualByte] = 1;
  if (header_[kCaseSensitiveByte] == 0 && !contextual &&
      token.find(kWideCharMark) == std::string_view::npos && token != kel::ToLowerCopy(token)) {
    header_[kCaseSensitiveByte] = 1;
  }
  ++changes_;
  ApplyCount(table_.Scramble(TokenKey(token)), token, count, NewTokens());
  modified_ = true;
}

void TokenSet::AddTokens(const TokenMap& tokens, bool subtract) {
  if (loadFailed_ || readOnly_ || tokens.empty()) return;
  const TokenKeySteps& steps = TokenKeySteps::Get();
  NewTokenQueue* const queue = NewTokens();
  const std::size_t n = tokens.size();
  // The keys of a block of tokens are worked out and their slots asked for before the first of
  // them is changed, so that the memory reads of a large table overlap instead of coming one
  // after another.
  constexpr std::size_t kBlock = 16;
  std::uint64_t scrambled[kBlock];
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t block = std::min(kBlock, n - first);
    for (std::size_t j = 0; j < block; ++j) {
      scrambled[j] = table_.Scramble(steps.ReadableKey(tokens[first + j].token));
      table_.PrefetchScrambled(scrambled[j]);
    }
    for (std::size_t j = 0; j < block; ++j) {
      const std::size_t i = first + j;
      const std::string_view token = tokens[i].token;
      const unsigned held = tokens.BytesAt(i);
      if ((held & kHoldsStar) != 0) {
        header_[kContextualByte] = 1;
      } else if (header_[kCaseSensitiveByte] == 0 && (held & kHoldsWideMark) == 0 &&
                 HasUpperCase(token)) {
        header_[kCaseSensitiveByte] = 1;
      }
      const std::int32_t count = subtract ? -tokens[i].count : tokens[i].count;
      // The map's texts are padded (TokenMap::kPaddedText).
      if (table_.AddScrambled(scrambled[j], count, kMaxTokenCount) == 0 && queue != nullptr) {
        queue->AddPadded(token);
      }
    }
  }
  changes_ += n;
  modified_ = true;
}

NewTokenQueue* TokenSet::NewTokens() const { return saveFullTokens_ ? newTokens_ : nullptr; }

void TokenSet::ApplyCount(std::uint64_t scrambled, std::string_view token, std::int32_t count,
                          NewTokenQueue* queue) {
  if (table_.AddScrambled(scrambled, count, kMaxTokenCount) == 0 && queue != nullptr) {
    queue->Add(token);
  }
}

void TokenSet::Clear() {
  ++changes_;
  table_.Clear();
  SetMessageCount(0);
  header_[kLayoutByte] = 1;
  header_[5] = 0;  // maker mark
  modified_ = true;
}
