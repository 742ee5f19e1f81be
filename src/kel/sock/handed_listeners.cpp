#include "kel/sock/handed_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kel/log.h"

namespace kel::sock {
namespace {

constexpr const char* kModule = "Filter";

// The address (network order) and port a handed socket is bound to.
using BoundAt = std::pair<std::uint32_t, std::uint16_t>;

// Guards Handed() alone; nothing else is locked while it is held.
std::mutex& HandedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<BoundAt, Socket>& Handed() {
  static std::map<BoundAt, Socket> handed;
  return handed;
}

std::string Text(const BoundAt& at) {
  char address[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = at.first;
  ::inet_ntop(AF_INET, &in, address, sizeof address);
  return std::string(address) + ":" + std::to_string(at.second);
}

bool IsListeningSocket(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value != 0;
}

// Where a listening IPv4 TCP socket is bound; false for anything else.
bool ListeningAt(int fd, BoundAt& at) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM ||
      !IsListeningSocket(fd))
    return false;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      bound.sin_family != AF_INET)
    return false;
  at = {bound.sin_addr.s_addr, ntohs(bound.sin_port)};
  return true;
}

// A whole decimal number from 0 up, the whole text; -1 for anything else.
long NumberOf(const std::string& text) {
  long value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0 ? value : -1;
}

// An environment variable's text as the log may show it.
std::string Quoted(const std::string& text) { return "\"" + PeerTextForLog(text) + "\""; }

// Why the environment hands this process nothing; empty when it hands count sockets.
std::string WhyRefused(const char* pid, const char* count, long& handed) {
  handed = count != nullptr ? NumberOf(count) : -1;
  if (count == nullptr) return "LISTEN_FDS is not set";
  if (handed < 1 || handed > kMaxHandedDescriptors)
    return "LISTEN_FDS " + Quoted(count) + " is not a count from 1 to " +
           std::to_string(kMaxHandedDescriptors);
  if (pid == nullptr) return "LISTEN_PID is not set";
  const long named = NumberOf(pid);
  if (named < 1) return "LISTEN_PID " + Quoted(pid) + " is not a process id";
  if (named != static_cast<long>(::getpid()))
    return "LISTEN_PID " + std::to_string(named) + " names another process than this one (" +
           std::to_string(::getpid()) + ")";
  return {};
}

// Where the environment the process was started with lies, which /proc/PID/environ shows
// whatever unsetenv did since; false when /proc does not say.
bool StartEnvironment(std::uintptr_t& start, std::uintptr_t& end) {
  std::ifstream file("/proc/self/stat");
  std::string stat;
  std::getline(file, stat);
  // The fields after the command's name, whose closing parenthesis is the last one: the third
  // field first, env_start and env_end the 50th and 51st.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 51 && fields >> field; ++number) {
    if (number == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 51) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  return start != 0 && end > start;
}

// Removes the variable from the environment, and its text from the environment the process was
// started with, where whoever reads /proc/PID/environ would take it as still in force.
void ForgetVariable(const char* name) {
  const std::size_t length = std::strlen(name);
  std::vector<char*> entries;
  for (char** at = environ; at != nullptr && *at != nullptr; ++at)
    if (std::strncmp(*at, name, length) == 0 && (*at)[length] == '=') entries.push_back(*at);
  ::unsetenv(name);
  std::uintptr_t start = 0, end = 0;
  if (entries.empty() || !StartEnvironment(start, end)) return;
  for (char* entry : entries) {
    const auto at = reinterpret_cast<std::uintptr_t>(entry);
    const std::size_t size = std::strlen(entry);
    // Only inside that block: a text setenv made may be kept by the C library for reuse.
    if (at >= start && at + size <= end) std::memset(entry, 0, size);
  }
}

void Append(std::string& list, const std::string& item) {
  if (!list.empty()) list += ", ";
  list += item;
}

}  // namespace

void HandListener(Socket listener) {
  BoundAt at;
  if (!ListeningAt(listener.Handle(), at)) return;
  std::lock_guard<std::mutex> lock(HandedMutex());
  auto [found, added] = Handed().try_emplace(at, listener);
  if (!added) {
    found->second.Close();
    found->second = listener;
  }
}

void WithdrawHandedListener(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(HandedMutex());
  for (auto at = Handed().begin(); at != Handed().end();) {
    if (at->first.second == port) {
      at->second.Close();
      at = Handed().erase(at);
    } else {
      ++at;
    }
  }
}

std::size_t AdoptStartersListeners() {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  if (pidText == nullptr && countText == nullptr) {
    ForgetVariable("LISTEN_FDNAMES");
    return 0;
  }
  long count = -1;
  const std::string refused = WhyRefused(pidText, countText, count);
  // The variables are for this process only: a child program must not read them as its own.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ForgetVariable(name);

  // Taken, the variables name the handed descriptors: each one no server can use is closed,
  // whatever it is, so that no client waits in a backlog that nobody accepts from and no child
  // program inherits it. Refused, they say nothing sure about which descriptors were handed:
  // every listening socket where a starter puts them is closed, and other descriptors, which may
  // be this process's own, are left alone.
  const long last = kFirstHandedDescriptor +
                    (count >= 1 && count <= kMaxHandedDescriptors ? count : kMaxHandedDescriptors);
  std::string taken, closed;
  std::size_t adopted = 0;
  for (int fd = kFirstHandedDescriptor; fd < last; ++fd) {
    const std::string name = "descriptor " + std::to_string(fd);
    BoundAt at;
    const bool usable = ListeningAt(fd, at);
    if (!refused.empty() || !usable) {
      const bool listening = IsListeningSocket(fd);
      if (listening || (refused.empty() && ::fcntl(fd, F_GETFD) >= 0)) {
        ::close(fd);
        Append(closed, usable      ? name + " (" + Text(at) + ")"
                       : listening ? name + " (no IPv4 TCP socket)"
                                   : name + " (no listening socket)");
      }
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    const int status = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      ::close(fd);
      Append(closed, name + " (" + Text(at) + ", its flags could not be set)");
      continue;
    }
    HandListener(Socket(fd));
    Append(taken, name + " (" + Text(at) + ")");
    ++adopted;
  }

  std::string line = refused.empty() ? "Handed sockets: " : "Handed sockets ignored: " + refused;
  if (!taken.empty()) line += "took " + taken;
  if (!closed.empty())
    line += std::string(refused.empty() && taken.empty() ? "" : "; ") + "closed " + closed;
  if (refused.empty() && taken.empty() && closed.empty()) line += "none of them is open";
  logline(kModule) << line;
  return adopted;
}

bool OpenListener(Socket& listener, const sockaddr_in& address, const char* server) {
  const BoundAt wanted{address.sin_addr.s_addr, ntohs(address.sin_port)};
  std::string closedText;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(HandedMutex());
    for (auto at = Handed().begin(); wanted.second != 0 && at != Handed().end();) {
      if (at->first.second != wanted.second) {
        ++at;
      } else if (at->first == wanted) {
        listener.Close();
        listener = at->second;
        taken = true;
        at = Handed().erase(at);
      } else {
        // The port's socket at another address: serving it would answer where the server was
        // not set to, and keeping it would hold the port against the server's own bind.
        at->second.Close();
        Append(closedText, Text(at->first));
        at = Handed().erase(at);
      }
    }
  }
  if (!closedText.empty())
    logline(server) << "Closed the socket handed for " << closedText << ": this server binds "
                    << Text(wanted);
  if (taken) {
    logline(server) << "Serving the socket handed for " << Text(wanted);
    return true;
  }
  if (listener.Create(false) && listener.Listen(address)) return true;
  listener.Close();
  return false;
}

}  // namespace kel::sock
