// The scan's small helpers. The whole scan runs end to end in tests/app/message_scan_test.cpp;
// subject tagging and the crash guard have their own files.
#include "scan/message_scan.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageScanHelpers, NotesLearnTextAndSpamLevel) {
  EXPECT_EQ(EscapedNote("a\\b\tc\r\nd"), "a\\\\b\\tc\\nd");
  EXPECT_EQ(FillLearnErrorMessage("%sender% -> %learnaddress%, %learngoodaddress%, "
                                  "%learnspamaddress% %sender%",
                                  "a@b.example", "tq", "mail.example.test"),
            "a@b.example -> tq@mail.example.test, tq-good@mail.example.test, "
            "tq-spam@mail.example.test a@b.example");
  // At or above the level is spam, compared in the hundredths that are shown.
  EXPECT_TRUE(IsSpamScore(0.60, 0.60f));
  EXPECT_TRUE(IsSpamScore(0.6, static_cast<double>(0.6f)));
  EXPECT_FALSE(IsSpamScore(0.599, 0.60));
  EXPECT_TRUE(IsSpamScore(1.0, 0.6));
  for (const char* type : {"gif", "jpg", "png", "bmp"}) EXPECT_TRUE(IsOcrImageType(type));
  EXPECT_FALSE(IsOcrImageType("jpeg"));
}

}  // namespace
