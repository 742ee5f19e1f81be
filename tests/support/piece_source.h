// A message handed to the reader as a source would hand it out: each read gives the next of a
// list of piece sizes (cycling), so lines, header blocks, boundaries and encoded words end up
// split at every place a piece can end. A rewind goes on with the same sizes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "parser/line_input.h"

namespace testsupport {

class PieceSource : public Parser::ByteSource {
 public:
  // pieces: sizes of at least 1 byte each.
  PieceSource(std::string text, std::vector<std::size_t> pieces)
      : text_(std::move(text)), pieces_(std::move(pieces)) {}
  std::size_t Read(char* to, std::size_t size) override {
    const std::size_t piece = std::max<std::size_t>(1, pieces_[next_++ % pieces_.size()]);
    const std::size_t n = std::min({size, piece, text_.size() - at_});
    std::memcpy(to, text_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool Rewind(std::uint64_t offset) override {
    if (offset > text_.size()) return false;
    at_ = static_cast<std::size_t>(offset);
    return true;
  }

 private:
  std::string text_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

}  // namespace testsupport
