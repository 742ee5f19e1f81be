#include "kel/thread.h"

#include <openssl/crypto.h>

#include <exception>
#include <system_error>

#include "kel/log.h"

namespace kel {
namespace {

// Runs in the new thread with the thread's own handle, which it lets go of at the very end so
// that the record outlives every joiner's wake-up.
void RunThread(Thread* own) {
  _thread* record = own->Get();
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->id = std::this_thread::get_id();
  }
  int code = -1;
  // No exception may leave a thread: it would end the whole process.
  try {
    code = record->function(record->argument);
  } catch (const std::exception& e) {
    try {
      logline("Thread") << "Unhandled exception: " << e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      logline("Thread") << "Unhandled exception";
    } catch (...) {
    }
  }
  // The TLS library's per-thread state (error queue, random generator) is freed here, before
  // joiners are told the thread ended; left to the thread-exit handlers it would still be alive
  // while the process that joined this thread goes on, or ends.
  OPENSSL_thread_stop();
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->exitCode = code;
    record->ended = true;
  }
  record->endedCv.notify_all();
  delete own;
}

}  // namespace

Thread::Thread(ThreadFunction function, void* argument) : thread_safe_ptr<_thread>(new _thread) {
  _thread* record = Get();
  record->function = function;
  record->argument = argument;
  // Running is set before the thread exists, so that the thread sees it when it joins itself.
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->running = true;
  }
  Thread* own = new Thread(*this);
  try {
    std::thread(RunThread, own).detach();
    std::lock_guard<std::mutex> lock(record->mutex);
    record->started = true;
  } catch (const std::system_error&) {
    delete own;
    std::lock_guard<std::mutex> lock(record->mutex);
    record->running = false;
  }
}

bool Thread::Join() {
  _thread* record = Get();
  if (record == nullptr) return true;
  std::unique_lock<std::mutex> lock(record->mutex);
  if (!record->running) return true;
  if (record->id == std::this_thread::get_id()) return false;
  record->endedCv.wait(lock, [record] { return record->ended; });
  record->running = false;
  return true;
}

bool Thread::JoinUntil(SteadyClock::time_point deadline) {
  _thread* record = Get();
  if (record == nullptr) return true;
  std::unique_lock<std::mutex> lock(record->mutex);
  if (!record->running) return true;
  if (record->id == std::this_thread::get_id()) return true;
  if (!record->endedCv.wait_until(lock, deadline, [record] { return record->ended; })) return false;
  record->running = false;
  return true;
}

}  // namespace kel
