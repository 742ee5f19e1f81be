#include "parser/line_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "temp_files.h"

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
  TempFiles files;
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

TEST(LineInput, SeeksBackAndForth) {
  TempFiles files;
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

TEST(LineInput, RefusesDirectoriesAndMissingFiles) {
  TempFiles files;
  Parser::LineInput in;
  EXPECT_FALSE(in.Open(files.Dir()));
  EXPECT_FALSE(in.Open(files.Dir() + "/missing"));
  EXPECT_FALSE(in.IsOpen());
  std::string line;
  EXPECT_FALSE(in.ReadLine(line));
}

}  // namespace
