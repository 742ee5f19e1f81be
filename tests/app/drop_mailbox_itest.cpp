// The Drop mailbox sessions against a real Dovecot on loopback, in process on a copy of the
// mail-server fixture with real token sets: three dropped messages are fetched, copied to the
// backup mailbox, deleted, learned and their files removed; a reset ends the IDLE at once; a
// stop ends the thread; the connection, login and mailbox errors come out as the administrator
// reads them. Waits are bounded, never sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bigint/descipher.h"
#include "core/command_line.h"
#include "kel/codecs.h"
#include "kel/files.h"
#include "kel/imap.h"
#include "learn/learning_fixture.h"
#include "support/dovecot_server.h"

namespace {

const std::string kUser = "tq";
const std::string kPassword = "tq-pass";

bool WaitFor(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t MailboxCount(int port, const std::string& mailbox) {
  ImapSession session;
  session.Connect("127.0.0.1", port);
  session.Login(kUser, kPassword);
  session.Select(mailbox);
  const std::size_t count = session.SearchUndeleted().size();
  session.Logout();
  return count;
}

// Standard output into a file the test reads while the session thread writes.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~OutputFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // What went to the file, failures of the test among it, shows in the test's output.
    std::ifstream file(path_, std::ios::binary);
    std::fputs(std::string(std::istreambuf_iterator<char>(file), {}).c_str(), stdout);
  }
  bool Has(const std::string& line) {
    std::fflush(stdout);
    std::ifstream file(path_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return text.find(line + "\n") != std::string::npos;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class DropMailbox : public liststest::LearningTest {
 protected:
  void SetUp() override {
    LearningTest::SetUp();
    if (!server_.Available()) GTEST_SKIP() << server_.Error();
    kel::MakePath(base_ / "Drop", true);
    app_.SetRecipientCipher(std::make_shared<const DESCipher>("test phrase"));
    Set({{"drop_ip", "127.0.0.1"},
         {"drop_imapport", std::to_string(server_.Port())},
         {"cgaccount", kUser},
         {"cgpassword", kPassword}});
  }
  void TearDown() override {
    if (thread_.joinable()) Stop();
    CommandLine() = CommandLineValues();
    LearningTest::TearDown();
  }

  // A message to john@mail.example.com (who may train) from an outside sender.
  std::string Message(const std::string& word) {
    const std::string recipients =
        kel::Base64Encode(app_.GetRecipientCipher()->Encrypt("john@mail.example.com"));
    return "Return-Path: <eve@outside.example>\r\nX-Orig-Recipients: " + recipients +
           "\r\nFrom: eve@outside.example\r\nSubject: " + word + "\r\nMessage-ID: <" + word +
           "@outside.example>\r\n\r\n" + word + " " + word + "\r\n";
  }

  void Start(bool spam) {
    thread_ = std::thread([this, spam] { app_.Threads().RunDropMailbox(spam); });
  }
  // A session that ends within this did not wait out its IDLE (minutes); the bound leaves room
  // for a loaded machine's logout exchange.
  static constexpr int kPromptStopMs = 5000;
  // As the filter stops its module threads: the flag, then the logouts that end an IDLE.
  std::chrono::milliseconds Stop() {
    const auto start = std::chrono::steady_clock::now();
    app_.State().SetQuitting();
    app_.Threads().DropSession(true).Logout();
    app_.Threads().DropSession(false).Logout();
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  void ExpectError(const std::vector<std::pair<std::string, std::string>>& settings,
                   const std::string& line) {
    Set(settings);
    OutputFile out(base_ / "out.log");
    Start(true);
    EXPECT_TRUE(WaitFor([&] { return out.Has(line); })) << line;
    EXPECT_LT(Stop().count(), kPromptStopMs);
  }

  testsupport::DovecotServer server_{kUser, kPassword};
  std::thread thread_;
};

TEST_F(DropMailbox, FetchesCopiesDeletesAndLearns) {
  const int port = server_.Port();
  for (const char* word : {"spamone", "spamtwo", "spamthree"}) {
    ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Drop/Spam", Message(word)));
  }
  ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Drop_Backup/Spam", Message("x")));
  Set({{"drop_movespam", "YES"}});
  // A progress line for every message, as a long pass writes one every so often.
  CommandLine().progress_seconds = 0;
  OutputFile out(base_ / "out.log");
  Start(true);
  ASSERT_TRUE(WaitFor([&] { return tokens_->GetMessageCount(true) == 3; }));
  EXPECT_EQ(Count(true, "spamtwo"), 2);
  EXPECT_EQ(MailboxCount(port, "Drop/Spam"), 0u);
  EXPECT_EQ(MailboxCount(port, "Drop_Backup/Spam"), 4u);
  EXPECT_TRUE(WaitFor([&] {
    kel::DirIterator left(base_ / "Drop/ImapSpam");
    return !left.Next();
  }));
  EXPECT_TRUE(out.Has("* IMAP: Retrieving Spam DropMailbox contents"));
  for (const char* line : {"* IMAP: Progress: fetched 1 of 3 Spam DropMailbox messages",
                           "* IMAP: Progress: fetched 2 of 3 Spam DropMailbox messages",
                           "* IMAP: Progress: learned 1 of 3 Spam DropMailbox messages",
                           "* IMAP: Progress: learned 2 of 3 Spam DropMailbox messages"})
    EXPECT_TRUE(WaitFor([&] { return out.Has(line); })) << line;
  EXPECT_TRUE(WaitFor([&] {
    return out.Has("* Training: Learning from (drop) [<spamone@outside.example>] \"spamone\"");
  }));
  // The sender went onto the recipient's black list.
  EXPECT_TRUE(Lists().IsListed({"eve", "outside.example"}, true, {"john", "mail.example.com"}));

  // Idling now; news is taken at once.
  ASSERT_TRUE(
      WaitFor([&] { return app_.Threads().DropSession(true).GetState() == ImapSession::kIdling; }));
  ASSERT_TRUE(testsupport::ImapAppend(port, kUser, kPassword, "Drop/Spam", Message("spamfour")));
  EXPECT_TRUE(WaitFor([&] { return tokens_->GetMessageCount(true) == 4; }));

  // A reset (the Drop settings saved) ends the IDLE within its half-second step; the bound leaves
  // room for a loaded machine's logout exchange.
  ASSERT_TRUE(
      WaitFor([&] { return app_.Threads().DropSession(true).GetState() == ImapSession::kIdling; }));
  const auto reset = std::chrono::steady_clock::now();
  app_.Threads().DropSession(true).RequestReset();  // what ResetDropSessions asks of both sessions
  ASSERT_TRUE(
      WaitFor([&] { return app_.Threads().DropSession(true).GetState() == ImapSession::kClosed; }));
  EXPECT_LT(std::chrono::steady_clock::now() - reset, std::chrono::milliseconds(kPromptStopMs));
  EXPECT_LT(Stop().count(), kPromptStopMs);
  EXPECT_FALSE(out.Has("ERROR"));
}

// Each error is logged as it comes, and the session tries again later.
TEST_F(DropMailbox, RefusedConnection) {
  ExpectError({{"drop_imapport", "1"}},
              "* IMAP: ERROR: Unable to connect to host for IMAP fetching, verify your IP and PORT "
              "settings");
}

TEST_F(DropMailbox, MissingMailbox) {
  ExpectError({{"drop_spambox", "No/Such"}},
              "* IMAP: ERROR: Unable to select the mailbox, verify your settings.");
}

TEST_F(DropMailbox, WrongPassword) {
  ExpectError({{"cgpassword", "wrong"}},
              "* IMAP: ERROR: Non-OK response from server, verify username and password. "
              "([AUTHENTICATIONFAILED] Authentication failed.)");
}

}  // namespace
