#include "parser/byte_search.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Every search over a text of size bytes whose only needles stand at the given places, the
// reach after it full of needles that must not count: lengths around the steps of 64 and the
// reach, needles at the first and last byte and on both sides of each step.
TEST(ByteSearch, FindsTheFirstNeedleWhereverTheTextEnds) {
  const std::size_t kSizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 191, 192, 193, 300};
  const std::size_t kPlaces[] = {0, 1, 15, 16, 63, 64, 65, 127, 128, 129, 192, 299};
  for (const std::size_t size : kSizes) {
    for (const char needle : {'\n', '=', '\r', '\xFF', '\0'}) {
      // Blanks and high bytes around the needles, which equal none of them.
      std::string text(size, ' ');
      for (std::size_t i = 0; i < size; i += 7) text[i] = '\x80';
      const std::string padded = text + std::string(Parser::kByteSearchReach, needle);
      EXPECT_EQ(Parser::FindBytes(padded.data(), size, needle), size) << size;
      for (const std::size_t place : kPlaces) {
        if (place >= size) continue;
        std::string with = padded;
        with[place] = needle;
        with[size - 1] = needle;  // a later one never wins
        EXPECT_EQ(Parser::FindBytes(with.data(), size, needle), place)
            << size << " " << place << " " << int{needle};
        if (place < Parser::kByteSearchReach) {
          EXPECT_EQ(Parser::FirstByteInReach(with.data(), needle), place) << size << " " << place;
        }
      }
    }
  }
}

// Several needles: the first of any of them, before or after the reach.
TEST(ByteSearch, FindsTheFirstOfSeveralNeedles) {
  const struct {
    std::string text;
    std::size_t found;
  } kCases[] = {
      {"", 0},
      {"plain text without either", 25},
      {"a=3D\r\n", 1},
      {"before the CR\r and = after", 13},
      {std::string(70, 'x') + "=" + std::string(70, 'y') + "\r", 70},
      {std::string(140, 'x') + "\r", 140},
      {std::string(200, 'x') + "=", 200},
  };
  for (const auto& c : kCases) {
    const std::string padded = c.text + std::string(Parser::kByteSearchReach, '=');
    EXPECT_EQ(Parser::FindBytes(padded.data(), c.text.size(), '=', '\r'), c.found) << c.text;
  }
}

}  // namespace
