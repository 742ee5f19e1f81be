// A scripted TCP server on loopback for client tests: it plays a table of steps, each an
// optional line the client must send and the bytes to answer, and records what it received.
// Stands in for peers that cannot run here (the mail server's CLI) or that will not misbehave
// on demand (a broken IMAP server). Never hangs a test: every read gives up after its time-out.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/sock/socket.h"

namespace testsupport {

struct ScriptStep {
  // The line (without its line end) the client must send first; empty: send at once.
  std::string expect;
  // Bytes sent after the expected line arrived (may be empty).
  std::string reply;
  // Close this connection after the reply; the next step waits for a new connection.
  bool close = false;
};

class ScriptServer {
 public:
  static constexpr int kReadTimeoutMs = 10000;
  // Run on each accepted connection before its first step (the index of that step), to start
  // TLS on it; false fails the script there.
  using Secure = std::function<bool(kel::sock::Socket& connection, std::size_t step)>;

  // readTimeoutMs replaces kReadTimeoutMs for a script whose client may think a long time
  // between two lines.
  explicit ScriptServer(std::vector<ScriptStep> steps, int readTimeoutMs = kReadTimeoutMs,
                        Secure secure = nullptr);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int Port() const { return port_; }
  // Waits until the script ran out (or failed); the empty text when every step matched,
  // else what went wrong.
  std::string Finish();
  // Every line received, in order, without line ends.
  std::vector<std::string> Received();
  // Waits until the line was received (bounded by the read time-out); false when it never came.
  bool WaitFor(const std::string& line);

 private:
  void Run();
  bool ReadLine(kel::sock::Socket& connection, std::string& buffer, std::string& line);

  std::vector<ScriptStep> steps_;
  Secure secure_;
  int readTimeoutMs_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::string failure_;
  std::vector<std::string> received_;
};

}  // namespace testsupport
