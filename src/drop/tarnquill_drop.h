// The Drop module program: an External Filter that accepts every message unchanged while two
// worker threads move the training messages users drop into the staging mailboxes ("Drop/Good",
// "Drop/Spam") over to the scan mailboxes the filter learns from, over IMAP.
// Execute reports failure through its exit code (12: no usable settings); the workers catch and
// log their own IMAP errors, so nothing they meet reaches the mail server's requests.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

#include "cgp/extfilter.h"
#include "drop/drop_settings.h"
#include "kel/imap.h"

// Version and platform texts of the banner.
extern const char kDropProgramVersion[];
extern const char kDropPlatformName[];

class TarnquillDrop : public cgp::ExtFilter {
 public:
  enum Box : int { kGood = 0, kSpam = 1 };

  // Exit codes of the program: Execute ends with kExitNormal or kExitSettings; a refused command
  // line, or the help, ends it with kExitCommandLine before it starts.
  static constexpr int kExitNormal = 0;
  static constexpr int kExitCommandLine = 1;
  static constexpr int kExitSettings = 12;
  // A worker waits this long after the start before its first look at the settings.
  static constexpr std::chrono::milliseconds kStartDelay{2000};
  // One tick of a worker's wait; after an error it waits kRetryTicks ticks (about 15 seconds).
  static constexpr std::chrono::milliseconds kWaitTick{250};
  static constexpr int kRetryTicks = 60;
  // Longest wait for the workers at the end before their connections are cut off, and the
  // further wait after the cut-off; a worker still running then is left to the process's end.
  static constexpr std::chrono::milliseconds kStopDeadline{10000};
  static constexpr std::chrono::milliseconds kCutOffWait{5000};

  TarnquillDrop();
  ~TarnquillDrop() override;

  // The program: base directory from /proc/self/exe, requests on standard input.
  int Execute();
  // The same with a given base directory (ending in "/") and request stream.
  int Execute(const std::string& baseDirectory, std::istream& input);

  unsigned int Intf(unsigned int version) override;
  // Stops the workers at once; the request loop goes on answering until its input ends.
  void OnQuit() override;
  // Every message is accepted as it is, without being read.
  Result Filter(unsigned int seq, const std::string& path, const HeldMessage& held) override;

  // The worker of one box; returns once the program is stopping.
  void RunWorker(int box);

  // The folder of the running program, from /proc/self/exe, ending in "/"; "./" when unknown.
  static std::string ProgramFolder();

 private:
  // Waits for the given time; false when the program is stopping.
  bool Pause(std::chrono::milliseconds duration);
  // Sets the stop flag and wakes every wait, IDLE included.
  void Stop();
  // Stops the workers and waits for them, within kStopDeadline and then kCutOffWait after
  // cutting their connections off; logs out the sessions once they have ended.
  void StopWorkers();
  // One pass of a worker over its box: connect when needed, move what waits, then IDLE.
  // Returns the new wait counter.
  int WorkOnce(int box, int wait);

  std::string baseDirectory_;
  std::atomic<bool> stop_{false};
  DropSettings settings_;
  ImapSession sessions_[2];
  std::thread workers_[2];
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
  int workersEnded_ = 0;  // guarded by pauseMutex_
  bool workersStopped_ = false;
};
