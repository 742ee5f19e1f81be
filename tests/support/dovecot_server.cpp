#include "support/dovecot_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/handed_port.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
// Longest wait for the greeting of a fresh Dovecot: it starts its login process first.
constexpr int kGreetingWaitMs = 30000;

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until a line starting with tag arrives; true when it says OK.
bool AwaitTagged(int fd, const std::string& tag, std::string& buffer, int waitMs = 10000) {
  for (;;) {
    std::size_t start = 0;
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
      const std::string line = buffer.substr(start, end - start);
      start = end + 1;
      if (line.rfind(tag + " ", 0) == 0) {
        buffer.erase(0, start);
        return line.rfind(tag + " OK", 0) == 0;
      }
    }
    buffer.erase(0, start);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// True when a connection to port gets the IMAP greeting within kGreetingWaitMs.
bool Greets(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  std::string buffer;
  const bool greeted = AwaitTagged(fd, "*", buffer, kGreetingWaitMs);
  ::close(fd);
  return greeted;
}

void SendAll(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

DovecotServer::DovecotServer(const std::string& user, const std::string& password) {
  if (::access(kDovecot, X_OK) != 0) {
    error_ = "dovecot is not installed";
    return;
  }
  char pattern[] = "/tmp/tq-dovecot-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "no temporary folder";
    return;
  }
  folder_ = pattern;
  ::chmod(folder_.c_str(), 0755);
  namespace fs = std::filesystem;
  fs::create_directories(folder_ + "/run");
  fs::create_directories(folder_ + "/home");
  // Mail is owned by the user Dovecot switches to: nobody when we are root, else ourselves.
  const bool root = ::geteuid() == 0;
  const unsigned uid = root ? 65534 : ::geteuid();
  const unsigned gid = root ? 65534 : ::getegid();
  if (root && ::chown((folder_ + "/home").c_str(), uid, gid) != 0) {
    error_ = "cannot hand the mail folder to nobody";
    return;
  }
  std::ofstream(folder_ + "/passwd") << user << ":{PLAIN}" << password << "\n";
  // Dovecot takes a listening socket handed to it for the port its listener names (the
  // socket-activation environment), so the test binds the port and Dovecot never does.
  HandedPort listener(true);
  if (listener.Port() == 0) {
    error_ = "no listening socket for dovecot";
    return;
  }
  port_ = listener.Port();
  std::ofstream conf(folder_ + "/dovecot.conf");
  conf << "base_dir = " << folder_ << "/run\n"
       << "state_dir = " << folder_ << "/run/state\n"
       << "log_path = " << folder_ << "/dovecot.log\n"
       << "listen = 127.0.0.1\nprotocols = imap\nssl = no\n"
       << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
       << "first_valid_uid = 1\nmail_location = maildir:~/Maildir\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n}\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << folder_
       << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid
       << " home=" << folder_ << "/home/%u\n}\n"
       << "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n"
       << "    port = " << port_ << "\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n";
  if (!root) {
    const char* name = std::getenv("USER");
    conf << "default_internal_user = " << (name ? name : "nobody") << "\n"
         << "default_login_user = " << (name ? name : "nobody") << "\n";
  }
  conf.close();

  ChildStart start;
  start.path = kDovecot;
  start.arguments = {kDovecot, "-F", "-c", folder_ + "/dovecot.conf"};
  for (char** e = environ; *e != nullptr; ++e) start.environment.emplace_back(*e);
  start.listeners = {listener.Descriptor()};
  const pid_t pid = StartChild(start);
  listener.Close();  // Dovecot's own now: the port closes when it ends
  if (pid < 0) {
    error_ = "dovecot did not start";
    return;
  }
  // The socket queues connections from the start: ready is when Dovecot greets on one.
  if (Greets(port_)) {
    pid_ = pid;
    return;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::ifstream log(folder_ + "/dovecot.log");
  error_ = "dovecot did not listen: " + std::string(std::istreambuf_iterator<char>(log), {});
}

DovecotServer::~DovecotServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

bool ImapAppend(int port, const std::string& user, const std::string& password,
                const std::string& mailbox, const std::string& message) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  std::string buffer;
  bool ok = AwaitTagged(fd, "*", buffer);  // the greeting: "* OK"
  SendAll(fd, "a LOGIN \"" + user + "\" \"" + password + "\"\r\n");
  ok = ok && AwaitTagged(fd, "a", buffer);
  SendAll(fd, "b CREATE \"" + mailbox + "\"\r\n");
  AwaitTagged(fd, "b", buffer);  // fails harmlessly when the mailbox exists
  SendAll(fd, "c APPEND \"" + mailbox + "\" {" + std::to_string(message.size()) + "+}\r\n" +
                  message + "\r\n");
  ok = ok && AwaitTagged(fd, "c", buffer);
  SendAll(fd, "d LOGOUT\r\n");
  ::close(fd);
  return ok;
}

}  // namespace testsupport
