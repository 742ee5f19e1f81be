// Escaping a byte at a time by a table: each byte is written as its entry, or as itself where it
// has none; an empty entry drops the byte. The tables are made at compile time, one per syntax
// (the mail server's data strings, log lines, quoted names).
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kel {

class ByteEscapes {
 public:
  constexpr ByteEscapes(std::initializer_list<std::pair<char, const char*>> entries) {
    for (const auto& [byte, text] : entries) {
      table_[static_cast<unsigned char>(byte)] = text;
      int length = 0;
      while (text[length] != '\0') ++length;
      grows_[static_cast<unsigned char>(byte)] = static_cast<signed char>(length - 1);
    }
    // The bytes other than zero that have an entry, when they are few enough for strcspn to
    // look for them many bytes at a time.
    std::size_t count = 0;
    for (std::size_t b = 1; b < table_.size(); ++b) {
      if (table_[b] == nullptr) continue;
      if (count == kMaxStops) {
        useStops_ = false;
        return;
      }
      stops_[count++] = static_cast<char>(b);
    }
    useStops_ = true;
  }

  // The entry of one byte; null when it has none.
  constexpr const char* Find(char c) const { return table_[static_cast<unsigned char>(c)]; }

  // The size of Apply's result, without making it: a table look-up a byte.
  std::size_t AppliedSize(std::string_view text) const {
    std::ptrdiff_t size = static_cast<std::ptrdiff_t>(text.size());
    for (char c : text) size += grows_[static_cast<unsigned char>(c)];
    return static_cast<std::size_t>(size);
  }

  std::string Apply(const std::string& text) const {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    AppendTo(out, text);
    return out;
  }

  // Apply's result appended to out.
  void AppendTo(std::string& out, const std::string& text) const {
    // Runs of bytes without an entry are copied whole.
    if (useStops_) {
      // The text's closing zero stops the search at its end; a zero inside it stops the search
      // too, and is then looked up as any other byte.
      const char* data = text.c_str();
      std::size_t run = 0;
      for (std::size_t i = std::strcspn(data, stops_.data()); i < text.size();
           i += 1 + std::strcspn(data + i + 1, stops_.data())) {
        const char* replacement = table_[static_cast<unsigned char>(data[i])];
        if (replacement == nullptr) continue;
        out.append(data + run, i - run);
        out += replacement;
        run = i + 1;
      }
      out.append(data + run, text.size() - run);
      return;
    }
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
  static constexpr std::size_t kMaxStops = 15;
  std::array<const char*, 256> table_{};
  // How many bytes each byte's entry adds to the text (-1 for an empty entry, 0 without one).
  std::array<signed char, 256> grows_{};
  std::array<char, kMaxStops + 1> stops_{};  // zero-terminated
  bool useStops_ = false;
};

}  // namespace kel
