// The IMAP client against a real Dovecot server started on loopback for this test.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "kel/exception.h"
#include "kel/imap.h"
#include "support/dovecot_server.h"

namespace {

const std::string kUser = "drop";
const std::string kPassword = "se\"cret";

std::string Message(int n) {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: test " + std::to_string(n) +
         "\r\n\r\nBody line " + std::to_string(n) + "\r\n";
}

TEST(ImapDovecot, DrainsAMailboxAndWaitsForNews) {
  testsupport::DovecotServer server(kUser, kPassword);
  ASSERT_TRUE(server.Available()) << server.Error();
  ASSERT_TRUE(testsupport::ImapAppend(server.Port(), kUser, "se\\\"cret", "Drop/Good", Message(1)));
  ASSERT_TRUE(testsupport::ImapAppend(server.Port(), kUser, "se\\\"cret", "Drop/Good", Message(2)));
  ASSERT_TRUE(testsupport::ImapAppend(server.Port(), kUser, "se\\\"cret", "Scan", Message(0)));

  ImapSession session;
  session.Connect("127.0.0.1", server.Port());
  EXPECT_THROW(session.Login(kUser, "wrong"), kel::InvalidLoginException);
  session.Login(kUser, kPassword);
  EXPECT_THROW(session.Select("No/Such"), kel::InvalidMailboxException);
  session.Select("Drop/Good");

  const auto numbers = session.SearchUndeleted();
  ASSERT_EQ(numbers, (std::list<int>{1, 2}));
  for (int n : numbers) {
    std::ostringstream out;
    EXPECT_TRUE(session.Fetch(n, out));
    EXPECT_EQ(out.str(), Message(n));
  }
  EXPECT_NO_THROW(session.Copy(numbers, "Scan")) << session.LastResponse();
  EXPECT_NO_THROW(session.Delete(numbers)) << session.LastResponse();
  EXPECT_NO_THROW(session.Expunge()) << session.LastResponse();
  EXPECT_TRUE(session.SearchUndeleted().empty());

  // News from a second session ends the IDLE wait. Any untagged line the server sends ends it
  // too (the drop loop answers each wake-up with a new search), so a busy server may wake the
  // session before the message is there: wait again then, a few times at most.
  std::thread appender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testsupport::ImapAppend(server.Port(), kUser, "se\\\"cret", "Drop/Good", Message(3));
  });
  std::list<int> found;
  for (int wake = 0; wake < 5 && found.empty(); ++wake) {
    session.Idle();
    EXPECT_EQ(session.GetState(), ImapSession::kSelected);
    found = session.SearchUndeleted();
  }
  appender.join();
  EXPECT_EQ(found, (std::list<int>{1}));

  // A reset asked for from another thread ends the next wait.
  std::thread resetter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (session.GetState() != ImapSession::kIdling &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session.RequestReset();
  });
  EXPECT_THROW(session.Idle(), kel::ExternalResetException);
  resetter.join();
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);

  // The copies arrived in the other mailbox.
  session.Connect("127.0.0.1", server.Port());
  session.Login(kUser, kPassword);
  session.Select("Scan");
  EXPECT_EQ(session.SearchUndeleted().size(), 3u);
  session.Logout();
  EXPECT_EQ(session.GetState(), ImapSession::kClosed);
}

}  // namespace
