// A file's first bytes mapped shared, with the faults of a file cut short caught (see
// mapped_file.h).
#include "kel/mapped_file.h"

#include <sys/mman.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

namespace kel {

namespace {

// The guarded access under way on this thread: where to return to, and the mapping whose faults
// are its own. Static thread-local storage, which a signal handler may read.
thread_local sigjmp_buf* t_jump = nullptr;
thread_local const char* t_start = nullptr;
thread_local std::size_t t_length = 0;

struct sigaction g_previous {};
std::once_flag g_installed;

void OnBusError(int signal, siginfo_t* info, void* /*context*/) {
  const char* at = static_cast<const char*>(info->si_addr);
  if (t_jump != nullptr && at >= t_start && at < t_start + t_length) siglongjmp(*t_jump, 1);
  // Not a page of a guarded access: the handler from before is put back and the faulting access,
  // run again on return, reaches it.
  ::sigaction(signal, &g_previous, nullptr);
}

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  // Not blocked while the handler runs: the jump out of it leaves the signal mask alone, so that
  // no system call saves or restores it around each access.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

// Runs step(arg) with the faults of [start, start + length) caught; false when one was. step
// owns nothing that a jump out of it would leave behind.
bool Guarded(const char* start, std::size_t length, void (*step)(void*), void* arg) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    t_jump = nullptr;
    return false;
  }
  t_start = start;
  t_length = length;
  t_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  step(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_jump = nullptr;
  return true;
}

struct CopyStep {
  char* to;
  const char* from;
  std::size_t n;
  static void Run(void* arg) {
    auto* step = static_cast<CopyStep*>(arg);
    std::memcpy(step->to, step->from, step->n);
  }
};

struct FindStep {
  const char* from;
  std::size_t n;
  char c;
  const void* found;
  static void Run(void* arg) {
    auto* step = static_cast<FindStep*>(arg);
    step->found = std::memchr(step->from, step->c, step->n);
  }
};

}  // namespace

bool SharedFileMapping::Map(int fd, std::size_t length) {
  Unmap();
  std::call_once(g_installed, InstallHandler);
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return false;
  data_ = static_cast<char*>(data);
  length_ = length;
  return true;
}

void SharedFileMapping::Unmap() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

bool SharedFileMapping::Store(std::size_t offset, std::string_view text) {
  CopyStep step{data_ + offset, text.data(), text.size()};
  return Guarded(data_, length_, CopyStep::Run, &step);
}

bool SharedFileMapping::Copy(std::size_t offset, std::size_t n, char* to) const {
  CopyStep step{to, data_ + offset, n};
  return Guarded(data_, length_, CopyStep::Run, &step);
}

bool SharedFileMapping::Find(char c, std::size_t n, std::size_t& at) const {
  FindStep step{data_, n, c, nullptr};
  if (!Guarded(data_, length_, FindStep::Run, &step)) return false;
  at = step.found != nullptr
           ? static_cast<std::size_t>(static_cast<const char*>(step.found) - data_)
           : n;
  return true;
}

}  // namespace kel
