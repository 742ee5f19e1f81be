// The Web port relay of a client filter.
#include "cluster/web_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <utility>

#include "httpd/http_response.h"
#include "kel/datetime.h"
#include "kel/log.h"
#include "kel/sock/handed_listeners.h"
#include "kel/thread.h"

namespace {

// The module name under which this file's log lines are written; Listen also passes it to
// OpenListener.
constexpr char kModule[] = "Httpd";

}  // namespace

// The page is built first so that Content-Length is its exact size; the closing CR LF after the
// page is added separately.
std::string GatewayTimeoutAnswer() {
  const std::string text = "504 Gateway Timeout";
  const std::string page = std::string(kel::HTTP::kErrorPageStart) + text +
                           kel::HTTP::kErrorPageMiddle + text + kel::HTTP::kErrorPageEnd;
  return "HTTP/1.1 504 Gateway Timeout\r\nDate: " + kel::DateTime::Now(false).ToRFC1123() +
         "\r\nConnection:close\r\nContent-Length:" + std::to_string(page.size()) +
         "\r\nContent-Type:text/html\r\n\r\n" + page + "\r\n";
}

// A heap-made handoff to a relay thread: RelayMain takes ownership of it, and Run deletes it
// itself when the thread does not start.
struct RemoteHTTP::RelayStart {
  RemoteHTTP* relay;
  kel::sock::Socket browser;
  sockaddr_in controller;
};

RemoteHTTP::RemoteHTTP(std::string controller_ip, std::function<int()> web_port)
    : controllerIp_(std::move(controller_ip)), webPort_(std::move(web_port)) {}

// Stop(true) comes before closing the listener because every relay thread still calls EndRelay on
// this object; the wait guarantees none is left running.
RemoteHTTP::~RemoteHTTP() {
  Stop(true);
  listener_.Close();
}

int RemoteHTTP::Relays() {
  std::lock_guard<std::mutex> lock(relaysMutex_);
  return relays_;
}

// The flag is set before the lock is taken, and notify_all wakes both the accept loop waiting for
// a free slot and any other Stop(true) caller.
void RemoteHTTP::Stop(bool wait) {
  stop_ = true;
  std::unique_lock<std::mutex> lock(relaysMutex_);
  relaysChanged_.notify_all();
  if (wait) relaysChanged_.wait(lock, [this] { return relays_ == 0; });
}

void RemoteHTTP::EndRelay() {
  std::lock_guard<std::mutex> lock(relaysMutex_);
  --relays_;
  relaysChanged_.notify_all();
}

// The port is read back with getsockname, so Port reports the port actually bound rather than the
// one asked for.
bool RemoteHTTP::Listen(std::uint16_t port) {
  kel::logline(kModule) << "Starting on port " << port;
  kel::sock::Startup();
  if (!kel::sock::OpenListener(listener_, kel::sock::MakeAddress("0.0.0.0", port), kModule))
    return false;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener_.Handle(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    listener_.Close();
    return false;
  }
  boundPort_ = ntohs(bound.sin_port);
  return true;
}

// Only the setting's port (8001 when the setting is 0) and then the given port are tried. For
// example, with the setting at 0 and port 8080: 8001 fails, then 8080 is tried, and if that fails
// too, relay_port equals port and Run returns false.
bool RemoteHTTP::Run(unsigned short port) {
  auto relay_port = static_cast<std::uint16_t>(webPort_());
  if (relay_port == 0) relay_port = kDefaultRelayPort;
  while (!Listen(relay_port)) {
    if (relay_port == port || port == 0) {
      kel::logline(kModule) << "Unable to listen on port " << relay_port << ", giving up";
      return false;
    }
    kel::logline(kModule) << "Unable to listen on port " << relay_port << ", trying alternate port";
    relay_port = port;
  }
  // The controller's Web port is the setting itself: the default above is for listening only.
  const sockaddr_in controller =
      kel::sock::MakeAddress(controllerIp_, static_cast<std::uint16_t>(webPort_()));
  if (controller.sin_addr.s_addr == INADDR_NONE) {
    kel::logline(kModule) << "Invalid Controller IP, giving up";
    listener_.Close();
    boundPort_ = 0;
    return false;
  }

  while (!stop_ && listener_.Handle() >= 0) {
    // Waits in slices, so that a stop ends the loop without a wake-up connection.
    if (listener_.IsIdle()) continue;
    {
      std::unique_lock<std::mutex> lock(relaysMutex_);
      // With kMaxRelays relays running, the loop blocks here until EndRelay frees a slot or Stop
      // wakes it.
      relaysChanged_.wait(lock, [this] { return stop_ || relays_ < kMaxRelays; });
    }
    kel::sock::Socket browser;
    sockaddr_in address{};
    if (!listener_.Accept(browser, address)) continue;
    // A connection accepted while stopping is closed without being relayed.
    if (stop_) {
      browser.Close();
      break;
    }
    {
      // The count rises before the thread starts, so that Stop(true) also waits for this relay;
      // when the start fails, EndRelay undoes it.
      std::lock_guard<std::mutex> lock(relaysMutex_);
      ++relays_;
    }
    auto* start = new RelayStart{this, browser, controller};
    kel::Thread thread(&RemoteHTTP::RelayMain, start);
    if (thread.IsNull() || !thread->started) {
      delete start;
      browser.Close();
      EndRelay();
    }
  }
  listener_.Close();
  boundPort_ = 0;
  return true;
}

// The browser socket is closed and the handoff freed before EndRelay. After EndRelay, a waiting
// Stop(true) may return and the object may be destroyed, so nothing may touch it afterwards.
int RemoteHTTP::RelayMain(void* argument) {
  std::unique_ptr<RelayStart> start(static_cast<RelayStart*>(argument));
  RemoteHTTP* relay = start->relay;
  try {
    relay->RelayConnection(start->browser, start->controller);
  } catch (...) {
    // A relay ends quietly; its sockets are closed below.
  }
  start->browser.Close();
  start.reset();
  relay->EndRelay();
  return 0;
}

void RemoteHTTP::RelayConnection(kel::sock::Socket browser, const sockaddr_in& controller_address) {
  kel::sock::Socket controller;
  browser.SetTimeouts(0, kRelaySendTimeoutMs, 0);
  controller.SetTimeouts(kRelayConnectTimeoutMs, kRelaySendTimeoutMs, 0);
  // A controller that cannot be reached loses this browser connection only, without a word.
  if (!controller.Create(false) || !controller.Connect(controller_address, false)) {
    controller.Close();
    return;
  }
  // Index 0 of the set is the browser and index 1 is the controller, in every call below.
  kel::sock::SocketSet set(browser, controller);
  bool answered = false;  // something went to the browser already
  int idle = 0;
  while (!stop_) {
    if (!set.Wait()) {
      std::string chunk;
      if (set.IsReady(0)) {
        // A failed receive from one side, or a failed send to the other, ends the relay in either
        // direction, for example when the browser closes.
        if (!set.At(0).Receive(chunk, false) || !set.At(1).Send(chunk, false, false)) break;
        idle = 0;
      }
      if (set.IsReady(1)) {
        if (!set.At(1).Receive(chunk, false) || !set.At(0).Send(chunk, false, false)) break;
        // Set once any controller byte has reached the browser; after that, a time-out closes the
        // connection instead of answering.
        answered = true;
        idle = 0;
      }
    }
    // The count is reset only when bytes flow and rises every pass. With the default of 100 and
    // passes of at most 0.1 s, about 10 s of silence ends the relay.
    if (++idle >= idlePasses_) {
      // Only a browser that has not had a byte yet can take an answer of its own.
      if (!answered) set.At(0).Send(GatewayTimeoutAnswer(), false, false);
      break;
    }
  }
  set.At(0).Close();
  set.At(1).Close();
}
