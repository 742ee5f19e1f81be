#include "kel/strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "support/temp_folder.h"

namespace {

// The case tables listed as their exceptions to the identity mapping.
std::map<int, int> LowerExceptions() {
  std::map<int, int> m;
  for (int b = 0x41; b <= 0x5A; ++b) m[b] = b + 0x20;
  m[0x8A] = 0x9A;
  m[0x8C] = 0x9C;
  m[0x8E] = 0x9E;
  m[0x9F] = 0xFF;
  m[0xD7] = 0xD0;
  m[0xF7] = 0xF0;
  m[0xFF] = 0xDF;
  return m;
}

std::map<int, int> UpperExceptions() {
  std::map<int, int> m;
  for (int b = 0x61; b <= 0x7A; ++b) m[b] = b - 0x20;
  m[0x7B] = 0x0B;
  for (int b = 0x7C; b <= 0x7F; ++b) m[b] = b - 0x20;
  m[0x9A] = 0x8A;
  m[0x9C] = 0x8C;
  m[0x9E] = 0x8E;
  m[0x9F] = 0xFF;
  for (int b = 0xC0; b <= 0xD6; ++b) m[b] = b + 0x20;
  m[0xD7] = 0xE0;
  for (int b = 0xD8; b <= 0xDE; ++b) m[b] = b + 0x20;
  return m;
}

int ExpectedClass(int b) {
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 0x10;
  if (b >= 0x30 && b <= 0x39) return 0x08;
  if ((b >= 0x41 && b <= 0x5A) || b == 0x8A || b == 0x8C || b == 0x8E || b == 0x9F) return 0x03;
  if ((b >= 0x61 && b <= 0x7A) || b == 0x9A || b == 0x9C || b == 0x9E) return 0x05;
  if ((b >= 0xC0 && b <= 0xDE && b != 0xD7)) return 0x03;
  if (b == 0xDF) return 0x07;
  if (b >= 0xE0 && b != 0xF7) return 0x05;
  return 0;
}

TEST(Strings, CaseAndClassTablesByteForByte) {
  const auto lower = LowerExceptions();
  const auto upper = UpperExceptions();
  for (int b = 0; b < 256; ++b) {
    const auto l = lower.find(b);
    const auto u = upper.find(b);
    EXPECT_EQ(kel::LowerCaseTable[b], l == lower.end() ? b : l->second) << std::hex << b;
    EXPECT_EQ(kel::UpperCaseTable[b], u == upper.end() ? b : u->second) << std::hex << b;
    EXPECT_EQ(kel::CharClassTable[b], ExpectedClass(b)) << std::hex << b;
  }
  EXPECT_EQ(kel::String("a{\xC0\xFF").ToUpperCopy(), "A\x0B\xE0\xFF");
  EXPECT_EQ(kel::String("\xC9\xFFXy").ToLowerCopy(), "\xC9\xDFxy");
  EXPECT_EQ(kel::String("ABC").ToLower(1), "Abc");
  EXPECT_TRUE(kel::IsSpace('\v'));
  EXPECT_FALSE(kel::IsAlpha('\xD7'));
  EXPECT_TRUE(kel::IsAlpha('\xDF'));
}

// ToLower lowers eight ASCII bytes at a time: every byte value, at every place of a text long
// enough for whole words and a tail, with and without a start, must come out as the table says.
TEST(Strings, ToLowerAgreesWithTheTableEverywhere) {
  const std::string filler = "Ab@Z[`z{\x7F\x80 Mixed-Case.Example";
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < filler.size(); ++at) {
      std::string text = filler;
      text[at] = static_cast<char>(b);
      for (const std::size_t start : {std::size_t{0}, std::size_t{3}}) {
        std::string expected = text;
        for (std::size_t i = start; i < expected.size(); ++i)
          expected[i] = static_cast<char>(kel::LowerCaseTable[static_cast<unsigned char>(text[i])]);
        std::string lowered = text;
        kel::ToLower(lowered, start);
        ASSERT_EQ(lowered, expected) << "byte " << b << " at " << at << " from " << start;
      }
    }
  }
  EXPECT_EQ(kel::ToLowerCopy("HELLO.WORLD@EXAMPLE.COM"), "hello.world@example.com");
}

// Short texts and the last bytes of long ones are lowered as words that overlap: every length
// up to three words, every start, every byte value at every place must agree with the table,
// which lowers some bytes twice differently (0x9F, 0xFF), so those must be looked up once.
TEST(Strings, ToLowerAgreesWithTheTableAtEveryLength) {
  const std::size_t kStarts[] = {0, 1, 3, 7, 8, 9};
  for (const std::string filler :
       {"QwERtY@zAZ[`{-Xy.ORG_mIxEdcASE", "QwERtY\x9F@zAZ[`{\xC9-Xy.ORG\xFFmIxEd"}) {
    for (std::size_t size = 0; size <= filler.size(); ++size) {
      for (const std::size_t start : kStarts) {
        for (std::size_t at = 0; at < size; ++at) {
          for (int b = 0; b < 256; ++b) {
            std::string text = filler.substr(0, size);
            text[at] = static_cast<char>(b);
            std::string expected = text;
            for (std::size_t i = start; i < size; ++i)
              expected[i] =
                  static_cast<char>(kel::LowerCaseTable[static_cast<unsigned char>(text[i])]);
            kel::ToLower(text, start);
            ASSERT_EQ(text, expected)
                << "size " << size << " byte " << b << " at " << at << " from " << start;
          }
        }
      }
    }
  }
}

// Texts longer than two words are lowered sixteen bytes at a time and their rest as the last
// sixteen: random texts of every length up to five blocks, mostly ASCII with a byte from 0x80 up
// in some blocks only, from random starts, must come out as the table says.
TEST(Strings, ToLowerAgreesWithTheTableOnLongTexts) {
  std::mt19937 random(11);
  const std::string ascii = "AZaz@[`{.-_09 MiXeD";
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = 17 + random() % 64;
    std::string text(size, ' ');
    const bool high = random() % 2 == 0;
    for (char& c : text) {
      c = high && random() % 24 == 0 ? static_cast<char>(0x80 + random() % 128)
                                     : ascii[random() % ascii.size()];
    }
    const std::size_t start = random() % 4 == 0 ? random() % size : 0;
    std::string expected = text;
    for (std::size_t i = start; i < size; ++i)
      expected[i] = static_cast<char>(kel::LowerCaseTable[static_cast<unsigned char>(text[i])]);
    kel::ToLower(text, start);
    ASSERT_EQ(text, expected) << "size " << size << " from " << start;
  }
}

TEST(Strings, NoCaseSearchAndCompare) {
  struct CompareCase {
    const char* a;
    const char* b;
    int expected;
  };
  const CompareCase compares[] = {{"ABC", "abd", -1},  {"abc", "AB", 1},  {"", "", 0},
                                  {"\x8A", "\x9A", 0}, {"a", "\xE0", -1}, {"Zeta", "zeta", 0}};
  for (const auto& c : compares)
    EXPECT_EQ(kel::String(c.a).CompareNoCase(c.b), c.expected) << c.a << "|" << c.b;
  EXPECT_TRUE(kel::EqualsNoCase("Filter", "fILTER"));

  const kel::String text = "Hello World";
  EXPECT_EQ(text.FindNoCase("WORLD"), 6u);
  EXPECT_EQ(text.FindNoCase("o", 5), 7u);
  EXPECT_EQ(text.FindNoCase("WORx", 0, 3), 6u);  // only the first 3 bytes of the needle
  EXPECT_EQ(text.FindNoCase("", 11), 11u);
  EXPECT_EQ(text.FindNoCase("", 12), std::string::npos);
  EXPECT_EQ(text.FindNoCase("d", 11), std::string::npos);
  EXPECT_EQ(text.FindNoCase("worlds"), std::string::npos);
  EXPECT_TRUE(text.ContainsNoCase("LO W"));
  EXPECT_TRUE(text.Contains(""));
  EXPECT_FALSE(text.Contains("world"));

  EXPECT_TRUE(text.StartsWith("World", 6));
  EXPECT_FALSE(text.StartsWith("", 12));
  EXPECT_TRUE(text.StartsWith("", 11));
  EXPECT_FALSE(text.StartsWith("Worlds", 6));
  EXPECT_TRUE(text.StartsWithNoCase("hELLO"));
  EXPECT_FALSE(kel::String("\xC0x").StartsWithNoCase("\xE0"));  // ASCII letters only
  EXPECT_TRUE(text.EndsWith("World"));
  EXPECT_TRUE(text.EndsWith(""));
  EXPECT_FALSE(kel::String("ld").EndsWith("World"));
}

// The search finds the needle's first byte sixteen bytes at a time: it gives the place a search
// byte by byte gives, for every first byte, in texts on each side of a block's length holding
// that byte and those that lower like it, from several starts and with part of the needle.
TEST(Strings, FindNoCaseAgreesWithAByteByByteSearch) {
  const auto by_byte = [](std::string_view text, std::string_view needle, std::size_t start,
                          std::size_t length) {
    length = std::min(length, needle.size());
    for (std::size_t p = start; p + length <= text.size(); ++p) {
      std::size_t i = 0;
      while (i < length && kel::ToLowerChar(text[p + i]) == kel::ToLowerChar(needle[i])) ++i;
      if (i == length) return p;
    }
    return length == 0 && start <= text.size() ? start : std::string_view::npos;
  };
  std::mt19937 random(102);
  const std::string filler = "aAzZ-. \x8A\x9A\x9F\xFF\xDF\xD0\xD7\xE0";
  for (int first = 0; first < 256; ++first) {
    std::string alike;
    for (int b = 0; b < 256; ++b) {
      if (kel::LowerCaseTable[b] == kel::LowerCaseTable[first]) alike += static_cast<char>(b);
    }
    const std::string pool = filler + alike + alike;
    const auto pick = [&](std::size_t size) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += pool[random() % pool.size()];
      return text;
    };
    for (const std::size_t size : {0, 1, 5, 15, 16, 17, 31, 33, 47}) {
      const std::string text = pick(size);
      const std::string needle = static_cast<char>(first) + pick(random() % 3);
      for (const std::size_t start : {0, 1, 3, 16, 20, 40}) {
        for (const std::size_t length : {std::string_view::npos, std::size_t{1}, std::size_t{0}}) {
          ASSERT_EQ(kel::FindNoCase(text, needle, start, length),
                    by_byte(text, needle, start, length))
              << first << " " << size << " " << start << " " << length;
        }
      }
    }
  }
}

// Trim finds both ends before it cuts: random texts of set and other bytes (NUL among them) come
// out as the left and then the right cut make them.
TEST(Strings, TrimAgreesWithTheLeftAndRightCuts) {
  std::mt19937 random(3);
  const std::string bytes("  \t\r\n\"xa\0\xC9", 10);
  for (const char* set : {" \t\r\n", "\t\r\n\"", "x", ""}) {
    for (int round = 0; round < 5000; ++round) {
      std::string text;
      for (int i = static_cast<int>(random() % 9); i > 0; --i)
        text += bytes[random() % bytes.size()];
      std::string expected = text;
      kel::TrimRight(kel::TrimLeft(expected, set), set);
      std::string trimmed = text;
      ASSERT_EQ(kel::Trim(trimmed, set), expected) << "|" << text << "| without |" << set << "|";
    }
  }
}

TEST(Strings, TrimAndReplace) {
  kel::String blanks = "  \t\r\n ";
  EXPECT_EQ(blanks.Trim(" \t\r\n"), "");
  kel::String quoted = "\t\"value\" \"\r\n";
  EXPECT_EQ(quoted.Trim("\t\r\n\""), "value\" ");
  std::string nul("\0x\0", 3);
  EXPECT_EQ(kel::Trim(nul, "x"), nul);  // NUL is not in any set

  kel::String a = "aa";
  EXPECT_TRUE(a.ReplaceAll("a", "aa"));
  EXPECT_EQ(a, "aaaa");
  kel::String b = "abcabc";
  EXPECT_FALSE(b.ReplaceAll("", "x"));
  EXPECT_FALSE(b.ReplaceAll("d", "x"));
  EXPECT_TRUE(b.ReplaceAll("bc", ""));
  EXPECT_EQ(b, "aa");
}

TEST(Strings, SplitAtDelimiters) {
  struct SplitCase {
    const char* text;
    std::size_t maximum;
    std::vector<std::string> pieces;
  };
  const SplitCase cases[] = {
      {",a,,b,", kel::kNoLimit, {"a", "b"}},
      {",,,", kel::kNoLimit, {}},
      {"", kel::kNoLimit, {""}},
      {"a,b,,c,", 2, {"a", "b,,c,"}},
      {",a,b", 1, {",a,b"}},
      {"a,b,c", 0, {"a", "b", "c"}},
      {"a;b,c", kel::kNoLimit, {"a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kel::String(c.text).Split(",;", c.maximum), c.pieces) << c.text;
  EXPECT_EQ(kel::Split("a,b", ""), std::vector<std::string>{"a,b"});

  std::set<std::string> set;
  kel::SplitToSet("b a  b c", " ", set);
  EXPECT_EQ(set, (std::set<std::string>{"a", "b", "c"}));
}

TEST(Strings, SplitAtSeparatorString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(kel::SplitByString("ab::c::de", "::"), (V{"ab", "de"}));
  EXPECT_EQ(kel::SplitByString("ab::", "::"), (V{"ab", ""}));
  EXPECT_EQ(kel::SplitByString("::ab", "::"), (V{"ab"}));
  EXPECT_EQ(kel::SplitByString("", "::"), (V{""}));
  EXPECT_EQ(kel::SplitByString("a:b", ""), (V{"a:b"}));  // an empty separator never splits
}

TEST(Strings, JoinAndNumberConversions) {
  EXPECT_EQ(kel::Join(", ", std::set<unsigned char>{3, 1}), "1, 3");
  EXPECT_EQ(kel::Join("|", std::vector<std::string>{"a", "", "b"}), "a||b");
  EXPECT_EQ(kel::Join(",", std::set<std::string>{"z", "y"}), "y,z");
  EXPECT_EQ(kel::Join(",", std::vector<std::string>{}), "");

  EXPECT_EQ(kel::FromString<int>(" 42x"), 42);
  EXPECT_EQ(kel::FromString<int>("x"), 0);
  EXPECT_EQ(kel::FromString<unsigned>("0042:30"), 42u);
  EXPECT_EQ(kel::FromString<int>("999999999"), 999999999);
  EXPECT_EQ(kel::FromString<int>("1234567890"), 1234567890);  // ten digits: the stream reads it
  EXPECT_EQ(kel::FromString<short>("12"), 12);
  EXPECT_EQ(kel::FromString<int>("+7"), 7);
  EXPECT_EQ(kel::FromString<int>("-17"), -17);
  EXPECT_EQ(kel::FromString<int>("2147483648"), 0);
  EXPECT_EQ(kel::FromString<unsigned int>("4294967295"), 4294967295u);
  EXPECT_EQ(kel::FromString<long long>("9223372036854775807"), 9223372036854775807LL);
  EXPECT_EQ(kel::FromString<unsigned long long>("99999999999999999999"), 0u);

  EXPECT_EQ(kel::ToString(-5), "-5");
  EXPECT_EQ(kel::ToString(static_cast<unsigned short>(65535)), "65535");
  EXPECT_EQ(kel::ToString(18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(kel::ToString(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(kel::ToString(0u), "0");
  EXPECT_EQ(kel::ToString('A'), "A");  // characters stay characters
  EXPECT_EQ(kel::ToString(true), "1");
  EXPECT_EQ(kel::ToString(2.5), "2.5");
  EXPECT_EQ(kel::ToString(0.0001), "0.0001");
  EXPECT_EQ(kel::ToString(0.00001), "1e-05");
  EXPECT_EQ(kel::ToString(1234567.0), "1.23457e+06");
  EXPECT_EQ(kel::ToString(123456.0), "123456");
}

TEST(Strings, FileStreamsOpenThroughThePathLayer) {
  const testsupport::TempFolder folder("tq-strings");
  const std::filesystem::path dir = folder.Root();
  std::filesystem::create_directories(dir / "Data");
  {
    kel::ofstream out((dir / "Data" / "Notes.TXT").string());
    ASSERT_TRUE(out.good());
    out << "line\n";
  }
  kel::ifstream in((dir / "data" / "notes.txt").string());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "line");
  kel::fstream both((dir / "DATA" / "notes.txt").string(), std::ios::in | std::ios::out);
  EXPECT_TRUE(both.good());
  kel::ifstream missing((dir / "none.txt").string());
  EXPECT_FALSE(missing.is_open());
}

}  // namespace
