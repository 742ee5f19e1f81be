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

}  // namespace
