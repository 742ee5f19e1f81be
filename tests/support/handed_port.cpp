#include "support/handed_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kel/sock/handed_listeners.h"

namespace testsupport {

namespace {

unsigned short BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

HandedPort::HandedPort(bool loopback) {
  if (!socket_.Create(false) ||
      !socket_.Listen(kel::sock::MakeAddress(loopback ? "127.0.0.1" : "0.0.0.0", 0))) {
    ADD_FAILURE() << "no listening socket to hand: " << std::strerror(errno);
    socket_.Close();
    return;
  }
  port_ = BoundPort(socket_.Handle());
}

HandedPort::~HandedPort() {
  // A socket handed here may be a running server's now: only what none took is closed.
  if (handedHere_)
    kel::sock::WithdrawHandedListener(port_);
  else
    socket_.Close();
}

void HandedPort::HandHere() {
  if (handedHere_ || port_ == 0) return;
  kel::sock::HandListener(socket_);
  handedHere_ = true;
}

void HandedPort::Close() {
  if (!handedHere_) socket_.Close();
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "no port to refuse on: " << std::strerror(errno);
    return;
  }
  port_ = BoundPort(fd_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

pid_t StartChild(const ChildStart& start) {
  // Everything the child needs is made before the fork: between fork and exec a child of a
  // threaded process may only make async-signal-safe calls.
  std::vector<std::string> environment;
  // The starter's own count and process id; LISTEN_FDNAMES passes when a test gives it.
  for (const std::string& entry : start.environment)
    if (entry.rfind("LISTEN_FDS=", 0) != 0 && entry.rfind("LISTEN_PID=", 0) != 0)
      environment.push_back(entry);
  const std::size_t count = start.listeners.size();
  if (count > 0)
    environment.push_back("LISTEN_FDS=" +
                          (start.listenCount.empty() ? std::to_string(count) : start.listenCount));
  if (count > 0 && start.listenPidOfAnother)
    environment.push_back("LISTEN_PID=" + std::to_string(::getpid()));
  const bool ownPid = count > 0 && !start.listenPidOfAnother;
  // Filled in by the child with its own process id; room for any pid_t in decimal.
  char pidEntry[32] = "LISTEN_PID=";
  const std::size_t pidAt = std::strlen(pidEntry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  if (ownPid) envp.push_back(pidEntry);
  envp.push_back(nullptr);
  std::vector<std::string> arguments = start.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int firstFree = kel::sock::kFirstHandedDescriptor + static_cast<int>(count);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child.
  if (start.input >= 0) ::dup2(start.input, 0);
  if (start.output >= 0) ::dup2(start.output, 1);
  if (start.error >= 0) ::dup2(start.error, 2);
  // First above the target numbers, so that no listener is overwritten by another's move.
  int moved[kel::sock::kMaxHandedDescriptors];
  for (std::size_t i = 0; i < count && i < std::size(moved); ++i)
    moved[i] = ::fcntl(start.listeners[i], F_DUPFD, firstFree);
  for (std::size_t i = 0; i < count && i < std::size(moved); ++i) {
    ::dup2(moved[i], kel::sock::kFirstHandedDescriptor + static_cast<int>(i));
    ::close(moved[i]);
  }
  if (!start.folder.empty() && ::chdir(start.folder.c_str()) != 0) ::_exit(127);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(s, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (ownPid) {
    char digits[24];
    std::size_t n = 0;
    for (pid_t self = ::getpid(); self > 0 && n < sizeof digits; self /= 10)
      digits[n++] = static_cast<char>('0' + self % 10);
    std::size_t at = pidAt;
    while (n > 0 && at + 1 < sizeof pidEntry) pidEntry[at++] = digits[--n];
    pidEntry[at] = '\0';
  }
  ::execve(start.path.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace testsupport
