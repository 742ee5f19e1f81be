#include "parser/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Random texts of up to maxText - 1 bytes of textBytes and needles of minNeedle to
// minNeedle + needleSpread - 1 bytes of needleBytes, searched from anywhere: FindNoCase finds what
// a byte-by-byte search of the folded texts finds.
void ExpectFindNoCaseEqualsFoldedSearch(const std::string& textBytes, unsigned maxText,
                                        const std::string& needleBytes, unsigned minNeedle,
                                        unsigned needleSpread, unsigned seed, int rounds) {
  auto fold = [](std::string text) {
    for (char& c : text) c = static_cast<char>(Parser::FoldAscii(static_cast<unsigned char>(c)));
    return text;
  };
  std::mt19937 random(seed);
  for (int i = 0; i < rounds; ++i) {
    std::string text, needle;
    for (int j = static_cast<int>(random() % maxText); j > 0; --j)
      text += textBytes[random() % textBytes.size()];
    for (int j = static_cast<int>(minNeedle + random() % needleSpread); j > 0; --j)
      needle += needleBytes[random() % needleBytes.size()];
    const std::size_t from = random() % (text.size() + 2);
    const std::size_t expected =
        from > text.size() ? std::string::npos : fold(text).find(fold(needle), from);
    ASSERT_EQ(Parser::FindNoCase(text, needle, from), expected)
        << text << " / " << needle << " from " << from;
  }
}

// FindNoCase (which jumps with memchr on a byte of the needle that has one case only) finds
// what a byte-by-byte search of the folded texts finds.
TEST(Text, FindNoCaseEqualsFoldedSearch) {
  const std::string alphabet = "<aA&b:B-\xC0\xE0";
  ExpectFindNoCaseEqualsFoldedSearch(alphabet, 16, alphabet, 0, 4, 5, 20000);
}

// A needle of letters alone, whose first letter's two cases are picked out sixteen places at a
// time, in texts long and short around the blocks and from every place: the same answers. The
// texts hold pairs of bytes that differ in the case bit alone and are no letters ('@' and '`',
// 0xC8 and 0xE8).
TEST(Text, FindNoCaseOfLettersEqualsFoldedSearch) {
  ExpectFindNoCaseEqualsFoldedSearch("hHtTmMlL <@`\xC8\xE8", 80, "hHtTmMlL", 1, 4, 7, 30000);
}

// The comparison of a text as it stands before the one without case answers as the one without
// case alone, for texts in either case, shorter and longer than the prefix.
TEST(Text, StartsWithAsWrittenOrNoCaseEqualsNoCase) {
  const std::string textBytes = "tTeExX/-\xE9";
  const std::string prefixBytes = "tex/-";
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    std::string text, prefix;
    for (int j = static_cast<int>(random() % 8); j > 0; --j)
      text += textBytes[random() % textBytes.size()];
    for (int j = static_cast<int>(random() % 5); j > 0; --j)
      prefix += prefixBytes[random() % prefixBytes.size()];
    ASSERT_EQ(Parser::StartsWithAsWrittenOrNoCase(text, prefix),
              Parser::StartsWithNoCase(text, prefix))
        << text << " / " << prefix;
  }
}

// TrimRightWhite, which looks at the closing NUL of an empty text instead of asking for its
// size, cuts what a plain loop from the end cuts, also where white bytes fill the text or begin it.
TEST(Text, TrimRightWhiteEqualsPlainLoop) {
  auto plain = [](std::string text) {
    while (!text.empty() && Parser::IsWhite(static_cast<unsigned char>(text.back())))
      text.pop_back();
    return text;
  };
  const std::string cases[] = {"",
                               " ",
                               "\t",
                               "a",
                               "a ",
                               " a",
                               "  ",
                               "\r\n",
                               "a\r",
                               "a \t\v\f\r\n",
                               "\x01",
                               std::string(1, '\0'),
                               std::string("a\0 ", 3),
                               "\xA0",
                               " \xA0 ",
                               std::string(40, ' ') + "x" + std::string(40, ' ')};
  for (const std::string& text : cases) {
    std::string trimmed = text;
    Parser::TrimRightWhite(trimmed);
    EXPECT_EQ(trimmed, plain(text)) << "[" << text << "]";
  }
}

}  // namespace
