// The Drop module program as the mail server runs it: its banner, its answers, its exit codes,
// and a worker against a scripted IMAP server for what a real server will not do on demand.
#include "drop/tarnquill_drop.h"

#include <gtest/gtest.h>

#include "drop/drop_program.h"
#include "support/filter_process.h"
#include "support/script_server.h"
#include "support/silent_server.h"

namespace {

using drop_test::DropProgram;
using drop_test::SettingsFile;
using testsupport::ScriptServer;
using testsupport::ScriptStep;

TEST(DropProgram, WithoutTheFiltersSettingsItEndsWithCode12) {
  DropProgram program;
  ASSERT_TRUE(program.Start());
  program.Send("1 INTF 3");
  EXPECT_EQ(program.WaitForExit(), 12);
  const std::vector<std::string> expected = {
      "* Dorvalune's Tarnquill Spam Filter - Drop module v2.14.2e",
      std::string("* Binary built for: ") + kDropPlatformName,
      "* ",
      "* Settings: Reading",
      "* Settings: Custom settings file not found. Please run Tarnquill first.",
  };
  EXPECT_EQ(program.Lines(), expected);
  // It made its data folder in its own folder, not in the working directory.
  EXPECT_TRUE(std::filesystem::is_directory(program.Folder() + "/data"));
}

// The command line asks for the help or the version; anything else is refused, naming it,
// before the program starts (no banner, no settings read).
TEST(DropProgram, CommandLine) {
  const struct {
    std::vector<std::string> arguments;
    int code;
    const char* output;   // the first line of standard output; empty for none
    const char* refused;  // the reason on standard error; empty for none
  } kCases[] = {
      {{"--version"}, 0, "tarnquill-drop v2.14.2e", ""},
      {{"--help"},
       1,
       "tarnquill-drop: the Drop module of Tarnquill, a second External Filter of Communigate "
       "Pro.",
       ""},
      {{"-h", "--version"},
       1,
       "tarnquill-drop: the Drop module of Tarnquill, a second External "
       "Filter of Communigate Pro.",
       ""},
      {{"stray"}, 1, "", "unrecognised argument 'stray'"},
      {{"--version", "--mode", "e"}, 1, "", "unrecognised option '--mode'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.front());
    DropProgram program;
    ASSERT_TRUE(program.Start(c.arguments));
    program.CloseInput();
    EXPECT_EQ(program.WaitForExit(), c.code);
    if (*c.output != '\0') {
      ASSERT_FALSE(program.Lines().empty());
      EXPECT_EQ(program.Lines().front(), c.output);
    } else {
      EXPECT_TRUE(program.Lines().empty()) << program.Transcript();
    }
    const std::string errors = program.Errors();
    if (*c.refused != '\0') {
      EXPECT_EQ(errors, "\n" + std::string(c.refused) + "\n\n" + program.Folder() +
                            "/tarnquill-drop --help for usage information\n");
    } else {
      EXPECT_EQ(errors, "");
    }
    EXPECT_FALSE(std::filesystem::exists(program.Folder() + "/data"));
  }
}

// A settings file the program may not read is not a missing one: the log says why.
TEST(DropProgram, AnUnreadableSettingsFileNamesTheReason) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  DropProgram program;
  program.WriteSettings(SettingsFile("drop_helper_enabled = NO;\n", "pw"));
  namespace fs = std::filesystem;
  // The folders are open to the program's user; the file, root's, is not.
  fs::permissions(program.Folder(), fs::perms(0755));
  fs::permissions(program.Folder() + "/data", fs::perms(0755));
  fs::permissions(program.Folder() + "/data/tarnquill.settings", fs::perms(0600));
  ASSERT_TRUE(program.Start({}, testsupport::kNobody));
  EXPECT_EQ(program.WaitForExit(), 12) << program.Transcript();
  EXPECT_TRUE(program.WaitForLine("* Settings: Unable to read the settings file " +
                                  program.Folder() + "/data/tarnquill.settings: Permission denied"))
      << program.Transcript();
  EXPECT_FALSE(program.WaitForLine("Custom settings file not found", drop_test::Seconds(0)));
}

TEST(DropProgram, AnswersEveryRequestAndEndsWithItsInput) {
  DropProgram program;
  program.WriteSettings(SettingsFile("drop_helper_enabled = NO;\n", "pw"));
  const std::string message = program.Folder() + "/message.msg";
  std::ofstream(message) << "Subject: hello\n\nbody\n";
  ASSERT_TRUE(program.Start());
  // A change made after the program read its settings is taken up when the workers start.
  ASSERT_TRUE(program.WaitForLine("* Ready to receive INTF command."));
  program.WriteSettings(SettingsFile("drop_helper_enabled = NO;\n", "other"));
  EXPECT_TRUE(program.WaitForLine("* Filter: Settings file changed, reloading"));
  program.Send("1 INTF 3");
  program.Send("2 FILE " + message);
  program.Send("3 FILE " + program.Folder() + "/missing.msg");
  program.Send("4 KEY whatever");
  program.Send("5 QUIT");
  program.Send("6 FILE " + message);
  program.CloseInput();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Transcript();
  const std::vector<std::string> answers = {
      "1 INTF 3",
      "2 OK",
      "3 OK \"Error: File Not Found " + program.Folder() + "/missing.msg\"",
      "4 OK",
      "5 OK \"Filter is shut down and waiting for standard output to be closed\"",
      "6 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"",
  };
  EXPECT_EQ(program.Answers(), answers);
  const auto& lines = program.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "* Filter: Standard input closed...");
  EXPECT_EQ(lines.back(), "* Filter: Quitting");
}

TEST(DropProgram, ARequestThatBreaksTheLoopEndsTheProgramCleanly) {
  DropProgram program;
  program.WriteSettings(SettingsFile("drop_helper_enabled = NO;\n", "pw"));
  ASSERT_TRUE(program.Start());
  program.Send("1 CRASH");
  EXPECT_EQ(program.WaitForExit(), 1) << program.Transcript();
  EXPECT_EQ(program.Lines().back(), "* Filter: Unexpected error: unhandled exception request");
}

// Settings of a spam worker that reaches the script server as joe's delegate; the good worker
// has no scan mailbox and so never connects.
std::string ScriptedSettings(int port) {
  return SettingsFile(
      "  cgaccount = \"filter@example.com\";\n  drop_helper_enabled = YES;\n"
      "  drop_imapport = " +
          std::to_string(port) +
          ";\n  drop_imapaccount = joe;\n"
          "  drop_scanspambox = \"Scan/Spam\";\n",
      "pa\"ss");
}

TEST(DropProgram, MovesAllFoundMessagesInOneCommandToTheAccountsMailbox) {
  ScriptServer server({
      {"", "* OK ready\r\n"},
      {"TAG LOGIN \"filter@example.com\" \"pa\\\"ss\"", "TAG OK logged in\r\n"},
      {"TAG SELECT \"~joe/Drop/Spam\"", "* 3 EXISTS\r\nTAG OK [READ-WRITE] done\r\n"},
      {"TAG SEARCH UNDELETED", "* SEARCH 1 2 5\r\nTAG OK done\r\n"},
      {"TAG MOVE 1,2,5 \"~joe/Scan/Spam\"", "TAG BAD unknown command\r\n"},
      {"TAG LOGOUT", "", true},
  });
  DropProgram program;
  program.WriteSettings(ScriptedSettings(server.Port()));
  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(program.WaitForLine(
      "* IMAP: ERROR: Unable to copy messages from ~joe/Drop/Spam to ~joe/Scan/Spam. "
      "(Will retry later)"))
      << program.Transcript();
  EXPECT_EQ(server.Finish(), "");
  EXPECT_TRUE(program.WaitForLine(
      "* IMAP: ERROR: Staging mailbox for training message is not configured. Please configure "
      "it in Tarnquill. Nothing to do (will retry later). "));
  program.CloseInput();
  EXPECT_EQ(program.WaitForExit(), 0);
}

TEST(DropProgram, AnEmptyPasswordOrADeadServerIsReported) {
  struct Case {
    std::string settings;
    const char* line;
  };
  int deadPort = 0;
  {
    ScriptServer gone({});
    deadPort = gone.Port();
  }
  const Case kCases[] = {
      {SettingsFile("  drop_helper_enabled = YES;\n  drop_scanspambox = \"Scan/Spam\";\n", ""),
       "* IMAP: ERROR: IMAP Password is not configured. Please configure it in Tarnquill. "
       "Nothing to do (will retry later). "},
      {ScriptedSettings(deadPort),
       "* IMAP: ERROR: Unable to connect to host for IMAP fetching, verify your IP and PORT "
       "settings"},
  };
  for (const auto& c : kCases) drop_test::ExpectLine(c.settings, c.line);
}

}  // namespace

namespace {

// A server that takes the connection and never greets holds a worker in its read; at the end of
// the input the program still quits within its deadline, cutting the connection off.
TEST(DropProgram, ASilentServerDoesNotHoldTheEnd) {
  testsupport::SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  DropProgram program;
  program.WriteSettings(ScriptedSettings(silent.Port()));
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(silent.WaitForConnections(1));
  program.CloseInput();
  EXPECT_TRUE(program.WaitForLine(
      "* Filter: IMAP workers still busy after 10 seconds: cutting off their connections"))
      << program.Transcript();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Transcript();
  EXPECT_EQ(program.Lines().back(), "* Filter: Quitting");
}

}  // namespace
