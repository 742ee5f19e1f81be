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
