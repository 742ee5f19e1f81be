// The Drop mailbox session against a scripted IMAP server, for what a real server will not do on
// demand: a message cut off in the middle of its literal leaves no partial file behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kel/files.h"
#include "kel/imap.h"
#include "learn/learning_fixture.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace {

using testsupport::ScriptServer;

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class DropMailboxScript : public liststest::LearningTest {};

TEST_F(DropMailboxScript, ACutOffMessageLeavesNoPartialFile) {
  // The literal announces far more than comes; the server then goes away.
  ScriptServer server({
      {"", "* OK ready\r\n"},
      {"TAG LOGIN \"tq\" \"pw\"", "TAG OK\r\n"},
      {"TAG SELECT \"Drop/Spam\"", "TAG OK\r\n"},
      {"TAG SEARCH UNDELETED", "* SEARCH 1\r\nTAG OK\r\n"},
      {"TAG FETCH 1 RFC822", "* 1 FETCH (RFC822 {999999999}\r\n" + std::string(70000, 'x'), true},
  });
  kel::MakePath(base_ / "Drop", true);
  Set({{"drop_ip", "127.0.0.1"},
       {"drop_imapport", std::to_string(server.Port())},
       {"cgaccount", "tq"},
       {"cgpassword", "pw"}});
  testsupport::LogCapture log;
  std::thread session([this] { app_.Threads().RunDropMailbox(true); });
  // Once the fetch was asked for, the session ends the pass with the error and logs out.
  const bool ended = WaitFor([&] {
    const std::vector<std::string> received = server.Received();
    return !received.empty() && received.back() == "TAG FETCH 1 RFC822" &&
           app_.Threads().DropSession(true).GetState() == ImapSession::kClosed;
  });
  app_.State().SetQuitting();
  app_.Threads().DropSession(true).Logout();
  session.join();
  EXPECT_TRUE(ended);
  EXPECT_NE(log.Text().find("* IMAP: ERROR: Connection with server reset, aborting."),
            std::string::npos);
  EXPECT_EQ(server.Finish(), "");
  kel::DirIterator left(base_ / "Drop/ImapSpam");
  EXPECT_FALSE(left.Next()) << left.Name();
}

}  // namespace
