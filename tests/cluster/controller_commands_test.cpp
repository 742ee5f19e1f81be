// The controller's commands in process, through the command server's line handling, on a real
// database file, the mail-server fixture's domains and a token database of their own: what
// each command reads and what it answers, and the shared parameter forms.
#include "cluster/controller_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/services.h"
#include "cluster/command_server.h"
#include "cluster/control_protocol.h"
#include "kel/clock.h"
#include "kel/codecs.h"
#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/strings.h"
#include "learn/learning_fixture.h"
#include "scan/envelope_analysis.h"
#include "scan/message_info.h"
#include "stats/statistics.h"
#include "support/log_capture.h"
#include "support/settings_values.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"

namespace {

// Each test gets the learning fixture's app, lists, token database and base directory, plus a
// command server that has the controller's commands registered on it.
class ControllerCommandsTest : public liststest::LearningTest {
 protected:
  // The base SetUp has to run first, because RegisterAll takes its context from app_ and that must
  // already be set up.
  void SetUp() override {
    LearningTest::SetUp();
    ControllerCommands::RegisterAll(server_, commands_, ControllerContextOf(app_));
  }

  // A line goes through the server the way a connection's line would. The close flag the server
  // sets is dropped, so a command that asks for the connection to close goes unnoticed here.
  std::string Line(const std::string& line) {
    bool close = false;
    return server_.HandleCommandLine(line, close);
  }
  // The reply text is parsed in the data syntax so that the tests can look inside its dictionaries
  // and arrays.
  cgp::DataSet Value(const std::string& line) { return cgp::DataSet::FromString(Line(line)); }
  // An absent key reads as "(missing)" rather than throwing. Because of that, it compares unequal
  // to every expected text, the empty one included.
  static std::string Key(const cgp::DataSet& reply, const std::string& key) {
    const auto found = reply->dictionary.find(key);
    return found == reply->dictionary.end() ? "(missing)" : found->second->text;
  }
  // The keys are collected through a set so they come out sorted. Comparisons against the literal
  // vectors below then do not depend on the dictionary's order.
  static std::vector<std::string> Keys(const cgp::DataSet& reply) {
    std::set<std::string> keys;
    for (const auto& entry : reply->dictionary) keys.insert(entry.first);
    return {keys.begin(), keys.end()};
  }

  // This initialiser runs when the fixture is constructed, before SetUp, with the database file
  // under the base fixture's directory.
  std::shared_ptr<ControllerCommands> commands_ =
      std::make_shared<ControllerCommands>(base_ / "data/tarnquill.sqlite");
  CommandServer server_;
};

// The two parameters are the client's settings time and token-list time. A zero matches neither,
// so the first call returns every part.
TEST_F(ControllerCommandsTest, GetSettingsSendsWhatTheClientLacks) {
  Set({{"pwdlistenport", "9011"}});
  testsupport::SetSetting(app_.GetSettings(), "cgpassword", "plain secret");
  // The entries added with 528 come back in "t" in their stored case. The one added with 512 comes
  // back lowercased in "i".
  ASSERT_TRUE(Lists().AddEntries({{"zebra", ""}, {"Apple", ""}}, 528));
  ASSERT_TRUE(Lists().AddEntries({{"MiXed", ""}}, 512));
  // Clearing the flag first means the check at the end shows that GetSettings itself set it.
  SStatistics::SetClientsServed(false);

  const cgp::DataSet all = Value("GetSettings (0,0)");
  EXPECT_EQ(Keys(all), (std::vector<std::string>{"dt", "i", "s", "st", "t", "tt"}));
  // "st" is the settings file's modification time, and "tt" is the token lists' change time.
  EXPECT_EQ(Key(all, "st"),
            std::to_string(kel::FileTime(base_.Path() + "/data/tarnquill.settings")));
  EXPECT_EQ(Key(all, "t"), "Apple,zebra");
  EXPECT_EQ(Key(all, "i"), "mixed");
  EXPECT_EQ(Key(all, "tt"), std::to_string(Lists().GetTokenListChangeTime()));
  const cgp::DataSet settings = all->dictionary.at("s");
  EXPECT_EQ(settings->dictionary.at("pwdlistenport")->text, "9011");
  EXPECT_EQ(settings->dictionary.at("cgpassword")->text, "plain secret");
  EXPECT_TRUE(SStatistics::ClientsServed());

  // A client with the controller's own times gets the domains time only.
  const cgp::DataSet none = Value("GetSettings (" + Key(all, "st") + "," + Key(all, "tt") + ")");
  EXPECT_EQ(Keys(none), std::vector<std::string>{"dt"});
  EXPECT_EQ(Key(none, "dt"), Key(all, "dt"));
  // Either time alone brings its part.
  EXPECT_EQ(Keys(Value("GetSettings (" + Key(all, "st") + ",1)")),
            (std::vector<std::string>{"dt", "i", "t", "tt"}));
  EXPECT_EQ(Keys(Value("GetSettings (-1," + Key(all, "tt") + ")")),
            (std::vector<std::string>{"dt", "s", "st"}));
}

// With no global list entries the two texts are still present but empty, which is different from
// "(missing)".
TEST_F(ControllerCommandsTest, GetSettingsWithoutGlobalTokenListsSendsEmptyTexts) {
  const cgp::DataSet all = Value("GetSettings (0,0)");
  EXPECT_EQ(Key(all, "t"), "");
  EXPECT_EQ(Key(all, "i"), "");
}

TEST_F(ControllerCommandsTest, ExchangeDomainsMergesAndKeepsItsTime) {
  // This is taken before the first exchange, so the domains time that the exchange stamps must be
  // no earlier.
  const std::int64_t before = kel::SystemTime();
  const cgp::DataSet first = Value("ExchangeDomains ({peer-one.test=(alias-one.test);})");
  const std::int64_t changed = std::stoll(Key(first, "dt"));
  EXPECT_GE(changed, before);
  // The reply's "d" holds the merged map: each domain with its array of aliases.
  EXPECT_EQ(
      cgp::DataSet::ToString(first->dictionary.at("d")->dictionary.at("peer-one.test"), false),
      "(\"alias-one.test\")");
  // The time kept by the commands object is the same one the reply reported.
  EXPECT_EQ(commands_->DomainsTime(), changed);

  // What the controller knows already leaves the time as it was, as does GetSettings.
  EXPECT_EQ(Key(Value("ExchangeDomains ({peer-one.test=(alias-one.test);})"), "dt"),
            Key(first, "dt"));
  EXPECT_EQ(Key(Value("ExchangeDomains ({})"), "dt"), Key(first, "dt"));
  EXPECT_EQ(Key(Value("GetSettings (0,0)"), "dt"), Key(first, "dt"));

  // A new alias is news again.
  const cgp::DataSet second =
      Value("ExchangeDomains ({peer-one.test=(alias-one.test,alias-two.test);})");
  // This uses GE, so a second exchange that falls on the same clock reading still passes.
  EXPECT_GE(std::stoll(Key(second, "dt")), changed);
  EXPECT_EQ(second->dictionary.at("d")->dictionary.at("peer-one.test")->array.size(), 2u);
}

TEST_F(ControllerCommandsTest, CorpusUpdateValuesCountsTokensAndMessages) {
  // The non-spam message count starts at 3. A delta of -5 then ends at 0 instead of going
  // negative, as the next check shows.
  tokens_->AddTokens(false, std::vector<std::pair<std::string, int>>{}, 3);
  // The command takes a spam flag, counts text and message delta, and answers an empty dictionary.
  EXPECT_EQ(Line("CorpusUpdateValues (NO,\"alpha;2;beta;3;gamma\",-5)"), "{}");
  EXPECT_EQ(tokens_->GetMessageCount(false), 0u);
  // The sets are read directly, so the token database mutex is held while doing so.
  kel::MutexLock lock(TokenDatabaseMutex());
  EXPECT_EQ(tokens_->GetSet(false).GetCount("alpha"), 2);
  EXPECT_EQ(tokens_->GetSet(false).GetCount("beta"), 3);
  EXPECT_EQ(tokens_->GetSet(false).GetCount("gamma"), 0);  // a token without its count
  // The spam set stays untouched because the first parameter was NO.
  EXPECT_EQ(tokens_->GetSet(true).GetCount("alpha"), 0);
  EXPECT_TRUE(tokens_->GetSet(false).IsModified());
}

// Counts come in token;count pairs. A trailing token that has no count is dropped, and a
// non-numeric count reads as 0. "7junk" keeps its leading 7, and an empty token name is kept.
TEST_F(ControllerCommandsTest, TokenCountsAndReferencedIdsParse) {
  using Counts = std::vector<std::pair<std::string, std::int32_t>>;
  const std::vector<std::pair<std::string, Counts>> counts = {
      {"", {}},
      {"a;1;b;-2", {{"a", 1}, {"b", -2}}},
      {"a;1;b", {{"a", 1}}},
      {"a;1;", {{"a", 1}}},
      {"a;x;b;7junk", {{"a", 0}, {"b", 7}}},
      {";4", {{"", 4}}},
  };
  for (const auto& [text, expected] : counts)
    EXPECT_EQ(control::ParseTokenCounts(text), expected) << text;

  // Only base64 that decodes to exactly six bytes becomes an id, read big-endian. The five- and
  // seven-byte ids, the empty one and "!!" are all dropped.
  const std::string six = kel::Base64Encode(std::string("\x01\x02\x03\x04\x05\x06", 6));
  const std::string five = kel::Base64Encode("abcde");
  const std::string seven = kel::Base64Encode("abcdefg");
  EXPECT_EQ(control::ParseReferencedIds(five + "," + six + "," + seven + ",,!!"),
            (std::set<std::uint64_t>{0x010203040506ULL}));
}

TEST_F(ControllerCommandsTest, GetMessageInfoAnswersTheLocalAnalysis) {
  // Six bytes ending in 0x2a decode to the referenced id 42, which is the value used below.
  const std::string id = kel::Base64Encode(std::string("\0\0\0\0\0\x2a", 6));
  const cgp::DataSet reply = Value(
      "GetMessageInfo (\"sender@remote.test\",\"bob@example.org,carol@shop.test\",NO,NO,NO,SMTP,"
      "\"Sender@Remote.test\",\"\",\"\",\"abc@remote.test\",\"" +
      id + "\")");
  ASSERT_EQ(reply->type, cgp::DataSet::DICTIONARY) << Line("NOOP");

  // Running the same envelope analysis locally gives the expected reply. The command's mixed-case
  // From appears here as a lowercase Address, and the replies are still expected to match.
  EnvelopeInputs inputs;
  inputs.return_path = "sender@remote.test";
  inputs.recipients = {"bob@example.org", "carol@shop.test"};
  inputs.source_kind = "SMTP";
  inputs.from = cgp::Address{"sender", "remote.test"};
  inputs.message_id = "abc@remote.test";
  inputs.referenced_ids = {42};
  MessageInfo info;
  std::string log;
  app_.GetScanner().AnalyzeEnvelope(inputs, info, log);

  const cgp::DataSet m = reply->dictionary.at("m");
  // The message info goes out as a 21-element array, with recipientLocal at index 6 written as YES
  // or NO.
  ASSERT_EQ(m->array.size(), 21u);
  EXPECT_EQ(cgp::DataSet::ToString(m, false),
            cgp::DataSet::ToString(control::MessageInfoReply(info), false));
  EXPECT_EQ(m->array[6]->text, info.recipientLocal ? "YES" : "NO");
  EXPECT_TRUE(info.recipientLocal);
  // "w" carries the analysis log, and "r" echoes the recipients text unchanged.
  EXPECT_EQ(Key(reply, "w"), log);
  EXPECT_EQ(Key(reply, "r"), "bob@example.org,carol@shop.test");
}

TEST_F(ControllerCommandsTest, GetScoreAnswersTheLocalScore) {
  // The spam and non-spam sets each get one token, so the score depends on both of them.
  tokens_->AddTokens(true, std::vector<std::pair<std::string, int>>{{"viagra", 40}}, 20);
  tokens_->AddTokens(false, std::vector<std::pair<std::string, int>>{{"meeting", 40}}, 20);
  const cgp::DataSet reply = Value("GetScore (\"viagra;3;meeting;1;fresh\",120,\"pdf\",0,NO,1)");
  ASSERT_EQ(reply->type, cgp::DataSet::DICTIONARY) << Line("NOOP");

  // "fresh" has no count, so it is left out here, the same way ParseTokenCounts drops it.
  TokenMap tokens;
  tokens.Add("viagra", 3);
  tokens.Add("meeting", 1);
  std::string log;
  // The reply is expected to equal this call: the command's 120, "pdf", 0, NO and 1 fill the first
  // five parameters, and the rest are false.
  const double score =
      app_.GetTokenScorer().ScoreTokens(tokens, 120, {"pdf"}, 0, false, true, false, false, log);
  // The score goes through DataSet's number text, so it is formatted the way the reply formats it.
  EXPECT_EQ(Key(reply, "r"), cgp::DataSet(score)->text);
  EXPECT_EQ(Key(reply, "w"), log);
}

TEST_F(ControllerCommandsTest, StatisticsCommandsRecordAndAnswerEmpty) {
  // Every statistics command answers an empty dictionary. That includes a missing optional
  // address, an extra address, a non-array rule list and a report number of 99.
  for (const std::string line : {
           "StatisticsMessageComplete (95,\"bob@example.org,carol\",5000,12)",
           "StatisticsMessageComplete (-1,\"\",5000,12,\"192.0.2.1\")",
           "StatisticsOCRComplete (80,300)",
           "StatisticsRegexFound ((\"rule one\",\"rule two\"))",
           "StatisticsRegexFound (notanarray)",
           "StatisticsReportMail (3)",
           "StatisticsReportMail (99)",
       }) {
    EXPECT_EQ(Line(line), "{}") << line;
  }
}

TEST_F(ControllerCommandsTest, AddToWhiteBlackListRunsTheLocalListUpdate) {
  // With learn_gl set to "all", the update may write to the global lists. The setting is put back
  // at the end of the test.
  Set({{"learn_gl", "all"}});
  const cgp::Address friendly{"friend", "remote.test"};
  EXPECT_EQ(Line("AddToWhiteBlackList (NO,NO,\"carol@mail.example.com\",\"Friend@Remote.test\","
                 "\"\",\"\",\"\")"),
            "{}");
  // The friend is found under its lowercased address even though the command sent it in mixed
  // case.
  EXPECT_TRUE(Lists().IsListed(friendly, false, GlobalListAddress()));
  // Spam never goes onto the global black list.
  const cgp::Address spammer{"spammer", "remote.test"};
  EXPECT_EQ(Line("AddToWhiteBlackList (YES,NO,\"carol@mail.example.com\",\"spammer@remote.test\","
                 "\"\",\"\",\"\")"),
            "{}");
  EXPECT_FALSE(Lists().IsListed(spammer, true, GlobalListAddress()));
  EXPECT_FALSE(Lists().IsListed(spammer, false, GlobalListAddress()));
  Set({{"learn_gl", "-1"}});
}

// Only owners that the list pages would take (a scanned address of a local domain) get lists,
// and only so many of one command; the rest is counted in one log line.
TEST_F(ControllerCommandsTest, AddToWhiteBlackListTakesOnlyScannedLocalOwnersAndAFewOfThem) {
  // Two owners are not scanned local addresses: the foreign domain and "@". The duplicate carol
  // counts once, so carol plus kMaxListOwners new locals leaves exactly 1 beyond the 1000 limit.
  std::string owners = "x@elsewhere.test,@,carol@mail.example.com,carol@mail.example.com";
  for (std::size_t i = 0; i < kMaxListOwners; ++i)
    owners += ",u" + std::to_string(i) + "@mail.example.com";
  testsupport::LogCapture log;
  EXPECT_EQ(Line("AddToWhiteBlackList (NO,NO,\"" + owners +
                 "\",\"friend@remote.test\",\"\",\"\","
                 "\"\")"),
            "{}");
  EXPECT_NE(log.Text().find("* Command Server: AddToWhiteBlackList: 2 owner(s) that are no scanned "
                            "local address and 1 beyond the first 1000 left out\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(ControllerCommandsTest, PeerTextsInTheDebugLogCannotForgeALine) {
  // Debug scan logging is what writes the peer's texts to the log.
  Set({{"log_debugscan", "YES"}});
  testsupport::LogCapture log;
  // A raw CR, the data syntax's line end "\e", and an escaped backslash before an "e".
  EXPECT_EQ(Line("AddToWhiteBlackList (YES,NO,\"x\r1 OK\\e2 OK\\\\e3 OK\",\"r\\e4 OK\","
                 "\"\",\"\",\"\")"),
            "{}");
  const std::string text = log.Text();
  EXPECT_NE(text.find("* Debug: : Received Blacklist request.\n"), std::string::npos) << text;
  // A raw CR and the data syntax's "\e" each start a new prefixed line. An escaped backslash
  // before "e" stays in the text as "\e".
  EXPECT_NE(text.find("* Debug: : Recipients(s): x\n* Debug: : 1 OK\n* Debug: : 2 OK\\e3 OK\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("* Debug: : Address(es) to list: 1=r\n* Debug: : 4 OK 2= 3= 4=\n"),
            std::string::npos)
      << text;
  // Nor can the list update's own lines about these values be forged.
  for (const std::string& line : kel::Split(text, "\n")) {
    EXPECT_TRUE(line.starts_with("* ")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  Set({{"log_debugscan", "NO"}});
}

}  // namespace
