/*
 * Plays a fixed script as a server on a loopback port. A thread accepts a connection whenever none
 * is open and runs the optional secure callback on it. Then, step by step, it reads and checks an
 * expected line, sends the reply and may close. Lines received are stored under mutex_ and
 * announced on done_, which WaitFor and Finish wait on. Run sets failure_ and finished_ last, so
 * Finish returns an empty string after a clean run and the first failure otherwise.
 */
#include "support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

// The thread starts only after port_ is set, so Port() is ready once the constructor returns.
ScriptServer::ScriptServer(std::vector<ScriptStep> steps, int readTimeoutMs, Secure secure)
    : steps_(std::move(steps)), secure_(std::move(secure)), readTimeoutMs_(readTimeoutMs) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 8);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptServer::~ScriptServer() {
  // Finish waits at most three read timeouts. The listener is closed only after the join because
  // Run polls and accepts on it.
  Finish();
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string ScriptServer::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  // With readTimeoutMs of 2000 this waits up to 6 seconds.
  done_.wait_for(lock, std::chrono::milliseconds(readTimeoutMs_ * 3), [this] { return finished_; });
  if (!finished_) return "script did not finish";
  return failure_;
}

std::vector<std::string> ScriptServer::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool ScriptServer::WaitFor(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Any line received so far counts, including one received before this call; each notify checks
  // the list again.
  return done_.wait_for(lock, std::chrono::milliseconds(readTimeoutMs_), [&] {
    for (const std::string& received : received_)
      if (received == line) return true;
    return false;
  });
}

// A whole line already in the buffer is handed out before anything more is read. So a buffer
// holding "EHLO a\r\nQUIT\r\n" gives "EHLO a" and keeps "QUIT\r\n". Fails on a timeout or when the
// peer closes.
bool ScriptServer::ReadLine(kel::sock::Socket& connection, std::string& buffer, std::string& line) {
  for (;;) {
    const auto end = buffer.find('\n');
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer.erase(0, end + 1);
      return true;
    }
    if (!connection.Wait(readTimeoutMs_, false)) return false;
    std::string chunk;
    if (!connection.Receive(chunk, false)) return false;
    buffer += chunk;
  }
}

void ScriptServer::Run() {
  kel::sock::Socket connection;
  std::string buffer;
  std::string failure;
  for (std::size_t i = 0; i < steps_.size() && failure.empty(); ++i) {
    const ScriptStep& step = steps_[i];
    // A connection is accepted at the start and again after any step that closed it, so one script
    // can span several connections.
    if (connection.Handle() < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, readTimeoutMs_) <= 0) {
        failure = "no connection for step " + std::to_string(i);
        break;
      }
      connection = kel::sock::Socket(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      connection.SetTimeouts(0, readTimeoutMs_, readTimeoutMs_);
      // Leftover bytes belonged to the previous connection.
      buffer.clear();
      if (secure_ && !secure_(connection, i)) {
        failure = "step " + std::to_string(i) + ": no TLS handshake";
        break;
      }
    }
    // A step with no expected line just sends its reply, as for a greeting.
    if (!step.expect.empty()) {
      std::string line;
      if (!ReadLine(connection, buffer, line)) {
        failure = "step " + std::to_string(i) + ": no line, expected \"" + step.expect + "\"";
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The line is recorded before it is compared, so Received() also shows a wrong line.
        received_.push_back(line);
        done_.notify_all();
      }
      if (line != step.expect) {
        failure = "step " + std::to_string(i) + ": got \"" + line + "\", expected \"" +
                  step.expect + "\"";
        break;
      }
    }
    if (!step.reply.empty()) connection.Send(step.reply, false, false);
    if (step.close) connection.Close();
  }
  // This runs only after every step passed: a failure stops the loop through the condition.
  if (connection.Handle() >= 0) {
    // Record whatever the client still sends before it hangs up (a closing "Quit").
    std::string line;
    while (failure.empty() && ReadLine(connection, buffer, line)) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(line);
      done_.notify_all();
    }
  }
  connection.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = failure;
  finished_ = true;
  done_.notify_all();
}

}  // namespace testsupport
