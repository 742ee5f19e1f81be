// The Web port of a client filter: in client mode the settings, lists and statistics live on
// the controller, so instead of its own administration server a client listens on the Web port
// and copies every browser connection byte for byte to the controller's Web port. The relay
// does not look into HTTP except for one answer of its own: when neither side sends anything
// for about ten seconds and nothing has gone to the browser yet, the browser gets a "504
// Gateway Timeout" page (with something already sent, the connection is closed instead).
//
// Bounds: at most kMaxRelays connections are relayed at once (the accept loop waits for a free
// one); the controller side is connected with a time-out on the relay's own thread, so a
// controller outage closes that browser connection only and the port keeps listening; every
// send is bounded in time.
//
// Lifetime: Run listens and relays until Stop; relays see the stop flag within one pass (0.1 s)
// and close both sides without an answer. Stop(true) and the destructor wait for them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "httpd/tarnquill_httpd.h"
#include "kel/sock/socket.h"

// Connections relayed at the same time, as many as the Web server's workers.
inline constexpr int kMaxRelays = 50;
// Passes of at most 0.1 s without a byte in either direction before a relay gives up.
inline constexpr int kRelayIdlePasses = 100;
// Connecting to the controller's Web port, and each send to either side.
inline constexpr int kRelayConnectTimeoutMs = 10000;
inline constexpr int kRelaySendTimeoutMs = 30000;
// The relay listens here when the Web port setting is 0.
inline constexpr std::uint16_t kDefaultRelayPort = 8001;

// The answer to a browser whose request saw no byte for kRelayIdlePasses passes: head with the
// current time, the 504 error page, CR LF.
std::string GatewayTimeoutAnswer();

class RemoteHTTP : public TarnquillHttpdBase {
 public:
  // The controller's IPv4 address as dotted text (command-line option "ip") and the Web port
  // setting ("httplistenport", read at each Run: in client mode the controller's own value).
  RemoteHTTP(std::string controller_ip, std::function<int()> web_port);
  ~RemoteHTTP() override;

  // Listens on the Web port (the given one when that cannot be bound) and relays until stopped:
  // true after a stop; false when it cannot listen or the controller address is invalid.
  bool Run(unsigned short port) override;
  // With wait, returns once every relay has ended.
  void Stop(bool wait) override;
  bool IsStopped() const override { return stop_; }

  // The port listened on; 0 while not listening (tests).
  std::uint16_t Port() const { return boundPort_; }
  int Relays();
  // Passes before the gateway time-out; tests shorten it.
  void SetIdlePasses(int passes) { idlePasses_ = passes; }

 private:
  struct RelayStart;
  static int RelayMain(void* argument);
  bool Listen(std::uint16_t port);
  void RelayConnection(kel::sock::Socket browser, const sockaddr_in& controller);
  void EndRelay();

  std::string controllerIp_;
  std::function<int()> webPort_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<int> idlePasses_{kRelayIdlePasses};
  kel::sock::Socket listener_;
  std::mutex relaysMutex_;
  std::condition_variable relaysChanged_;
  int relays_ = 0;  // under relaysMutex_
};
