// Feeds arbitrary bytes as one line to the run search of the word walk: the ends found sixteen
// bytes at a time (SSE2) must be those found byte by byte through the table, from every position,
// for the line and for each of its tails that start within the first block, whatever the bytes
// after the line's end that the blocks read (letters, blanks); and the plain runs of the line
// followed by a NUL, without and with joiners (hyphens and apostrophes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parser/byte_masks.h"
#include "parser/html_text_reader.h"

namespace {

[[noreturn]] void Fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "%s at %zu\n", what, at);
  std::abort();
}

template <Parser::ByteKind kKind>
void CheckRuns(const unsigned char* line, std::size_t size) {
  const std::uint8_t* const kinds = WordByteKinds();
  // The slack after the line holds bytes that would continue the run.
  std::vector<unsigned char> padded(size + Parser::kRunEndSlack,
                                    kKind == Parser::kPlainByte ? 'a' : ' ');
  if (size != 0) std::memcpy(padded.data(), line, size);
  const unsigned char* const bytes = padded.data();
  for (std::size_t pos = 0; pos <= size; ++pos) {
    const std::size_t walked =
        Parser::byte_masks_detail::RunEndOneByOne<kKind>(bytes, size, pos, kinds);
    if (Parser::RunEnd<kKind>(bytes, size, pos, kinds, true) != walked) Fail("run end", pos);
  }
  if constexpr (kKind == Parser::kPlainByte) {
    // The same line ended by a NUL, letters after it.
    padded.insert(padded.begin() + static_cast<std::ptrdiff_t>(size), 0);
    for (std::size_t pos = 0; pos <= size; ++pos) {
      if (Parser::PlainRunEndBeforeNul(padded.data(), size, pos, kinds, true) !=
          Parser::byte_masks_detail::RunEndOneByOne<kKind>(padded.data(), size, pos, kinds))
        Fail("run end before the NUL", pos);
      if (Parser::PlainRunEndBeforeNul<true>(padded.data(), size, pos, kinds, true) !=
          Parser::byte_masks_detail::PlainRunEndOneByOne<true>(padded.data(), size, pos, kinds))
        Fail("run with joiners before the NUL", pos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the checks are quadratic; longer lines add nothing
  if (!Parser::ByteMasksAgree(WordByteKinds())) Fail("ranges disagree with the table", 0);
  for (std::size_t skip = 0; skip < Parser::kMaskBlockBytes && skip <= size; ++skip) {
    CheckRuns<Parser::kPlainByte>(data + skip, size - skip);
    CheckRuns<Parser::kGapByte>(data + skip, size - skip);
  }
  return 0;
}
