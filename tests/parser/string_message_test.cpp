/*
 * Checks the in-memory message built from a vector of lines: it hands the lines back unchanged
 * with a count that never moves, its header table holds one generated date, and hook data held by
 * shared handles lives until the last one goes.
 */
#include "parser/string_message.h"

#include <gtest/gtest.h>

namespace {

TEST(StringMessage, HandsOutStoredLinesUnchanged) {
  const std::vector<std::string> none;
  StringMessage empty(none);
  std::string line;
  EXPECT_FALSE(empty.GetLine(line));
  EXPECT_EQ(empty.GetLineCount(), 0);
  // An empty list still counts as one message.
  EXPECT_EQ(empty.GetMessageCount(), 1);

  // The encoded word, trailing blanks, empty line and CR show that no decoding, trimming or
  // skipping happens.
  const std::vector<std::string> three{"Subject: =?utf-8?q?not_decoded?=  ", "", "  last\r"};
  StringMessage message(three);
  EXPECT_EQ(message.GetLineCount(), 3);
  std::vector<std::string> got;
  while (message.GetLine(line)) {
    got.push_back(line);
    EXPECT_EQ(message.GetLineCount(), 3);
    EXPECT_EQ(message.GetLineTag(), "");
  }
  EXPECT_EQ(got, three);
  EXPECT_FALSE(message.GetLine(line));
  message.AddNote("ignored");
  EXPECT_TRUE(message.GetNotes().empty());
  EXPECT_TRUE(message.GetAttachments().empty());
  EXPECT_EQ(message.GetReturnPath(), "");
  EXPECT_FALSE(message.IsMailboxFile());
  EXPECT_FALSE(message.ClearNewMessage());
}

TEST(StringMessage, HeaderTableHoldsOnlyTheDate) {
  const std::vector<std::string> none;
  StringMessage message(none);
  const Parser::HeaderTable& headers = message.GetHeaders();
  ASSERT_EQ(headers.size(), 1u);
  ASSERT_EQ(headers.at("date").size(), 1u);
  // An entry put in by the in-memory reader is found as a read block's would be.
  EXPECT_EQ(message.FindHeader("date"), &headers.at("date"));
  EXPECT_EQ(message.FindHeader("subject"), nullptr);
  EXPECT_TRUE(headers.at("date")[0].ends_with(" GMT"));
}

// Counts destructions of the hook data.
struct CountedData : LinesRegexData {
  explicit CountedData(int& counter) : counter_(counter) {}
  ~CountedData() override { ++counter_; }
  int& counter_;
};

TEST(StringMessage, HookDataLivesUntilTheLastHandle) {
  int destroyed = 0;
  kel::ptr<Parser::UserData> first(new CountedData(destroyed));
  {
    kel::ptr<Parser::UserData> second(first);
    // Releasing one handle while a copy still holds the data must not destroy it; only the copy's
    // end does, once.
    first.Release();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);

  LinesRegexData data;
  EXPECT_TRUE(data.matchedRules.empty());
  EXPECT_EQ(data.score, 0.0);
}

}  // namespace
