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
#pragma once
#include <string>

#include "cgp/cli.h"
#include "cgp/dataset.h"
#include "kel/mutex.h"
#include "kel/ptr.h"

class SharedCLI : private kel::noncopyable {
 public:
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
  bool IsConnected();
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

  kel::ptr<cgp::CLI> client_;
  kel::MutexInterface lock_;
};
