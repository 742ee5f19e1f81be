// Escaping a byte at a time by a table: each byte is written as its entry, or as itself where it
// has none; an empty entry drops the byte. The tables are made at compile time, one per syntax
// (the mail server's data strings, log lines, quoted names).
#pragma once
#include <array>
#include <initializer_list>
#include <string>
#include <utility>

namespace kel {

class ByteEscapes {
 public:
  constexpr ByteEscapes(std::initializer_list<std::pair<char, const char*>> entries) {
    for (const auto& [byte, text] : entries) table_[static_cast<unsigned char>(byte)] = text;
  }

  // The entry of one byte; null when it has none.
  constexpr const char* Find(char c) const { return table_[static_cast<unsigned char>(c)]; }

  std::string Apply(const std::string& text) const {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    for (char c : text) {
      const char* replacement = table_[static_cast<unsigned char>(c)];
      if (replacement == nullptr)
        out += c;
      else
        out += replacement;
    }
    return out;
  }

 private:
  std::array<const char*, 256> table_{};
};

}  // namespace kel
