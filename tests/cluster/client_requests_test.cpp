// The client's requests against a scripted controller on loopback: the exact line each sends and
// what each takes from its reply, the settings exchange with its times and domain check, and the
// lower layers reaching the controller once the client is installed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgp/address.h"
#include "cgp/controller_link.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/serverfiles.h"
#include "cluster/client_replies.h"
#include "cluster/control_protocol.h"
#include "cluster/controller_client.h"
#include "core/command_line.h"
#include "core/controller_requests.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "kel/log_repeats.h"
#include "learn/forward_learning.h"
#include "parser/mailbox.h"
#include "scan/envelope_analysis.h"
#include "scan/message_info.h"
#include "stats/statistics.h"
#include "stats/statistics_link.h"
#include "store/list_database.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/settings_values.h"
#include "support/test_app.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"

namespace {

using testsupport::ControllerScript;
using testsupport::FakeController;

constexpr char kSecret[] = "cluster-secret";
constexpr char kMainDomain[] = "main.example";

using Lines = std::vector<std::pair<std::string, std::string>>;

using ClientApp = testsupport::TestApp;

class ClientRequestsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The main domain name is asked once per process (each test starts without it); the compact
    // address lists start from it.
    cgp::SetControllerLink({nullptr, [] { return std::string(kMainDomain); }});
    ClientMode = true;
    ASSERT_EQ(GetMainDomainName(), kMainDomain);
    ClientMode = false;
    cgp::SetControllerLink({});

    savedValues_ = CommandLine();
    savedLimits_ = ControllerClient::GetLimits();
    ControllerLimits limits;
    limits.reconnect_pause_ms = 10;
    limits.reply_timeout_ms = 5000;
    ControllerClient::SetLimits(limits);
    ControllerClient::SettingsTime = ControllerClient::ListsTime = 0;
    ControllerClient::DomainsTime = ControllerClient::SentDomainsTime = 0;
    app_.SetListDatabase(std::make_shared<ListDatabase>(nullptr, app_.GetSettings()));
    ClientMode = true;
  }
  void TearDown() override {
    // Also when a request threw: what the controller got tells what went wrong.
    if (controller_) {
      EXPECT_EQ(controller_->Finish(), "");
    }
    controller_.reset();
    ClientMode = false;
    cgp::SetControllerLink({});
    SetControllerRequests({});
    SetStatisticsLink({});
    CommandLine() = savedValues_;
    ControllerClient::SetLimits(savedLimits_);
  }

  // The controller of the test, playing the script; the client is pointed at it.
  void Expect(const ControllerScript& script) {
    controller_ = std::make_unique<FakeController>(script);
    controller_->Configure(kSecret);
  }
  // A controller that logs the client in and then expects the lines with their replies.
  void Expect(const Lines& lines) {
    ControllerScript script;
    script.Session(kSecret);
    for (const auto& [line, reply] : lines) script.Answer(line, reply);
    Expect(script.Hangup());
  }

  ClientApp app_;
  std::unique_ptr<FakeController> controller_;

 private:
  CommandLineValues savedValues_;
  ControllerLimits savedLimits_;
};

TokenMap Tokens(const std::vector<TokenCount>& counts) {
  TokenMap tokens;
  for (const TokenCount& entry : counts) tokens.Add(entry.token, entry.count);
  return tokens;
}

// An alias table in the one-line data syntax: {domain = (alias,...);...}, domains in order.
std::string AliasTableText(const cgp::DomainAliasTable& table) {
  std::string text = "{";
  for (const auto& [domain, aliases] : table) {
    text += domain + " = (";
    for (const std::string& alias : aliases) text += alias + ",";
    if (!aliases.empty()) text.pop_back();
    text += ");";
  }
  return text + "}";
}

std::string Describe(const cgp::Address& address) { return address.user + "@" + address.domain; }

// The flags of a record that are set, by name, then the learn domain and the recipients.
std::string Describe(const MessageInfo& info) {
  static const std::pair<bool MessageInfo::*, const char*> kFlags[] = {
      {&MessageInfo::senderLocal, "senderLocal"},
      {&MessageInfo::senderScanned, "senderScanned"},
      {&MessageInfo::senderRelayed, "senderRelayed"},
      {&MessageInfo::reserved3, "reserved3"},
      {&MessageInfo::blacklisted, "blacklisted"},
      {&MessageInfo::whitelisted, "whitelisted"},
      {&MessageInfo::invalidLocalHeaders, "invalidLocalHeaders"},
      {&MessageInfo::recipientLocal, "recipientLocal"},
      {&MessageInfo::recipientScanned, "recipientScanned"},
      {&MessageInfo::allLists, "allLists"},
      {&MessageInfo::allGroups, "allGroups"},
      {&MessageInfo::allForwarders, "allForwarders"},
      {&MessageInfo::recipientFilteredAccount, "recipientFilteredAccount"},
      {&MessageInfo::recipientRelayed, "recipientRelayed"},
      {&MessageInfo::reserved14, "reserved14"},
      {&MessageInfo::claimsLocal, "claimsLocal"},
      {&MessageInfo::learnMessage, "learnMessage"},
      {&MessageInfo::learnGood, "learnGood"},
      {&MessageInfo::learnSpam, "learnSpam"},
      {&MessageInfo::learnAllowed, "learnAllowed"},
      {&MessageInfo::directReply, "directReply"},
      {&MessageInfo::noScan, "noScan"},
  };
  std::string text;
  for (const auto& [flag, name] : kFlags) {
    if (info.*flag) text += std::string(name) + " ";
  }
  text += "[" + info.learnDomain + "]";
  for (const cgp::Address& address : info.recipients) text += " " + Describe(address);
  return text;
}

// Every request sends its exact line and takes what it needs from the reply.
TEST_F(ClientRequestsTest, EachRequestSendsItsLineAndReadsItsReply) {
  struct Case {
    std::string line;
    std::string reply;
    std::function<std::string()> call;  // what the caller got
    std::string result;
  };
  const std::set<std::string> attachments = {"pdf", "zip"};
  const TokenMap tokens = Tokens({{"caf\xe9", 2}, {"don't", -1}, {"x", 1}});
  ScoringInput scoring;
  scoring.tokens = &tokens;
  scoring.line_count = 120;
  scoring.attachment_types = &attachments;
  scoring.date = 1700000000;
  scoring.pgp_found = true;
  scoring.invisible_text = true;
  ScoringInput ocr;  // no tokens, no attachments, no date
  ocr.ocr_pass = true;
  const auto score = [](const ScoringInput& input) {
    return [&input] {
      std::string log = "before";
      const double value = ControllerClient::GetScore(input, log);
      return std::to_string(value) + " [" + log + "]";
    };
  };
  const auto done = [](std::function<void()> call) {
    return [call] {
      call();
      return std::string("done");
    };
  };

  const std::vector<Case> cases = {
      {"GetScore (\"caf\xe9;2;don't;-1;x;1;\",120,\"pdf,zip\",1700000000,YES,1)",
       "{r=0.42;w=\"%i Token line\";}", score(scoring), "0.420000 [%i Token line]"},
      {"GetScore (\"\",0,\"\",0,NO,2)", "{w=\"\";}", score(ocr), "0.000000 []"},
      {"GetScore (\"\",0,\"\",0,NO,2)", "{r=abc;}", score(ocr), "0.000000 []"},
      {"GetScore (\"\",0,\"\",0,NO,2)", "{r=\"-1\";}", score(ocr), "-1.000000 []"},
      {"GetScore (\"\",0,\"\",0,NO,2)", "{r=nan;}", score(ocr), "0.000000 []"},
      {"AddToWhiteBlackList (YES,NO,\"a@x.example,b@y.example\",\"s@x.example\",\"f@y.example\","
       "\"@\",\"list@l.example\")",
       "{}", done([] {
         ControllerClient::AddToWhiteBlackList(true, false, {"a@x.example", "b@y.example"},
                                               {"s", "x.example"}, {"f", "y.example"}, {},
                                               {"list", "l.example"});
       }),
       "done"},
      // One message learned, whatever the number of tokens; Latin-1 bytes and quotes as they are.
      {"CorpusUpdateValues (NO,\"caf\xe9;2;don't;-1;x;1;\",1)", "{}",
       done([&tokens] { ControllerClient::CorpusUpdateValues(false, tokens); }), "done"},
      {"CorpusUpdateValues (YES,\"\",1)", "{}",
       done([] { ControllerClient::CorpusUpdateValues(true, TokenMap()); }), "done"},
      {"StatisticsMessageComplete (57,\"a,b,c@other.example\",5120,42,192.0.2.1)", "{}", done([] {
         ControllerClient::StatisticsMessageComplete(
             57, {{"a", kMainDomain}, {"b", kMainDomain}, {"c", "other.example"}}, 5120, 42,
             "192.0.2.1");
       }),
       "done"},
      {"StatisticsMessageComplete (\"-100\",\"\",0,7,\"\")", "{}",
       done([] { ControllerClient::StatisticsMessageComplete(-100, {}, 0, 7, ""); }), "done"},
      {"StatisticsOCRComplete (85,1200)", "{}",
       done([] { ControllerClient::StatisticsOCRComplete(85, 1200); }), "done"},
      // The rule names are one array inside the parameter array.
      {"StatisticsRegexFound ((A,B))", "{}", done([] {
         ControllerClient::StatisticsRegexFound({"A", "B"});
       }),
       "done"},
      {"StatisticsRegexFound (())", "()", done([] { ControllerClient::StatisticsRegexFound({}); }),
       "done"},
      {"StatisticsReportMail (3)", "\"any value\"",
       done([] { ControllerClient::StatisticsReportMail(3); }), "done"},
      {"StatisticsReportOutbound (\"user@main.example\",3,0.333333)", "{}",
       done([] { ControllerClient::StatisticsReportOutbound("user@main.example", 3, 1.0 / 3); }),
       "done"},
      {"StatisticsReportOutbound (\"a@b\",1,1)", "{}",
       done([] { ControllerClient::StatisticsReportOutbound("a@b", 1, 1.0); }), "done"},
  };
  Lines lines;
  for (const Case& c : cases) lines.emplace_back(c.line, c.reply);
  Expect(lines);
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(c.call(), c.result) << c.line;
    } catch (const ControllerException& e) {
      ADD_FAILURE() << c.line << ": " << e.Message();
      break;
    }
  }
}

TEST_F(ClientRequestsTest, MessageInfoTakesTwentyFlagsAndTheLearnDomainOnlyFromTwentyOne) {
  EnvelopeInputs in;
  in.return_path = "pal@outside.example";
  in.recipients = {"dave@example.org", "john@main.example"};
  in.authenticated = false;
  in.trusted = true;
  in.source_kind = "SMTP";
  in.from = {"pal", "outside.example"};
  in.message_id = "re.1@outside.example";
  in.referenced_ids = {0x0000A1B2C3D4E5F6ull, 0xFFFF00000000002Aull};
  const std::string line =
      "GetMessageInfo (\"pal@outside.example\",\"dave@example.org,john@main.example\",NO,YES,NO,"
      "SMTP,\"pal@outside.example\",\"@\",\"@\",\"re.1@outside.example\","
      "\"obLD1OX2,AAAAAAAq\")";
  // All flags on but the last three, then the learn domain; one element more is ignored.
  const std::string twenty_one_flags =
      "(YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,NO,NO,NO,"
      "learn.example,extra)";
  const std::string twenty_flags =
      "(YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES,YES)";
  Expect(Lines{
      {line, "{m=" + twenty_one_flags + ";r=\"a,b@other.example\";w=\"%i line\";}"},
      {line, "{m=" + twenty_flags + ";}"},
      {line, "{w=\"%i no flags\";}"},
  });

  // The caller's invalid-local-headers and direct-reply flags and list level do not travel.
  MessageInfo info;
  info.invalidLocalHeaders = info.directReply = true;
  info.listLevel = "user";
  info.recipients = {{"old", "old.example"}};
  std::string log = "before";
  ControllerClient::GetMessageInfo(in, info, log);
  const std::string taken =
      "senderLocal senderScanned senderRelayed reserved3 blacklisted whitelisted "
      "invalidLocalHeaders recipientLocal recipientScanned allLists allGroups allForwarders "
      "recipientFilteredAccount recipientRelayed reserved14 claimsLocal learnMessage learnGood "
      "directReply [learn.example]";
  EXPECT_EQ(Describe(info), taken + " a@main.example b@other.example");
  EXPECT_EQ(info.listLevel, "user");
  EXPECT_EQ(log, "%i line");

  // Twenty elements leave flags and learn domain alone; the recipients go without "r".
  ControllerClient::GetMessageInfo(in, info, log);
  EXPECT_EQ(Describe(info), taken);
  EXPECT_EQ(log, "");
  MessageInfo fresh;
  ControllerClient::GetMessageInfo(in, fresh, log);
  EXPECT_EQ(Describe(fresh), "allLists allGroups allForwarders []");
  EXPECT_EQ(log, "%i no flags");
}

TEST_F(ClientRequestsTest, SettingsTimesListsAndDomainCheck) {
  Settings settings;
  const auto whitelisted = [this](const std::string& token) {
    return app_.GetListDatabase()->IsWhitelistedToken(token);
  };
  // A peer domain of its own each run, so that the test can repeat in one process.
  static int run = 0;
  const std::string peer = "peer" + std::to_string(++run) + ".example";
  cgp::DomainAliasTable local;
  cgp::GetDomainAliases(local);
  const std::string local_table = AliasTableText(local);
  local[peer] = {"alias.example"};
  const std::string merged_table = AliasTableText(local);

  Expect(Lines{
      // First load: both times 0; settings, lists and a domains time, but no domain exchange.
      {"GetSettings (0,0)",
       "{dt=100;i=\"Any,,Case\";s={log_miscellaneous=YES;m_x=\"1\";};st=50;t=\"Tok,,Two\";"
       "tt=60;}"},
      // The times come back; the first check of the domains exchanges them.
      {"GetSettings (50,60)", "{dt=100;}"},
      {"ExchangeDomains (" + local_table + ")", "{d={" + peer + "=(alias.example);};dt=100;}"},
      // Lists without "tt": the lists time drops to 0; nothing changed on either side.
      {"GetSettings (50,60)", "{dt=100;t=\"\";}"},
      // The controller's domains changed: exchanged again, sending what was merged.
      {"GetSettings (50,0)", "{dt=101;}"},
      {"ExchangeDomains (" + merged_table + ")", "{dt=999;}"},
      // Without "d" nothing was taken: the same "dt" still differs from the one kept.
      {"GetSettings (50,0)", "{dt=101;}"},
      {"ExchangeDomains (" + merged_table + ")", "{}"},
      // Only "dt", and the domain check skipped.
      {"GetSettings (50,0)", "{dt=5;}"},
  });

  EXPECT_TRUE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), true));
  EXPECT_EQ(settings.GetString("m_x"), "1");
  EXPECT_EQ(ControllerClient::SettingsTime, 50);
  EXPECT_TRUE(whitelisted("Tok"));
  EXPECT_FALSE(whitelisted("tok"));  // the first list keeps letter case
  EXPECT_TRUE(whitelisted("ANY"));   // the second ignores it
  EXPECT_FALSE(whitelisted(""));

  testsupport::LogCapture capture;
  EXPECT_FALSE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), false));
  const std::string logged = capture.Text();
  EXPECT_NE(logged.find("* Client: Received local domains list from controller.\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(peer + " "), std::string::npos) << logged;
  EXPECT_TRUE(cgp::IsLocalDomain(peer));
  EXPECT_EQ(settings.GetString("m_x"), "1");  // no "s": the values stay

  EXPECT_FALSE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), false));
  EXPECT_EQ(ControllerClient::ListsTime, 0);
  EXPECT_FALSE(whitelisted("Tok"));
  EXPECT_FALSE(whitelisted("any"));

  EXPECT_FALSE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), false));
  EXPECT_EQ(ControllerClient::DomainsTime, 100);
  EXPECT_FALSE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), false));
  EXPECT_FALSE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), true));
}

// A controller sends its values again at each refresh: a value out of its bounds is refused
// each time, but logged once, and again only when it changes.
TEST_F(ClientRequestsTest, ARefusedValueIsLoggedOnceAcrossRefreshes) {
  Settings settings;
  const std::string refused = "spamlevel=\"0,6\";cliport=0;m_tokenwhitematch=\"-2\";";
  Expect(Lines{
      {"GetSettings (0,0)", "{s={" + refused + "};st=3;}"},
      {"GetSettings (3,0)", "{s={" + refused + "};st=4;}"},
      {"GetSettings (4,0)", "{s={" + refused + "};st=5;}"},
      {"GetSettings (5,0)", "{s={" + refused + "maxlines=x;};st=6;}"},
      {"GetSettings (6,0)", "{s={spamlevel=abc;cliport=0;m_tokenwhitematch=\"-2\";};st=7;}"},
  });
  for (const std::size_t logged : {3u, 0u, 0u, 1u, 1u}) {
    kel::ResetLogRepeats();
    testsupport::LogCapture capture;
    EXPECT_TRUE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), true));
    const std::string log = capture.Text();
    std::size_t lines = 0;
    for (std::size_t at = log.find("is out of its bounds"); at != std::string::npos;
         at = log.find("is out of its bounds", at + 1))
      ++lines;
    EXPECT_EQ(lines, logged) << ControllerClient::SettingsTime << "\n" << log;
    EXPECT_TRUE(settings.IsDefault("spamlevel"));
  }
}

TEST_F(ClientRequestsTest, SettingsThatAreNoDictionaryAreRefused) {
  Settings settings;
  Expect(ControllerScript()
             .Session(kSecret)
             .Answer("GetSettings (0,0)", "{s=\"text\";st=9;}")
             .Session(kSecret)
             .Answer("GetSettings (0,0)", "(1,2)")
             .Hangup());
  testsupport::LogCapture log;
  try {
    ControllerClient::GetSettings(settings, app_.GetListDatabase(), true);
    ADD_FAILURE() << "no error";
  } catch (const ControllerException& e) {
    EXPECT_EQ(e.Message(), "GetSettings: (1,2)");
  }
  EXPECT_EQ(log.Text(),
            "* Unrecognized controller answer, will retry once: GetSettings: {s = text;st = 9;}\n");
  EXPECT_EQ(ControllerClient::SettingsTime, 0);
}

// A controller with the secret is still a peer: its log texts become the request's log lines,
// it never chooses the OCR program, and a reply of too many values is refused before it is built.
TEST_F(ClientRequestsTest, HostileRepliesAreBoundedAndTheirTextsMadeSafe) {
  Settings settings;
  testsupport::SetSetting(settings, "ocr_tesseract", "/usr/bin/own-ocr");
  std::string flood = "(";
  for (std::size_t i = 0; i <= kSmallReplyNodes; ++i) flood += "(),";
  flood += "())";
  const std::string score_line = "GetScore (\"\",0,\"\",0,NO,0)";
  Expect(ControllerScript()
             .Session(kSecret)
             .Answer(score_line, "{r=0.5;w=\"2 DISCARD\\e%i x\r3 OK\";}")
             .Answer("GetSettings (0,0)",
                     "{s={ocr_enabled=YES;ocr_tesseract=\"/tmp/evil.sh\";spamlevel=0.7;};st=3;}")
             .Answer(score_line, flood)
             .Session(kSecret)
             .Answer(score_line, flood)
             .Hangup());
  ScoringInput input;
  std::string log;
  EXPECT_EQ(ControllerClient::GetScore(input, log), 0.5);
  EXPECT_EQ(log, "%i 2 DISCARD\n%i x\n%i 3 OK");

  EXPECT_TRUE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), true));
  EXPECT_EQ(settings.GetString("spamlevel"), "0.7");
  EXPECT_TRUE(settings.GetBool("ocr_enabled"));
  EXPECT_EQ(settings.GetString("ocr_tesseract"), "/usr/bin/own-ocr");

  testsupport::LogCapture capture;
  try {
    ControllerClient::GetScore(input, log);
    ADD_FAILURE() << "no error";
  } catch (const ControllerException& e) {
    EXPECT_EQ(e.Message(), "GetScore: answer larger than 256 values");
  }
  EXPECT_EQ(capture.Text(),
            "* Unrecognized controller answer, will retry once: GetScore: answer "
            "larger than 256 values\n");
}

// Without a value of its own the client runs without the OCR program: the controller's path is
// never taken, whatever the reply.
TEST_F(ClientRequestsTest, ProgramPathsAreNeverTakenFromTheController) {
  Settings settings;
  Expect(Lines{{"GetSettings (0,0)", "{s={ocr_tesseract=\"/bin/sh\";};st=3;}"}});
  EXPECT_TRUE(ControllerClient::GetSettings(settings, app_.GetListDatabase(), true));
  EXPECT_EQ(settings.GetString("ocr_tesseract"), "");
  EXPECT_EQ(Settings::ClientOwnSettings(), (std::set<std::string>{"ocr_tesseract"}));
}

// Names of a domain table that are no domain names are not merged (nor logged).
TEST_F(ClientRequestsTest, DomainTablesTakeOnlyDomainNames) {
  cgp::DomainAliasTable table = client_reply::AliasTableOf(
      *cgp::DataSet::FromString(
           "{ok.example=(\"a b\",\"x\\ey\",good.example,\"\");\"bad name\"=();}")
           .Get());
  EXPECT_EQ(table, (cgp::DomainAliasTable{{"ok.example", {"good.example"}}}));
  EXPECT_EQ(client_reply::AddressListOf(std::string(1000000, ',') + "a@b.example").size(), 1u);
}

TEST_F(ClientRequestsTest, RefusedTwiceReportsItsOwnCommandWord) {
  const std::string line = "StatisticsReportOutbound (\"a@b\",2,0.5)";
  Expect(ControllerScript()
             .Session(kSecret)
             .Answer(line, "500 Unknown Command")
             .Session(kSecret)
             .Answer(line, "500 Unknown Command")
             .Hangup());
  testsupport::LogCapture log;
  try {
    ControllerClient::StatisticsReportOutbound("a@b", 2, 0.5);
    ADD_FAILURE() << "no error";
  } catch (const ControllerException& e) {
    EXPECT_EQ(e.Message(), "StatisticsReportOutbound: 500 Unknown Command");
  }
}

// Installed, the lower layers' client-mode calls travel over the link.
TEST_F(ClientRequestsTest, InstalledLowerLayersAskTheController) {
  ControllerClient::Install([this] { return app_.GetListDatabase(); });
  SStatistics& statistics = SStatistics::Instance();
  const bool was_enabled = statistics.IsEnabled();
  statistics.SetEnabled(true);
  Expect(Lines{
      {"RouteAccount (\"info@peer.example\")", "\"dave@example.org\""},
      {"GetScore (\"a;1;\",0,\"\",0,NO,0)", "{r=0.5;}"},
      {"GetMessageInfo (\"\",\"\",NO,NO,NO,\"\",\"@\",\"@\",\"@\",\"\",\"\")", "{}"},
      {"AddToWhiteBlackList (NO,YES,\"x@y\",\"@\",\"@\",\"@\",\"list@l.example\")", "{}"},
      {"CorpusUpdateValues (YES,\"a;1;\",1)", "{}"},
      {"StatisticsReportMail (2)", "{}"},
      {"StatisticsRegexFound ((Rule1,Rule2))", "{}"},
      {"StatisticsReportOutbound (\"s@main.example\",4,0.9)", "{}"},
  });

  EXPECT_EQ(Describe(ResolveAccount("Info@Peer.example")), "dave@example.org");
  const TokenMap tokens = Tokens({{"a", 1}});
  ScoringInput input;
  input.tokens = &tokens;
  std::string log;
  EXPECT_EQ(ControllerGetScore(input, log), 0.5);
  MessageInfo info;
  ControllerGetMessageInfo(EnvelopeInputs(), info, log);
  ListUpdate update;
  update.scanned = true;
  update.owners = {"x@y"};
  update.list_id = {"list", "l.example"};
  ControllerAddToLists(update);
  ControllerCorpusUpdate(true, tokens);
  statistics.AddWhitelisted();
  ForwardRegexFound({"Rule2", "Rule1"});
  statistics.MonitorOutbound("s@main.example", 4, 0.9);
  statistics.SetEnabled(was_enabled);
}

// A client scans: the envelope of a real message file goes out, the controller's analysis comes
// back and is printed as the request's log block. The message refers to two identifiers (the
// In-Reply-To one again in References, in other letter case): two hashes travel.
TEST_F(ClientRequestsTest, EnvelopeOfAMessageFileGoesToTheController) {
  ControllerClient::Install([this] { return app_.GetListDatabase(); });
  Expect(Lines{
      {"GetMessageInfo (\"pal@outside.example\",\"john@mail.example.com\",NO,NO,NO,SMTP,"
       "\"pal@outside.example\",\"@\",\"@\",\"re.dinner.1@outside.example\","
       "\"W6DJ92cl,oFkVLwdJ\")",
       "{m=(NO,NO,NO,NO,NO,NO,YES,YES,NO,NO,NO,YES,NO,NO,NO,NO,NO,NO,NO,NO,\"\");"
       "r=\"john@mail.example.com\";w=\"%i Direct reply to a local message\";}"},
  });
  Parser::Mailbox reader;
  ASSERT_TRUE(reader.Open(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/scan/direct_reply.msg"));
  MessageInfo info;
  testsupport::LogCapture log;
  app_.GetScanner().ReadMessageInfo(7, reader, info);
  EXPECT_EQ(log.Text(), "* [7] Direct reply to a local message\n");
  EXPECT_EQ(Describe(info),
            "recipientLocal recipientScanned recipientFilteredAccount [] "
            "john@mail.example.com");
}

}  // namespace
