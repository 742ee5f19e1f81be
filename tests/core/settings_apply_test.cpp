// Loading and applying the settings on a temporary base directory: the stored secrets, the order
// and texts of the apply, the conversions of old keys, the regex rules, the CLI connection, the
// registered steps and the cluster-client branch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "cgp/cli.h"
#include "cgp/controller_link.h"
#include "cgp/core_values.h"
#include "cgp/shared_cli.h"
#include "cgp/stored_secret.h"
#include "core/controller_requests.h"
#include "core/settings.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "support/fake_cli.h"
#include "support/filter_process.h"
#include "support/settings_values.h"

namespace {

using cgp::DataSet;

constexpr char kFile[] = "data/tarnquill.settings";

class SettingsApplyTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.AddHttpsIdentity();
    DebugLog = false;
  }
  void TearDown() override { SetCLIConnection(CLIConnection{}); }

  // Writes the settings file and opens (or, when open, reloads) it; returns the log.
  std::string Load(const std::string& file) {
    base_.Write(kFile, file);
    return Reload();
  }
  std::string Reload() {
    testing::internal::CaptureStdout();
    // A line equal to its module's last one is only counted: this test's lines must show.
    static int serial = 0;
    kel::logline("Settings") << "next load " << ++serial;
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    loaded_ = opened_ ? settings_.Load() : settings_.Open(base_.Path());
    opened_ = true;
    return testing::internal::GetCapturedStdout();
  }
  DataSet InFile(const std::string& key) const {
    const DataSet file = DataSet::FromFile(base_ / kFile);
    const auto found = file->dictionary.find(key);
    return found == file->dictionary.end() ? DataSet() : found->second;
  }

  testsupport::BaseDirectory base_;
  Settings settings_;
  bool opened_ = false;
  bool loaded_ = false;
};

TEST_F(SettingsApplyTest, SecretsAreStoredEncipheredAndReadBack) {
  Load("{}");
  testsupport::SetSetting(settings_, "cgpassword", "pa55word");
  testsupport::SetSetting(settings_, "httpproxypassword", "proxy secret");
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIE...\n-----END PRIVATE KEY-----\n";
  testsupport::SetSetting(settings_, "sslprivatekey", key);
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));

  // What the Drop module decodes with the same built-in pairs.
  const DataSet stored = InFile("cgpassword");
  ASSERT_EQ(stored->type, DataSet::ARRAY);
  EXPECT_FALSE(stored->array.empty());
  EXPECT_EQ(cgp::StoredSecretCodec::Passwords().Decode(stored), "pa55word");
  EXPECT_EQ(cgp::StoredSecretCodec::Passwords().Decode(InFile("httpproxypassword")),
            "proxy secret");
  EXPECT_EQ(cgp::StoredSecretCodec::PrivateKeys().Decode(InFile("sslprivatekey")), key);
  EXPECT_EQ(base_.Read(kFile).find("pa55word"), std::string::npos);
  // Memory keeps the plain texts.
  EXPECT_EQ(settings_.GetString("cgpassword"), "pa55word");
  EXPECT_EQ(settings_.GetString("sslprivatekey"), key);

  // An unchanged secret is written as the same array again, also after a reload.
  const std::string first = base_.Read(kFile);
  ASSERT_TRUE(settings_.Save());
  EXPECT_EQ(base_.Read(kFile), first);
  Reload();
  EXPECT_TRUE(loaded_);
  EXPECT_EQ(settings_.GetString("httpproxypassword"), "proxy secret");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(base_.Read(kFile), first);

  Settings other;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(other.Open(base_.Path()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(other.GetString("cgpassword"), "pa55word");
  EXPECT_EQ(other.GetString("sslprivatekey"), key);

  // An empty password (differing from the empty array of the default) is stored as "()".
  testsupport::SetSettingValue(settings_, "cgpassword", DataSet(""));
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(InFile("cgpassword")->type, DataSet::ARRAY);
  EXPECT_TRUE(InFile("cgpassword")->array.empty());
}

TEST_F(SettingsApplyTest, ASecretWrittenAsPlainTextReadsAsEmpty) {
  Load("{ cgpassword = plaintext; httpproxypassword = { a = b; }; }");
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(settings_.GetString("cgpassword"), "");
  EXPECT_EQ(settings_.GetString("httpproxypassword"), "");
}

TEST_F(SettingsApplyTest, OneLoadLogsItsRepairsInOrder) {
  const std::string log = Load(
      "{ subjectprefix = \"[SPAM] 1234567890123\"; specialflags = 32769;"
      " userregex = ({ name = bad; regex = \"a(b\"; value = 1; });"
      " learn_prefix = TarnQuill-Train; }");
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(log,
            "* Settings: WARNING, SubjectPrefix Setting is longer than 16 characters, it will be "
            "trucated to '[SPAM] 123456789'\n"
            "* Settings: Regex error, the regex named 'bad' is invalid. Error at position 3\n"
            "* Settings: Debug setting enabled\n");
  EXPECT_EQ(settings_.GetString("subjectprefix"), "[SPAM] 123456789");
  EXPECT_EQ(settings_.GetString("learn_prefix"), "tarnquill-train");
  EXPECT_TRUE(settings_.Special().debug);
  // The repairs reach the file with the next save only.
  EXPECT_EQ(InFile("subjectprefix")->text, "[SPAM] 1234567890123");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_EQ(InFile("subjectprefix")->text, "[SPAM] 123456789");
}

TEST_F(SettingsApplyTest, AnEmptyImapPortReadsAsItsDefault) {
  const std::string log = Load("{ drop_imapport = \"\"; maxlines = 77; }");
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(log,
            "* Settings: The value \"\" of \"drop_imapport\" is out of its bounds; the default is "
            "used\n");
  EXPECT_EQ(settings_.GetString("drop_imapport"), "143");
  EXPECT_EQ(settings_.GetInt("maxlines"), 77);
  // Left in the file until the next save, which writes what the settings hold.
  EXPECT_EQ(InFile("drop_imapport")->text, "");
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_TRUE(InFile("drop_imapport").IsNull() || InFile("drop_imapport")->IsEmpty());
  EXPECT_EQ(InFile("maxlines")->text, "77");
}

struct LearnConversion {
  const char* old_keys;
  const char *db, *gl, *pl, *fw;
};
const LearnConversion kLearnConversions[] = {
    {"learn_usefiltersettings = NO; allowusertrain = YES;", "selected", "nobody", "selected",
     "selected"},
    {"allowusertrain = NO;", "nobody", "nobody", "all", "nobody"},
    {"m_addtoglobalwhitelist = YES;", "all", "all", "all", "all"},
    {"learn_usefiltersettings = NO; m_addtoglobalwhitelist = YES; learn_refusedcanwhitelist = YES;",
     "selected", "all", "all", "selected"},
    {"learn_usefiltersettings = NO; m_addtoglobalwhitelist = YES;", "selected", "selected",
     "selected", "selected"},
    {"learn_refusedcanwhitelist = \"-1\"; learn_db = selected;", "selected", "nobody", "all",
     "all"},  // "-1" is no old value: nothing converted
};

TEST_F(SettingsApplyTest, OldLearningKeysBecomeTheLearningChoices) {
  for (const LearnConversion& c : kLearnConversions) {
    Load(std::string("{ ") + c.old_keys + " maxlines = 1; }");
    ASSERT_TRUE(loaded_) << c.old_keys;
    EXPECT_EQ(settings_.GetString("learn_db"), c.db) << c.old_keys;
    EXPECT_EQ(settings_.GetString("learn_gl"), c.gl) << c.old_keys;
    EXPECT_EQ(settings_.GetString("learn_pl"), c.pl) << c.old_keys;
    EXPECT_EQ(settings_.GetString("learn_fw"), c.fw) << c.old_keys;
    const LearnChoices choices = settings_.GetLearnChoices();
    EXPECT_EQ(choices.db, ParseLearnChoice(c.db)) << c.old_keys;
    EXPECT_EQ(choices.fw, ParseLearnChoice(c.fw)) << c.old_keys;
    ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
    const std::string file = base_.Read(kFile);
    const bool converted = std::string(c.old_keys).find("\"-1\"") == std::string::npos;
    for (const char* old : {"learn_usefiltersettings", "learn_refusedcanwhitelist",
                            "allowusertrain", "m_addtoglobalwhitelist"}) {
      if (converted) {
        EXPECT_EQ(file.find(old), std::string::npos) << old << " in " << file;
      }
    }
  }
}

TEST_F(SettingsApplyTest, KeysOfOlderVersionsAreRenamedOrDropped) {
  Load("{ username = u; password = p; imapaccount = i; imappassword = q; scaninternal = YES; }");
  EXPECT_EQ(settings_.GetString("scanfromlocal"), "YES");
  for (const char* key : {"username", "password", "imapaccount", "imappassword", "scaninternal"})
    EXPECT_TRUE(settings_.IsDefault(key)) << key;
  Load("{ scanfromlocalscanned = YES; }");
  EXPECT_EQ(settings_.GetString("scanfromlocal"), "YES");
  EXPECT_TRUE(settings_.IsDefault("scanfromlocalscanned"));
}

TEST_F(SettingsApplyTest, TheScannerSetsFollowTheFile) {
  Load(
      "{ m_veryshortemailspamext = (GIF, \"\", Png); dailyreportignoredsourceips = (\"\", "
      "10.0.0.1); m_uniqueattachmentextensions = (zip, \"\"); }");
  const auto scanner = settings_.Scanner();
  EXPECT_EQ(scanner->m_veryshortemailspamext, (std::set<std::string>{"gif", "png"}));
  EXPECT_EQ(scanner->dailyreportignoredsourceips, (std::set<std::string>{"10.0.0.1"}));
  EXPECT_EQ(scanner->m_uniqueattachmentextensions, (std::set<std::string>{"", "zip"}));
  Load("{}");
  EXPECT_EQ(settings_.Scanner()->m_uniqueattachmentextensions.size(), 16u);
  EXPECT_EQ(settings_.Scanner()->dailyreportignoredsourceips, (std::set<std::string>{"127.0.0.1"}));
}

TEST_F(SettingsApplyTest, RegexRulesAreCompiledAtEachLoad) {
  const std::string log = Load(
      "{ userregex = ("
      "{ name = a; regex = first; value = 0.3; },"
      "{ name = a; regex = second; value = 1; },"
      "{ name = DVLNmine; regex = \"MiXeD\"; value = \"-2\"; nocase = YES; },"
      "{ name = bad; regex = \"(\"; value = 1; },"
      "{ name = nopattern; value = 1; });"
      " serverregex = ("
      "{ name = a; regex = server; value = 1; },"
      "{ name = DVLN1; regex = srv; value = 5; disabled = YES; },"
      "{ name = DVLN2; regex = \"[\"; value = 1; },"
      "{ name = DVLN3; regex = \"^Subject: .*deal\"; value = \"0.15\"; }); }");
  EXPECT_EQ(log,
            "* Settings: Regex error, the regex named 'bad' is invalid. Error at position 1\n");
  const auto rules = settings_.RegexRules();
  ASSERT_EQ(rules->Size(), 4u);
  // Which rule of a name won, its snapped score, its case and its switch show in what a line
  // meets. (A rule without a pattern would meet every line.)
  struct Probe {
    const char* line;
    std::set<std::string> matched;
    double score;
  };
  const Probe probes[] = {
      {"first", {"a"}, 0.25},          // the user rule came first
      {"second server", {}, 0},        // the later rules of that name are gone
      {"mixed", {"XDVLNmine"}, -999},  // renamed, case ignored
      {"srv", {}, 0},                  // DVLN1 is switched off
      {"Subject: a deal", {"DVLN3"}, 0.25},
  };
  for (const Probe& p : probes) {
    RegexMatches met;
    double points = 0;
    rules->Match(p.line, met, points);
    EXPECT_EQ(met.matched, p.matched) << p.line;
    EXPECT_DOUBLE_EQ(points, p.score) << p.line;
  }

  RegexMatches matches;
  double score = 0;
  settings_.MatchRegexRules("first srv mixed", matches, score);
  settings_.MatchRegexRules("Subject: a deal", matches, score);
  EXPECT_EQ(matches.matched, (std::set<std::string>{"DVLN3", "XDVLNmine", "a"}));
  EXPECT_DOUBLE_EQ(score, 0.25 - 999 + 0.25);

  // The renamed rule reaches the file with the next save.
  ASSERT_TRUE(settings_.Commit(settings_.Edit(), CommitMode::kSave));
  EXPECT_NE(base_.Read(kFile).find("name = XDVLNmine;"), std::string::npos);

  Load("{ updateserverregex = NO; serverregex = ({ name = s; regex = x; value = 1; }); }");
  EXPECT_EQ(settings_.RegexRules()->Size(), 0u);
  Load("{ hasserverregex = YES; serverregex = ({ name = s; regex = x; value = 1; }); }");
  EXPECT_EQ(settings_.RegexRules()->Size(), 1u);
}

TEST_F(SettingsApplyTest, RegisteredStepsRunAtTheirPlaces) {
  std::vector<std::string> order;
  float importance_seen_first = 0;
  float importance_seen_last = 0;
  settings_.AddApplyStep([&](Settings& s) {
    order.push_back("done");
    importance_seen_last = s.Scanner()->m_goodimportance;
  });
  settings_.AddApplyStep(Settings::ApplyPoint::kDebugSwitches,
                         [&](Settings&) { order.push_back("debug"); });
  settings_.AddApplyStep(Settings::ApplyPoint::kStatistics,
                         [&](Settings&) { order.push_back("statistics"); });
  settings_.AddApplyStep(Settings::ApplyPoint::kFiltering, [&](Settings& s) {
    order.push_back("filtering");
    importance_seen_first = s.Scanner()->m_goodimportance;
  });
  Load("{ m_goodimportance = 0.5; log_debug = YES; }");
  EXPECT_EQ(order, (std::vector<std::string>{"filtering", "statistics", "debug", "done"}));
  // The records are published together once the settings' own steps are done.
  EXPECT_FLOAT_EQ(importance_seen_first, 0.0f);
  EXPECT_FLOAT_EQ(importance_seen_last, 0.5f);
  EXPECT_TRUE(DebugLog);
  Load("{}");
  EXPECT_FALSE(DebugLog);
}

TEST_F(SettingsApplyTest, EachLoadConnectsTheSharedCLIWithTheNewValues) {
  int closed_port = 0;
  {
    testsupport::FakeCLI gone{testsupport::CLIScript{}};
    closed_port = gone.Port();
  }
  const std::string stored =
      DataSet::ToString(cgp::StoredSecretCodec::Passwords().Encode("s3cret"), false);
  testsupport::FakeCLI server(testsupport::CLIScript()
                                  .Session("filter", "s3cret", cgp::CLI::kAPOP)
                                  .Quit()
                                  .Session("other", "s3cret", cgp::CLI::kUserPassword)
                                  .Quit());
  const std::string port = std::to_string(server.Port());
  SharedCLI shared;
  settings_.SetSharedCLI(&shared);
  Load("{ cliport = " + port + "; cgaccount = filter; cgpassword = " + stored + "; }");
  ASSERT_TRUE(loaded_);
  EXPECT_TRUE(shared.IsConnected());
  // A change of account (and login method) quits the old session and logs in anew.
  Load("{ cliport = " + port + "; cgaccount = other; cgpassword = " + stored + "; useapop = NO; }");
  EXPECT_TRUE(shared.IsConnected());
  const CLIConnection values = GetCLIConnection();
  EXPECT_EQ(values.port, server.Port());
  EXPECT_EQ(values.user, "other");
  EXPECT_EQ(values.password, "s3cret");
  EXPECT_EQ(values.method, cgp::CLI::kUserPassword);
  shared.Close();
  EXPECT_EQ(server.Finish(), "");

  // Without a server the load still succeeds; the holder stays empty.
  Load("{ cliport = " + std::to_string(closed_port) + "; }");
  EXPECT_TRUE(loaded_);
  EXPECT_FALSE(shared.IsConnected());
  settings_.SetSharedCLI(nullptr);
}

// The cluster-client branch, against requests installed by the test.
class ClientModeTest : public SettingsApplyTest {
 protected:
  void SetUp() override {
    SettingsApplyTest::SetUp();
    ClientMode = true;
  }
  void TearDown() override {
    ClientMode = false;
    SetControllerRequests({});
    SettingsApplyTest::TearDown();
  }
};

TEST_F(ClientModeTest, AControllerThatCannotBeAskedFailsTheFirstLoad) {
  const std::string log = Reload();
  EXPECT_FALSE(loaded_);
  EXPECT_EQ(log,
            "* Settings: CRITICAL, response from Tarnquill Controller can't be understood (Unable "
            "to connect to Tarnquill controller: UnableToConnectException).\n"
            "* Settings: Verify all instances of Tarnquill are running the same version.\n"
            "* Settings: Unable to continue.\n");
}

// A client's request (ControllerClient::GetSettings) takes the values and, when the domains
// changed, rebuilds the filtered lists while the load asks: each takes the settings' writer lock
// itself, which the load does not hold meanwhile (the lock is not recursive: a load that held it
// would wait here for ever, and the bound fails the test instead).
TEST_F(ClientModeTest, ARequestThatTakesValuesAndRebuildsTheListsIsNotKeptWaiting) {
  // The rebuild asks the controller for the server's name, as a client's does: none here.
  cgp::SetControllerLink({[](cgp::Address&) {}, [] { return std::string(); }});
  int rebuilt = 0;
  ControllerRequests requests;
  requests.get_settings = [&](Settings& settings, bool) {
    const bool taken = settings.TakeControllerValues(
        DataSet::FromString("{ maxlines = 42; filter_scanalllocaldomains = NO; "
                            "filter_scan = (example.test); }"));
    settings.RebuildFilteredLists();
    ++rebuilt;
    return taken;
  };
  SetControllerRequests(requests);
  std::future<std::string> load = std::async(std::launch::async, [this] { return Reload(); });
  if (load.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the load and its request wait for each other";
    std::abort();
  }
  load.get();
  EXPECT_TRUE(loaded_);
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(settings_.Snapshot()->switches.maxlines, 42);
  EXPECT_TRUE(settings_.IsFilteredAddress(cgp::Address{"anyone", "example.test"}));
  cgp::SetControllerLink({});
}

TEST_F(ClientModeTest, TheControllersValuesAreApplied) {
  std::vector<bool> skips;
  std::string reply = "{ maxlines = 42; cgpassword = plain; subjectprefix = \"[JUNK]\"; }";
  bool fail = false;
  ControllerRequests requests;
  requests.get_settings = [&](Settings& settings, bool skip) {
    skips.push_back(skip);
    if (fail) throw ControllerException("GetSettings: (empty string)");
    if (reply.empty()) return false;
    return settings.TakeControllerValues(DataSet::FromString(reply));
  };
  SetControllerRequests(requests);
  // The file is never read in client mode.
  base_.Write(kFile, "{ maxlines = 7; }");
  Reload();
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(settings_.GetInt("maxlines"), 42);
  EXPECT_EQ(settings_.GetString("cgpassword"), "plain");  // sent in plain text
  EXPECT_EQ(settings_.GetString("spamlevel"), "0.60");    // defaults attached

  reply.clear();  // nothing new
  Reload();
  EXPECT_FALSE(loaded_);
  reply = "\"not a dictionary\"";
  Reload();
  EXPECT_FALSE(loaded_);
  fail = true;  // failures after the first load are quiet
  EXPECT_EQ(Reload(), "");
  EXPECT_FALSE(loaded_);
  EXPECT_EQ(settings_.GetInt("maxlines"), 42);
  EXPECT_EQ(skips, (std::vector<bool>{true, false, false, false}));
}

}  // namespace
