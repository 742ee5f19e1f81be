// The bounds of the schema's rows (their value rules) hold whatever brings a value: the settings
// file, the controller or an edit. A value out of bounds is never read; the default is, and a
// log line names the key and the value, escaped for the log.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "cgp/dataset.h"
#include "core/settings.h"
#include "core/value_rules.h"
#include "kel/log_repeats.h"
#include "support/filter_process.h"
#include "support/log_capture.h"
#include "support/settings_values.h"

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
    // Numbers with typos, which a number reader would take as 0 (every message spam) or as
    // another number than the one meant.
    {"spamlevel", "\"0,6\"", "0.60", "\"0,6\""},
    {"spamlevel", "abc", "0.60", "abc"},
    {"spamlevel", "\"\"", "0.60", "\"\""},
    {"spamlevel", "\"60%\"", "0.60", "\"60%\""},
    {"spamlevel", "\"-2\"", "0.60", "\"-2\""},
    {"spamlevel", "1e30", "0.60", "1e30"},
    {"spamlevel", "5", "0.60", "5"},
    {"spamlevel", "\" 0.6\"", "0.60", "\" 0.6\""},
    {"m_attachmentspamadd", "nan", "0.60", "nan"},
    {"m_monitoraveragelevel", "0.8.1", "0.8", "0.8.1"},
    {"m_goodimportance", "\"-0.5\"", "1.00", "\"-0.5\""},
    {"m_goodimportance", "inf", "1.00", "inf"},
    // A weight past its bound, and a fraction past 1 once rounded as the settings keep it.
    {"m_goodimportance", "999999999.999999999", "1.00", "999999999.999999999"},
    {"m_goodimportance", "99.00001", "1.00", "99.00001"},
    {"spamlevel", "1.0000001", "0.60", "1.0000001"},
    {"spamlevel", "0.3e0", "0.60", "0.3e0"},
    {"m_tokenwhitematch", "\"-2\"", "0", "\"-2\""},
    {"m_tokenwhitematch", "two", "0", "two"},
    {"m_punctuationratiothreshold", "\"0,3\"", "0.3", "\"0,3\""},
    // A subject prefix is one header line: a line break that would start another header, or a
    // NUL, is refused.
    {"subjectprefix", "\"[S]\\eBcc: x@evil\"", "[SPAM]", "\"[S]\\eBcc: x@evil\""},
    {"subjectprefix", "\"[S]\\e\"", "[SPAM]", "\"[S]\\e\""},
    {"subjectprefix", "\"[S]\\0\"", "[SPAM]", "\"[S]\\0\""},
    // In bounds: stored as they are.
    {"httpproxyport", "3128", "3128", nullptr},
    {"maxlines", "\"\"", "", nullptr},
    {"keepsettingsdays", "0", "0", nullptr},
    {"m_newwordconfidenceonrare", "1.00", "1.00", nullptr},
    {"drop_imapport", "00143", "00143", nullptr},
    {"spamlevel", "0.6", "0.6", nullptr},
    {"spamlevel", "1", "1", nullptr},
    {"m_goodimportance", "2.50", "2.50", nullptr},
    {"m_goodimportance", "5", "5", nullptr},
    {"m_goodimportance", "3.00", "3.00", nullptr},
    {"m_goodimportance", "99", "99", nullptr},
    // Any plain decimal in bounds, however many digits: what tools write for 0.3, a tiny
    // amount, leading zeros, and 1 once rounded.
    {"spamlevel", "0.30000000000000004", "0.30000000000000004", nullptr},
    {"m_newwordconfidenceonrare", "0.0000000001", "0.0000000001", nullptr},
    {"m_punctuationratiothreshold", "0000000000000.25", "0000000000000.25", nullptr},
    {"spamlevel", "1.00000001", "1.00000001", nullptr},
    {"spamlevel", "0.333333333333333333333333333333333333333333333333333333333333333333",
     "0.333333333333333333333333333333333333333333333333333333333333333333", nullptr},
    {"m_tokenwhitematch", "3", "3", nullptr},
    {"m_htmlcommentssizeallowed", "0", "0", nullptr},
    // A folded prefix: its second line begins with a blank or a tab, as a header allows.
    {"subjectprefix", "\"[S]\\e\\tx\"", "[S]\n\tx", nullptr},
    {"subjectprefix", "\"[S]\\e x\"", "[S]\n x", nullptr},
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
    ASSERT_TRUE(settings_.Save());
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

TEST_F(SettingsBounds, FromAnEdit) {
  for (const BoundsCase& c : kCases) {
    const cgp::DataSet value = cgp::DataSet::FromString(c.value);
    // An edit that sets what a key holds, as its type reads it ("00143" is 143), changes nothing.
    if (SameSettingValue(c.key, value, settings_.GetValue(c.key))) continue;
    testsupport::LogCapture capture;
    if (value->type == cgp::DataSet::STRING)
      testsupport::SetSetting(settings_, c.key, value->text);
    else
      testsupport::SetSettingValue(settings_, c.key, value);
    Check(c, capture.Text(), "edit");
  }
}

// A settings file read again and a controller asked again bring the same refused value each
// time: it is logged once, and again only once the key held another value.
TEST_F(SettingsBounds, ARefusedValueIsLoggedOnceUntilItChanges) {
  const auto lines = [](const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = log.find("is out of its bounds"); at != std::string::npos;
         at = log.find("is out of its bounds", at + 1))
      ++count;
    return count;
  };
  const auto fromFile = [&](const std::string& values) {
    // Save(true) asks the next load to read the file whatever its time says.
    EXPECT_TRUE(settings_.Save());
    base_.Write(Settings::kFileName, "{ " + values + " }");
    testsupport::LogCapture capture;
    EXPECT_TRUE(settings_.Load());
    return lines(capture.Text());
  };
  const auto fromController = [&](const std::string& values) {
    testsupport::LogCapture capture;
    EXPECT_TRUE(settings_.TakeControllerValues(cgp::DataSet::FromString("{ " + values + " }")));
    return lines(capture.Text());
  };
  const auto fromEdit = [&](const std::string& values) {
    testsupport::LogCapture capture;
    const cgp::DataSet set = cgp::DataSet::FromString("{ " + values + " }");
    for (const auto& [key, value] : set->dictionary)
      testsupport::SetSetting(settings_, key, value->text);
    return lines(capture.Text());
  };
  const char* const kFile[] = {"spamlevel = \"0,6\"; cliport = 0;",
                               "spamlevel = \"0,6\"; cliport = 0;",
                               "spamlevel = abc; cliport = 0;",
                               "spamlevel = \"0,6\"; cliport = 0;",
                               "spamlevel = 0.5;",
                               "spamlevel = \"0,6\"; cliport = 0;",
                               "spamlevel = \"0,6\"; cliport = 0;"};
  const struct {
    std::function<std::size_t(const std::string&)> source;
    const char* name;
    const char* const* values;  // what each load or call brings, seven of them
    std::size_t logged[7];      // the lines each logs
  } kSources[] = {
      {fromFile, "file", kFile, {2, 0, 1, 1, 0, 2, 0}},
      // An edit leaves the keys it is not given alone: "cliport" keeps its refused value.
      {fromEdit, "edit", kFile, {2, 0, 1, 1, 0, 1, 0}},
      // Last: the controller's values have no defaults attached outside a load.
      {fromController, "controller", kFile, {2, 0, 1, 1, 0, 2, 0}},
  };
  for (const auto& source : kSources) {
    // Each source starts from values in bounds, which forget what was logged.
    testsupport::SetSettings(settings_, {{"spamlevel", "0.5"}, {"cliport", "107"}});
    testsupport::SetSettings(settings_, {{"spamlevel", "-1"}, {"cliport", "-1"}});
    for (std::size_t i = 0; i < 7; ++i) {
      // The log itself folds a line that repeats the one before; that is not what is tested.
      kel::ResetLogRepeats();
      EXPECT_EQ(source.source(source.values[i]), source.logged[i])
          << source.name << " #" << i << ": " << source.values[i];
    }
    if (std::string(source.name) != "controller") {
      EXPECT_EQ(settings_.GetString("spamlevel"), "0.60") << source.name;
    }
  }
}

// The rule of a text that goes into a header line, on bytes the settings file cannot carry
// (a CR is dropped by the data syntax and by the setters).
TEST(HeaderTextRule, KeepsALineBreakOnlyAsAFold) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    bool accepted;
  } kTexts[] = {
      {"[SPAM]"sv, true},         {""sv, true},           {"[S]\r\n x"sv, true},
      {"[S]\n\tx"sv, true},       {"[S]\r x"sv, false},   {"[S]\r"sv, false},
      {"[S]\r\nBcc: x"sv, false}, {"[S]\n"sv, false},     {"[S]\nBcc: x"sv, false},
      {"[S]\0x"sv, false},        {"[S]\n\n x"sv, false},
  };
  for (const auto& c : kTexts)
    EXPECT_EQ(IsAcceptedValue(c.text, ValueRule::kHeaderText), c.accepted)
        << testing::PrintToString(std::string(c.text));
}

// A long decimal is read as the number it writes, rounded as every setting is kept.
TEST_F(SettingsBounds, ALongDecimalReadsAsItsNumber) {
  const struct {
    const char* key;
    const char* text;
    float read;
  } kNumbers[] = {
      {"spamlevel", "0.30000000000000004", 0.3f},
      {"m_newwordconfidenceonrare", "0.0000000001", 1e-10f},
      {"spamlevel", "1.00000001", 1.0f},
      {"m_goodimportance", "98.99999999999", 99.0f},
  };
  for (const auto& c : kNumbers) {
    testsupport::SetSetting(settings_, c.key, c.text);
    EXPECT_FALSE(settings_.IsDefault(c.key)) << c.text;
    EXPECT_EQ(settings_.GetFloat(c.key), c.read) << c.text;
  }
}

// The log line never carries a control byte of the value.
TEST_F(SettingsBounds, TheLoggedValueIsEscaped) {
  testsupport::LogCapture capture;
  testsupport::SetSetting(settings_, "cliport", std::string("1\x1b[2J\n2"));
  const std::string log = capture.Text();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2"), std::string::npos) << log;
  EXPECT_NE(log.find("of \"cliport\" is out of its bounds"), std::string::npos) << log;
  EXPECT_EQ(settings_.GetString("cliport"), "106");
}

}  // namespace
