#include "kel/sock/handed_listeners.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace kel::sock {
namespace {

std::mutex& HandedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::uint16_t, Socket>& Handed() {
  static std::map<std::uint16_t, Socket> handed;
  return handed;
}

// The port a listening IPv4 TCP socket is bound to; 0 for anything else.
std::uint16_t ListeningPort(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return 0;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value == 0) return 0;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      bound.sin_family != AF_INET)
    return 0;
  return ntohs(bound.sin_port);
}

// A whole decimal number of the environment, -1 when absent or not one.
long EnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : -1;
}

}  // namespace

void HandListener(Socket listener) {
  const std::uint16_t port = ListeningPort(listener.Handle());
  if (port == 0) return;
  std::lock_guard<std::mutex> lock(HandedMutex());
  auto [at, added] = Handed().try_emplace(port, listener);
  if (!added) {
    at->second.Close();
    at->second = listener;
  }
}

void WithdrawHandedListener(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(HandedMutex());
  const auto found = Handed().find(port);
  if (found == Handed().end()) return;
  found->second.Close();
  Handed().erase(found);
}

std::size_t AdoptStartersListeners() {
  const long pid = EnvironmentNumber("LISTEN_PID");
  const long count = EnvironmentNumber("LISTEN_FDS");
  // The variables are for this process only: a child program must not read them as its own.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (pid != static_cast<long>(::getpid()) || count <= 0 || count > kMaxHandedDescriptors) return 0;
  std::size_t adopted = 0;
  for (int fd = kFirstHandedDescriptor; fd < kFirstHandedDescriptor + count; ++fd) {
    if (ListeningPort(fd) == 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) continue;
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) continue;
    HandListener(Socket(fd));
    ++adopted;
  }
  return adopted;
}

bool OpenListener(Socket& listener, const sockaddr_in& address) {
  {
    std::lock_guard<std::mutex> lock(HandedMutex());
    const auto found = Handed().find(ntohs(address.sin_port));
    if (found != Handed().end() && address.sin_port != 0) {
      listener.Close();
      listener = found->second;
      Handed().erase(found);
      return true;
    }
  }
  if (listener.Create(false) && listener.Listen(address)) return true;
  listener.Close();
  return false;
}

}  // namespace kel::sock
