// Escaping a byte at a time by a table: each byte is written as its entry, or as itself where it
// has none; an empty entry drops the byte. The tables are made at compile time, one per syntax
// (the mail server's data strings, log lines, quoted names).
#pragma once
#include <array>
#include <cstddef>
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
    AppendTo(out, text);
    return out;
  }

  // Apply's result appended to out.
  void AppendTo(std::string& out, const std::string& text) const {
    // Runs of bytes without an entry are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char* replacement = table_[static_cast<unsigned char>(text[i])];
      if (replacement == nullptr) continue;
      out.append(text, run, i - run);
      out += replacement;
      run = i + 1;
    }
    out.append(text, run, std::string::npos);
  }

 private:
  std::array<const char*, 256> table_{};
};

}  // namespace kel
