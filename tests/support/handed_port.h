// Ports a test's servers own from the start. The test binds a listening socket on a port the
// kernel chooses and hands it to the server, which serves on it instead of binding the port
// again (kel/sock/handed_listeners.h): in this process, or in a child program started with it
// (descriptors from 3 on, named by LISTEN_FDS and LISTEN_PID). No number is picked first and
// bound later, so nothing else on the machine can take the port in between.
//
//   testsupport::HandedPort web;
//   web.HandHere();                       // a server of this process opening web.Port() takes it
//   options.listeners = {web.Descriptor()};  // or: a child program started with it
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "kel/sock/socket.h"

namespace testsupport {

class HandedPort {
 public:
  // Listens on every address (on 127.0.0.1 when loopback) at a port of the kernel's choosing;
  // a failure fails the test and leaves Port() 0.
  explicit HandedPort(bool loopback = false);
  // Withdraws a socket handed here that no server took, and closes the test's own copy.
  ~HandedPort();
  HandedPort(const HandedPort&) = delete;
  HandedPort& operator=(const HandedPort&) = delete;

  unsigned short Port() const { return port_; }
  // The listening descriptor, to hand to a child program; -1 once handed here or closed.
  int Descriptor() const { return handedHere_ ? -1 : socket_.Handle(); }
  // Hands the socket to the servers of this process: the first to open the port takes it (and
  // closes it when it stops).
  void HandHere();
  // Closes the test's copy, once a child program holds its own: when the child ends, the port is
  // closed.
  void Close();

 private:
  kel::sock::Socket socket_;
  unsigned short port_ = 0;
  bool handedHere_ = false;
};

// A port bound on every address but not listening, for the life of the object: a connection to
// it is refused and no server can bind it, so it stays "a port where nothing listens".
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// What a child program is started with.
struct ChildStart {
  std::string path;                         // the program file
  std::vector<std::string> arguments;       // the whole argument vector, its name first
  std::vector<std::string> environment;     // "NAME=value" entries
  int input = -1, output = -1, error = -1;  // descriptors for 0, 1, 2; -1 keeps the test's
  std::string folder;                       // working folder; empty keeps the test's
  std::vector<int> listeners;  // handed as descriptors 3, 4, ... with LISTEN_FDS and LISTEN_PID
  std::string listenCount;     // LISTEN_FDS's text in place of the count; empty: the count
  bool listenPidOfAnother = false;  // LISTEN_PID names the test's process instead of the child
};

// Starts the child (fork and exec, so that LISTEN_PID can name it) with the default actions of
// the stop signals and no blocked signal; its process id, or -1 when it could not be forked.
pid_t StartChild(const ChildStart& start);

}  // namespace testsupport
