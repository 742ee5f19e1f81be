// The settings object on a temporary base directory: the getters' conversions, what an edit
// stores, what a commit writes and keeps, when Load reads again, and the files it repairs.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/admin_server_options.h"
#include "core/exit_codes.h"
#include "core/https_identity.h"
#include "core/settings_schema.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/mutex.h"
#include "kel/strings.h"
#include "support/file_size_limit.h"
#include "support/filter_process.h"
#include "support/settings_values.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFile[] = "data/tarnquill.settings";

std::string Stamp(std::int64_t when) { return kel::DateTime(when).Format(".YYYYMMDD-hhmmss"); }

// The keys of the settings file as written.
std::set<std::string> KeysInFile(const testsupport::BaseDirectory& base) {
  const cgp::DataSet file = cgp::DataSet::FromFile(base / kFile);
  std::set<std::string> keys;
  if (file->type == cgp::DataSet::DICTIONARY) {
    for (const auto& entry : file->dictionary) keys.insert(entry.first);
  }
  return keys;
}

// Dated copies of the settings file ("tarnquill.settings.YYYY...").
std::set<std::string> Copies(const testsupport::BaseDirectory& base) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(base / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tarnquill.settings.2", 0) == 0) names.insert(name);
  }
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
}

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { base_.AddHttpsIdentity(); }

  // Opens the settings on the base directory; the log lines it writes are returned.
  std::string Open() {
    testing::internal::CaptureStdout();
    opened_ = settings_.Open(base_.Path());
    return testing::internal::GetCapturedStdout();
  }

  testsupport::BaseDirectory base_;
  Settings settings_;
  bool opened_ = false;
};

TEST_F(SettingsTest, BeforeTheFirstLoadEveryGetterReadsEmpty) {
  EXPECT_FALSE(settings_.GetBool("useapop"));
  EXPECT_EQ(settings_.GetInt("maxlines"), 0);
  EXPECT_EQ(settings_.GetString("subjectprefix"), "");
  EXPECT_FALSE(settings_.Load());  // nothing is read before Open
}

// A held snapshot is what every read of its thread gets, however many applies come meanwhile
// (one message never reads two), and only of the settings object it holds for; another thread,
// and the same thread once the hold ends, read each apply as it is published. Holds nest.
TEST_F(SettingsTest, AHeldSnapshotIsEveryReadOfItsThreadUntilItEnds) {
  Open();
  Settings other;
  const auto apply = [&](const char* level) {
    testsupport::SetSetting(settings_, "spamlevel", level);
    ASSERT_TRUE(settings_.Save());
    ASSERT_TRUE(settings_.Load());
  };
  const auto level = [](const AppliedSettings& settings) {
    return settings.Snapshot()->switches.spamlevel;
  };
  apply("0.70");
  {
    const AppliedSettings::Held held(settings_);
    EXPECT_EQ(held->switches.spamlevel, 0.70f);
    apply("0.80");
    EXPECT_EQ(level(settings_), 0.70f);
    EXPECT_EQ(settings_.Scanner().get(), &held->scanner);
    float elsewhere = 0;
    std::thread([&] { elsewhere = level(settings_); }).join();
    EXPECT_EQ(elsewhere, 0.80f);
    EXPECT_EQ(other.Snapshot(), other.Snapshot());
    EXPECT_NE(other.Snapshot(), held.Get());
    {
      const AppliedSettings::Held inner(settings_);
      EXPECT_EQ(inner.Get(), held.Get());
      apply("0.90");
      EXPECT_EQ(level(settings_), 0.70f);
    }
    EXPECT_EQ(level(settings_), 0.70f);
  }
  EXPECT_EQ(level(settings_), 0.90f);
}

// The snapshot's switches read what the getter of the key whose row binds them reads, as the
// values were at the last apply: before the first load (the empty value), after it, and after a
// save and load; values set in between reach the scan only with the next apply.
TEST_F(SettingsTest, SnapshotSwitchesReadAsTheGetterOfTheirKeyAtEachApply) {
  const auto agree = [&](const std::string& step) {
    const std::shared_ptr<const SettingsSnapshot> snapshot = settings_.Snapshot();
    const ScanSwitches& switches = snapshot->switches;
    EXPECT_EQ(switches.maxlines, settings_.GetInt("maxlines")) << step;
    EXPECT_EQ(switches.spamlevel, settings_.GetFloat("spamlevel")) << step;
    EXPECT_EQ(switches.subjectprefix, settings_.GetString("subjectprefix")) << step;
    EXPECT_EQ(switches.ocr_tesseract, settings_.GetString("ocr_tesseract")) << step;
    for (const auto& [field, key] : kScanSwitchKeys)
      EXPECT_EQ(switches.*field, settings_.GetBool(key)) << step << key;
  };
  agree("before the first load");
  Open();
  agree("loaded");
  EXPECT_EQ(settings_.Snapshot()->switches.subjectprefix, "[SPAM]");
  const std::shared_ptr<const SettingsSnapshot> before = settings_.Snapshot();
  testsupport::SetSetting(settings_, "maxlines", "12");
  testsupport::SetSetting(settings_, "spamlevel", "0.75");
  testsupport::SetSetting(settings_, "subjectprefix", "[junk]");
  testsupport::SetSetting(settings_, "ocr_tesseract", "/usr/bin/tesseract");
  testsupport::SetSetting(settings_, "scanlists", "YES");
  // Stored but not applied: the scan still reads the applied values.
  EXPECT_EQ(settings_.Snapshot(), before);
  EXPECT_EQ(settings_.Snapshot()->switches.subjectprefix, "[SPAM]");
  ASSERT_TRUE(settings_.Save());
  ASSERT_TRUE(settings_.Load());
  agree("values set and applied");
  EXPECT_EQ(settings_.Snapshot()->switches.spamlevel, 0.75f);
  EXPECT_EQ(before->switches.subjectprefix, "[SPAM]") << "a snapshot taken earlier stays whole";
}

// A thread hands out the snapshot it took before while no apply came in between; each publish,
// and each other object (even one made where a destroyed one stood), gives another one, on this
// thread as on any other.
TEST(SettingsSnapshot, EachPublishAndEachObjectGiveTheirOwnSnapshot) {
  std::optional<Settings> first(std::in_place);
  const std::shared_ptr<const SettingsSnapshot> taken = first->Snapshot();
  EXPECT_EQ(first->Snapshot(), taken);
  first->RebuildFilteredLists();
  const std::shared_ptr<const SettingsSnapshot> rebuilt = first->Snapshot();
  EXPECT_NE(rebuilt, taken);
  EXPECT_EQ(first->Snapshot(), rebuilt);
  std::shared_ptr<const SettingsSnapshot> elsewhere;
  std::thread([&] { elsewhere = first->Snapshot(); }).join();
  EXPECT_EQ(elsewhere, rebuilt);
  first.reset();
  first.emplace();
  EXPECT_NE(first->Snapshot(), rebuilt);
  EXPECT_NE(first->Snapshot(), taken);
  Settings second;
  EXPECT_NE(second.Snapshot(), first->Snapshot());
  EXPECT_EQ(first->Snapshot(), first->Snapshot());
}

// The settings file's path is told without its text made: only that very text is it.
TEST_F(SettingsTest, IsFilePathTellsTheSettingsFileOnly) {
  Open();
  const std::string path = settings_.FilePath();
  EXPECT_TRUE(settings_.IsFilePath(path));
  const std::string others[] = {"",
                                path + "x",
                                path.substr(0, path.size() - 1),
                                path.substr(1),
                                "x" + path,
                                path.substr(0, path.size() - 1) + "S",
                                "X" + path.substr(1),
                                settings_.GetBaseDirectory() + "data/tarnquill.settingsx"};
  for (const std::string& other : others) EXPECT_FALSE(settings_.IsFilePath(other)) << other;
}

struct ConversionCase {
  const char* text;
  bool boolean;
  int integer;
  float real;
};

const ConversionCase kConversions[] = {
    {"YES", true, 0, 0.0f},
    {"true", true, 0, 0.0f},
    {"1", true, 1, 1.0f},
    {"x", true, 0, 0.0f},
    {"NO", false, 0, 0.0f},
    {"no", false, 0, 0.0f},
    {"0", false, 0, 0.0f},
    {"-7", false, -7, -7.0f},
    {" 42abc", true, 42, 42.0f},
    {"+5", true, 5, 5.0f},
    {"0.35", false, 0, 0.35f},
    {"nothing", false, 0, 0.0f},
    {"\t\n12", true, 12, 12.0f},
    {"+-5", true, 0, 0.0f},
    {"-2147483648", false, INT_MIN, -2147483648.0f},
    {"2147483648", true, 0, 2147483648.0f},  // beyond int: no number, as a text stream reads it
    // Not finite, or past the float range: no number either, whatever the C library reads.
    {"nan", false, 0, 0.0f},
    {"-inf", false, 0, 0.0f},
    {"1e39", true, 1, 0.0f},
};

TEST_F(SettingsTest, GettersConvertTheText) {
  Open();
  for (const ConversionCase& c : kConversions) {
    testsupport::SetSetting(settings_, "testvalue", c.text);  // no default: always stored
    EXPECT_EQ(settings_.GetBool("testvalue"), c.boolean) << c.text;
    EXPECT_EQ(settings_.GetInt("testvalue"), c.integer) << c.text;
    EXPECT_EQ(c.integer, kel::FromString<int>(c.text)) << c.text;
    EXPECT_FLOAT_EQ(settings_.GetFloat("testvalue"), c.real) << c.text;
    EXPECT_EQ(settings_.GetString("testvalue"), c.text);
  }
  testsupport::SetSetting(settings_, "testvalue", "");
  EXPECT_FALSE(settings_.GetBool("testvalue"));
}

TEST_F(SettingsTest, EditsStoreOnlyWhatDiffersFromTheDefault) {
  Open();
  testsupport::SetSetting(settings_, "scaninbound", "YES");  // the default, byte for byte
  EXPECT_TRUE(settings_.IsDefault("scaninbound"));
  testsupport::SetSetting(settings_, "scaninbound", "yes");  // the same yes/no value
  EXPECT_TRUE(settings_.IsDefault("scaninbound"));
  testsupport::SetSetting(settings_, "scaninbound", "NO");
  EXPECT_FALSE(settings_.IsDefault("scaninbound"));
  testsupport::SetSetting(settings_, "scaninbound", "-1");
  EXPECT_TRUE(settings_.IsDefault("scaninbound"));
  // A yes/no whose reader knows a word of its own: that word is no "NO", though it reads as false.
  testsupport::SetSetting(settings_, "httpautoredirect", "NEVER");
  EXPECT_EQ(settings_.GetString("httpautoredirect"), "NEVER");
  testsupport::SetSetting(settings_, "httpautoredirect", "never");  // the same word
  EXPECT_EQ(settings_.GetString("httpautoredirect"), "NEVER");
  testsupport::SetSetting(settings_, "subjectprefix", "[SPAM]");
  EXPECT_TRUE(settings_.IsDefault("subjectprefix"));

  // The CRs go; the second line stays as a fold (a prefix is one header line).
  testsupport::SetSetting(settings_, "SubjectPrefix", "one\r\n\ttwo");
  EXPECT_EQ(settings_.GetString("subjectprefix"), "one\n\ttwo");

  // A string equal to the default as its type reads it is removed; so is a list of its entries.
  testsupport::SetSettingValue(settings_, "spamlevel", cgp::DataSet("0.70"));
  EXPECT_FALSE(settings_.IsDefault("spamlevel"));
  testsupport::SetSettingValue(settings_, "spamlevel", cgp::DataSet("0.6"));
  EXPECT_FLOAT_EQ(settings_.GetFloat("spamlevel"), 0.6f);
  EXPECT_TRUE(settings_.IsDefault("spamlevel"));
  testsupport::SetSettingValue(settings_, "filter_scan", cgp::DataSet::FromString("(a.test)"));
  EXPECT_FALSE(settings_.IsDefault("filter_scan"));
  testsupport::SetSettingValue(settings_, "filter_scan", cgp::DataSet(cgp::DataSet::ARRAY));
  EXPECT_TRUE(settings_.IsDefault("filter_scan"));
  testsupport::SetSettingValue(settings_, "filter_scan", cgp::DataSet::FromString("(b.test)"));

  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(KeysInFile(base_),
            (std::set<std::string>{"filter_scan", "httpautoredirect", "subjectprefix"}));
}

// Every apply (a load of a changed file, a save and load of set values, a save's stored secrets
// in between) publishes switches that read exactly as the getters do.
TEST_F(SettingsTest, SnapshotSwitchesReadAsTheGettersAfterEveryApply) {
  const auto agree = [&](const std::string& step) {
    const std::shared_ptr<const SettingsSnapshot> snapshot = settings_.Snapshot();
    for (const auto& [field, key] : kScanSwitchKeys)
      EXPECT_EQ(snapshot->switches.*field, settings_.GetBool(key)) << step << ": " << key;
    EXPECT_EQ(snapshot->switches.maxlines, settings_.GetInt("maxlines")) << step;
    EXPECT_EQ(snapshot->switches.learn_prefix,
              kel::ToLowerCopy(settings_.GetString("learn_prefix")))
        << step;
  };
  const auto apply = [&] {
    ASSERT_TRUE(settings_.Save());
    ASSERT_TRUE(settings_.Load());
  };

  // Before the first load the switches read as the getters do then: every one empty.
  EXPECT_FALSE(settings_.Snapshot()->switches.scanlists);
  EXPECT_EQ(settings_.Snapshot()->switches.learn_prefix, "");
  Open();
  agree("loaded");
  for (const char* text : {"YES", "NO", "0", "x", "-1", ""}) {
    for (const auto& [field, key] : kScanSwitchKeys) testsupport::SetSetting(settings_, key, text);
    testsupport::SetSetting(settings_, "maxlines", text);
    testsupport::SetSetting(settings_, "learn_prefix", text);
    apply();
    agree(std::string("set to \"") + text + "\"");
  }
  // Each key turns its own switch.
  for (const auto& [field, key] : kScanSwitchKeys) {
    for (const auto& [other, other_key] : kScanSwitchKeys)
      testsupport::SetSetting(settings_, other_key, "NO");
    testsupport::SetSetting(settings_, key, "YES");
    apply();
    const std::shared_ptr<const SettingsSnapshot> snapshot = settings_.Snapshot();
    for (const auto& [other, other_key] : kScanSwitchKeys)
      EXPECT_EQ(snapshot->switches.*other, other == field) << key << " " << other_key;
  }
  testsupport::SetSettingValue(settings_, "scanlists", cgp::DataSet("YES"));
  testsupport::SetSettingValue(settings_, "learn_prefix", cgp::DataSet("Tarn-Learn"));
  apply();
  agree("values set");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  agree("saved");
  base_.Write(kFile, "{ scanlists = NO; scangroups = YES; maxlines = 77; learn_prefix = Trn; }");
  EXPECT_TRUE(settings_.Load());
  agree("file changed");
  EXPECT_EQ(settings_.Snapshot()->switches.learn_prefix, "trn");
}

TEST_F(SettingsTest, MinusOneInTheFileMeansTheDefault) {
  base_.Write(kFile, "{ spamlevel = \"-1\"; maxlines = 500; }");
  Open();
  EXPECT_TRUE(settings_.IsDefault("spamlevel"));
  EXPECT_EQ(settings_.GetString("spamlevel"), "0.60");
  EXPECT_EQ(settings_.GetInt("maxlines"), 500);
}

TEST_F(SettingsTest, FilesArePrivate) {
  Open();
  testsupport::SetSetting(settings_, "cgpassword", "secret");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(ModeOf(base_ / "data"), 0700u);
  EXPECT_EQ(ModeOf(base_ / kFile), 0600u);
  for (const std::string& copy : Copies(base_)) EXPECT_EQ(ModeOf(base_ / ("data/" + copy)), 0600u);
}

TEST_F(SettingsTest, SavesKeepDatedCopiesAndPurgeOldOnes) {
  Open();
  const std::int64_t now = std::time(nullptr);
  const std::string old_copy = "tarnquill.settings" + Stamp(now - 15 * 86400);
  const std::string recent_copy = "tarnquill.settings" + Stamp(now - 13 * 86400);
  base_.Write("data/" + old_copy, "{}");
  base_.Write("data/" + recent_copy, "{}");
  const std::set<std::string> before = Copies(base_);

  testsupport::SetSetting(settings_, "maxlines", "100");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  testsupport::SetSetting(settings_, "maxlines", "200");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  testsupport::SetSetting(settings_, "maxlines", "300");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));

  // keepsettingsdays is 14: the copy of 15 days ago went, the one of 13 days ago stayed, and each
  // save kept the file before it ("100", "200", and the empty one Open wrote).
  std::set<std::string> after = Copies(base_);
  EXPECT_EQ(after.count(old_copy), 0u);
  EXPECT_EQ(after.count(recent_copy), 1u);
  std::set<std::string> kept;
  for (const std::string& name : after) {
    if (!before.count(name)) kept.insert(base_.Read("data/" + name));
  }
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(settings_.GetInt("maxlines"), 300);
  EXPECT_NE(base_.Read(kFile).find("300"), std::string::npos);
}

TEST_F(SettingsTest, SaveWithKeepTimeMakesTheNextLoadReadTheFileOnce) {
  Open();
  testsupport::SetSetting(settings_, "maxlines", "100");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_FALSE(settings_.Load());

  // A page saves with keep_time; the file is then read back and applied, once, even within the
  // same clock tick as the save.
  testsupport::SetSetting(settings_, "maxlines", "200");
  ASSERT_TRUE(settings_.Save());
  int applied = 0;
  settings_.AddApplyStep([&](Settings&) { ++applied; });
  EXPECT_TRUE(settings_.Load());
  EXPECT_FALSE(settings_.Load());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(settings_.GetInt("maxlines"), 200);

  // A change made by hand is seen.
  base_.Write(kFile, "{ maxlines = 50; }");
  EXPECT_TRUE(settings_.Load());
  EXPECT_EQ(settings_.GetInt("maxlines"), 50);
}

// An edit reads its own changes as the store would hold them and changes nothing until it is
// committed; each mode of the commit goes as far as it says.
TEST_F(SettingsTest, AnEditChangesNothingUntilItsCommitStoresIt) {
  // "spamtag" is a key that nothing knows: never read, and kept in the file as written until an
  // edit sets it.
  base_.Write(kFile, "{ maxlines = 50; subjectprefix = old; spamtag = old; }");
  Open();
  int applied = 0;
  settings_.AddApplyStep([&](Settings&) { ++applied; });

  SettingsEdit edit = settings_.Edit();
  edit.SetString("MaxLines", "70\r");
  edit.SetString("subjectprefix", "-1");
  edit.SetString("learn_prefix", "");  // refused by its rule: the default is read
  cgp::DataSet list(cgp::DataSet::ARRAY);
  list->array.push_back(cgp::DataSet("gif"));
  edit.SetValue("m_veryshortemailspamext", list);
  EXPECT_EQ(edit.GetInt("maxlines"), 70);
  EXPECT_TRUE(edit.IsDefault("subjectprefix"));
  EXPECT_EQ(edit.GetString("learn_prefix"), settings_.GetString("learn_prefix"));
  std::set<std::string> extensions;
  edit.GetStringSet("m_veryshortemailspamext", extensions);
  EXPECT_EQ(extensions, std::set<std::string>{"gif"});
  // Nothing reached the settings.
  EXPECT_EQ(settings_.GetInt("maxlines"), 50);
  EXPECT_EQ(settings_.GetString("subjectprefix"), "old");

  struct Case {
    CommitMode mode;
    const char* maxlines;
    bool inFile;    // the file holds the value afterwards
    int applies;    // applies the commit made
    int reloadsTo;  // applies a later load makes
  };
  const Case cases[] = {
      {CommitMode::kStore, "71", false, 0, 0},
      {CommitMode::kSave, "72", true, 0, 0},
      {CommitMode::kReload, "73", true, 0, 1},
      {CommitMode::kApply, "74", true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxlines);
    SettingsEdit step = settings_.Edit();
    step.SetString("maxlines", c.maxlines);
    const int before = applied;
    EXPECT_TRUE(settings_.Commit(step, c.mode));
    EXPECT_EQ(settings_.GetString("maxlines"), c.maxlines);
    EXPECT_EQ(applied - before, c.applies);
    const cgp::DataSet file = cgp::DataSet::FromFile(base_ / kFile);
    EXPECT_EQ(
        file->dictionary.count("maxlines") != 0 && file->dictionary["maxlines"]->text == c.maxlines,
        c.inFile);
    settings_.Load();
    EXPECT_EQ(applied - before - c.applies, c.reloadsTo);
  }

  // The first edit, committed over the values stored since it was made: its own keys win.
  ASSERT_TRUE(settings_.Commit(edit, CommitMode::kSave));
  EXPECT_EQ(settings_.GetInt("maxlines"), 70);
  EXPECT_TRUE(settings_.IsDefault("subjectprefix"));
  EXPECT_EQ(KeysInFile(base_).count("subjectprefix"), 0u);
  EXPECT_EQ(settings_.GetValue("m_veryshortemailspamext")->array.size(), 1u);
  EXPECT_EQ(settings_.GetString("spamtag"), "");
  EXPECT_EQ(KeysInFile(base_).count("spamtag"), 1u);
  // Set by an edit, it is the edit's; removed afterwards, the file's old text does not come back.
  for (const char* text : {"new", "-1"}) {
    SettingsEdit step = settings_.Edit();
    step.SetString("spamtag", text);
    ASSERT_TRUE(settings_.Commit(step, CommitMode::kSave));
  }
  EXPECT_EQ(KeysInFile(base_).count("spamtag"), 0u);
}

// Every path that writes the settings or rebuilds their lists takes the writer lock once and lets
// it go, on four threads at once: loads of a file changed by hand, commits that apply (a commit
// hook running a change check, an apply step that reads the values, a follow-up that rebuilds the
// lists as the application's does), rebuilds tried and waited for, waits for the writer and
// saves. The lock is not recursive: a path that took it twice would wait for ever, and the bound
// fails the test instead.
TEST_F(SettingsTest, NoWriterPathTakesTheLockTwice) {
  Open();
  std::atomic<int> applied{0};
  settings_.AddApplyStep([&](Settings& s) {
    if (s.Read<AdminServerOptions>().httplistenport >= 0 && s.Edit().GetInt("maxlines") >= 0)
      ++applied;
  });
  settings_.SetAppliedFollowUp([this] { settings_.RebuildFilteredLists(); });
  settings_.SetCommitHook([this] { settings_.Load({.wait = false}); });
  constexpr int kRounds = 30;
  const auto run = [&] {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Whole or not there, as an editor saves it: the load never reads half a file.
        base_.Write("data/by-hand", "{ maxlines = " + std::to_string(1000 + i) + "; }");
        fs::rename(base_ / "data/by-hand", base_ / kFile);
        settings_.Load();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SettingsEdit edit = settings_.Edit();
        edit.SetString("spamtag", "tag" + std::to_string(i));
        settings_.Commit(edit, CommitMode::kApply);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        settings_.TryRebuildFilteredLists();
        settings_.RebuildFilteredLists();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        settings_.WaitForWriter();
        settings_.Save();
      }
    });
    for (std::thread& thread : threads) thread.join();
  };
  testing::internal::CaptureStdout();
  std::future<void> done = std::async(std::launch::async, run);
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "a writer path waits for ever";
    std::abort();
  }
  done.get();
  settings_.Load();
  testing::internal::GetCapturedStdout();
  settings_.SetCommitHook(nullptr);
  settings_.SetAppliedFollowUp(nullptr);
  EXPECT_GT(applied.load(), 0);
  // Whole afterwards: what is applied is what the values hold.
  EXPECT_EQ(settings_.Snapshot()->switches.maxlines, settings_.GetInt("maxlines"));
}

// A thread that does not run the commit reads the values as last published, without waiting
// for a commit whose save is held open; the commit publishes its values once they are written.
TEST_F(SettingsTest, GettersOfOtherThreadsDoNotWaitForAHeldSave) {
  Open();
  kel::Event saving;
  kel::Event release;
  settings_.SetSaveHook([&] {
    saving.Set();
    release.Wait();
  });
  SettingsEdit edit = settings_.Edit();
  edit.SetString("spamtag", "held");
  std::thread commit([&] { EXPECT_TRUE(settings_.Commit(edit, CommitMode::kSave)); });
  saving.Wait();
  // This thread would wait here for SettingsMutex, which the save holds, if the getters took it.
  EXPECT_EQ(settings_.GetString("spamtag"), "");
  EXPECT_EQ(settings_.Read<AdminServerOptions>().httplistenport,
            settings_.GetInt("httplistenport"));
  EXPECT_EQ(settings_.Edit().GetString("spamtag"), "");
  release.Set();
  commit.join();
  EXPECT_EQ(settings_.GetString("spamtag"), "held");
  settings_.SetSaveHook(nullptr);
}

// What the file brings and the settings refuse (a check across fields, a key's bounds) is read
// as the last good value and written back as the file held it, until the key is changed: by a
// commit that changes it.
TEST_F(SettingsTest, RefusedTextsOfTheFileStayUntilTheirKeyChanges) {
  base_.Write(kFile, "{ drop_enabled = YES; drop_ip = localhost; maxlines = \"-5\"; }");
  Open();
  EXPECT_EQ(settings_.GetString("drop_ip"), "127.0.0.1");
  EXPECT_EQ(settings_.GetInt("maxlines"), 3000);
  const auto text = [&](const char* key) {
    const cgp::DataSet file = cgp::DataSet::FromFile(base_ / kFile);
    return file->dictionary.count(key) != 0 ? file->dictionary[key]->text : std::string("(none)");
  };
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(text("drop_ip"), "localhost");
  EXPECT_EQ(text("drop_enabled"), "YES");
  EXPECT_EQ(text("maxlines"), "-5");

  // A commit that leaves the keys alone writes them back; one that changes a key gives its text
  // up, and the fields it did not change keep theirs (the Drop switch's YES, which the next read
  // takes with the good address, is the value in effect as well).
  SettingsEdit other = settings_.Edit();
  other.SetString("spamlevel", "0.70");
  other.SetString("drop_ip", "127.0.0.1");  // as shown: no change
  ASSERT_TRUE(settings_.Commit(other, CommitMode::kApply));
  EXPECT_EQ(text("drop_ip"), "localhost");
  SettingsEdit address = settings_.Edit();
  address.SetString("drop_ip", "192.0.2.7");
  ASSERT_TRUE(settings_.Commit(address, CommitMode::kSave));
  EXPECT_EQ(text("drop_ip"), "192.0.2.7");
  EXPECT_EQ(text("drop_enabled"), "YES");
  EXPECT_EQ(text("maxlines"), "-5");
  testsupport::SetSetting(settings_, "maxlines", "100");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(text("maxlines"), "100");
}

// An edit of a form drawn from older values changes only the keys set otherwise than the form
// showed them, as their type reads them ("0.60" is "0.6", a list is the set of its entries): a
// hand edit read since stays, and nothing is written at its default. A value set to its default
// removes the key.
TEST_F(SettingsTest, AFormsEditChangesOnlyWhatDiffersFromWhatItShowed) {
  base_.Write(kFile, "{ maxlines = 50; }");
  Open();
  const std::shared_ptr<const SettingsValues> shown = settings_.Values();
  base_.Write(kFile, "{ maxlines = 60; m_singlelettersequenceadd = 0.30; }");
  ASSERT_TRUE(settings_.Load());

  SettingsEdit edit(settings_.Values(), shown);
  edit.SetString("maxlines", "50");
  edit.SetString("m_singlelettersequenceadd", "0.60");
  edit.SetString("m_inlinejisadd", "0.50");
  edit.SetString("m_longtokensequencesenabled", "yes");
  cgp::DataSet list(cgp::DataSet::ARRAY);
  list->array.push_back(cgp::DataSet("127.0.0.1"));
  edit.SetValue("dailyreportignoredsourceips", list);
  edit.SetString("keepdbdays", "7");
  edit.SetString("keepdbdays", "5");  // set back as shown: no change after all
  edit.SetString("spamlevel", "0.70");
  EXPECT_EQ(edit.ChangedKeys(), std::set<std::string>{"spamlevel"});
  ASSERT_TRUE(settings_.Commit(edit, CommitMode::kSave));
  EXPECT_EQ(KeysInFile(base_),
            (std::set<std::string>{"maxlines", "m_singlelettersequenceadd", "spamlevel"}));
  EXPECT_EQ(settings_.GetInt("maxlines"), 60);
  EXPECT_EQ(settings_.GetString("m_singlelettersequenceadd"), "0.30");

  SettingsEdit back(settings_.Values(), settings_.Values());
  back.SetString("spamlevel", "0.6");
  EXPECT_EQ(back.ChangedKeys(), std::set<std::string>{"spamlevel"});
  ASSERT_TRUE(settings_.Commit(back, CommitMode::kSave));
  EXPECT_EQ(KeysInFile(base_).count("spamlevel"), 0u);
}

// A form that showed a refused text's last good value and is saved writes that value (its
// field set as shown), so that the refused text never comes into effect; the values published
// name each refused text with why.
TEST_F(SettingsTest, AFormThatShowedARefusedFieldSavesItsLastGoodValue) {
  base_.Write(kFile, "{ drop_enabled = NO; }");
  Open();
  base_.Write(kFile, "{ drop_enabled = YES; drop_ip = \"bad host\"; }");
  ASSERT_TRUE(settings_.Load());
  const std::shared_ptr<const SettingsValues> shown = settings_.Values();
  ASSERT_EQ(shown->refused.count("drop_enabled"), 1u);
  EXPECT_EQ(shown->refused.at("drop_enabled").text, "YES");
  EXPECT_EQ(shown->refused.at("drop_ip").text, "\"bad host\"");
  EXPECT_EQ(shown->refused.at("drop_ip").reason,
            "the Drop connection refused: drop_ip (Error: IP value is invalid)");
  EXPECT_FALSE(settings_.GetBool("drop_enabled"));

  // A post naming no form settles nothing.
  SettingsEdit plain = settings_.Edit();
  plain.SetString("drop_enabled", "NO");
  EXPECT_TRUE(plain.Empty());

  SettingsEdit edit(settings_.Values(), shown);
  edit.SetString("drop_enabled", "NO");  // as shown
  edit.SetString("drop_ip", "127.0.0.2");
  EXPECT_EQ(edit.ChangedKeys(), (std::set<std::string>{"drop_enabled", "drop_ip"}));
  ASSERT_TRUE(settings_.Commit(edit, CommitMode::kSave));
  const cgp::DataSet file = cgp::DataSet::FromFile(base_ / kFile);
  EXPECT_EQ(file->dictionary["drop_enabled"]->text, "NO");
  EXPECT_EQ(file->dictionary["drop_ip"]->text, "127.0.0.2");
  EXPECT_TRUE(settings_.Values()->refused.empty());
}

// A save never writes over a change of the file it has not read: it reads it first, and the
// next load applies it.
TEST_F(SettingsTest, ASaveReadsAFileChangedSinceItWasReadFirst) {
  Open();
  base_.Write(kFile, "{ maxlines = 50; }");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(KeysInFile(base_), std::set<std::string>{"maxlines"});
  EXPECT_EQ(settings_.GetInt("maxlines"), 50);
  EXPECT_EQ(settings_.Snapshot()->switches.maxlines, 3000);
  EXPECT_TRUE(settings_.Load());
  EXPECT_EQ(settings_.Snapshot()->switches.maxlines, 50);
}

TEST_F(SettingsTest, AFailedSaveLeavesTheOldFileAndTheNewValues) {
  base_.Write(kFile, "{ maxlines = 50; }");
  Open();
  // A key without a default: stored as it is (a long subject prefix would be cut).
  testsupport::SetSetting(settings_, "testvalue", std::string(1000, 'x'));
  // The write itself fails (the limit leaves room for the log line in the captured output).
  bool saved;
  std::string log;
  {
    testsupport::FileSizeLimit limit(500);
    testing::internal::CaptureStdout();
    saved = settings_.Save();
    log = testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(saved);
  EXPECT_NE(log.find("WARNING, unable to write"), std::string::npos) << log;
  EXPECT_EQ(base_.Read(kFile), "{ maxlines = 50; }");
  EXPECT_FALSE(settings_.Load());  // no reload would bring the old file over the new values
  EXPECT_EQ(settings_.GetString("testvalue"), std::string(1000, 'x'));
}

TEST_F(SettingsTest, ALegacyFileMovesIntoData) {
  base_.Write("tarnquill.settings", "{ maxlines = 77; }");
  Open();
  EXPECT_FALSE(base_.Exists("tarnquill.settings"));
  EXPECT_EQ(settings_.GetInt("maxlines"), 77);
  EXPECT_EQ(ModeOf(base_ / kFile), 0600u);

  // With a file in "data/" already, the legacy one is only deleted.
  Settings again;
  base_.Write("tarnquill.settings", "{ maxlines = 99; }");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(again.Open(base_.Path()));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(base_.Exists("tarnquill.settings"));
  EXPECT_EQ(again.GetInt("maxlines"), 77);
}

TEST_F(SettingsTest, AMissingFileIsCreatedEmpty) {
  const std::string log = Open();
  EXPECT_TRUE(opened_);
  EXPECT_NE(log.find("* Settings: Custom settings file not found, using defaults.\n"
                     "* Settings: This message is normal if you just installed Tarnquill\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(KeysInFile(base_).empty());
  EXPECT_EQ(cgp::DataSet::FromFile(base_ / kFile)->type, cgp::DataSet::DICTIONARY);
}

TEST_F(SettingsTest, AFileThatIsNoDictionaryIsMovedAsideAndReplaced) {
  for (const char* content : {"{ maxlines = ", "just a string", "(an, array)"}) {
    SCOPED_TRACE(content);
    testsupport::BaseDirectory base;
    base.AddHttpsIdentity();
    base.Write(kFile, content);
    Settings settings;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(settings.Open(base.Path()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("* Settings: WARNING, error in " + (base / kFile) + ", using defaults."),
              std::string::npos)
        << log;

    std::string bad;
    for (const auto& entry : fs::directory_iterator(base / "data")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tarnquill.settings.bad.", 0) == 0) bad = name;
    }
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(base.Read("data/" + bad), content);
    EXPECT_NE(log.find("The file has be renamed " + (base / kFile) + bad.substr(18)),
              std::string::npos)
        << log;
    EXPECT_EQ(settings.GetInt("maxlines"), 3000);
    // The replacement is a real settings file: what is set now is saved.
    testsupport::SetSetting(settings, "maxlines", "10");
    EXPECT_TRUE(settings.Commit(settings.Edit(), CommitMode::kSave));
    EXPECT_EQ(KeysInFile(base), std::set<std::string>{"maxlines"});
  }
}

TEST_F(SettingsTest, ABadFileThatCannotBeMovedAsideEndsTheProgram) {
  base_.Write(kFile, "{ broken");
  // Whatever second the load runs in, the ".bad" name it would take is a folder.
  const std::int64_t now = std::time(nullptr);
  for (std::int64_t t = now - 1; t < now + 60; ++t)
    fs::create_directories(base_ / (std::string(kFile) + ".bad" + Stamp(t)));
  testing::internal::CaptureStdout();
  try {
    settings_.Open(base_.Path());
    testing::internal::GetCapturedStdout();
    FAIL() << "no exception";
  } catch (const kel::ExitProgramException& e) {
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.Message(), "Can't write to disk");
    EXPECT_EQ(e.Code(), kExitDeclined);
    EXPECT_NE(log.find("CRITICAL, Can't backup original settings file, check access rights. "
                       "Quitting."),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(base_.Read(kFile), "{ broken");
}

TEST(InstallationCertificate, MadeOnceAndKeptPrivate) {
  testsupport::BaseDirectory base;
  Settings first;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(first.Open(base.Path()));
  testing::internal::GetCapturedStdout();
  // Opening alone makes no certificate: only the Web server asks for it.
  EXPECT_EQ(first.GetString("sslcertificatedef"), "");
  EXPECT_FALSE(base.Exists("data/https-certificate.pem"));
  first.LoadHttpsIdentity();
  const HttpsIdentity made{first.GetString("sslcertificatedef"),
                           first.GetString("sslprivatekeydef")};
  EXPECT_NE(made.certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(IsMatchingPair(made));
  EXPECT_EQ(ModeOf(base / "data/https-private-key.pem"), 0600u);
  EXPECT_EQ(ModeOf(base / "data/https-certificate.pem"), 0600u);

  // The next start keeps the same pair; a pair that does not match is replaced.
  Settings second;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(second.Open(base.Path()));
  testing::internal::GetCapturedStdout();
  second.LoadHttpsIdentity();
  EXPECT_EQ(second.GetString("sslprivatekeydef"), made.private_key);
  EXPECT_EQ(second.GetString("sslcertificatedef"), made.certificate);

  base.Write("data/https-private-key.pem", MakeHttpsIdentity().private_key);
  const HttpsIdentity replaced = LoadOrCreateHttpsIdentity(base / "data/");
  EXPECT_TRUE(IsMatchingPair(replaced));
  EXPECT_NE(replaced.certificate, made.certificate);
}

}  // namespace
