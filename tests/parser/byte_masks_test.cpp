#include "parser/byte_masks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "parser/html_text_reader.h"

namespace {

// The line with the slack the run search reads after it, filled with bytes that would continue
// either run, so that a search that counted them would be caught.
std::string Padded(const std::string& line, char slack) {
  return line + std::string(Parser::kRunEndSlack, slack);
}

const unsigned char* Bytes(const std::string& line) {
  return reinterpret_cast<const unsigned char*>(line.data());
}

// The end of the run from pos, as a walk over the bytes through the table finds it; with
// joiners, through hyphens and apostrophes too.
std::size_t WalkedEnd(const std::string& line, std::size_t pos, Parser::ByteKind kind,
                      bool joiners = false) {
  while (pos < line.size() && (WordByteKinds()[static_cast<unsigned char>(line[pos])] == kind ||
                               (joiners && (line[pos] == '-' || line[pos] == '\''))))
    ++pos;
  return pos;
}

// Both runs from every position of the line, through the blocks and through the table alone,
// against the walk over the bytes; and the plain run of the line followed by a NUL, without and
// with joiners.
void ExpectRunEnds(const std::string& line) {
  const std::uint8_t* const kinds = WordByteKinds();
  const std::string letters = Padded(line, 'a');
  const std::string blanks = Padded(line, ' ');
  const std::string ended = Padded(line + '\0', 'a');
  for (std::size_t pos = 0; pos <= line.size(); ++pos) {
    const std::size_t plain = WalkedEnd(line, pos, Parser::kPlainByte);
    const std::size_t gap = WalkedEnd(line, pos, Parser::kGapByte);
    const std::size_t word = WalkedEnd(line, pos, Parser::kPlainByte, true);
    for (const bool blocks : {true, false}) {
      ASSERT_EQ(Parser::RunEnd<Parser::kPlainByte>(Bytes(letters), line.size(), pos, kinds, blocks),
                plain)
          << "plain run of \"" << line << "\" from " << pos << (blocks ? " in blocks" : "");
      ASSERT_EQ(Parser::RunEnd<Parser::kGapByte>(Bytes(blanks), line.size(), pos, kinds, blocks),
                gap)
          << "gap run of \"" << line << "\" from " << pos << (blocks ? " in blocks" : "");
      ASSERT_EQ(Parser::PlainRunEndBeforeNul(Bytes(ended), line.size(), pos, kinds, blocks), plain)
          << "plain run before the NUL of \"" << line << "\" from " << pos
          << (blocks ? " in blocks" : "");
      ASSERT_EQ(Parser::PlainRunEndBeforeNul<true>(Bytes(ended), line.size(), pos, kinds, blocks),
                word)
          << "run with joiners before the NUL of \"" << line << "\" from " << pos
          << (blocks ? " in blocks" : "");
    }
  }
}

}  // namespace

TEST(ByteMasks, RangesAgreeWithTheTable) {
  ASSERT_TRUE(Parser::ByteMasksAgree(WordByteKinds()));
  // The kinds of the bytes the walk cares most about, as the word rules give them.
  const std::pair<unsigned char, Parser::ByteKind> kCases[] = {
      {'a', Parser::kPlainByte},  {'Z', Parser::kPlainByte},  {'7', Parser::kPlainByte},
      {0xE9, Parser::kPlainByte}, {0x8A, Parser::kPlainByte}, {0xD7, Parser::kGapByte},
      {' ', Parser::kGapByte},    {'\t', Parser::kGapByte},   {0, Parser::kGapByte},
      {'"', Parser::kGapByte},    {'*', Parser::kGapByte},    {0x80, Parser::kGapByte},
      {'<', Parser::kOtherByte},  {'&', Parser::kOtherByte},  {'.', Parser::kOtherByte},
      {'_', Parser::kOtherByte},  {'|', Parser::kOtherByte},  {0xAD, Parser::kOtherByte},
      {0xA4, Parser::kOtherByte}, {0xA6, Parser::kOtherByte}, {'@', Parser::kOtherByte},
  };
  for (const auto& [byte, kind] : kCases) EXPECT_EQ(WordByteKinds()[byte], kind) << int{byte};
}

// Every byte value at every place of the first two blocks of a line of letters, of blanks, of
// punctuation, of Latin-1 letters (blocks above 0x7F) and of letters joined by hyphens and
// apostrophes, so that each byte ends (or continues) a run in every place of a block and of the
// line's last block.
TEST(ByteMasks, EveryByteInEveryPlace) {
  for (const std::string_view filler : {"a", " ", ".", "\xE9", "ab-", "c'd"}) {
    for (std::size_t size : {std::size_t{16}, std::size_t{23}, std::size_t{40}}) {
      for (std::size_t place = 0; place < size; ++place) {
        for (int b = 0; b < 256; ++b) {
          std::string line;
          for (std::size_t i = 0; i < size; ++i) line += filler[i % filler.size()];
          line[place] = static_cast<char>(b);
          ExpectRunEnds(line);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// Random lines of the bytes that matter (plain, gap, other, above 0x7F, NUL), with runs long
// and short, across block boundaries and at every length from empty to several blocks.
TEST(ByteMasks, RunEndsOfRandomLines) {
  const std::string alphabet("aZ9 \t\0.<>&;-_\xE9\xAD\xA4\xFF\x80\"'", 20);
  std::mt19937 random(89);
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const std::size_t length = random() % 120;
    while (line.size() < length) {
      const char c = alphabet[random() % alphabet.size()];
      line.append(random() % 4 == 0 ? random() % 40 : 1, c);
    }
    ExpectRunEnds(line);
    if (testing::Test::HasFatalFailure()) return;
  }
}
