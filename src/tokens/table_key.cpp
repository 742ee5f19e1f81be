// The key of the count tables and its file (see table_key.h).
#include "tokens/table_key.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bigint/largeint.h"
#include "kel/files.h"
#include "kel/log.h"

namespace {

constexpr const char* kLogModule = "Database";
// The multiplier of the tables before they were keyed.
constexpr std::uint64_t kPublicMultiplier = 0x9E3779B97F4Bull;
// The largest key file read; a real one is 33 bytes.
constexpr std::size_t kMaxKeyFileBytes = 256;

// The inverse of an odd number modulo 2^64 (Newton's iteration: a is its own inverse to three
// bits, and each step doubles the bits that are right).
std::uint64_t InverseOf(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

std::uint64_t Word(const std::array<unsigned char, TableKey::kBytes>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | bytes[at * 8 + i];
  return v;
}

// The file's text, up to kMaxKeyFileBytes + 1 bytes (so that a longer file shows as too long).
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxKeyFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<TableKey> FromFileText(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return TableKey::FromText(text);
}

}  // namespace

TableKey::TableKey(std::uint64_t first, std::uint64_t fold, std::uint64_t second)
    : first_((first & kMask) | 1),
      firstInverse_(InverseOf(first_) & kMask),
      fold_(fold),
      second_((second & kMask) | 1),
      secondInverse_(InverseOf(second_) & kMask) {}

TableKey TableKey::Public() { return TableKey(kPublicMultiplier, 0, 1); }

TableKey TableKey::FromBytes(const std::array<unsigned char, kBytes>& bytes) {
  TableKey key(Word(bytes, 0), 0xFFFFFF, Word(bytes, 1));
  key.bytes_ = bytes;
  return key;
}

TableKey TableKey::Random() {
  std::array<unsigned char, kBytes> bytes;
  SystemRandom(bytes.data(), bytes.size());
  return FromBytes(bytes);
}

const TableKey& TableKey::ForProcess() {
  static const TableKey key = Random();
  return key;
}

std::string TableKey::ToText() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kBytes);
  for (const unsigned char b : bytes_) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

std::optional<TableKey> TableKey::FromText(std::string_view text) {
  if (text.size() != 2 * kBytes) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<unsigned char, kBytes> bytes;
  for (std::size_t i = 0; i < kBytes; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return FromBytes(bytes);
}

TableKey LoadOrMakeTableKey(const std::string& data_folder) {
  const std::string path = data_folder + kTableKeyFile;
  const bool exists = kel::FileExists(path);
  if (exists) {
    if (const auto kept = FromFileText(ReadSmallFile(path))) return *kept;
  }
  const TableKey made = TableKey::Random();
  const std::string text = made.ToText() + "\n";
  if (exists) {
    // A damaged key is replaced: the sets are read all the same, in another order, once.
    kel::logline(kLogModule) << "The token table key file " << path
                             << " is damaged: a new key is made";
    if (kel::SafeWriteFile(path, text, 0600)) return made;
  } else {
    // Written aside and then given the name, which never replaces a file: when another process
    // of the installation made the key in the meantime, its key is used.
    const std::string fresh = path + ".new" + std::to_string(::getpid());
    if (kel::SafeWriteFile(fresh, text, 0600)) {
      if (kel::RenameFile(fresh, path)) return made;
      kel::RemoveFile(fresh);
      if (const auto kept = FromFileText(ReadSmallFile(path))) return *kept;
    }
  }
  kel::logline(kLogModule) << "WARNING, unable to store the token table key in " << path << " ("
                           << std::strerror(errno)
                           << "): the token sets are written in another order at each start";
  return made;
}
