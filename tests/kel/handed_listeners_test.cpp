// Listening sockets handed to the process: a server opening the port takes the handed socket
// (once), and the starter's environment hands sockets only to the process it names, which then
// clears it for its children.
#include "kel/sock/handed_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/handed_port.h"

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
  ASSERT_TRUE(OpenListener(server, MakeAddress("0.0.0.0", port)));
  // The same listening socket: the port is not bound a second time.
  Socket again;
  EXPECT_FALSE(OpenListener(again, MakeAddress("0.0.0.0", port)));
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
  ASSERT_TRUE(OpenListener(own, MakeAddress("127.0.0.1", 0)));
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

TEST(HandedListeners, TheEnvironmentHandsSocketsOnlyToTheProcessItNames) {
  testsupport::HandedPort handed;
  const int port = handed.Port();
  StarterDescriptor at(handed.Descriptor());
  const struct {
    const char* what;
    long pid;
    const char* count;
    std::size_t adopted;
  } cases[] = {
      {"another process", static_cast<long>(::getpid()) + 1, "1", 0},
      {"no count", static_cast<long>(::getpid()), "", 0},
      {"too many", static_cast<long>(::getpid()), "100000", 0},
      {"this process", static_cast<long>(::getpid()), "1", 1},
  };
  for (const auto& c : cases) {
    ::setenv("LISTEN_PID", std::to_string(c.pid).c_str(), 1);
    ::setenv("LISTEN_FDS", c.count, 1);
    EXPECT_EQ(kel::sock::AdoptStartersListeners(), c.adopted) << c.what;
    // Gone either way: a child program must not take the sockets for its own.
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr) << c.what;
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << c.what;
  }
  EXPECT_EQ(::fcntl(kel::sock::kFirstHandedDescriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Socket server;
  ASSERT_TRUE(OpenListener(server, MakeAddress("0.0.0.0", port)));
  EXPECT_EQ(server.Handle(), kel::sock::kFirstHandedDescriptor);
  // Closed by the server, which owns it now; the descriptor is put back by the fixture.
  server.Close();
}

TEST(HandedListeners, ADescriptorThatIsNoListeningSocketIsLeftAlone) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  {
    StarterDescriptor at(pipeEnds[0]);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    EXPECT_EQ(kel::sock::AdoptStartersListeners(), 0u);
    EXPECT_EQ(::fcntl(kel::sock::kFirstHandedDescriptor, F_GETFD) & FD_CLOEXEC, 0);
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace
