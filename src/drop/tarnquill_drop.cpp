// The Drop module program and its IMAP workers.
#include "drop/tarnquill_drop.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/sock/socket.h"

const char kDropProgramVersion[] = "v2.14.2e";
#if defined(__x86_64__)
const char kDropPlatformName[] = "Linux x64";
#elif defined(__aarch64__)
const char kDropPlatformName[] = "Linux arm64";
#else
const char kDropPlatformName[] = "Linux";
#endif

namespace {

constexpr const char* kStagingNotConfigured =
    "ERROR: Staging mailbox for training message is not configured. Please configure it in "
    "Tarnquill. Nothing to do (will retry later). ";
constexpr const char* kPasswordNotConfigured =
    "ERROR: IMAP Password is not configured. Please configure it in Tarnquill. Nothing to do "
    "(will retry later). ";

// The largest path /proc/self/exe may name here.
constexpr std::size_t kMaxProgramPath = 4096;

void LogImap(const std::string& text) { kel::logline("IMAP") << text; }

}  // namespace

TarnquillDrop::TarnquillDrop() = default;

TarnquillDrop::~TarnquillDrop() {
  try {
    StopWorkers();
  } catch (...) {
    // Nothing may leave a destructor; the process is ending anyway.
  }
}

void TarnquillDrop::StopWorkers() {
  if (workersStopped_) return;
  workersStopped_ = true;
  // The reset ends an IDLE wait within its next step. Logging out here could wait for the
  // session's lock, which a worker in the middle of a slow read holds.
  Stop();
  int started = 0;
  for (auto& worker : workers_) started += worker.joinable() ? 1 : 0;
  const auto allEnded = [this, started] { return workersEnded_ >= started; };
  bool ended;
  {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    ended = pauseCv_.wait_for(lock, kStopDeadline, allEnded);
  }
  if (!ended) {
    kel::logline("Filter") << "IMAP workers still busy after " << kStopDeadline.count() / 1000
                           << " seconds: cutting off their connections";
    kel::sock::CutOffGroup();
    std::unique_lock<std::mutex> lock(pauseMutex_);
    ended = pauseCv_.wait_for(lock, kCutOffWait, allEnded);
  }
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    if (ended) {
      worker.join();
    } else {
      worker.detach();  // held by a peer beyond every bound: the process ends without it
    }
  }
  if (ended) {
    for (auto& session : sessions_) session.Logout();
  } else {
    kel::logline("Filter") << "IMAP workers did not end; quitting without them";
  }
}

std::string TarnquillDrop::ProgramFolder() {
  char path[kMaxProgramPath];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "./";
  const std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.rfind('/');
  return slash == std::string::npos ? "./" : program.substr(0, slash + 1);
}

int TarnquillDrop::Execute() { return Execute(ProgramFolder(), std::cin); }

int TarnquillDrop::Execute(const std::string& baseDirectory, std::istream& input) {
  kel::logline() << "Dorvalune's Tarnquill Spam Filter - Drop module " << kDropProgramVersion;
  kel::logline() << "Binary built for: " << kDropPlatformName;
  kel::logline() << "";

  baseDirectory_ = baseDirectory;
  kel::MakePath(baseDirectory_ + "data", false);

  kel::logline("Settings") << "Reading";
  if (!settings_.Open(baseDirectory_)) return kExitSettings;

  kel::sock::Startup();
  workers_[0] = std::thread(&TarnquillDrop::RunWorker, this, kSpam);
  workers_[1] = std::thread(&TarnquillDrop::RunWorker, this, kGood);

  Run(input);

  kel::logline("Filter") << "Standard input closed...";
  std::fflush(stdout);
  StopWorkers();
  kel::logline("Filter") << "Quitting";
  std::fflush(stdout);
  return kExitNormal;
}

unsigned int TarnquillDrop::Intf(unsigned int /*version*/) { return 3; }

void TarnquillDrop::OnQuit() { Stop(); }

cgp::ExtFilter::Result TarnquillDrop::Filter(unsigned int /*seq*/, const std::string& /*path*/,
                                             const HeldMessage& /*held*/) {
  return Result(kAccept);
}

void TarnquillDrop::Stop() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    stop_ = true;
  }
  pauseCv_.notify_all();
  // A worker waiting in IDLE would otherwise see the stop flag only when the server speaks.
  for (auto& session : sessions_) session.RequestReset();
}

bool TarnquillDrop::Pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  return !pauseCv_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void TarnquillDrop::RunWorker(int box) {
  // Everything this worker connects to can be cut off at the end.
  kel::sock::JoinCutOffGroup();
  struct EndMark {
    TarnquillDrop& drop;
    ~EndMark() {
      {
        std::lock_guard<std::mutex> lock(drop.pauseMutex_);
        ++drop.workersEnded_;
      }
      drop.pauseCv_.notify_all();
    }
  } endMark{*this};
  try {
    if (!Pause(kStartDelay)) return;
    if (settings_.Load()) {
      kel::logline("Filter") << "Settings file changed, reloading";
      for (auto& session : sessions_) session.RequestReset();
    }
    int wait = 0;
    while (!stop_.load()) {
      const bool enabled = wait == 0 && settings_.GetBool("drop_enabled") &&
                           settings_.GetBool("drop_helper_enabled");
      if (!enabled) {
        Pause(kWaitTick);
        if (wait != 0) wait = (wait + 1) % kRetryTicks;
        continue;
      }
      wait = WorkOnce(box, wait);
    }
  } catch (...) {
    // No exception may leave a thread; WorkOnce already reported what it met.
  }
}

int TarnquillDrop::WorkOnce(int box, int wait) {
  const bool spam = box == kSpam;
  // Read by key: this program links nothing of the filter's core, so it has no schema records;
  // its own reader takes the few keys it needs from the filter's settings file.
  std::string staging = settings_.GetString(spam ? "drop_spambox" : "drop_goodbox");
  std::string scan = settings_.GetString(spam ? "drop_scanspambox" : "drop_scangoodbox");
  const std::string account = settings_.GetString("drop_imapaccount");
  const std::string address = settings_.GetString("drop_ip");
  const int port = settings_.GetInt("drop_imapport");
  const std::string user = settings_.GetString("cgaccount");
  const std::string password = settings_.GetString("cgpassword");

  if (scan.empty() || scan == staging) {
    LogImap(kStagingNotConfigured);
    return 1;
  }
  if (!account.empty()) {
    staging = "~" + account + "/" + staging;
    scan = "~" + account + "/" + scan;
  }
  if (password.empty()) {
    LogImap(kPasswordNotConfigured);
    return 1;
  }

  ImapSession& session = sessions_[box];
  const auto retry = [&]() {
    session.Logout();
    return wait + 1;
  };
  try {
    const int state = session.GetState();
    if (state != ImapSession::kSelected && state != ImapSession::kAuthenticated) {
      session.Logout();
      session.Connect(address, port);
      session.Login(user, password);
      session.Select(staging);
    }
    const std::list<int> numbers = session.SearchUndeleted();
    if (!numbers.empty()) session.Move(numbers, scan);
  } catch (const kel::UnableToConnectException&) {
    LogImap("ERROR: Unable to connect to host for IMAP fetching, verify your IP and PORT settings");
    return retry();
  } catch (const kel::InvalidServerPromptException&) {
    LogImap("ERROR: Server returned an unrecognized prompt. Is this really an IMAP server?");
    return retry();
  } catch (const kel::InvalidLoginException&) {
    LogImap("ERROR: Non-OK response from server, verify username and password. (" +
            session.LastResponse() + ")");
    return retry();
  } catch (const kel::InvalidMailboxException&) {
    LogImap("ERROR: Unable to select the mailbox, verify your settings.");
    return retry();
  } catch (const kel::UnableToCopyException&) {
    LogImap("ERROR: Unable to copy messages from " + staging + " to " + scan +
            ". (Will retry later)");
    return retry();
  } catch (const kel::InvalidServerResponseException&) {
    LogImap("ERROR: Non-OK response from server, aborting. (" + session.LastResponse() +
            ") (Will retry later)");
    return retry();
  } catch (const kel::ConnectionResetException&) {
    LogImap("ERROR: Connection with server reset, aborting. (Will retry later)");
    return retry();
  } catch (const kel::ExternalResetException&) {
    return retry();
  } catch (const std::exception&) {
    // Any other socket failure, and whatever else went wrong on the way.
    LogImap("ERROR: (" + session.LastResponse() + ") (Will retry later)");
    return retry();
  }

  try {
    session.Idle();
  } catch (const std::exception&) {
    // The connection ended or a reset was asked for: connect again after the wait.
    return retry();
  }
  return wait;
}
