// The Drop module's settings: the filter's file over the module's defaults, the stored password
// and the reload rules.
#include "drop/drop_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "kel/log.h"
#include "support/temp_folder.h"

namespace {

using cgp::DataSet;
using cgp::StoredSecretCodec;

// Builds the text a settings file stores for a password: the plain text encoded by the passwords
// codec, then written out as a DataSet string. GetString("cgpassword") is expected to give the
// plain text back.
std::string StoredPassword(const std::string& plain) {
  return DataSet::ToString(StoredSecretCodec::Passwords().Encode(plain), false);
}

// Each test gets its own temporary folder, and the settings file is written there under
// DropSettings::kFileName.
class DropSettingsTest : public testing::Test {
 protected:
  // Wraps the body in braces, so callers pass only the "key = value;" entries.
  void WriteSettings(const std::string& body) {
    const std::string path = dir_ / DropSettings::kFileName;
    dir_.Write(DropSettings::kFileName, "{\n" + body + "}\n");
    // A distinct modification time for each write, without waiting for the clock.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++writes_));
  }
  // Open is given the folder with a trailing slash, not the file's path.
  std::string Base() const { return dir_.Path() + "/"; }

  testsupport::TempFolder dir_;
  // Each write's modification time is this many seconds ahead of now. The first write gets now+1s
  // and the second now+2s, so every rewrite looks newer to Load.
  int writes_ = 0;
};

// Keys in the file replace the defaults, and keys absent from the file keep them. The account keys
// (username, password, imapaccount, imappassword) are dropped, and unknown keys read as empty,
// zero or false.
TEST_F(DropSettingsTest, FileValuesOverTheDefaults) {
  WriteSettings(
      "cgaccount = \"filter@example.com\"; cgpassword = " + StoredPassword("s3cret pass") +
      "; drop_imapport = \"-1\"; drop_helper_enabled = YES; drop_spambox = \"\";"
      "drop_scangoodbox = \"Scan/Good\"; drop_imapaccount = joe; username = u;"
      "password = p; imapaccount = a; imappassword = ip;\n");
  DropSettings settings;
  ASSERT_TRUE(settings.Open(Base()));

  struct Case {
    const char* key;
    const char* text;
  };
  const Case kStrings[] = {
      {"cgaccount", "filter@example.com"},
      {"cgpassword", "s3cret pass"},
      {"drop_goodbox", "Drop/Good"},  // default
      {"drop_spambox", ""},           // an empty string is a value of its own
      {"drop_scangoodbox", "Scan/Good"},
      {"drop_scanspambox", ""},
      {"drop_ip", "127.0.0.1"},
      {"drop_imapaccount", "joe"},
      {"username", ""},  // never kept, whatever the file says
      {"password", ""},
      {"imapaccount", ""},
      {"imappassword", ""},
      {"nosuchkey", ""},
  };
  for (const auto& c : kStrings) EXPECT_EQ(settings.GetString(c.key), c.text) << c.key;
  // The file's "-1" gives back the default port, 143, not -1.
  EXPECT_EQ(settings.GetInt("drop_imapport"), 143);  // "-1" means the default
  EXPECT_EQ(settings.GetInt("nosuchkey"), 0);
  EXPECT_TRUE(settings.GetBool("drop_helper_enabled"));
  EXPECT_TRUE(settings.GetBool("drop_enabled"));
  EXPECT_FALSE(settings.GetBool("nosuchkey"));
  // An unknown key's Lookup yields an entry of type EMPTY, so the test dereferences the result
  // directly.
  EXPECT_EQ(settings.Lookup("nosuchkey")->type, DataSet::EMPTY);
}

TEST_F(DropSettingsTest, EmptyOrPlainPasswordsReadAsNoPassword) {
  // Three stored forms that are not an encoded password: an empty list, a plain quoted string and
  // a dictionary. Each one reads as an empty password.
  for (const char* stored : {"()", "\"plain text\"", "{ a = b; }"}) {
    WriteSettings(std::string("cgpassword = ") + stored + ";\n");
    DropSettings settings;
    ASSERT_TRUE(settings.Open(Base()));
    EXPECT_EQ(settings.GetString("cgpassword"), "") << stored;
  }
  // Without cgpassword in the file, the default, also empty, is used. The file's drop_enabled = NO
  // overrides the default, which the first test shows to be YES.
  DropSettings defaults;
  WriteSettings("drop_enabled = NO;\n");
  ASSERT_TRUE(defaults.Open(Base()));
  EXPECT_EQ(defaults.GetString("cgpassword"), "");
  EXPECT_FALSE(defaults.GetBool("drop_enabled"));
}

TEST_F(DropSettingsTest, ReloadsOnlyAChangedFile) {
  WriteSettings("drop_ip = 10.0.0.1;\n");
  DropSettings settings;
  ASSERT_TRUE(settings.Open(Base()));
  // Load right after Open returns false, because the file's time has not moved since Open read it.
  EXPECT_FALSE(settings.Load());
  EXPECT_EQ(settings.GetString("drop_ip"), "10.0.0.1");
  WriteSettings("drop_ip = 10.0.0.2;\n");
  // The second write carries a later time, so Load rereads the file and returns true.
  EXPECT_TRUE(settings.Load());
  EXPECT_EQ(settings.GetString("drop_ip"), "10.0.0.2");
}

TEST_F(DropSettingsTest, MissingFileAndBrokenDefaultsAreReported) {
  // Repeated messages of a module are counted, not printed: start from another one.
  kel::logline("Settings") << "(test start)";
  DropSettings settings;
  testing::internal::CaptureStdout();
  // With no file in the folder, Open fails and logs one line. Load then misses again without a
  // second line, so the captured output holds exactly one message.
  EXPECT_FALSE(settings.Open(Base()));
  EXPECT_FALSE(settings.Load());  // still missing: said once
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "* Settings: Custom settings file not found. Please run Tarnquill first.\n");
  // The defaults stay readable after a failed Open.
  EXPECT_EQ(settings.GetInt("drop_imapport"), 143);

  // Written with dir_.Write rather than WriteSettings, so no closing brace is added. Open fails on
  // a file that does not parse.
  dir_.Write(DropSettings::kFileName, "{ drop_ip = ");
  DropSettings unparsable;
  EXPECT_FALSE(unparsable.Open(Base()));

  WriteSettings("drop_ip = 10.0.0.1;\n");
  // The second argument takes the place of the defaults text. Cut off like this, it makes Open
  // fail even though the file parses, and Open logs the critical lines checked below.
  DropSettings broken(StoredSecretCodec::Passwords(), "{ cgaccount = ");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(broken.Open(Base()));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("* Settings: An internal critical error happened with default settings.\n"
                     "* Settings: If you see this message you are probably running a broken "
                     "build.\n* Settings: Unable to continue.\n"),
            std::string::npos)
      << log;
}

}  // namespace
