#include "cgp/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "kel/exception.h"
#include "support/fake_cli.h"
#include "support/peak_memory.h"

namespace {

using cgp::CLI;
using cgp::DataSet;
using testsupport::CLIScript;
using testsupport::FakeCLI;

constexpr char kUser[] = "filter";
constexpr char kPassword[] = "s3cret";
constexpr char kInvalidArgument[] = "invalid or missing argument";

std::unique_ptr<CLI> Open(const FakeCLI& server, int method = CLI::kAPOP) {
  return std::make_unique<CLI>("127.0.0.1", server.Port(), kUser, kPassword, method);
}

DataSet Parse(const std::string& text) { return DataSet::FromString(text); }

// The lines the server received after the login and the "inline" line of an APOP session.
std::vector<std::string> Commands(FakeCLI& server) {
  std::vector<std::string> lines = server.Received();
  lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
  return lines;
}

// ---- login ----

TEST(CLILogin, EachMethodSendsItsLinesThenInline) {
  for (int method : {CLI::kUserPassword, CLI::kAPOP, CLI::kWebUser}) {
    FakeCLI server(CLIScript().Session(kUser, kPassword, method).Quit());
    Open(server, method).reset();
    EXPECT_EQ(server.Finish(), "") << method;
    std::vector<std::string> expected = testsupport::CLILoginLines(kUser, kPassword, method);
    expected.push_back("inline");
    expected.push_back("Quit");
    EXPECT_EQ(server.Received(), expected) << method;
  }
}

TEST(CLILogin, DefaultConstructorUsesTheConfiguredValues) {
  FakeCLI server(CLIScript().Session("admin", "pw", CLI::kWebUser).Quit());
  server.Configure("admin", "pw", CLI::kWebUser);
  { CLI cli; }
  SetCLIConnection(CLIConnection{});
  EXPECT_EQ(server.Finish(), "");
}

struct RefusalCase {
  const char* name;
  int method;
  std::vector<std::pair<std::string, std::string>> answers;  // line the client sends, answer
  const char* message;
  bool refusal = true;  // a refusal of the account; else cgp::UnsettledLoginException
  const char* banner = testsupport::kCLIBanner;
};

// Only a CLI's (its greeting 200) permanent failure answer refuses the account: a busy server's
// 4xx, or another service on the port, throws the unsettled kind of the same exception.
TEST(CLILogin, RefusalsQuitAndThrowInvalidLogin) {
  const std::string apop = testsupport::CLILoginLines(kUser, kPassword, CLI::kAPOP)[0];
  const RefusalCase cases[] = {
      // The password is never sent to a server that did not ask for it.
      {"user refused",
       CLI::kUserPassword,
       {{"user filter", "500 unknown user\r\n"}},
       "Invalid username or password"},
      {"pass refused",
       CLI::kUserPassword,
       {{"user filter", "300 go on\r\n"}, {"pass s3cret", "500 bad password\r\n"}},
       "Invalid username or password (bad password)"},
      {"apop refused without text",
       CLI::kAPOP,
       {{apop, "515 \r\n"}},
       "Invalid username or password"},
      {"webuser refused",
       CLI::kWebUser,
       {{"AUTH WEBUSER filter s3cret", "501 nope \r\n"}},
       "Invalid username or password (nope)"},
      {"pass answered busy",
       CLI::kUserPassword,
       {{"user filter", "300 go on\r\n"}, {"pass s3cret", "451 Server busy, try later\r\n"}},
       "Invalid username or password (Server busy, try later)",
       false},
      {"user answered busy",
       CLI::kUserPassword,
       {{"user filter", "421 too many sessions\r\n"}},
       "Invalid username or password",
       false},
      {"another service on the port",
       CLI::kUserPassword,
       {{"user filter", "500 5.5.1 command unrecognized\r\n"}},
       "Invalid username or password",
       false,
       "220 mx.example.test ESMTP ready\r\n"},
      {"a greeting of no code",
       CLI::kWebUser,
       {{"AUTH WEBUSER filter s3cret", "515 nope\r\n"}},
       "Invalid username or password (nope)",
       false,
       "2000 hello\r\n"},
  };
  for (const auto& c : cases) {
    CLIScript script;
    script.Banner(c.banner);
    for (const auto& [line, answer] : c.answers) script.Answer(line, answer);
    FakeCLI server(script.Quit());
    try {
      Open(server, c.method);
      ADD_FAILURE() << c.name;
    } catch (const kel::InvalidLoginException& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
      EXPECT_EQ(e.Code(), 0) << c.name;
      EXPECT_EQ(dynamic_cast<const cgp::UnsettledLoginException*>(&e) == nullptr, c.refusal)
          << c.name;
    }
    EXPECT_EQ(server.Finish(), "") << c.name;
    EXPECT_EQ(server.Received().back(), "Quit") << c.name;
    EXPECT_EQ(server.Received().size(), c.answers.size() + 1) << c.name;
  }
}

TEST(CLILogin, BannerWithoutStampFailsOnlyAPOP) {
  const std::string banner = "200 mail.example.test ready\r\n";
  for (int method : {CLI::kUserPassword, CLI::kWebUser}) {
    FakeCLI server(CLIScript().Session(kUser, kPassword, method, banner).Quit());
    EXPECT_NO_THROW(Open(server, method)) << method;
    EXPECT_EQ(server.Finish(), "") << method;
  }
  FakeCLI server(CLIScript().Banner(banner));
  EXPECT_THROW(Open(server, CLI::kAPOP), kel::InvalidServerPromptException);
  EXPECT_EQ(server.Finish(), "");
  EXPECT_TRUE(server.Received().empty());
}

TEST(CLILogin, RefusedInlineKeepsTheSession) {
  const std::string apop = testsupport::CLILoginLines(kUser, kPassword, CLI::kAPOP)[0];
  FakeCLI server(CLIScript()
                     .Banner()
                     .Ok(apop)
                     .Fail("inline", 500, "unknown command")
                     .Data("GetServerRules", "(a,b)")
                     .Quit());
  auto cli = Open(server);
  EXPECT_EQ(CLI::PrintData(cli->GetServerRules()), "(a,b)");
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST(CLILogin, LineBreaksInCredentialsAreRefusedBeforeConnecting) {
  const std::string nul("pw\0x", 4);
  const std::pair<std::string, std::string> cases[] = {{"filter\r\nDeleteAccount joe", "pw"},
                                                       {"filter", "pw\nQuit"},
                                                       {"filter", nul},
                                                       {"a\rb", "pw"}};
  FakeCLI server(CLIScript{});
  for (const auto& [user, password] : cases) {
    try {
      CLI cli("127.0.0.1", server.Port(), user, password, CLI::kWebUser);
      ADD_FAILURE() << user;
    } catch (const kel::ProtocolException& e) {
      EXPECT_EQ(e.Message(), kInvalidArgument);
    }
  }
  EXPECT_TRUE(server.Received().empty());
}

TEST(CLILogin, HostThatIsNoDottedAddressCannotConnect) {
  for (const char* host : {"localhost", "not an address"})
    EXPECT_THROW(CLI(host, 106, kUser, kPassword, CLI::kAPOP), kel::UnableToConnectException)
        << host;
}

// ---- answers ----

enum Outcome { kSuccess, kFailureAnswer, kBadLine, kMalformed };

struct AnswerCase {
  const char* answer;
  Outcome outcome;
  int code;
  const char* text;  // answer text, or the exception's message
  const char* inlineData;
};

const AnswerCase kAnswers[] = {
    {"201 {a = b;}\r\n", kSuccess, 201, "OK", "{a = b;}\r\n"},
    {"200 OK\r\n", kSuccess, 200, "OK", "OK\r\n"},
    {"500 no such account \t\r\n", kFailureAnswer, 500, "no such account", ""},
    {"500\r\n", kFailureAnswer, 500, "500", ""},
    {" 200 OK \r\n", kBadLine, 0, "200 OK", ""},
    {"OK fine\r\n", kMalformed, 0, "OK fine\r\n", ""},
    {"0 zero\r\n", kMalformed, 0, "0 zero\r\n", ""},
    {"\r\n", kMalformed, 0, "\r\n", ""},
    // Cut to 16 bits it would read as 200.
    {"65736 wrapped\r\n", kMalformed, 0, "65736 wrapped\r\n", ""},
};

TEST(CLIAnswers, AreClassifiedAndTheSessionStaysUsable) {
  CLIScript script;
  script.Session(kUser, kPassword, CLI::kAPOP);
  for (std::size_t i = 0; i < std::size(kAnswers); ++i)
    script.Answer("Probe " + std::to_string(i), kAnswers[i].answer);
  FakeCLI server(script.Quit());
  auto cli = Open(server);
  for (std::size_t i = 0; i < std::size(kAnswers); ++i) {
    const AnswerCase& c = kAnswers[i];
    try {
      cli->Execute("Probe " + std::to_string(i));
      ASSERT_EQ(c.outcome, kSuccess) << c.answer;
      EXPECT_EQ(cli->AnswerCode(), c.code) << c.answer;
      EXPECT_EQ(cli->AnswerText(), c.text) << c.answer;
      EXPECT_EQ(cli->InlineData(), c.inlineData) << c.answer;
    } catch (const cgp::CLIException& e) {
      EXPECT_EQ(c.outcome, kFailureAnswer) << c.answer;
      EXPECT_EQ(e.Code(), c.code) << c.answer;
      EXPECT_EQ(e.Message(), c.text) << c.answer;
      EXPECT_EQ(cli->AnswerText(), c.text) << c.answer;
    } catch (const kel::InvalidServerResponseException& e) {
      EXPECT_EQ(c.outcome, kBadLine) << c.answer;
      EXPECT_EQ(e.Message(), c.text) << c.answer;
    } catch (const kel::ProtocolException& e) {
      EXPECT_EQ(c.outcome, kMalformed) << c.answer;
      EXPECT_EQ(e.Message(), c.text) << c.answer;
      EXPECT_EQ(e.Code(), 0) << c.answer;
    }
  }
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

// A 200 answer and its data line in one packet: the data line must not be lost or merged.
TEST(CLIAnswers, DataLineArrivingWithTheAnswerIsKept) {
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Answer("GetAccountRights joe", "200 OK\r\n(Domain,Mail)\r\n201 (x)\r\n")
                     .Answer("GetServerRules", "")
                     .Quit());
  auto cli = Open(server);
  EXPECT_EQ(CLI::PrintData(cli->GetAccountRights("joe")), "(Domain,Mail)");
  // The next answer was already received with the last one.
  EXPECT_EQ(CLI::PrintData(cli->GetServerRules()), "(x)");
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

// One receive hands out at most kel::sock::kReceiveChunk bytes, so this line comes in pieces.
TEST(CLIAnswers, LineLongerThanOneChunkIsPutTogether) {
  const std::string data = "(" + std::string(3 * kel::sock::kReceiveChunk, 'a') + ",b)";
  FakeCLI server(
      CLIScript().Session(kUser, kPassword, CLI::kAPOP).Data("ListAccounts", data).Quit());
  auto cli = Open(server);
  EXPECT_EQ(CLI::PrintData(cli->ListAccounts("")), data);
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

// A peer decides how long a line is and how many values it holds; both are bounded, so one
// answer can neither fill memory with its bytes nor with the nodes they would make.
TEST(CLIAnswers, OversizedAnswersFailAndCostBoundedMemory) {
  std::string many = "(";
  while (many.size() < CLI::kMaxAnswerLine - 16) many += "a,";
  many += "a)";  // some two million values in one line that still fits
  const std::string endless(CLI::kMaxAnswerLine + 1, 'x');
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data("ListAccounts", many)
                     .Data("GetServerRules", "(a,b)")
                     .Answer("GetRouterSettings", "201 " + endless + "\r\n")
                     .Hangup(),
                 // Building half a million values takes the client a while on a loaded machine.
                 120000);
  auto cli = Open(server);
  const std::size_t before = testsupport::PeakResidentBytes();
  try {
    cli->ListAccounts("");
    ADD_FAILURE() << "an answer of two million values was taken";
  } catch (const kel::ProtocolException& e) {
    EXPECT_EQ(e.Message(), "CLI answer too large");
  }
  // The bound lets some 300 MB be built here (the sanitizers double what a node costs); all two
  // million values would take well over a gigabyte.
  EXPECT_LT(testsupport::PeakResidentBytes() - before, 512 * testsupport::kMiB);
  EXPECT_EQ(CLI::PrintData(cli->GetServerRules()), "(a,b)");  // the session goes on
  try {
    cli->GetRouterSettings();
    ADD_FAILURE() << "a line longer than the bound was taken";
  } catch (const kel::ProtocolException& e) {
    EXPECT_EQ(e.Message(), "CLI answer line too long");
  }
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST(CLIAnswers, ResetConnectionFailsEveryExchangeAndCloseSendsNothing) {
  FakeCLI server(CLIScript().Session(kUser, kPassword, CLI::kAPOP).Reset("GetServerRules"));
  auto cli = Open(server);
  EXPECT_THROW(cli->GetServerRules(), kel::ConnectionResetException);
  EXPECT_THROW(cli->GetRouterSettings(), kel::ConnectionResetException);
  EXPECT_NO_THROW(cli.reset());
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(Commands(server), std::vector<std::string>{"GetServerRules"});
}

TEST(CLIAnswers, SilentServerCountsAsReset) {
  FakeCLI server(CLIScript().Session(kUser, kPassword, CLI::kAPOP).Answer("GetServerRules", ""));
  auto cli = Open(server);
  cli->SetReadTimeout(200);
  EXPECT_THROW(cli->GetServerRules(), kel::ConnectionResetException);
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST(CLIAnswers, ErrorTextNamesTheFailure) {
  auto text = [](auto exception) {
    try {
      throw exception;
    } catch (...) {
      return CLI::ErrorText();
    }
  };
  EXPECT_EQ(text(kel::InvalidLoginException("Invalid username or password (x)")),
            "Invalid username or password");
  EXPECT_EQ(text(cgp::CLIException("Unknown account", 512)), "Unknown account");
  EXPECT_EQ(text(kel::ProtocolException(kInvalidArgument)), kInvalidArgument);
  EXPECT_EQ(text(kel::InvalidServerPromptException()), "InvalidServerPromptException");
  EXPECT_EQ(text(kel::UnableToConnectException()), "Unable to connect to server");
  EXPECT_EQ(text(kel::ConnectionResetException()), "Connection with the server has reset");
  EXPECT_EQ(text(kel::SocketException()), "Unhandled error");
  EXPECT_THROW(text(kel::Exception("other")), kel::Exception);
}

// ---- commands ----

struct CommandCase {
  std::function<std::string(CLI&)> call;  // the printed result
  const char* line;
  const char* answer;
  const char* result;
};

std::string Printed(const DataSet& value) { return CLI::PrintData(value); }

const DataSet kRules = Parse("((1,\"Spam\",(),(\"Discard\")))");
const DataSet kSettings = Parse("{MaxMessageSize = 10K;}");

std::vector<CommandCase> CommandCases() {
  return {
      {[](CLI& c) { return Printed(c.GetServerRules()); }, "GetServerRules", "201 ((a))\r\n",
       "((a))"},
      {[](CLI& c) {
         c.SetServerRules(kRules);
         return "";
       },
       "SetServerRules ((1,Spam,(),(Discard)))", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetDomainRules("example.com")); },
       "GetDomainRules example.com", "201 ()\r\n", "()"},
      {[](CLI& c) {
         c.SetDomainRules("example.com", kRules);
         return "";
       },
       "SetDomainRules example.com ((1,Spam,(),(Discard)))", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetAccountRules("joe@example.com")); },
       "GetAccountRules joe@example.com", "201 ()\r\n", "()"},
      // An account's rules may be emptied.
      {[](CLI& c) {
         c.SetAccountRules("joe@example.com", DataSet(DataSet::ARRAY));
         return "";
       },
       "SetAccountRules joe@example.com ()", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetRouterSettings()); }, "GetRouterSettings",
       "201 {Relay = NO;}\r\n", "{Relay = NO;}"},
      {[](CLI& c) {
         c.SetRouterSettings(kSettings);
         return "";
       },
       "SetRouterSettings {MaxMessageSize = 10K;}", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetAccountTemplate("")); }, "GetAccountTemplate", "201 {}\r\n",
       "{}"},
      {[](CLI& c) { return Printed(c.GetAccountTemplate("example.com")); },
       "GetAccountTemplate example.com", "201 {}\r\n", "{}"},
      {[](CLI& c) {
         c.UpdateAccountTemplate("", kSettings);
         return "";
       },
       "UpdateAccountTemplate {MaxMessageSize = 10K;}", "200 OK\r\n", ""},
      {[](CLI& c) {
         c.UpdateAccountTemplate("example.com", kSettings);
         return "";
       },
       "UpdateAccountTemplate example.com {MaxMessageSize = 10K;}", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetAccountEffectiveSettings("joe")); },
       "getAccountEffectiveSettings joe", "201 {RealName = Joe;}\r\n", "{RealName = Joe;}"},
      {[](CLI& c) {
         c.UpdateAccountSettings("joe", kSettings);
         return "";
       },
       "UpdateAccountSettings joe {MaxMessageSize = 10K;}", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.ListAccounts("")); }, "ListAccounts", "201 {joe = macnt;}\r\n",
       "{joe = macnt;}"},
      {[](CLI& c) { return Printed(c.ListAccounts("example.com")); }, "ListAccounts example.com",
       "201 {}\r\n", "{}"},
      {[](CLI& c) { return Printed(c.ListMailboxes("joe", "", "")); }, "ListMailboxes joe",
       "201 {INBOX = {};}\r\n", "{INBOX = {};}"},
      {[](CLI& c) { return Printed(c.ListMailboxes("joe", "Drop/*", "postmaster")); },
       "ListMailboxes joe FILTER \"Drop/*\" AUTH postmaster", "201 {}\r\n", "{}"},
      {[](CLI& c) {
         c.CreateMailbox("joe", "Drop/Good", "");
         return "";
       },
       "CreateMailbox joe MAILBOX \"Drop/Good\"", "200 OK\r\n", ""},
      // A plain name is quoted all the same, as the server's commands show it.
      {[](CLI& c) {
         c.CreateMailbox("joe", "Spam", "");
         return "";
       },
       "CreateMailbox joe MAILBOX \"Spam\"", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.ListMailboxes("joe", "Spam", "")); },
       "ListMailboxes joe FILTER \"Spam\"", "201 {}\r\n", "{}"},
      {[](CLI& c) { return c.CreateWebUserSession("joe", "10.0.0.1", "Plain"); },
       "CreateWebUserSession joe ADDRESS 10.0.0.1 SKIN \"Plain\"", "201 s2\r\n", "s2"},
      // A double quote cannot end the name early.
      {[](CLI& c) {
         c.CreateMailbox("joe", "a\" AUTH postmaster", "admin");
         return "";
       },
       "CreateMailbox joe MAILBOX \"a\\\" AUTH postmaster\" AUTH admin", "200 OK\r\n", ""},
      {[](CLI& c) {
         c.UpdateMailboxInfo("joe", "INBOX", Parse("{Class = IPF.Note;}"));
         return "";
       },
       "UpdateMailboxInfo joe MAILBOX \"INBOX\" {Class = IPF.Note;}", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetMailboxACL("joe", "Spam", "admin")); },
       "GetMailboxACL joe MAILBOX \"Spam\" AUTH admin", "201 {anyone = l;}\r\n", "{anyone = l;}"},
      {[](CLI& c) {
         c.SetMailboxACL("joe", "Spam", Parse("{anyone = lr;}"), "admin");
         return "";
       },
       "SetMailboxACL joe MAILBOX \"Spam\" AUTH admin {anyone = lr;}", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetMailboxAliases("joe")); }, "GetMailboxAliases joe",
       "201 {Junk = Spam;}\r\n", "{Junk = Spam;}"},
      {[](CLI& c) {
         c.SetMailboxAliases("joe", Parse("{Junk = Spam;}"));
         return "";
       },
       "setMailboxAliases joe {Junk = Spam;}", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.GetAccountSubscription("joe")); },
       "GetAccountSubscription joe", "201 (INBOX,Spam)\r\n", "(INBOX,Spam)"},
      {[](CLI& c) {
         c.SetAccountSubscription("joe", Parse("(INBOX,Spam)"));
         return "";
       },
       "SetAccountSubscription joe (INBOX,Spam)", "200 OK\r\n", ""},
      {[](CLI& c) { return Printed(c.Route("joe@example.com", true)); },
       "Route joe@example.com mail", "201 (LOCAL,joe,example.com)\r\n", "(LOCAL,joe,example.com)"},
      {[](CLI& c) { return Printed(c.Route("joe@example.com", false)); }, "Route joe@example.com",
       "201 (LOCAL,joe,example.com)\r\n", "(LOCAL,joe,example.com)"},
      {[](CLI& c) { return std::to_string(c.VerifyAccountPassword("joe", "abc_1.x")); },
       "VerifyAccountPassword joe PASSWORD abc_1.x", "200 OK\r\n", "1"},
      {[](CLI& c) { return std::to_string(c.VerifyAccountPassword("joe", "p w\"")); },
       "VerifyAccountPassword joe PASSWORD \"p w\\\"\"", "513 incorrect password\r\n", "0"},
      {[](CLI& c) { return std::to_string(c.VerifyAccountPassword("joe", "x")); },
       "VerifyAccountPassword joe PASSWORD x", "515 account disabled\r\n", "0"},
      {[](CLI& c) { return c.CreateWebUserSession("joe", "10.0.0.1", ""); },
       "CreateWebUserSession joe ADDRESS 10.0.0.1", "201 \"9-abc\"\r\n", "9-abc"},
      {[](CLI& c) { return c.CreateWebUserSession("joe", "10.0.0.1", "My Skin"); },
       "CreateWebUserSession joe ADDRESS 10.0.0.1 SKIN \"My Skin\"", "201 s1\r\n", "s1"},
      {[](CLI& c) { return Printed(c.GetWebUserSession("9-abc")); }, "GetWebUserSession 9-abc",
       "201 {Account = joe;}\r\n", "{Account = joe;}"},
      {[](CLI& c) {
         c.KillWebUserSession("9-abc");
         return "";
       },
       "KillWebUserSession 9-abc", "200 OK\r\n", ""},
  };
}

TEST(CLICommands, EachSendsItsLineAndParsesTheAnswer) {
  const std::vector<CommandCase> cases = CommandCases();
  CLIScript script;
  script.Session(kUser, kPassword, CLI::kAPOP);
  for (const auto& c : cases) script.Answer(c.line, c.answer);
  FakeCLI server(script.Quit());
  auto cli = Open(server);
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(c.call(*cli), c.result) << c.line;
    } catch (const kel::Exception& e) {
      ADD_FAILURE() << c.line << ": " << e.Message();
    }
  }
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST(CLICommands, FailureAnswersPropagate) {
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Fail("GetAccountRights ghost", 512, "unknown account")
                     .Fail("VerifyAccountPassword joe PASSWORD pw", 514, "try later")
                     .Fail("KillWebUserSession s", 500, "no session")
                     .Quit());
  auto cli = Open(server);
  EXPECT_THROW(cli->GetAccountRights("ghost"), cgp::CLIException);
  try {
    cli->VerifyAccountPassword("joe", "pw");
    ADD_FAILURE();
  } catch (const cgp::CLIException& e) {
    EXPECT_EQ(e.Code(), 514);
    EXPECT_EQ(e.Message(), "try later");
  }
  EXPECT_THROW(cli->KillWebUserSession("s"), cgp::CLIException);
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST(CLICommands, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  const DataSet empty_array(DataSet::ARRAY);
  const DataSet empty_dict(DataSet::DICTIONARY);
  const std::function<void(CLI&)> calls[] = {
      [&](CLI& c) { c.SetServerRules(empty_array); },
      [&](CLI& c) { c.SetServerRules(kSettings); },
      [&](CLI& c) { c.SetDomainRules("example.com", empty_array); },
      [&](CLI& c) { c.SetDomainRules("", kRules); },
      [&](CLI& c) { c.SetAccountRules("joe", kSettings); },
      [&](CLI& c) { c.SetRouterSettings(empty_dict); },
      [&](CLI& c) { c.SetRouterSettings(kRules); },
      [&](CLI& c) { c.UpdateAccountTemplate("", DataSet()); },
      [&](CLI& c) { c.UpdateAccountSettings("joe", empty_dict); },
      [&](CLI& c) { c.GetAccountRules(""); },
      [&](CLI& c) { c.GetAccountRules("joe\r\nDeleteAccount joe"); },
      [&](CLI& c) { c.ListAccounts("example.com\nQuit"); },
      [&](CLI& c) { c.ListMailboxes("joe", "", std::string("adm\0in", 6)); },
      [&](CLI& c) { c.ListMailboxes("joe", "a\rb", ""); },
      [&](CLI& c) { c.CreateMailbox("joe", "", ""); },
      [&](CLI& c) { c.CreateMailbox("joe", "x\nDeleteAccount joe", ""); },
      [&](CLI& c) { c.UpdateMailboxInfo("joe", "INBOX", kRules); },
      [&](CLI& c) { c.SetMailboxACL("joe", "INBOX", empty_dict, ""); },
      [&](CLI& c) { c.SetMailboxAliases("", kSettings); },
      [&](CLI& c) { c.SetAccountSubscription("joe", empty_array); },
      [&](CLI& c) { c.Route("", true); },
      [&](CLI& c) { c.VerifyAccountPassword("joe", ""); },
      [&](CLI& c) { c.VerifyAccountPassword("joe", "pw\r\nQuit"); },
      [&](CLI& c) { c.CreateWebUserSession("joe", "", ""); },
      [&](CLI& c) { c.CreateWebUserSession("joe", "10.0.0.1", "skin\n"); },
      [&](CLI& c) { c.GetWebUserSession(""); },
      [&](CLI& c) { c.KillWebUserSession(""); },
      // Rights of another kind would otherwise take every right away.
      [&](CLI& c) { c.ReplaceMailboxACL("joe", "INBOX", kRules, ""); },
      [&](CLI& c) { c.MergeAccountSubscription("", DataSet("INBOX")); },
  };
  FakeCLI server(CLIScript().Session(kUser, kPassword, CLI::kAPOP).Quit());
  auto cli = Open(server);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    try {
      calls[i](*cli);
      ADD_FAILURE() << "case " << i;
    } catch (const kel::ProtocolException& e) {
      EXPECT_EQ(e.Message(), kInvalidArgument) << "case " << i;
      EXPECT_EQ(e.Code(), 0) << "case " << i;
    }
  }
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(Commands(server), std::vector<std::string>{"Quit"});
}

TEST(CLICommands, ReplaceMailboxACLEmptiesRightsNotGiven) {
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     .Data("GetMailboxACL joe MAILBOX \"Spam\"", "{anyone = lr; bob = lrsw;}")
                     .Ok("SetMailboxACL joe MAILBOX \"Spam\" {anyone = \"\";bob = l;carol = lrs;}")
                     .Data("GetMailboxACL joe MAILBOX \"Empty\" AUTH admin", "{}")
                     .Fail("GetMailboxACL joe MAILBOX \"Gone\"", 500, "unknown mailbox")
                     .Quit());
  auto cli = Open(server);
  cli->ReplaceMailboxACL("joe", "Spam", Parse("{bob = l; carol = lrs;}"), "");
  // A mailbox without rights that is to keep none: nothing to write, and no failure (taking
  // every right away from a fresh mailbox is a normal request).
  EXPECT_NO_THROW(cli->ReplaceMailboxACL("joe", "Empty", DataSet(DataSet::DICTIONARY), "admin"));
  // A failed read sends no write.
  EXPECT_THROW(cli->ReplaceMailboxACL("joe", "Gone", Parse("{bob = l;}"), ""), cgp::CLIException);
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST(CLICommands, MergeAccountSubscription) {
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, CLI::kAPOP)
                     // A name already there: only the read.
                     .Data("GetAccountSubscription joe", "(Spam,INBOX)")
                     // A new single name goes to the end, order kept.
                     .Data("GetAccountSubscription joe", "(Spam,INBOX)")
                     .Ok("SetAccountSubscription joe (Spam,INBOX,\"Drop/Good\")")
                     // An array rewrites the whole list sorted, without duplicates.
                     .Data("GetAccountSubscription joe", "(Spam,INBOX,Spam)")
                     .Ok("SetAccountSubscription joe (\"Drop/Good\",INBOX,Spam)")
                     .Quit());
  auto cli = Open(server);
  cli->MergeAccountSubscription("joe", DataSet("INBOX"));
  cli->MergeAccountSubscription("joe", DataSet("Drop/Good"));
  cli->MergeAccountSubscription("joe", Parse("(INBOX,\"Drop/Good\")"));
  cli.reset();
  EXPECT_EQ(server.Finish(), "");
}

}  // namespace
