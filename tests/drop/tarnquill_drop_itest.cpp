// The Drop module program against a real Dovecot on loopback: messages dropped into the staging
// mailboxes reach the scan mailboxes by MOVE, news during IDLE is acted on at once, and the
// errors of a wrong password and a missing mailbox come out as the administrator reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "drop/drop_program.h"
#include "kel/imap.h"
#include "support/dovecot_server.h"

namespace {

using drop_test::DropProgram;
using drop_test::SettingsFile;

const std::string kUser = "drop";
const std::string kPassword = "drop-pass";

std::string Message(const std::string& subject) {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject + "\r\n\r\nBody\r\n";
}

std::size_t Count(int port, const std::string& mailbox) {
  ImapSession session;
  session.Connect("127.0.0.1", port);
  session.Login(kUser, kPassword);
  session.Select(mailbox);
  const std::size_t count = session.SearchUndeleted().size();
  session.Logout();
  return count;
}

// Waits until each mailbox holds its number of messages; false when that does not happen soon.
bool WaitForCounts(int port, const std::vector<std::pair<std::string, std::size_t>>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool all = true;
    for (const auto& [mailbox, count] : wanted) all = all && Count(port, mailbox) == count;
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits until the server's log shows exactly that many IMAP sessions logged in and not yet
// disconnected; false when that does not happen soon. The login process and the mail process
// write their lines apart, so on a busy machine a short session's "Disconnected" may come before
// its "Login": each process is counted up and down, in whatever order its lines come.
bool WaitForOpenSessions(const std::string& logPath, std::size_t wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::map<std::string, int> logins;
    std::ifstream log(logPath);
    std::string line;
    while (std::getline(log, line)) {
      const auto login = line.find("Login: user=<" + kUser + ">");
      const auto mpid = line.find("mpid=");
      if (login != std::string::npos && mpid != std::string::npos) {
        ++logins[line.substr(mpid + 5, line.find(',', mpid) - mpid - 5)];
      } else if (line.find("Disconnected") != std::string::npos) {
        const auto start = line.find(")<");
        if (start != std::string::npos)
          --logins[line.substr(start + 2, line.find('>', start) - start - 2)];
      }
    }
    const auto open = static_cast<std::size_t>(std::count_if(
        logins.begin(), logins.end(), [](const auto& entry) { return entry.second > 0; }));
    if (open == wanted) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Settings(int port, const std::string& body, const std::string& password = kPassword) {
  return SettingsFile("  cgaccount = " + kUser +
                          ";\n  drop_helper_enabled = YES;\n  drop_imapport = " +
                          std::to_string(port) + ";\n" + body,
                      password);
}

TEST(DropDovecot, MovesDroppedMessagesAndStopsOnQuit) {
  testsupport::DovecotServer server(kUser, kPassword);
  ASSERT_TRUE(server.Available()) << server.Error();
  const int port = server.Port();
  for (const char* subject : {"spam 1", "spam 2", "spam 3"})
    ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Drop/Spam", Message(subject)));
  ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Drop/Good", Message("good 1")));
  // The scan mailboxes exist already, as the filter's setup makes them.
  ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Scan/Spam", Message("old")));
  ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Scan/Good", Message("old")));

  DropProgram program;
  program.WriteSettings(
      Settings(port, "  drop_scanspambox = \"Scan/Spam\";\n  drop_scangoodbox = \"Scan/Good\";\n"));
  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(WaitForCounts(
      port, {{"Drop/Spam", 0}, {"Scan/Spam", 4}, {"Drop/Good", 0}, {"Scan/Good", 2}}));

  // Both workers now wait in IDLE; a new message is moved as soon as it arrives.
  ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Drop/Good", Message("good 2")));
  EXPECT_TRUE(WaitForCounts(port, {{"Drop/Good", 0}, {"Scan/Good", 3}}));

  // QUIT ends both workers' IMAP sessions at once, while the requests are still being read.
  const std::string log = server.Folder() + "/dovecot.log";
  EXPECT_TRUE(WaitForOpenSessions(log, 2));
  program.Send("1 INTF 3");
  program.Send("2 QUIT");
  EXPECT_TRUE(program.WaitForLine("2 OK"));
  EXPECT_TRUE(WaitForOpenSessions(log, 0));

  program.CloseInput();
  // Well before the IDLE time-out of the workers.
  EXPECT_EQ(program.WaitForExit(std::chrono::seconds(20)), 0) << program.Transcript();
  EXPECT_EQ(program.Answers().front(), "1 INTF 3");
  EXPECT_EQ(program.Transcript().find("ERROR"), std::string::npos) << program.Transcript();
}

TEST(DropDovecot, AWrongPasswordAndAMissingMailboxAreReported) {
  testsupport::DovecotServer server(kUser, kPassword);
  ASSERT_TRUE(server.Available()) << server.Error();
  const int port = server.Port();
  const std::string boxes = "  drop_scanspambox = \"Scan/Spam\";\n  drop_goodbox = \"Drop\";\n";
  struct Case {
    std::string settings;
    const char* line;
  };
  // The wrong password last: the server slows down logins from an address after a failure.
  const Case kCases[] = {
      {Settings(port, boxes + "  drop_spambox = \"No/Such\";\n"),
       "* IMAP: ERROR: Unable to select the mailbox, verify your settings."},
      {Settings(port, boxes, "wrong"),
       "* IMAP: ERROR: Non-OK response from server, verify username and password. "
       "([AUTHENTICATIONFAILED] Authentication failed.)"},
  };
  for (const auto& c : kCases) drop_test::ExpectLine(c.settings, c.line);
}

}  // namespace
