// Builds and reads ".db72" token set files byte by byte for the tests, independently of the
// code under test: a 32-byte big-endian header, then 9-byte records.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace token_file {

using Record = std::pair<std::uint64_t, std::uint32_t>;  // key, count

struct Header {
  std::uint32_t messages = 0;
  std::uint8_t version = 1, maker = 0, key_bits = 48, count_bits = 24;
  std::uint32_t offset = 32;
  std::uint8_t case_sensitive = 0, reserved = 0, contextual = 0, layout = 1;
};

inline void PutBig(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline std::string Make(const Header& h, const std::vector<Record>& records) {
  std::string out("DDB\0", 4);
  out.push_back(static_cast<char>(h.version));
  out.push_back(static_cast<char>(h.maker));
  out.push_back(static_cast<char>(h.key_bits));
  out.push_back(static_cast<char>(h.count_bits));
  PutBig(out, h.offset, 4);
  PutBig(out, h.messages, 4);
  for (std::uint8_t b : {h.case_sensitive, h.reserved, h.contextual, h.layout}) {
    out.push_back(static_cast<char>(b));
  }
  out.append(12, '\0');
  for (const Record& r : records) {
    PutBig(out, r.first, 6);
    PutBig(out, r.second, 3);
  }
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The records of a file's bytes, in the file's order.
inline std::vector<Record> RecordsInOrder(const std::string& bytes) {
  std::vector<Record> records;
  for (std::size_t at = 32; at + 9 <= bytes.size(); at += 9) {
    std::uint64_t key = 0;
    std::uint32_t count = 0;
    for (int i = 0; i < 6; ++i) key = (key << 8) | static_cast<unsigned char>(bytes[at + i]);
    for (int i = 6; i < 9; ++i) count = (count << 8) | static_cast<unsigned char>(bytes[at + i]);
    records.emplace_back(key, count);
  }
  return records;
}

// The records of a file's bytes, sorted by key (a set writes them in the order of its table).
inline std::vector<Record> RecordsOf(const std::string& bytes) {
  std::vector<Record> records = RecordsInOrder(bytes);
  std::sort(records.begin(), records.end());
  return records;
}

// Dated copies of a file: names that begin with its name and a dot and a digit.
inline int DatedCopies(const std::string& path) {
  const std::filesystem::path p(path);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = entry.path().filename().string();
    const std::string base = p.filename().string() + ".";
    if (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
        std::isdigit(static_cast<unsigned char>(name[base.size()]))) {
      ++count;
    }
  }
  return count;
}

}  // namespace token_file
