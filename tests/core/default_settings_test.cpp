// The built-in defaults: every settings key with its exact default text, read back through the
// getters from an installation without a settings file, for every row of the schema.
#include "core/default_settings.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "core/https_identity.h"
#include "core/settings.h"
#include "core/settings_schema.h"
#include "support/filter_process.h"
#include "support/settings_values.h"

namespace {

// The defaults the text does not write: constants other texts depend on, added at load.
struct AddedDefault {
  const char* key;
  const char* text;
};
const AddedDefault kAddedDefaults[] = {
    {"updatehost", "updates.tarnquill.net"},
    {"origrecipientskey", "BTBpqKfFiOYpkpeNNBZtqZMhgdhCIeUoJTNFeNUKMqwnCD"},
};

// The value a row's default stands for: its literal as the data syntax reads it (the defaults
// text itself is pinned byte for byte by tests/fixtures/core/default_settings.txt), or the
// added constant.
cgp::DataSet ExpectedDefault(const SettingRow& row) {
  if (row.literal != nullptr) return cgp::DataSet::FromString(row.literal);
  for (const AddedDefault& added : kAddedDefaults)
    if (std::string(row.key) == added.key) return cgp::DataSet(added.text);
  ADD_FAILURE() << row.key << " has neither a literal nor an added default";
  return cgp::DataSet();
}

// Opens settings on a fresh base directory that has no settings file.
class DefaultSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.AddHttpsIdentity();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(settings_.Open(base_.Path()));
    testing::internal::GetCapturedStdout();
  }

  testsupport::BaseDirectory base_;
  Settings settings_;
};

TEST_F(DefaultSettingsTest, EveryKeyReadsItsExactDefault) {
  for (const SettingRow& row : kSettingsSchema) {
    SCOPED_TRACE(row.key);
    const cgp::DataSet expected = ExpectedDefault(row);
    ASSERT_FALSE(expected.IsNull());
    const cgp::DataSet value = settings_.GetValue(row.key);
    ASSERT_FALSE(value.IsNull());
    ASSERT_EQ(value->type, expected->type);
    if (expected->type == cgp::DataSet::ARRAY) {
      std::vector<std::string> elements, expectedElements;
      for (const cgp::DataSet& element : value->array) elements.push_back(element->text);
      for (const cgp::DataSet& element : expected->array) expectedElements.push_back(element->text);
      EXPECT_EQ(elements, expectedElements);
      EXPECT_EQ(settings_.GetString(row.key), "");
    } else {
      EXPECT_EQ(value->type, cgp::DataSet::STRING);
      // The exact text: "0.60" is not "0.6".
      EXPECT_EQ(settings_.GetString(row.key), expected->text);
    }
    EXPECT_TRUE(settings_.IsDefault(row.key));
  }
  // A few read as the text writes them, quotes and escapes taken off.
  EXPECT_EQ(settings_.GetString("spamlevel"), "0.60");
  EXPECT_EQ(settings_.GetString("subjectprefix"), "[SPAM]");
  EXPECT_NE(settings_.GetString("learn_errormessage").find("attachment.\n\nIf you can't"),
            std::string::npos);
}

TEST_F(DefaultSettingsTest, TheDefaultsNameNoOtherKeys) {
  std::set<std::string> expected = {"sslcertificatedef", "sslprivatekeydef"};
  for (const SettingRow& row : kSettingsSchema) expected.insert(row.key);
  cgp::DataSet defaults;
  LoadDefaultSettings(defaults);
  ASSERT_EQ(defaults->type, cgp::DataSet::DICTIONARY);
  std::set<std::string> keys;
  for (const auto& entry : defaults->dictionary) keys.insert(entry.first);
  EXPECT_EQ(keys, expected);
}

TEST_F(DefaultSettingsTest, TypedReadsOfDefaults) {
  EXPECT_TRUE(settings_.GetBool("useapop"));        // the text "true"
  EXPECT_TRUE(settings_.GetBool("w_lockmailbox"));  // the quoted string "YES"
  EXPECT_FALSE(settings_.GetBool("modifysubject"));
  EXPECT_EQ(settings_.GetInt("maxlines"), 3000);
  EXPECT_FLOAT_EQ(settings_.GetFloat("spamlevel"), 0.6f);
  std::set<std::string> set;
  settings_.GetStringSet("m_uniqueattachmentextensions", set);
  EXPECT_EQ(set.size(), 16u);
  settings_.GetStringSet("dailyreportignoredsourceips", set);
  EXPECT_EQ(set, std::set<std::string>{"127.0.0.1"});
  settings_.GetStringSet("subjectprefix", set);  // a string gives no elements
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(settings_.GetString("cgpassword"), "");
}

TEST_F(DefaultSettingsTest, AKeyWithoutDefaultReadsEmptyAndIsLoggedInDebugMode) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(settings_.GetBool("nosuchkey"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  DebugLog = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(settings_.GetInt("nosuchkey"), 0);
  EXPECT_EQ(settings_.GetString("nosuchkey"), "");
  DebugLog = false;
  std::istringstream lines(testing::internal::GetCapturedStdout());
  std::string line;
  int missing = 0;
  while (std::getline(lines, line))
    missing += line == "* Settings: Missing default value for \"nosuchkey\"";
  // The second read repeats the first message, which the log counts instead of printing.
  EXPECT_EQ(missing, 1);
}

// Keys the pages save on every post (the lists page's two switches, the advanced page's
// outbound switch, the certificate chain) read their defaults without a debug line.
TEST_F(DefaultSettingsTest, KeysThePagesSaveHaveDefaults) {
  DebugLog = true;
  testing::internal::CaptureStdout();
  for (const char* key : {"m_globalwhite", "m_globalblack", "m_scanonlyrealoutbound", "sslchain"}) {
    testsupport::SetSetting(settings_, key, "");
    EXPECT_FALSE(settings_.GetBool(key)) << key;
  }
  DebugLog = false;
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Missing default value"),
            std::string::npos);
}

}  // namespace
