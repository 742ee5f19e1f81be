// The published snapshot of the applied settings, and the one held for a thread's work.
#include "core/applied_settings.h"

#include <utility>

namespace {

// The innermost Held of the thread, whatever object it holds for.
thread_local const AppliedSettings::Held* t_held = nullptr;

}  // namespace

std::uint64_t AppliedSettings::NewGeneration() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const SettingsSnapshot> AppliedSettings::Snapshot() const {
  for (const Held* held = t_held; held != nullptr; held = held->outer_)
    if (&held->settings_ == this) return held->snapshot_;
  return Published();
}

std::shared_ptr<const SettingsSnapshot> AppliedSettings::Published() const {
  // A mail thread asks several times a request, and the snapshot changes only at an apply: the
  // one it took last is kept beside the generation that names it, and handed out again while
  // that generation is still the current one. A generation names one publish of one object, so
  // another object (or a later one at the same address) never finds a match.
  struct Taken {
    std::uint64_t generation = 0;
    std::shared_ptr<const SettingsSnapshot> snapshot;
  };
  thread_local Taken taken;
  if (taken.generation == generation_.load(std::memory_order_acquire)) return taken.snapshot;
  // The one taken before is let go after the lock, as Publish lets go of it.
  const std::shared_ptr<const SettingsSnapshot> before = std::move(taken.snapshot);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.snapshot = snapshot_;
    taken.generation = generation_.load(std::memory_order_relaxed);
  }
  return taken.snapshot;
}

void AppliedSettings::Publish(std::shared_ptr<const SettingsSnapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.swap(snapshot);
  generation_.store(NewGeneration(), std::memory_order_release);
  // The old snapshot is let go after the lock: its last reader may be this call.
}

// The parts share the snapshot's ownership: a reader keeps the whole snapshot alive.
std::shared_ptr<const ScannerOptions> AppliedSettings::Scanner() const {
  std::shared_ptr<const SettingsSnapshot> snapshot = Snapshot();
  return {snapshot, &snapshot->scanner};
}

std::shared_ptr<const LogFlags> AppliedSettings::Logs() const {
  std::shared_ptr<const SettingsSnapshot> snapshot = Snapshot();
  return {snapshot, &snapshot->logs};
}

SpecialFlags AppliedSettings::Special() const { return Snapshot()->special; }

std::shared_ptr<const RegexRuleSet> AppliedSettings::RegexRules() const {
  return Snapshot()->regexRules;
}

AppliedSettings::Held::Held(const AppliedSettings& settings)
    : settings_(settings), snapshot_(settings.Snapshot()), outer_(t_held) {
  t_held = this;
}

AppliedSettings::Held::~Held() { t_held = outer_; }
