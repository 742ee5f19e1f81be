// The Web runner: one thread that makes the Web administration server, runs it, and runs it
// again 30 seconds after it could not listen, until it is stopped. The server object lives in
// one process-wide holder under the Web server lock; StopHttpd stops it, waits for the runner
// and lets the object go. Nothing here throws: a server that cannot be made or a failing run
// is logged, and the runner ends.
//
// Lock order: the Web server lock is taken alone; the runner's wake-up mutex is a leaf.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/services.h"
#include "cgp/core_values.h"
#include "cluster/web_relay.h"
#include "core/command_line.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/thread.h"
#include "webadmin/admin_pages.h"

namespace {

// A run that could not listen is tried again after this many one-second waits.
constexpr int kRetryWaitSeconds = 30;
// After a normal end of the server, before the object is let go.
constexpr auto kSettleTime = std::chrono::milliseconds(500);

kel::MutexInterface& WebServerLock() {
  static kel::MutexInterface* const lock = new kel::MutexInterface();
  return *lock;
}

// The server object; empty while no runner lives. Guarded by WebServerLock.
std::shared_ptr<TarnquillHttpdBase>& HeldServer() {
  static auto* const held = new std::shared_ptr<TarnquillHttpdBase>();
  return *held;
}

// The runner's thread; only StartHttpd and StopHttpd touch it, from the threads that start and
// stop the filter.
kel::Thread& WebThread() {
  static kel::Thread* const thread = new kel::Thread();
  return *thread;
}

// Set by the runner once the server object exists (or could not be made).
kel::Event& HttpdStartEvent() {
  static kel::Event* const event = new kel::Event();
  return *event;
}

// Wakes the runner from its wait between two runs as soon as the server is stopped.
struct RetryWake {
  std::mutex mutex;
  std::condition_variable stopped;
};
RetryWake& Wake() {
  static RetryWake* const wake = new RetryWake();
  return *wake;
}

std::shared_ptr<TarnquillHttpdBase> MakeWebServer(Tarnquill& application) {
  if (ClientMode) {
    // In client mode the settings are the controller's: its Web port is the setting.
    return std::make_shared<RemoteHTTP>(CommandLine().controller_address, [&application] {
      return application.GetSettings().GetInt("httplistenport");
    });
  }
  const std::string& base = application.State().GetBaseDirectory();
  return std::make_shared<TarnquillHttpd>(application, base, base + Tarnquill::kDatabaseFile,
                                          AdminPages());
}

// Waits up to kRetryWaitSeconds, one second at a time; true as soon as the server is stopped.
bool WaitForStop(const TarnquillHttpdBase& server) {
  for (int second = 0; second < kRetryWaitSeconds; ++second) {
    std::unique_lock<std::mutex> lock(Wake().mutex);
    if (Wake().stopped.wait_for(lock, std::chrono::seconds(1), [&] { return server.IsStopped(); }))
      return true;
  }
  return false;
}

int HttpdThreadMain(void* argument) {
  Tarnquill& application = *static_cast<Tarnquill*>(argument);
  std::shared_ptr<TarnquillHttpdBase> server;
  try {
    server = MakeWebServer(application);
  } catch (const std::exception& error) {
    kel::logline("Httpd") << "Unable to start the Web administration: " << error.what();
  }
  {
    kel::MutexLock lock(WebServerLock());
    HeldServer() = server;
  }
  // Also when no server could be made: StartHttpd must not wait for ever.
  HttpdStartEvent().Set();
  if (!server) return 0;

  try {
    for (;;) {
      if (server->Run(CommandLine().httpd_port)) {
        if (!ClientMode) std::this_thread::sleep_for(kSettleTime);
        break;
      }
      kel::logline("Httpd") << (ClientMode ? "Will try again in 30 seconds"
                                           : "will try again in 30 seconds");
      if (WaitForStop(*server)) break;
    }
  } catch (const std::exception& error) {
    kel::logline("Httpd") << "The Web administration failed: " << error.what();
  }
  kel::MutexLock lock(WebServerLock());
  if (HeldServer() == server) HeldServer().reset();
  return 0;
}

}  // namespace

void StartHttpd(Tarnquill& application) {
  WebThread() = kel::Thread(&HttpdThreadMain, &application);
  if (WebThread().IsNull() || !WebThread()->started) {
    kel::logline("Httpd") << "Unable to start the Web administration thread";
    return;
  }
  std::this_thread::yield();
  HttpdStartEvent().Wait();
  HttpdStartEvent().Reset();
}

void StopHttpd(Tarnquill& /*application*/) {
  {
    kel::MutexLock lock(WebServerLock());
    if (!HeldServer()) return;
    HeldServer()->Stop(true);
  }
  { std::lock_guard<std::mutex> lock(Wake().mutex); }
  Wake().stopped.notify_all();
  // The runner takes the lock again to let the object go: the wait happens outside it.
  WebThread().Join();
  {
    kel::MutexLock lock(WebServerLock());
    HeldServer().reset();
  }
  kel::logline("Httpd") << "finished";
}
