#include "cgp/escape.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string out;
};

TEST(Escape, WritesSpecialBytesAsBackslashSequences) {
  const Case cases[] = {
      {"a\r\nb", "a\\eb"}, {"\t", "\\t"},      {"\\", "\\\\"},   {"say \"hi\"", "say \\\"hi\\\""},
      {"a\0b"s, "a\\0b"},  {"plain", "plain"}, {"\\e", "\\\\e"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgp::Escape(c.in), c.out) << c.in;
    // The size that the line limit is checked with, made without escaping (CR is dropped).
    EXPECT_EQ(cgp::EscapedSize(c.in), c.out.size()) << c.in;
  }
}

// The size is counted sixteen bytes at a time where no byte of a block is escaped: every special
// byte, at every place of texts on each side of a block's length, counts as Escape writes it.
TEST(Escape, SizeCountsEachSpecialByteWhereverItStands) {
  const std::string specials = "\\\r\n\t\"\0\x7F\xE9"s;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'x');
    ASSERT_EQ(cgp::EscapedSize(plain), length);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char special : specials) {
        std::string text = plain;
        text[at] = special;
        ASSERT_EQ(cgp::EscapedSize(text), cgp::Escape(text).size()) << length << " " << at;
        text[length - 1 - (at * 7) % length] = '"';
        ASSERT_EQ(cgp::EscapedSize(text), cgp::Escape(text).size()) << length << " " << at;
      }
    }
  }
}

// A line is copied whole when its blocks hold no byte to escape: every special byte, at every
// place of texts on each side of a block's length, is escaped as Escape does, after what the
// output held.
TEST(Escape, AppendedEscapeIsEscapeWhereverASpecialByteStands) {
  const std::string specials = "\\\r\n\t\"\0\x7F\xE9\x01"s;
  const std::string before = "held \\";
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'x');
    std::string out = before;
    cgp::AppendEscaped(out, plain);
    ASSERT_EQ(out, before + plain);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char special : specials) {
        std::string text = plain;
        text[at] = special;
        out = before;
        cgp::AppendEscaped(out, text);
        ASSERT_EQ(out, before + cgp::Escape(text)) << length << " " << at;
      }
    }
  }
}

TEST(Unescape, ReversesEscapeAndKeepsUnknownSequences) {
  const Case cases[] = {
      {"a\\eb", "a\nb"},  {"\\t", "\t"},    {"\\\\", "\\"},   {"\\\"", "\""},
      {"a\\0b", "a\0b"s}, {"\\n", "\\n"},   {"ab\\", "ab\\"}, {"\\E", "\\E"},
      {"\\T", "\\T"},     {"\\\\e", "\\e"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cgp::Unescape(c.in), c.out) << c.in;

  const std::string texts[] = {"x\ny\tz", "q\"u\\o\0te"s, "\\\\\\", "trailing\\"};
  for (const auto& t : texts) EXPECT_EQ(cgp::Unescape(cgp::Escape(t)), t) << t;
}

TEST(Quote, LeavesSimpleTokensBareAndQuotesTheRest) {
  const Case cases[] = {
      {"abc", "abc"},        {"1.5", "1.5"},         {"A_b", "A_b"},
      {"a b", "\"a b\""},    {"-1", "\"-1\""},       {"u@example.com", "\"u@example.com\""},
      {"", "\"\""},          {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""},
      {"a\tb", "\"a\\tb\""}, {"a\nb", "\"a\\eb\""},  {"caf\xe9", "\"caf\xe9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(cgp::Quote(c.in), c.out) << c.in;
}

}  // namespace
