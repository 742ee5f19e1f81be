// The bounds of the schema's rows (their value rules) hold whatever brings a value: the settings
// file, the controller or a setter. A value out of bounds is never read; the default is, and a
// log line names the key and the value, escaped for the log.
#include <gtest/gtest.h>

#include <string>

#include "cgp/dataset.h"
#include "core/settings.h"
#include "support/filter_process.h"
#include "support/log_capture.h"

namespace {

struct BoundsCase {
  const char* key;
  const char* value;   // in the settings file's syntax
  const char* read;    // what the getter reads
  const char* logged;  // the value as the log line shows it; null when it is stored
};
const BoundsCase kCases[] = {
    {"httpproxyport", "65616", "80", "65616"},
    {"cliport", "0", "106", "0"},
    {"keepsettingsdays", "\"-5\"", "14", "\"-5\""},
    {"maxlines", "\"3,000\"", "3000", "\"3,000\""},
    {"httpallowedmethods", "0", "3", "0"},
    {"m_newwordconfidenceonrare", "7", "0.35", "7"},
    {"learn_prefix", "\"a b\"", "tarnquill", "\"a b\""},
    {"drop_goodbox", "\"Drop\\e[31m\"", "Drop/Good", "\"Drop\\e[31m\""},
    {"m_interestingcount", "(1,2)", "25", "(1,2)"},
    // In bounds: stored as they are.
    {"httpproxyport", "3128", "3128", nullptr},
    {"maxlines", "\"\"", "", nullptr},
    {"keepsettingsdays", "0", "0", nullptr},
    {"m_newwordconfidenceonrare", "1.00", "1.00", nullptr},
    {"drop_imapport", "00143", "00143", nullptr},
};

std::string LogLine(const BoundsCase& c) {
  return std::string("* Settings: The value ") + c.logged + " of \"" + c.key +
         "\" is out of its bounds; the default is used\n";
}

class SettingsBounds : public testing::Test {
 protected:
  void SetUp() override {
    base_.AddHttpsIdentity();
    testsupport::LogCapture quiet;
    ASSERT_TRUE(settings_.Open(base_.Path()));
  }
  void Check(const BoundsCase& c, const std::string& log, const char* source) {
    // Not kept as a custom value; the controller's values get the defaults attached by the load
    // that asked for them, so only the others read the default here.
    EXPECT_EQ(settings_.IsDefault(c.key), c.logged != nullptr) << source << " " << c.key;
    if (std::string(source) != "controller" || c.logged == nullptr) {
      EXPECT_EQ(settings_.GetString(c.key), c.read) << source << " " << c.key << "=" << c.value;
    }
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(LogLine(c)), std::string::npos) << source << "\n" << log;
    } else {
      EXPECT_EQ(log.find(c.key), std::string::npos) << source << "\n" << log;
    }
  }

  testsupport::BaseDirectory base_;
  Settings settings_;
};

TEST_F(SettingsBounds, FromTheSettingsFile) {
  for (const BoundsCase& c : kCases) {
    // Asks the next load to read the file whatever its time says (two writes may share one).
    ASSERT_TRUE(settings_.Save(true));
    base_.Write(Settings::kFileName, std::string("{ ") + c.key + " = " + c.value + "; }");
    testsupport::LogCapture capture;
    ASSERT_TRUE(settings_.Load()) << c.key;
    Check(c, capture.Text(), "file");
  }
}

TEST_F(SettingsBounds, FromTheController) {
  for (const BoundsCase& c : kCases) {
    const cgp::DataSet values =
        cgp::DataSet::FromString(std::string("{ ") + c.key + " = " + c.value + "; }");
    testsupport::LogCapture capture;
    ASSERT_TRUE(settings_.TakeControllerValues(values)) << c.key;
    Check(c, capture.Text(), "controller");
  }
}

TEST_F(SettingsBounds, FromTheSetters) {
  for (const BoundsCase& c : kCases) {
    const cgp::DataSet value = cgp::DataSet::FromString(c.value);
    testsupport::LogCapture capture;
    if (value->type == cgp::DataSet::STRING)
      settings_.SetString(c.key, value->text);
    else
      settings_.SetValue(c.key, value);
    Check(c, capture.Text(), "setter");
  }
}

// The log line never carries a control byte of the value.
TEST_F(SettingsBounds, TheLoggedValueIsEscaped) {
  testsupport::LogCapture capture;
  settings_.SetString("cliport", std::string("1\x1b[2J\n2"));
  const std::string log = capture.Text();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2"), std::string::npos) << log;
  EXPECT_NE(log.find("of \"cliport\" is out of its bounds"), std::string::npos) << log;
  EXPECT_EQ(settings_.GetString("cliport"), "106");
}

}  // namespace
