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
#include "cgp/descriptor_relief.h"
#include "cluster/web_relay.h"
#include "core/command_line.h"
#include "core/service_options.h"
#include "core/tarnquill.h"
#include "httpd/httpd.h"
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

// The server whose idle connections were released for a message, kept until the release is
// resumed so that the resume reaches the same object. Guarded by WebServerLock.
std::shared_ptr<TarnquillHttpdBase>& RelievedServer() {
  static auto* const relieved = new std::shared_ptr<TarnquillHttpdBase>();
  return *relieved;
}

// The administration server reads its own requests; the cluster client's relay holds only its
// few relayed connections, none of them idle, and has no budget of its own.
kel::HTTPd* ReadingServer(const std::shared_ptr<TarnquillHttpdBase>& server) {
  return dynamic_cast<kel::HTTPd*>(server.get());
}

// The descriptor relief of the External Filter: a message that cannot be opened for want of
// descriptors takes them from the Web server's idle connections.
std::size_t ReleaseIdleWebConnections() {
  std::shared_ptr<TarnquillHttpdBase> server;
  {
    kel::MutexLock lock(WebServerLock());
    server = HeldServer();
    RelievedServer() = server;
  }
  kel::HTTPd* web = ReadingServer(server);
  if (web == nullptr) return 0;
  const std::size_t closed = web->ReleaseIdleConnections();
  kel::logline("Httpd") << "Closed " << closed << " idle connections to free descriptors";
  return closed;
}

void ResumeWebConnections() {
  std::shared_ptr<TarnquillHttpdBase> server;
  {
    kel::MutexLock lock(WebServerLock());
    server.swap(RelievedServer());
  }
  if (kel::HTTPd* web = ReadingServer(server)) web->ResumeAccepting();
}

// The command line may change the Web server's share of the descriptors (for tests).
void ApplyDescriptorBudget(const std::shared_ptr<TarnquillHttpdBase>& server) {
  kel::HTTPd* web = ReadingServer(server);
  const CommandLineValues& values = CommandLine();
  if (web == nullptr || (values.web_descriptor_share < 0 && values.descriptor_reserve < 0)) return;
  web->SetDescriptorBudget(
      values.web_descriptor_share < 0 ? kel::kWebDescriptorShare
                                      : static_cast<unsigned>(values.web_descriptor_share),
      values.descriptor_reserve < 0 ? kel::kDescriptorReserve
                                    : static_cast<std::size_t>(values.descriptor_reserve));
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
      return application.GetSettings().Read<ServiceOptions>().httplistenport;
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
  if (server) ApplyDescriptorBudget(server);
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
  cgp::SetDescriptorRelief({&ReleaseIdleWebConnections, &ResumeWebConnections});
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
