// A settings file that cannot be written is never reported as saved, on any of the three pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "webadmin/page_server.h"

namespace {

class SettingsPages : public pagetest::PageServer {};

TEST_F(SettingsPages, ASaveThatFailsSaysSo) {
  // The data folder becomes a plain file: no write below it can succeed, whoever runs the test.
  std::filesystem::rename(base_ / "data", base_ / "data.moved");
  base_.Write("data", "not a folder");
  const std::string kNotSaved = "failed: Your settings have not been saved.";
  EXPECT_EQ(PostAndMessage("serveradmin", "advanced", {{"apply", "1"}}), kNotSaved);
  EXPECT_EQ(PostAndMessage("serveradmin", "regex",
                           {{"apply", "1"},
                            {"num", "0"},
                            {"name_0", "A"},
                            {"regex_0", "a"},
                            {"value_0", "8"},
                            {"clearstats", "1"}}),
            kNotSaved + "<br><br>The rules' statistics have been cleared.");
  EXPECT_EQ(PostAndMessage("serveradmin", "drop", {{"apply", "1"}}), kNotSaved);
  EXPECT_EQ(app_.appliedSaves, 0);
  std::filesystem::remove(base_ / "data");
  std::filesystem::rename(base_ / "data.moved", base_ / "data");
}

}  // namespace
