#include "cgp/shared_cli.h"

#include <chrono>

#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/log.h"

using cgp::CLI;
using cgp::DataSet;

namespace {

// Whether the shared calls of this thread are made for a page, and whether they yield.
thread_local bool t_pageBound = false;
thread_local bool t_yielding = false;

// Releases a lock taken with TryLockFor.
class Unlocker {
 public:
  explicit Unlocker(kel::MutexInterface& mutex) : mutex_(mutex) {}
  ~Unlocker() {
    try {
      mutex_.Unlock();
    } catch (...) {
      // A guard never throws from its destructor.
    }
  }
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;

 private:
  kel::MutexInterface& mutex_;
};

[[noreturn]] void ThrowUnavailable() {
  kel::logline("CLI") << "The mail server's CLI did not answer within "
                      << SharedCLI::kPageExchangeMs / 1000 << " s";
  throw cgp::CLIUnavailableException();
}

}  // namespace

SharedCLI::PageBound::PageBound() : outer_(t_pageBound) { t_pageBound = true; }

SharedCLI::PageBound::~PageBound() { t_pageBound = outer_; }

SharedCLI::Yielding::Yielding() : outer_(t_yielding) { t_yielding = true; }

SharedCLI::Yielding::~Yielding() { t_yielding = outer_; }

class SharedCLI::Waiting {
 public:
  explicit Waiting(SharedCLI& owner) : owner_(owner) { ++owner_.waiting_; }
  ~Waiting() {
    // Only when a yielding caller waits is there anyone to tell; it counted itself before it
    // looked at waiting_, so one of the two sees the other.
    if (--owner_.waiting_ == 0 && owner_.yielders_ > 0) {
      std::lock_guard<std::mutex> lock(owner_.turnMutex_);
      owner_.turnFree_.notify_all();
    }
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  SharedCLI& owner_;
};

bool SharedCLI::LockBy(kel::SteadyClock::time_point deadline) {
  if (!t_yielding) {
    const Waiting waiting(*this);
    return lock_.TryLockFor(std::chrono::milliseconds(kel::MillisecondsLeft(deadline)));
  }
  ++yielders_;
  struct Done {
    std::atomic<int>& count;
    ~Done() { --count; }
  } done{yielders_};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(turnMutex_);
      turnFree_.wait_until(lock, deadline, [this] { return waiting_ == 0; });
    }
    if (!lock_.TryLockFor(std::chrono::milliseconds(kel::MillisecondsLeft(deadline)))) return false;
    // Another caller may have come while this one took the lock: it goes first.
    if (waiting_ == 0 || kel::MillisecondsLeft(deadline) == 0) return true;
    lock_.Unlock();
  }
}

SharedCLI::~SharedCLI() {
  try {
    kel::MutexLock lock(lock_);
    DropHeld();
  } catch (...) {
    // No exception leaves a destructor; the session's own destructor still quits it.
  }
}

void SharedCLI::DropHeld() noexcept {
  held_ = false;
  if (client_.IsNull()) return;
  client_->Quit();
  client_.Release();
}

bool SharedCLI::Reconnect(kel::ptr<CLI> client) noexcept {
  try {
    kel::MutexLock lock(lock_, kel::MutexLock::kDeferred);
    if (!t_pageBound) {
      lock.Lock();
    } else if (lock_.TryLockFor(std::chrono::milliseconds(kPageExchangeMs))) {
      lock.Adopt();
    } else {
      return false;
    }
    DropHeld();
    try {
      if (client.IsNull())
        client_ = kel::ptr<CLI>(t_pageBound ? new CLI(kPageExchangeMs) : new CLI());
      else
        client_ = client;
      held_ = !client_.IsNull();
      reopenForPages_ = false;
      // Ring handles are not thread-safe: our copy of the handle leaves the ring while the lock
      // is held, not when the argument dies after the lock is gone, since other threads reach
      // the same ring through client_.
      client.Release();
    } catch (...) {
      // The server may be down (settings are applied at start-up too): no session then.
      DropHeld();
    }
    return !client_.IsNull();
  } catch (...) {
    return false;
  }
}

bool SharedCLI::Connect() { return Open() == Opening::kHeld; }

SharedCLI::Opening SharedCLI::Open() {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(kPageExchangeMs);
  kel::MutexLock lock(lock_, kel::MutexLock::kDeferred);
  if (!t_pageBound) {
    lock.Lock();
  } else if (LockBy(deadline)) {
    lock.Adopt();
  } else {
    ThrowUnavailable();
  }
  if (!client_.IsNull()) return Opening::kHeld;
  const int left = kel::MillisecondsLeft(deadline);
  if (t_pageBound && left == 0) ThrowUnavailable();
  try {
    client_ = kel::ptr<CLI>(t_pageBound ? new CLI(left) : new CLI());
    held_ = true;
    reopenForPages_ = false;
    return Opening::kHeld;
  } catch (const cgp::UnsettledLoginException&) {
    // Busy, or not a CLI at all: nothing is known of the account.
    held_ = false;
    return Opening::kUnreachable;
  } catch (const kel::InvalidLoginException&) {
    held_ = false;
    return Opening::kRefused;
  } catch (...) {
    held_ = false;
    return Opening::kUnreachable;
  }
}

bool SharedCLI::IsConnected() { return held_; }

void SharedCLI::Close() {
  kel::MutexLock lock(lock_);
  DropHeld();
}

template <class Command>
auto SharedCLI::RunBounded(Command command) {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(kPageExchangeMs);
  if (!LockBy(deadline)) ThrowUnavailable();
  Unlocker unlock(lock_);
  // The session keeps its own bound for the callers without one.
  struct RestoreTimeout {
    kel::ptr<CLI>& client;
    ~RestoreTimeout() {
      if (!client.IsNull()) client->SetReadTimeout(CLI::kReadTimeoutMs);
    }
  } restore{client_};
  for (int repeat = 0;; ++repeat) {
    if (client_.IsNull()) {
      // Without a session a call fails at once, as it always has, unless a page's bound dropped
      // it: then pages try a new one, so that they recover once the server answers again.
      const int left = kel::MillisecondsLeft(deadline);
      if (!reopenForPages_) throw kel::SocketException();
      if (left == 0) ThrowUnavailable();
      try {
        client_ = kel::ptr<CLI>(new CLI(left));
        held_ = true;
        reopenForPages_ = false;
      } catch (const kel::Exception&) {
        throw kel::SocketException();
      }
    }
    const int left = kel::MillisecondsLeft(deadline);
    if (left == 0) {
      DropHeld();
      reopenForPages_ = true;
      ThrowUnavailable();
    }
    client_->SetReadTimeout(left);
    try {
      return command(*client_);
    } catch (const kel::ConnectionResetException&) {
      // Silent past the bound, or broken: either way this session is done with.
      client_->Quit();
      client_.Release();
      held_ = false;
      reopenForPages_ = true;
      if (kel::MillisecondsLeft(deadline) == 0) ThrowUnavailable();
      if (repeat >= kMaxRepeats) throw kel::SocketException();
    }
  }
}

template <class Command>
auto SharedCLI::Run(Command command) {
  if (t_pageBound) return RunBounded(command);
  // Held for the whole call, reconnect and repeats included, so that the two exchanges of a
  // combined command are never split by another thread's command.
  kel::MutexLock lock(lock_, kel::MutexLock::kDeferred);
  {
    const Waiting waiting(*this);
    lock.Lock();
  }
  for (int repeat = 0;; ++repeat) {
    if (client_.IsNull()) throw kel::SocketException();
    try {
      return command(*client_);
    } catch (const kel::ConnectionResetException&) {
      // Only a broken connection is replaced; a failure answer leaves the session as it is.
      if (repeat >= kMaxRepeats || !Reconnect(kel::ptr<CLI>())) throw kel::SocketException();
    }
  }
}

DataSet SharedCLI::Route(const std::string& address, bool mail) {
  return Run([&](CLI& cli) { return cli.Route(address, mail); });
}

DataSet SharedCLI::GetAccountEffectiveSettings(const std::string& account) {
  return Run([&](CLI& cli) { return cli.GetAccountEffectiveSettings(account); });
}

DataSet SharedCLI::GetAccountRights(const std::string& account) {
  return Run([&](CLI& cli) { return cli.GetAccountRights(account); });
}

bool SharedCLI::VerifyAccountPassword(const std::string& account, const std::string& password) {
  return Run([&](CLI& cli) { return cli.VerifyAccountPassword(account, password); });
}

std::string SharedCLI::CreateWebUserSession(const std::string& account, const std::string& address,
                                            const std::string& skin) {
  return Run([&](CLI& cli) { return cli.CreateWebUserSession(account, address, skin); });
}

DataSet SharedCLI::GetWebUserSession(const std::string& session) {
  return Run([&](CLI& cli) { return cli.GetWebUserSession(session); });
}

void SharedCLI::KillWebUserSession(const std::string& session) {
  Run([&](CLI& cli) { cli.KillWebUserSession(session); });
}

DataSet SharedCLI::ListAccounts(const std::string& domain) {
  return Run([&](CLI& cli) { return cli.ListAccounts(domain); });
}

DataSet SharedCLI::ListMailboxes(const std::string& account, const std::string& filter,
                                 const std::string& authAccount) {
  return Run([&](CLI& cli) { return cli.ListMailboxes(account, filter, authAccount); });
}

void SharedCLI::CreateMailbox(const std::string& account, const std::string& mailbox,
                              const std::string& authAccount) {
  Run([&](CLI& cli) { cli.CreateMailbox(account, mailbox, authAccount); });
}

void SharedCLI::UpdateMailboxInfo(const std::string& account, const std::string& mailbox,
                                  const DataSet& info) {
  Run([&](CLI& cli) { cli.UpdateMailboxInfo(account, mailbox, info); });
}

DataSet SharedCLI::GetMailboxAliases(const std::string& account) {
  return Run([&](CLI& cli) { return cli.GetMailboxAliases(account); });
}

void SharedCLI::SetMailboxAliases(const std::string& account, const DataSet& aliases) {
  Run([&](CLI& cli) { cli.SetMailboxAliases(account, aliases); });
}

void SharedCLI::ReplaceMailboxACL(const std::string& account, const std::string& mailbox,
                                  const DataSet& rights, const std::string& authAccount) {
  Run([&](CLI& cli) { cli.ReplaceMailboxACL(account, mailbox, rights, authAccount); });
}

void SharedCLI::MergeAccountSubscription(const std::string& account, const DataSet& names) {
  Run([&](CLI& cli) { cli.MergeAccountSubscription(account, names); });
}

DataSet SharedCLI::GetAccountRules(const std::string& account) {
  return Run([&](CLI& cli) { return cli.GetAccountRules(account); });
}

void SharedCLI::SetAccountRules(const std::string& account, const DataSet& rules) {
  Run([&](CLI& cli) { cli.SetAccountRules(account, rules); });
}

DataSet SharedCLI::GetDomainRules(const std::string& domain) {
  return Run([&](CLI& cli) { return cli.GetDomainRules(domain); });
}

void SharedCLI::SetDomainRules(const std::string& domain, const DataSet& rules) {
  Run([&](CLI& cli) { cli.SetDomainRules(domain, rules); });
}

DataSet SharedCLI::GetServerRules() {
  return Run([&](CLI& cli) { return cli.GetServerRules(); });
}

void SharedCLI::SetServerRules(const DataSet& rules) {
  Run([&](CLI& cli) { cli.SetServerRules(rules); });
}

DataSet SharedCLI::GetRouterSettings() {
  return Run([&](CLI& cli) { return cli.GetRouterSettings(); });
}

void SharedCLI::SetRouterSettings(const DataSet& settings) {
  Run([&](CLI& cli) { cli.SetRouterSettings(settings); });
}

DataSet SharedCLI::GetAccountTemplate(const std::string& domain) {
  return Run([&](CLI& cli) { return cli.GetAccountTemplate(domain); });
}

void SharedCLI::UpdateAccountTemplate(const std::string& domain, const DataSet& settings) {
  Run([&](CLI& cli) { cli.UpdateAccountTemplate(domain, settings); });
}
