// The threads that make the server side of TLS handshakes for the reading loop, so that a
// handshake's private-key operation never holds the loop that reads every other connection.
// The loop hands over one step of a handshake at a time (when the client's bytes have come) and
// takes the step's outcome back through Done, being woken by the function it gave. Steps wait
// in one queue per client address and are taken from the addresses in turn, so that a flood of
// handshakes from a few addresses delays another address's by one step each at most. Never
// throws; a step whose connection was closed meanwhile ends as kFailed.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kel/sock/socket.h"

namespace kel {

// Threads that make handshake steps: a handshake is work for one core, and a few at once serve
// several clients on a machine with cores to spare without letting a flood of them take every
// core from the request workers.
inline constexpr unsigned kHandshakeWorkers = 4;

class HandshakeWorkers {
 public:
  // One step of one connection's handshake; begin makes the connection's TLS session first.
  struct Step {
    int fd = -1;
    std::uint64_t serial = 0;  // tells the connection from a later one on the same descriptor
    std::uint32_t address = 0;
    sock::Socket socket;
    bool begin = false;
  };
  struct Done {
    int fd = -1;
    std::uint64_t serial = 0;
    sock::Socket::Io io = sock::Socket::Io::kFailed;
  };

  // wake is called (on a worker) after a step is done; it must not block. beforeStep, when
  // given, is called on a worker before each step (a test holds a handshake with it).
  HandshakeWorkers(std::shared_ptr<const sock::TLSCredentials> credentials, unsigned workers,
                   std::function<void()> wake, std::function<void()> beforeStep);
  // Ends the threads once their current steps are done; queued steps are dropped.
  ~HandshakeWorkers();
  HandshakeWorkers(const HandshakeWorkers&) = delete;
  HandshakeWorkers& operator=(const HandshakeWorkers&) = delete;

  void Add(Step step);
  std::vector<Done> TakeDone();

 private:
  void Work();
  bool TakeNext(Step& step);

  std::shared_ptr<const sock::TLSCredentials> credentials_;
  std::function<void()> wake_;
  std::function<void()> beforeStep_;

  // Lock order: mutex_ is a leaf; nothing is called while it is held.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::map<std::uint32_t, std::deque<Step>> waiting_;  // by client address
  std::deque<std::uint32_t> turns_;                    // addresses with steps waiting, in turn
  std::vector<Done> done_;
  std::vector<std::thread> threads_;
};

}  // namespace kel
