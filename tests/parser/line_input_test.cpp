#include "parser/line_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/piece_source.h"
#include "support/temp_folder.h"

namespace {

// Lines and end state as std::getline reads them: the reference for the input's behaviour.
struct Read {
  std::vector<std::string> lines;
  bool atEnd = false;
};

Read WithGetline(const std::string& text) {
  std::istringstream in(text);
  Read r;
  std::string line;
  while (!in.eof() && std::getline(in, line)) r.lines.push_back(line);
  r.atEnd = in.eof();
  return r;
}

Read WithInput(Parser::LineInput& in) {
  Read r;
  std::string line;
  while (!in.AtEnd() && in.ReadLine(line)) r.lines.push_back(line);
  r.atEnd = in.AtEnd();
  return r;
}

// A mailbox-sized text whose lines cross the reading chunks: short, empty, CR LF and very long
// lines, with and without a last LF.
std::string BigText(bool lastLf) {
  std::string text;
  for (int i = 0; text.size() < 3 * (1 << 20); ++i) {
    if (i % 97 == 0)
      text += std::string(300000 + i, 'x') + "\n";
    else if (i % 5 == 0)
      text += "\n";
    else
      text += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  }
  return lastLf ? text : text + "tail";
}

TEST(LineInput, ReadsLikeGetlineAcrossChunks) {
  testsupport::TempFolder files;
  for (const std::string& text :
       {BigText(true), BigText(false), std::string(), std::string("\n"), std::string("a")}) {
    Parser::LineInput file;
    ASSERT_TRUE(file.Open(files.Write("m.mbox", text)));
    const Read expected = WithGetline(text);
    const Read got = WithInput(file);
    EXPECT_EQ(got.lines, expected.lines) << text.size();
    EXPECT_EQ(got.atEnd, expected.atEnd) << text.size();

    Parser::LineInput memory;
    memory.OpenText(text);
    EXPECT_EQ(WithInput(memory).lines, expected.lines) << text.size();
  }
}

// Before every line, the bytes that Peek shows are those of the text at the reading position,
// wherever the chunks end; nothing is consumed by looking.
void ExpectPeeksMatchText(Parser::LineInput& in, const std::string& text) {
  std::size_t offset = 0;
  std::string line;
  for (;;) {
    for (std::size_t ahead : {0UL, 1UL, 2UL}) {
      const int expected =
          offset + ahead < text.size() ? static_cast<unsigned char>(text[offset + ahead]) : -1;
      ASSERT_EQ(in.Peek(ahead), expected) << offset << "+" << ahead;
    }
    if (in.AtEnd() || !in.ReadLine(line)) break;
    offset += line.size() + (offset + line.size() < text.size() ? 1 : 0);
  }
  EXPECT_EQ(offset, text.size());
}

TEST(LineInput, PeeksAcrossChunksAndReadsHeldText) {
  testsupport::TempFolder files;
  for (const std::string& text : {BigText(true), BigText(false), std::string(), std::string("\n"),
                                  std::string("a"), std::string("\r\n\r", 3)}) {
    Parser::LineInput file;
    ASSERT_TRUE(file.Open(files.Write("m.mbox", text)));
    ExpectPeeksMatchText(file, text);

    // A text written into the input's own room reads as the same text handed over.
    Parser::LineInput held;
    held.OpenText("old text\nthat the room drops\n");
    char* room = held.TextRoom(text.size());
    std::copy(text.begin(), text.end(), room);
    held.OpenRoom(text.size());
    EXPECT_EQ(WithInput(held).lines, WithGetline(text).lines) << text.size();
    held.Seek(0);
    ExpectPeeksMatchText(held, text);
  }
}

// A line's end is looked for in a fixed window past its start, then on in the reach and beyond:
// lines of every length around the search's steps and the window's end, in a room that held a
// longer text of short lines before (its LFs still stand after the new text's end), with and
// without a last LF, read as getline reads them.
TEST(LineInput, ReadsLinesOfEveryLengthAroundTheSearchSteps) {
  Parser::LineInput held;
  for (const std::size_t length :
       {0UL,  1UL,   15UL,  16UL,  17UL,  63UL,  64UL,  65UL,  79UL,  80UL,
        81UL, 126UL, 127UL, 128UL, 129UL, 130UL, 191UL, 192UL, 193UL, 400UL}) {
    for (const bool lastLf : {true, false}) {
      const std::string old(4096, '\n');
      std::copy(old.begin(), old.end(), held.TextRoom(old.size()));
      held.OpenRoom(old.size());
      const std::string text = std::string(length, 'x') + "\n" + std::string(length, 'y') +
                               "\r\n\n" + std::string(length, 'z') + (lastLf ? "\n" : "");
      std::copy(text.begin(), text.end(), held.TextRoom(text.size()));
      held.OpenRoom(text.size());
      const Read expected = WithGetline(text);
      const Read got = WithInput(held);
      EXPECT_EQ(got.lines, expected.lines) << length << " " << lastLf;
      EXPECT_EQ(got.atEnd, expected.atEnd) << length << " " << lastLf;
    }
  }
}

// The window search gives what the plain search of parser/byte_search.h gives, for one needle
// and two: texts of lengths around the window's end and the search's steps, the needles at the
// first and last byte and on both sides of each, and the reach after the text full of needles,
// right after it or a few bytes on, that must not count.
TEST(LineInput, WindowSearchAgreesWithThePlainSearch) {
  const std::size_t kSizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 81, 127, 128, 129, 200};
  const std::size_t kPlaces[] = {0, 1, 15, 16, 63, 64, 65, 79, 80, 81, 128, 129, 199};
  for (const std::size_t size : kSizes) {
    for (const char needle : {'\n', '\r', '\xFF'}) {
      // High bytes among the blanks, which equal none of the needles.
      std::string text(size, ' ');
      for (std::size_t i = 0; i < size; i += 7) text[i] = '\x80';
      std::vector<std::string> texts;
      for (const std::size_t gap : {0, 5}) {
        std::string padded = text + std::string(Parser::kByteSearchReach, needle);
        std::fill_n(padded.begin() + static_cast<std::ptrdiff_t>(size), gap, ' ');
        texts.push_back(padded);
        for (const std::size_t place : kPlaces) {
          if (place >= size) continue;
          texts.push_back(padded);
          texts.back()[place] = needle;
          texts.back()[size - 1] = needle;  // a later one never wins
        }
      }
      for (const std::string& t : texts) {
        const char* bytes = t.data();
        EXPECT_EQ(Parser::FindBytesInLine(bytes, size, needle),
                  Parser::FindBytes(bytes, size, needle))
            << size << " " << int{needle};
        EXPECT_EQ(Parser::FindBytesInLine(bytes, size, '=', needle),
                  Parser::FindBytes(bytes, size, '=', needle))
            << size << " " << int{needle};
        EXPECT_EQ(Parser::FirstByteInWindow(bytes, needle),
                  std::min(Parser::FirstByteInReach(bytes, needle), Parser::kLineEndWindow))
            << size << " " << int{needle};
      }
    }
  }
}

// What a reader that drops every line before the first one beginning with a dash reads: read
// one by one (the reference), or after passing over them in one step. lead lines are read first,
// so that the step starts in the middle of the text.
struct AfterDash {
  std::vector<std::string> lines;
  bool atEnd = false;
  bool cut = false;
  std::uint64_t tell = 0;  // where the first kept line begins
};

AfterDash ReadAfterDash(Parser::LineInput& in, std::size_t lead, bool skip) {
  AfterDash r;
  std::string line;
  for (std::size_t i = 0; i < lead && !in.AtEnd() && in.ReadLine(line); ++i) {
  }
  if (skip) in.SkipToLineBeginning('-');
  for (;;) {
    r.tell = in.Tell();
    if (in.AtEnd() || !in.ReadLine(line)) break;
    if (line.starts_with('-')) {
      r.lines.push_back(line);
      break;
    }
  }
  while (!in.AtEnd() && in.ReadLine(line)) r.lines.push_back(line);
  r.atEnd = in.AtEnd();
  r.cut = in.TakeCut();
  return r;
}

// The step ends where reading line by line would: at the first line that begins with a dash (the
// one at the position if it does), or at the end; dashes inside lines and after CRs are passed
// over. It leaves to the line reads a stretch that could hold an over-long line (which they cut)
// and a file whose rest is not read yet.
TEST(LineInput, SkipsToTheLineBeginningWithAByte) {
  testsupport::TempFolder files;
  const std::size_t max = Parser::kMaxLineLength;
  std::string chunked;
  for (int i = 0; chunked.size() < 2 * max + 100; ++i)
    chunked += "line-" + std::to_string(i) + "\n";
  chunked += "-found\nafter\n";
  const std::string texts[] = {"",
                               "-",
                               "\n-",
                               "-a\nb\n",
                               "a\n-b\nc\n",
                               "a\nb-c\r-d\n--e\n",
                               "a\nb\n",
                               "a\nb",
                               "a\n\n-",
                               "a-\n-\n",
                               "a\r\n-\r\n",
                               "\xff\n\x80-\n-\xff\n",
                               std::string(max + 10, 'y') + "\n-z\n",
                               "x\n" + std::string(max - 3, 'y') + "\n-z\n",
                               "x\n" + std::string(max - 2, 'y') + "\n-z\n",
                               "x\n" + std::string(max, 'y'),
                               chunked};
  for (const std::string& text : texts) {
    for (const std::size_t lead : {0UL, 1UL, 2UL}) {
      Parser::LineInput fileOne, fileTwo;
      const std::string path = files.Write("m.msg", text);
      ASSERT_TRUE(fileOne.Open(path));
      ASSERT_TRUE(fileTwo.Open(path));
      Parser::LineInput memoryOne, memoryTwo;
      memoryOne.OpenText(text);
      memoryTwo.OpenText(text);
      const std::string what =
          text.substr(0, 40) + " " + std::to_string(text.size()) + " " + std::to_string(lead);
      for (auto [plain, skipping] : {std::pair{&fileOne, &fileTwo}, {&memoryOne, &memoryTwo}}) {
        const AfterDash expected = ReadAfterDash(*plain, lead, false);
        const AfterDash got = ReadAfterDash(*skipping, lead, true);
        EXPECT_EQ(got.lines, expected.lines) << what;
        EXPECT_EQ(got.atEnd, expected.atEnd) << what;
        EXPECT_EQ(got.cut, expected.cut) << what;
        EXPECT_EQ(got.tell, expected.tell) << what;
      }
    }
  }
}

TEST(LineInput, SeeksBackAndForth) {
  testsupport::TempFolder files;
  const std::string text = BigText(true);
  Parser::LineInput in;
  ASSERT_TRUE(in.Open(files.Write("m.mbox", text)));
  std::string line;
  ASSERT_TRUE(in.ReadLine(line));
  const std::uint64_t second = in.Tell();
  WithInput(in);  // to the end: the start is no longer buffered
  EXPECT_TRUE(in.AtEnd());
  in.Seek(second);
  EXPECT_FALSE(in.AtEnd());
  ASSERT_TRUE(in.ReadLine(line));
  EXPECT_EQ(line, WithGetline(text).lines[1]);
  in.Seek(text.size() - 6);
  EXPECT_EQ(in.Rest(), text.substr(text.size() - 6));
}

TEST(LineInput, TakesOnlyRegularFiles) {
  testsupport::TempFolder files;
  Parser::LineInput in;
  EXPECT_FALSE(in.Open(files.Path()));
  EXPECT_FALSE(in.Open(files.Path() + "/missing"));
  // A FIFO without a writer would block a plain open for ever; a link to an endless device
  // would be read for ever.
  const std::string fifo = files.Path() + "/queued.msg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(in.Open(fifo));
  const std::string zero = files.Path() + "/zero.msg";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  EXPECT_FALSE(in.Open(zero));
  const std::string good = files.Path() + "/good.msg";
  ASSERT_EQ(::symlink(files.Write("target.msg", "a\n").c_str(), good.c_str()), 0);
  EXPECT_TRUE(in.Open(good));
  in.Close();
  EXPECT_FALSE(in.IsOpen());
  std::string line;
  EXPECT_FALSE(in.ReadLine(line));
}

// However a source hands the text out, each line reads as getline reads it, at the place the
// text holds it, and the escape flag after it says whether the text holds an escape byte before
// the read position: texts with escapes at the first and last byte, next to an LF, at the start
// of a line and inside one, or none, split in two at every byte, and handed out in pieces of each
// size of a table with the text's size known and unknown. A read whose first byte were lost or
// left unsearched would show here.
TEST(LineInput, ReadsTheSameAndFlagsEscapesWhereverItsSourceIsSplit) {
  const std::string kTexts[] = {
      "From: a\nSubject: plain\n\nno escape anywhere\r\nlast line\n",
      "\x1B$B first byte\nsecond\n",
      "first\n\x1B(B\nthird \x1B$@ middle\r\n\nlast \x1B",
      "a line of some length before the escape at its end \x1B\nafter\n",
      "one\ntwo\nthree\x1B\n\x1B\n\x1B\x1B\nend without an LF",
      std::string(150, 'w') + "\n" + std::string(90, 'v') + "\x1B" + std::string(70, 'u') + "\n",
  };
  const std::vector<std::vector<std::size_t>> kPieceSizes = {{1}, {2},           {3},
                                                             {7}, {1, 5, 2, 80}, {13, 1}};
  // What the input must give after each line: the line, the position after it, and the flag.
  struct Step {
    std::string line;
    std::uint64_t tell;
    bool escapeFree;
  };
  const auto expected_steps = [](const std::string& text) {
    std::vector<Step> steps;
    std::size_t at = 0;
    for (const std::string& line : WithGetline(text).lines) {
      at = std::min(text.size(), at + line.size() + 1);
      steps.push_back({line, at, text.find('\x1B') >= at});
    }
    return steps;
  };
  const auto read_steps = [](Parser::LineInput& in) {
    std::vector<Step> steps;
    std::string_view line;
    while (!in.AtEnd() && in.ReadView(line))
      steps.push_back({std::string(line), in.Tell(), in.EscapeFreeSoFar()});
    return steps;
  };
  const auto show = [](const std::vector<Step>& steps) {
    std::string text;
    for (const Step& s : steps)
      text += "[" + s.line + "] " + std::to_string(s.tell) + (s.escapeFree ? " free\n" : " esc\n");
    return text;
  };
  Parser::LineInput in;
  for (const std::string& text : kTexts) {
    const std::string expected = show(expected_steps(text));
    in.OpenText(text);
    ASSERT_EQ(show(read_steps(in)), expected) << "held";
    for (std::size_t split = 1; split < text.size(); ++split) {
      testsupport::PieceSource source(text, {split, text.size()});
      in.OpenSource(source, text.size());
      ASSERT_EQ(show(read_steps(in)), expected) << "split at " << split;
    }
    for (const auto& pieces : kPieceSizes) {
      for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{text.size()}}) {
        testsupport::PieceSource source(text, pieces);
        in.OpenSource(source, size);
        ASSERT_EQ(show(read_steps(in)), expected)
            << "pieces of " << testing::PrintToString(pieces) << ", size " << size;
      }
    }
    in.Close();
  }
}

// Over-long lines are cut at the limit and the rest dropped, from a file and from memory, at
// every place a chunk boundary can fall; the lines after them read as usual.
TEST(LineInput, CutsOverLongLines) {
  testsupport::TempFolder files;
  const std::size_t max = Parser::kMaxLineLength;
  struct Case {
    std::size_t length;
    bool lastLf;
  };
  for (const Case c :
       {Case{max - 1, true}, Case{max + 1, true}, Case{3 * max + 17, true}, Case{2 * max, false}}) {
    std::string text = "first\n" + std::string(c.length, 'y');
    text += c.lastLf ? "\nafter\n" : "";
    Parser::LineInput file;
    ASSERT_TRUE(file.Open(files.Write("long.msg", text)));
    Parser::LineInput memory;
    memory.OpenText(text);
    for (Parser::LineInput* in : {&file, &memory}) {
      const Read got = WithInput(*in);
      ASSERT_EQ(got.lines.size(), c.lastLf ? 3u : 2u) << c.length;
      EXPECT_EQ(got.lines[1], std::string(std::min(c.length, max), 'y')) << c.length;
      if (c.lastLf) {
        EXPECT_EQ(got.lines[2], "after");
      }
      EXPECT_EQ(in->TakeCut(), c.length > max) << c.length;
      EXPECT_FALSE(in->TakeCut());
    }
  }
}

}  // namespace
