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

// The guarded accesses under way, one slot each, in static storage of lock-free atomics: what a
// signal handler may read. A slot is taken for the length of one access; a fault on a page of
// its range belongs to the access that holds it, since only that access touches the mapping.
struct GuardSlot {
  std::atomic<bool> taken{false};
  std::atomic<const char*> start{nullptr};
  std::atomic<std::size_t> length{0};
  std::atomic<sigjmp_buf*> jump{nullptr};
};
static_assert(std::atomic<bool>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<sigjmp_buf*>::is_always_lock_free);
// More accesses at once than this are not guarded: they fail, and their callers fall back.
constexpr std::size_t kGuardSlots = 8;
GuardSlot g_slots[kGuardSlots];

// The action that was in place before ours, set once before ours is installed and only read
// after.
struct sigaction g_previous {};
std::once_flag g_installed;

// Whether the kernel raised the signal for a fault of the running thread (si_code > 0), not a
// process that sent it (kill, sigqueue, tgkill, raise: SI_USER, SI_QUEUE, SI_TKILL, ...).
bool IsFault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

// Hands the signal to the action that was there before ours, which stays installed.
void PassOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signal);
    return;
  }
  // The default action ends the process. A fault comes back when the access is run again on
  // return, now to the default action, so that the process ends where it failed; a signal sent by
  // someone is raised again.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  if (!IsFault(info)) ::raise(signal);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (IsFault(info)) {
    const char* at = static_cast<const char*>(info->si_addr);
    for (GuardSlot& slot : g_slots) {
      sigjmp_buf* jump = slot.jump.load(std::memory_order_acquire);
      if (jump == nullptr) continue;
      const char* start = slot.start.load(std::memory_order_relaxed);
      if (at >= start && at < start + slot.length.load(std::memory_order_relaxed))
        siglongjmp(*jump, 1);
    }
  }
  PassOn(signal, info, context);
}

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  // Not blocked while the handler runs: the jump out of it leaves the signal mask alone, so that
  // no system call saves or restores it around each access. A call that the signal interrupts
  // (a read of the mail server's requests) goes on as if nothing had come.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

GuardSlot* TakeSlot() {
  for (GuardSlot& slot : g_slots) {
    bool free = false;
    if (slot.taken.compare_exchange_strong(free, true, std::memory_order_acquire)) return &slot;
  }
  return nullptr;
}

// Runs step(arg) with the faults of [start, start + length) caught; false when one was, or when
// no slot was free to guard it. step owns nothing that a jump out of it would leave behind.
bool Guarded(const char* start, std::size_t length, void (*step)(void*), void* arg) {
  GuardSlot* slot = TakeSlot();
  if (slot == nullptr) return false;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    slot->jump.store(nullptr, std::memory_order_relaxed);
    slot->taken.store(false, std::memory_order_release);
    return false;
  }
  slot->start.store(start, std::memory_order_relaxed);
  slot->length.store(length, std::memory_order_relaxed);
  slot->jump.store(&jump, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  step(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot->jump.store(nullptr, std::memory_order_relaxed);
  slot->taken.store(false, std::memory_order_release);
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
