#include "parser/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// FindNoCase (which jumps with memchr on a byte of the needle that has one case only) finds
// what a byte-by-byte search of the folded texts finds.
TEST(Text, FindNoCaseEqualsFoldedSearch) {
  auto fold = [](std::string text) {
    for (char& c : text) c = static_cast<char>(Parser::FoldAscii(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string alphabet = "<aA&b:B-\xC0\xE0";
  std::mt19937 random(5);
  for (int i = 0; i < 20000; ++i) {
    std::string text, needle;
    for (int j = static_cast<int>(random() % 16); j > 0; --j)
      text += alphabet[random() % alphabet.size()];
    for (int j = static_cast<int>(random() % 4); j > 0; --j)
      needle += alphabet[random() % alphabet.size()];
    const std::size_t from = random() % (text.size() + 2);
    const std::size_t expected =
        from > text.size() ? std::string::npos : fold(text).find(fold(needle), from);
    ASSERT_EQ(Parser::FindNoCase(text, needle, from), expected)
        << text << " / " << needle << " from " << from;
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
