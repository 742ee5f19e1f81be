// Listening sockets handed to the process: a server opening the address and port takes the
// handed socket (once), a socket handed for the port at another address is closed, and the
// starter's environment hands sockets to the process it names, which then clears it for its
// children. What a starter's faulty variables do is tested through the program
// (tests/app/handed_sockets_test.cpp).
#include "kel/sock/handed_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/handed_port.h"
#include "support/log_capture.h"

namespace {

using kel::sock::MakeAddress;
using kel::sock::OpenListener;
using kel::sock::Socket;

bool Connects(int port) {
  Socket client;
  return client.Create(false) && client.Connect(MakeAddress("127.0.0.1", port), false);
}

TEST(HandedListeners, AServerTakesTheHandedSocketOnceAndItClosesWithTheServer) {
  testsupport::HandedPort handed;
  handed.HandHere();
  const int port = handed.Port();
  Socket server;
  ASSERT_TRUE(OpenListener(server, MakeAddress("0.0.0.0", port), "Test"));
  // The same listening socket: the port is not bound a second time.
  Socket again;
  EXPECT_FALSE(OpenListener(again, MakeAddress("0.0.0.0", port), "Test"));
  EXPECT_EQ(again.Handle(), -1);
  EXPECT_TRUE(Connects(port));
  server.Close();
  EXPECT_FALSE(Connects(port));
}

TEST(HandedListeners, AWithdrawnSocketIsClosedAndAnOtherPortBindsItsOwn) {
  int port = 0;
  {
    testsupport::HandedPort handed;
    handed.HandHere();
    port = handed.Port();
    EXPECT_TRUE(Connects(port));
  }
  EXPECT_FALSE(Connects(port));  // nobody took it: withdrawn and closed
  Socket own;
  ASSERT_TRUE(OpenListener(own, MakeAddress("127.0.0.1", 0), "Test"));
  EXPECT_NE(own.Handle(), -1);
  own.Close();
}

// Puts a listening socket at the first handed descriptor for the test's length, keeping what was
// there.
class StarterDescriptor {
 public:
  explicit StarterDescriptor(int fd) {
    saved_ = ::fcntl(kel::sock::kFirstHandedDescriptor, F_DUPFD_CLOEXEC, 100);
    ::dup2(fd, kel::sock::kFirstHandedDescriptor);
  }
  ~StarterDescriptor() {
    if (saved_ >= 0) {
      ::dup2(saved_, kel::sock::kFirstHandedDescriptor);
      ::close(saved_);
    } else {
      ::close(kel::sock::kFirstHandedDescriptor);
    }
  }

 private:
  int saved_ = -1;
};

TEST(HandedListeners, TheEnvironmentHandsSocketsToTheProcessItNames) {
  testsupport::HandedPort handed;
  const int port = handed.Port();
  StarterDescriptor at(handed.Descriptor());
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  {
    testsupport::LogCapture log;
    EXPECT_EQ(kel::sock::AdoptStartersListeners(), 1u);
    EXPECT_NE(log.Text().find("* Filter: Handed sockets: took descriptor 3 (0.0.0.0:" +
                              std::to_string(port) + ")\n"),
              std::string::npos)
        << log.Text();
  }
  // Gone: a child program must not take the sockets for its own.
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(::fcntl(kel::sock::kFirstHandedDescriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Socket server;
  ASSERT_TRUE(OpenListener(server, MakeAddress("0.0.0.0", port), "Test"));
  EXPECT_EQ(server.Handle(), kel::sock::kFirstHandedDescriptor);
  // Closed by the server, which owns it now; the descriptor is put back by the fixture.
  server.Close();
}

// A handed socket serves only the address and port it is bound to: one for the port at another
// address is closed (it would answer where the server was not set to, and hold the port against
// the server's own bind), and the server binds its own.
TEST(HandedListeners, ASocketIsTakenOnlyForItsAddress) {
  const struct {
    bool handedLoopback;
    const char* opened;
    bool taken;
  } cases[] = {
      {false, "0.0.0.0", true},
      {true, "127.0.0.1", true},
      {true, "0.0.0.0", false},
      {false, "127.0.0.1", false},
  };
  // Where the handed socket is closed, the server binds the port anew; in that moment another
  // program (the tests running beside this one) may take the port as the source of a
  // connection of its own, and the bind fails as it should: that case runs again on a new port.
  constexpr int kAttempts = 5;
  for (const auto& c : cases) {
    for (int attempt = 1;; ++attempt) {
      testsupport::HandedPort handed(c.handedLoopback);
      handed.HandHere();
      const std::string port = std::to_string(handed.Port());
      const std::string handedAt = (c.handedLoopback ? "127.0.0.1:" : "0.0.0.0:") + port;
      const std::string openedAt = c.opened + std::string(":") + port;
      testsupport::LogCapture log;
      Socket server;
      const bool opened = OpenListener(server, MakeAddress(c.opened, handed.Port()), "Test");
      // Ended before any assertion, so that a failure's message is not captured with the log.
      const std::string text = log.Text();
      if (!opened && !c.taken && attempt < kAttempts) continue;
      ASSERT_TRUE(opened) << openedAt << ", attempt " << attempt << ": " << text;
      EXPECT_EQ(text, c.taken ? "* Test: Serving the socket handed for " + openedAt + "\n"
                              : "* Test: Closed the socket handed for " + handedAt +
                                    ": this server binds " + openedAt + "\n")
          << handedAt << " " << openedAt;
      EXPECT_TRUE(Connects(handed.Port())) << openedAt;
      server.Close();
      EXPECT_FALSE(Connects(handed.Port())) << openedAt;
      break;
    }
  }
}

// Handed, it is no server's: closed, so that no child program inherits it. Named by variables
// for another process, it may be this process's own, and stays.
TEST(HandedListeners, ADescriptorThatIsNoListeningSocketIsClosedWhenHanded) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  for (const bool handed : {true, false}) {
    SCOPED_TRACE(handed ? "handed" : "named for another process");
    StarterDescriptor at(pipeEnds[0]);
    ::setenv("LISTEN_PID", std::to_string(handed ? ::getpid() : ::getppid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "pipe", 1);
    testsupport::LogCapture log;
    EXPECT_EQ(kel::sock::AdoptStartersListeners(), 0u);
    const std::string text = log.Text();
    EXPECT_EQ(::fcntl(kel::sock::kFirstHandedDescriptor, F_GETFD) >= 0, !handed);
    if (handed) {
      EXPECT_EQ(text, "* Filter: Handed sockets: closed descriptor 3 (no listening socket)\n");
    }
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace
