// The scanner's records follow the settings file at every load.
#include "core/scanner_options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/settings.h"
#include "support/filter_process.h"

namespace {

TEST(ScannerOptions, SpecialFlagsDecodeTheirBits) {
  struct Case {
    int flags;
    bool scanned_with, score, debug;
  } const cases[] = {
      {0, false, false, false},     {32769, false, false, true},  // bits 0 and 15
      {12288, true, true, false},                                 // bits 12 and 13
      {32768, false, false, false}, {1, false, false, false},
  };
  for (const auto& c : cases) {
    const SpecialFlags f = DecodeSpecialFlags(c.flags);
    EXPECT_EQ(f.no_scanned_with_header, c.scanned_with) << c.flags;
    EXPECT_EQ(f.no_score_header, c.score) << c.flags;
    EXPECT_EQ(f.debug, c.debug) << c.flags;
  }
}

TEST(ScannerOptions, RecordsAreRemadeFromTheFileAtEachLoad) {
  testsupport::BaseDirectory base;
  base.AddHttpsIdentity();
  Settings settings;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(settings.Open(base.Path()));
  testing::internal::GetCapturedStdout();
  const auto before = settings.Scanner();
  EXPECT_FLOAT_EQ(before->m_goodimportance, 1.0f);  // the built-in default
  EXPECT_EQ(settings.Snapshot()->userFlags.Flags(), 1 + 2 + 16);

  base.Write(Settings::kFileName,
             "{ m_goodimportance = 0.5; m_newwordconfidenceonrare = 7; user_blacklistdrop = NO;"
             " log_newwords = YES; specialflags = 8192; m_veryshortemailspamext = (GIF, \"\", Png);"
             " dailyreportignoredsourceips = (\"\", 10.0.0.1); }");
  ASSERT_TRUE(settings.Load());
  const auto after = settings.Scanner();
  EXPECT_FLOAT_EQ(after->m_goodimportance, 0.5f);
  // Out of its bounds (0 ... 1): the default is used.
  EXPECT_FLOAT_EQ(after->m_newwordconfidenceonrare, 0.35f);
  EXPECT_EQ(settings.Snapshot()->userFlags.Flags(), 1 + 2);
  EXPECT_TRUE(settings.Logs()->log_newwords);
  EXPECT_TRUE(settings.Special().no_score_header);
  // The sets lose their empty entries; the very short message's types are lower-cased.
  EXPECT_EQ(after->m_veryshortemailspamext, (std::set<std::string>{"gif", "png"}));
  EXPECT_EQ(after->dailyreportignoredsourceips, (std::set<std::string>{"10.0.0.1"}));
  EXPECT_FLOAT_EQ(before->m_goodimportance, 1.0f);  // a snapshot taken earlier stays whole
}

}  // namespace
