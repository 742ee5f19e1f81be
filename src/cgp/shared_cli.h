// The holder of the one CLI session that the whole program shares (Web workers, the scan of a
// message), and the shared calls that run one command on it under the holder's lock.
// A shared call throws kel::SocketException "SocketException" when no session is held or a
// broken session cannot be replaced; after a connection reset it opens a new session from the
// configured values and runs the command again (at most kMaxRepeats times in a row). Every
// other exception of the command (cgp::CLIException, kel::ProtocolException, ...) passes
// through unchanged. Reconnect, IsConnected, Close and the destructor never throw.
// Lock order: the holder's lock comes first; under it a command takes only the data-value lock
// of its printing and parsing (cgp::DataSet), and a reconnect the lock of the configured
// connection values.
//
// Callers take turns on the one session: a call made under SharedCLI::Yielding (a Web visitor's
// look-up of a session id the filter has not seen) lets every other caller that waits for the
// session go first, the scan's routing of a message among them, so that visitors cannot slow the
// mail. Lock order: turnMutex_ is a leaf, taken only to wait for or signal the waiting callers.
//
// Calls made for a Web page are bounded: while a SharedCLI::PageBound lives on the calling thread,
// each shared call (the wait for the lock, a reconnect and the exchange together) takes at most
// kPageExchangeMs. Past it the held session is dropped, since its answer may still come and
// would be read as the answer to the next command, and the call throws
// cgp::CLIUnavailableException. Calls without a bound (the scan of a message, the settings apply)
// keep their own time-outs.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "cgp/cli.h"
#include "cgp/dataset.h"
#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/mutex.h"
#include "kel/ptr.h"

namespace cgp {
// A call made for a page found no answer from the mail server's CLI within its bound.
KEL_EXCEPTION_CLASS_NAMED(CLIUnavailableException, kel::SocketException);
}  // namespace cgp

class SharedCLI : private kel::noncopyable {
 public:
  // How long one CLI exchange made for a page may take: a mail server that holds the connection
  // open without answering must not hold the administration's workers.
  static constexpr int kPageExchangeMs = 15000;

  // Bounds the shared calls of this thread while it lives (see above); objects nest.
  class PageBound : private kel::noncopyable {
   public:
    PageBound();
    ~PageBound();

   private:
    bool outer_;
  };

  // Makes the shared calls of this thread wait while others wait for the session (see above);
  // meant within a PageBound, whose bound the wait counts against. Objects nest.
  class Yielding : private kel::noncopyable {
   public:
    Yielding();
    ~Yielding();

   private:
    bool outer_;
  };

  // How many times one shared call may reconnect and run again after a reset: a server that
  // resets the connection on every try must not keep a caller (and the lock) forever; each try
  // may wait out a whole read time-out.
  static constexpr int kMaxRepeats = 1;

  SharedCLI() = default;
  // Quits and drops the held session.
  ~SharedCLI();

  // Quits and drops the held session, then holds the given one or, for an empty handle, a new
  // session made from the configured connection values. True when a session is held afterwards.
  // Hand over the only handle (a temporary, or drop yours before any other thread may use this
  // holder): a copy kept by the caller stays in one ring with the held handle, and ring handles
  // may be touched by one thread at a time.
  bool Reconnect(kel::ptr<cgp::CLI> client) noexcept;
  // Opens a session from the configured values only when none is held once the lock is taken: a
  // session that another caller opened meanwhile is kept, so callers that all found none open one
  // between them rather than one each, each dropping the one before. Within a PageBound the wait
  // for the lock and the connection together take at most kPageExchangeMs, and a lock not had by
  // then throws cgp::CLIUnavailableException as a shared call does: a busy session is no reason to
  // set one up anew. True when a session is held afterwards; throws nothing else.
  bool Connect();
  // What Open found: a session held, the configured account's login refused by a server that
  // answered as a CLI (cgp::CLI::IsRefusal), or no server to be had (nothing listens, the
  // connection closed, no answer in time, a greeting no CLI gives, or an answer that refuses
  // nothing, such as a busy server's).
  enum class Opening { kHeld, kRefused, kUnreachable };
  // Connect, telling why no session is held. Only kRefused says anything about the configured
  // account: a server that cannot be reached says nothing about it.
  Opening Open();
  // Whether a session is held; never waits for a call in progress.
  bool IsConnected();
  // Callers waiting for the session now: those that do not yield, and those that do.
  int CallersWaiting() const { return waiting_; }
  int YieldingCallersWaiting() const { return yielders_; }
  // Quits and drops the held session; shared calls then throw until the next Reconnect.
  void Close();

  cgp::DataSet Route(const std::string& address, bool mail);
  cgp::DataSet GetAccountEffectiveSettings(const std::string& account);
  cgp::DataSet GetAccountRights(const std::string& account);
  bool VerifyAccountPassword(const std::string& account, const std::string& password);
  std::string CreateWebUserSession(const std::string& account, const std::string& address,
                                   const std::string& skin);
  cgp::DataSet GetWebUserSession(const std::string& session);
  void KillWebUserSession(const std::string& session);
  cgp::DataSet ListAccounts(const std::string& domain);
  cgp::DataSet ListMailboxes(const std::string& account, const std::string& filter,
                             const std::string& authAccount);
  void CreateMailbox(const std::string& account, const std::string& mailbox,
                     const std::string& authAccount);
  void UpdateMailboxInfo(const std::string& account, const std::string& mailbox,
                         const cgp::DataSet& info);
  cgp::DataSet GetMailboxAliases(const std::string& account);
  void SetMailboxAliases(const std::string& account, const cgp::DataSet& aliases);
  void ReplaceMailboxACL(const std::string& account, const std::string& mailbox,
                         const cgp::DataSet& rights, const std::string& authAccount);
  void MergeAccountSubscription(const std::string& account, const cgp::DataSet& names);
  cgp::DataSet GetAccountRules(const std::string& account);
  void SetAccountRules(const std::string& account, const cgp::DataSet& rules);
  cgp::DataSet GetDomainRules(const std::string& domain);
  void SetDomainRules(const std::string& domain, const cgp::DataSet& rules);
  cgp::DataSet GetServerRules();
  void SetServerRules(const cgp::DataSet& rules);
  cgp::DataSet GetRouterSettings();
  void SetRouterSettings(const cgp::DataSet& settings);
  cgp::DataSet GetAccountTemplate(const std::string& domain);
  void UpdateAccountTemplate(const std::string& domain, const cgp::DataSet& settings);

 private:
  // Runs command(session) under the lock with the reconnect-and-repeat rule.
  template <class Command>
  auto Run(Command command);
  // Quits and drops the held session; the lock is held by the caller.
  void DropHeld() noexcept;
  // Run under a page bound.
  template <class Command>
  auto RunBounded(Command command);
  // Takes lock_ by the page's deadline (false when it passed), after every other waiting caller
  // when this thread yields.
  bool LockBy(kel::SteadyClock::time_point deadline);
  // Counts a caller that does not yield while it waits for lock_.
  class Waiting;

  kel::ptr<cgp::CLI> client_;
  std::atomic<bool> held_{false};  // whether client_ holds a session, readable without the lock
  // A page's bound dropped the session: the next page call connects afresh (guarded by lock_).
  bool reopenForPages_ = false;
  kel::MutexInterface lock_;
  // Callers that do not yield waiting for lock_, and yielding callers waiting for them.
  std::atomic<int> waiting_{0};
  std::atomic<int> yielders_{0};
  std::mutex turnMutex_;
  std::condition_variable turnFree_;  // waiting_ fell to 0
};
