#include "support/cli_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "cgp/core_values.h"
#include "kel/strings.h"

namespace testsupport {
namespace {

// A client that says nothing for this long is dropped.
constexpr int kIdleMs = 20000;

}  // namespace

CLITable::CLITable(const std::string& user, const std::string& password, int method)
    : user_(user), password_(password), method_(method) {
  listener_.Create(false);
  // Port 0 lets the kernel pick a free port; getsockname reads it back, and ntohs turns it from
  // network order.
  listener_.Listen(kel::sock::MakeAddress("127.0.0.1", 0));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener_.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The acceptor starts only after port_ is set, so Port() is usable as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] { Accept(); });
}

CLITable::~CLITable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ makes Accept turn away late clients and ends every held wait in Serve, whose
    // predicate checks it.
    stopping_ = true;
    // shutdown rather than close: each Serve thread still owns its descriptor and closes it itself
    // once its ReadLine fails.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes their reads
    released_.notify_all();
  }
  ::shutdown(listener_.Handle(), SHUT_RDWR);  // wakes the acceptor
  // The acceptor is joined before the server threads so that servers_ can no longer grow while it
  // is walked.
  acceptor_.join();
  listener_.Close();
  for (std::thread& server : servers_) server.join();
}

void CLITable::Answer(const std::string& line, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[line] = bytes;
}

void CLITable::Hold(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(line);
}

void CLITable::Release(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(line);
  // Wakes every Serve thread blocked on a held line so that each one checks its predicate again.
  released_.notify_all();
}

void CLITable::Drop(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set holds each line once: two Drop calls for the same line before it arrives still drop only
  // one arrival.
  dropped_.insert(line);
}

void CLITable::CloseConnections(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ += count;
}

void CLITable::AnswerPrefix(const std::string& prefix, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept in call order; Reply tries them in that order, and only after the exact answers.
  prefixAnswers_.emplace_back(prefix, bytes);
}

void CLITable::Data(const std::string& line, const std::string& data) {
  Answer(line, "201 " + data + "\r\n");
}

void CLITable::ServerAdministrator(const std::string& session, const std::string& account) {
  Data("GetWebUserSession " + session, "{fullAccountName=\"" + account + "\";}");
  Data("GetAccountRights " + account, "(Master)");
}

void CLITable::Fail(const std::string& line, int code, const std::string& text) {
  Answer(line, std::to_string(code) + " " + text + "\r\n");
}

void CLITable::Configure() const {
  CLIConnection values;
  values.host = "127.0.0.1";
  values.port = static_cast<std::uint16_t>(port_);
  // The user name falls back to a default; with an empty user_, Reply accepts any login anyway.
  values.user = user_.empty() ? "filter@example.test" : user_;
  values.password = password_;
  values.method = method_;
  SetCLIConnection(values);
}

std::vector<std::string> CLITable::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void CLITable::Banner(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  banner_ = bytes;
}

void CLITable::Refusal(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_ = bytes;
  // A flag separate from refusal_, which always has a default; it switches "user" lines of other
  // accounts to a 300 answer.
  refusalSet_ = true;
}

int CLITable::Count(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count(received_.begin(), received_.end(), line));
}

void CLITable::Accept() {
  for (;;) {
    kel::sock::Socket client;
    sockaddr_in address{};
    // Fails once the destructor shuts down the listener, which ends this thread.
    if (!listener_.Accept(client, address)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is checked under the lock, so no Serve thread starts after the destructor has
    // begun.
    if (stopping_) {
      client.Close();
      return;
    }
    open_.push_back(client.Handle());
    servers_.emplace_back([this, client] { Serve(client); });
  }
}

std::string CLITable::Reply(const std::string& line, bool& loggedIn, bool& close) {
  if (!loggedIn) {
    // Method 0 gives two lines ("user", then "pass"); every other method gives a single line.
    const std::vector<std::string> expected = CLILoginLines(user_, password_, method_);
    if (user_.empty()) {
      // With no account set, a "user" line gets 300 and any other line (such as "pass x" or an
      // APOP line) logs in.
      if (kel::StartsWith(line, "user ")) return "300 password required\r\n";
      loggedIn = true;
      return "200 OK\r\n";
    }
    if (expected.size() == 2 && line == expected[0]) return "300 password required\r\n";
    if (line == expected.back()) {
      loggedIn = true;
      return "200 OK\r\n";
    }
    // Any other login line is refused and the connection closes after the refusal is sent.
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusalSet_ && kel::StartsWith(line, "user ")) return "300 password required\r\n";
    close = true;
    return refusal_;
  }
  // "inline" and "Quit" are answered before the tables, so table entries for them never apply.
  if (line == "inline") return "200 OK\r\n";
  if (line == "Quit") {
    close = true;
    return "200 bye\r\n";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = answers_.find(line);
  if (found != answers_.end()) return found->second;
  for (const auto& [prefix, bytes] : prefixAnswers_)
    if (kel::StartsWith(line, prefix)) return bytes;
  return "500 unknown command\r\n";
}

void CLITable::Serve(kel::sock::Socket client) {
  // The idle limit applies to the waits, so a silent client's ReadLine fails and the loop ends.
  client.SetTimeouts(0, kIdleMs, kIdleMs);
  bool close = false;
  std::string banner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each new connection uses up one count: after CloseConnections(2), two connections close with
    // no banner and the third is served.
    if (closing_ > 0) {
      --closing_;
      close = true;
    }
    banner = banner_;
  }
  if (!close) client.Send(banner, false, false);
  std::string line;
  bool loggedIn = false;
  while (!close && client.ReadLine(line, false)) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The line is recorded before the hold, so Count shows that a held line has arrived while
      // its answer still waits.
      received_.push_back(line);
      released_.wait(lock, [&] { return stopping_ || held_.count(line) == 0; });
      // erase returns 1 only once, so a dropped line ends the loop one time, with no answer sent.
      if (dropped_.erase(line) != 0) break;
    }
    // Reply takes mutex_ itself, so it is called only after the locked scope has ended.
    client.Send(Reply(line, loggedIn, close), false, false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The descriptor leaves open_ before Close, so the destructor never shuts down a descriptor that
  // is already closed.
  open_.erase(std::remove(open_.begin(), open_.end(), client.Handle()), open_.end());
  client.Close();
}

}  // namespace testsupport
