// The settings as last applied, as the mail path reads them: the source of the snapshots
// (core/settings_snapshot.h) that the settings publish at each apply and at each rebuild of the
// filtered lists. The scanner, the tokenizer, the token scorer, training, the forward learner and
// the lists database are handed this, never the settings object itself, so that nothing on a mail
// thread can take the settings' writer lock, which a page's commit holds while it writes and
// applies: the only lock behind it is
// the leaf lock of one pointer's copy. Never throws.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/regex_rules.h"
#include "core/scanner_options.h"
#include "core/settings_snapshot.h"

class AppliedSettings {
 public:
  AppliedSettings() = default;
  AppliedSettings(const AppliedSettings&) = delete;
  AppliedSettings& operator=(const AppliedSettings&) = delete;

  // The snapshot published last (a default one before the first), or the one a Held of this
  // object keeps for the calling thread's work.
  std::shared_ptr<const SettingsSnapshot> Snapshot() const;
  // Parts of it, for readers that keep one record only; they keep the whole snapshot alive.
  std::shared_ptr<const ScannerOptions> Scanner() const;
  std::shared_ptr<const LogFlags> Logs() const;
  SpecialFlags Special() const;
  std::shared_ptr<const RegexRuleSet> RegexRules() const;

  // Keeps the snapshot of one piece of work (a message, a request) for the thread that made it:
  // while it lives, every Snapshot() of that object on that thread answers it, so that the steps
  // of one message never read two applies, whichever of them takes its own. Made and ended on
  // one thread; one may be made inside another.
  class Held {
   public:
    explicit Held(const AppliedSettings& settings);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const std::shared_ptr<const SettingsSnapshot>& Get() const { return snapshot_; }
    const SettingsSnapshot& operator*() const { return *snapshot_; }
    const SettingsSnapshot* operator->() const { return snapshot_.get(); }

   private:
    friend class AppliedSettings;
    const AppliedSettings& settings_;
    std::shared_ptr<const SettingsSnapshot> snapshot_;
    const Held* outer_;
  };

 protected:
  ~AppliedSettings() = default;
  // The snapshot published last, whatever a Held keeps.
  std::shared_ptr<const SettingsSnapshot> Published() const;
  // Makes snapshot the one every later Snapshot() answers.
  void Publish(std::shared_ptr<const SettingsSnapshot> snapshot);

 private:
  static std::uint64_t NewGeneration();
  mutable std::mutex mutex_;
  std::shared_ptr<const SettingsSnapshot> snapshot_ = std::make_shared<SettingsSnapshot>();
  // Names the snapshot_ published last, unique in the process (no two objects, no two
  // publishes share one): a thread that took that snapshot before takes it again without the
  // lock. Written under mutex_.
  std::atomic<std::uint64_t> generation_{NewGeneration()};
};
