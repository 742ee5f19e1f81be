// The purge mode with its answers given on a stream: which answers go on, what is emptied and
// cleaned, and the refusal while another filter owns the database.
#include "tokens/purge.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/temp_folder.h"
#include "tokens/token_database.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Tokens = std::vector<std::pair<std::string, std::int32_t>>;

constexpr const char* kPrompt = "* Do you want to continue (y/n) ? [n] ";

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Open(dir_.Path() + "/");
    db_.AddTokens(true, Tokens{{"two words", 1}, {"spam", 3}}, 2);
    db_.AddTokens(false, Tokens{{"good", 2}}, 2);
  }
  // Runs the purge; answers its code, and fills what it printed and logged.
  int Run(const std::string& answer, bool owner = true) {
    std::istringstream in(answer);
    std::ostringstream out;
    CaptureStdout();
    const int code = PurgeDatabase(db_, owner, in, out);
    log_ = GetCapturedStdout();
    printed_ = out.str();
    return code;
  }

  testsupport::TempFolder dir_;
  TokenDatabase db_{{.m_savefulltokens = true}};
  std::string log_, printed_;
};

TEST_F(PurgeTest, AnyAnswerButYesDeclinesAndChangesNothing) {
  for (const char* answer : {"n\n", "\n", "", "x", "no"}) {
    EXPECT_EQ(Run(answer), kPurgeDeclined) << answer;
    EXPECT_EQ(printed_, kPrompt) << answer;
    EXPECT_NE(log_.find("* WARNING: This will definitively empty the Good Tokens database and "
                        "perform\n*          basic filtering"),
              std::string::npos)
        << log_;
    EXPECT_EQ(log_.find("Purge completed"), std::string::npos);
    EXPECT_EQ(db_.GetTokenCount(false), 1u) << answer;
    EXPECT_EQ(db_.GetTokenCount(true), 2u) << answer;
  }
}

TEST_F(PurgeTest, YesInAnyCaseEmptiesGoodAndCleansSpam) {
  for (const char* answer : {"y\n", "Y", "yes\n"}) {
    SetUp();                        // opens the sets again from their files
    ASSERT_TRUE(db_.SaveLocked());  // writes "tokens.list" from the learned texts
    EXPECT_EQ(Run(answer), kPurgeDone) << answer;
    EXPECT_EQ(printed_.substr(0, std::string(kPrompt).size()), kPrompt);
    EXPECT_NE(printed_.find("/"), std::string::npos) << "progress of the clean-up";
    EXPECT_NE(log_.find("* Good Tokens database emptied.\n* Purge completed. Have a nice day.\n"),
              std::string::npos)
        << log_;
    EXPECT_EQ(db_.GetTokenCount(false), 0u);
    EXPECT_EQ(db_.GetMessageCount(false), 0u);
    // The chain seen once went; the plain token stayed.
    EXPECT_EQ(db_.GetTokenCount(true), 1u) << answer;
  }
}

TEST_F(PurgeTest, RefusesWithoutAskingWhenAnotherFilterOwnsTheDatabase) {
  EXPECT_EQ(Run("y\n", false), 0);
  EXPECT_EQ(printed_, "");
  EXPECT_NE(log_.find("* Database: Database is Read Only, unable to use this feature. Quitting"),
            std::string::npos)
      << log_;
  EXPECT_EQ(db_.GetTokenCount(false), 1u);
}

}  // namespace
