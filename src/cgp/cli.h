// Client of the mail server's command line interface (CLI) over plain TCP: one object is one
// logged-in session that sends one command line at a time and reads its answer, plus the
// command wrappers that compose the lines and parse the data answers.
// Failures throw: kel::UnableToConnectException, kel::InvalidLoginException (its subclass
// cgp::UnsettledLoginException when the answer was no refusal of the account: see IsRefusal),
// kel::InvalidServerPromptException, kel::ConnectionResetException (connection lost or the
// server silent for kReadTimeoutMs), kel::InvalidServerResponseException and
// kel::ProtocolException for a malformed answer or a bad argument ("invalid or missing
// argument"), cgp::CLIException for a failure answer (the server's text and code).
// An object has no lock of its own: one thread at a time, one exchange after the other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/dataset.h"
#include "kel/mutex.h"
#include "kel/sock/socket.h"

struct CLIConnection;

namespace cgp {

class CLI : private kel::noncopyable {
 public:
  enum LoginMethod : int { kUserPassword = 0, kAPOP = 1, kWebUser = 2 };

  // A server that stops answering must not hold a session (and every user of the shared one)
  // forever: after this long without an answer the connection counts as reset.
  static constexpr int kReadTimeoutMs = 60000;
  // An address where nothing answers at all must not hold the settings apply (which opens the
  // shared session under the settings lock) for the system's minutes-long connect wait.
  static constexpr int kConnectTimeoutMs = 10000;
  // Longest answer line accepted; a longer one closes the session with kel::ProtocolException.
  // The largest real answers, the account lists of big domains, take a few MB.
  static constexpr std::size_t kMaxAnswerLine = std::size_t{4} << 20;
  // Most data nodes that one answer may build: a node costs some hundred bytes, so an answer of
  // "(a,a,a,...)" would otherwise cost over a hundred times its length. Enough for an account list
  // of names of the usual length that fills kMaxAnswerLine; a larger answer fails with
  // kel::ProtocolException and the session stays usable.
  static constexpr std::size_t kMaxAnswerNodes = std::size_t{1} << 19;

  // Connects and logs in; on any failure the exception propagates and nothing stays open.
  // A user or password holding CR, LF or NUL is refused before connecting.
  CLI(const std::string& host, std::uint16_t port, const std::string& user,
      const std::string& password, int method);
  // The same with the configured connection values (cgp/core_values.h).
  CLI();
  // The same with every wait of the connect and the login, and then each answer, bounded by
  // timeoutMs instead of kConnectTimeoutMs and kReadTimeoutMs.
  explicit CLI(int timeoutMs);
  // The same with the given connection values.
  CLI(const ::CLIConnection& values, int timeoutMs);
  // Quits the session; never throws.
  ~CLI();

  // Sends "Quit" while the connection is open and closes it; never throws.
  void Quit() noexcept;
  // Sends the line with CR LF; a line holding CR, LF or NUL is refused with
  // kel::ProtocolException "invalid or missing argument" and nothing is sent.
  void Send(const std::string& line);
  // The next answer line as received, line end included.
  std::string ReadLine();
  // Reads and classifies one answer line into the answer fields; with throwOnFailure a failure
  // answer throws cgp::CLIException.
  void ReadResponse(bool throwOnFailure);
  // Send, then ReadResponse(true).
  void Execute(const std::string& line);
  // The data text of the last success answer: its inline data after 201, else the next line.
  std::string ReadData();
  // Message for the exception being handled; an exception outside the socket family passes
  // through. Call only from inside a handler.
  static std::string ErrorText();

  // Whether a login answer of that code, after that greeting line, refuses the account: the
  // greeting is a CLI's (code 200) and the code a permanent failure (500-599). Anything else (a
  // busy server's 4xx, another service's greeting) is cgp::UnsettledLoginException.
  static bool IsRefusal(const std::string& banner, unsigned code);

  // Replaces kReadTimeoutMs for this session (milliseconds, 0 = none).
  void SetReadTimeout(int milliseconds);

  std::uint16_t AnswerCode() const { return answerCode_; }
  const std::string& AnswerText() const { return answerText_; }
  const std::string& InlineData() const { return inlineData_; }

  // Command wrappers. Arguments are checked before anything is sent; empty required texts,
  // texts holding CR, LF or NUL, and data arguments of the wrong kind (or empty where they
  // must not be) throw kel::ProtocolException "invalid or missing argument".
  DataSet GetServerRules();
  void SetServerRules(const DataSet& rules);
  DataSet GetDomainRules(const std::string& domain);
  void SetDomainRules(const std::string& domain, const DataSet& rules);
  DataSet GetAccountRules(const std::string& account);
  void SetAccountRules(const std::string& account, const DataSet& rules);
  DataSet GetRouterSettings();
  void SetRouterSettings(const DataSet& settings);
  DataSet GetAccountTemplate(const std::string& domain);
  void UpdateAccountTemplate(const std::string& domain, const DataSet& settings);
  DataSet GetAccountEffectiveSettings(const std::string& account);
  void UpdateAccountSettings(const std::string& account, const DataSet& settings);
  DataSet GetAccountRights(const std::string& account);
  DataSet ListAccounts(const std::string& domain);
  DataSet ListMailboxes(const std::string& account, const std::string& filter,
                        const std::string& authAccount);
  void CreateMailbox(const std::string& account, const std::string& mailbox,
                     const std::string& authAccount);
  void UpdateMailboxInfo(const std::string& account, const std::string& mailbox,
                         const DataSet& info);
  DataSet GetMailboxACL(const std::string& account, const std::string& mailbox,
                        const std::string& authAccount);
  void SetMailboxACL(const std::string& account, const std::string& mailbox, const DataSet& acl,
                     const std::string& authAccount);
  DataSet GetMailboxAliases(const std::string& account);
  void SetMailboxAliases(const std::string& account, const DataSet& aliases);
  DataSet GetAccountSubscription(const std::string& account);
  void SetAccountSubscription(const std::string& account, const DataSet& list);
  DataSet Route(const std::string& address, bool mail);
  // False for the failure answers 513 and 515; other failures propagate.
  bool VerifyAccountPassword(const std::string& account, const std::string& password);
  // The new WebUser session's identifier.
  std::string CreateWebUserSession(const std::string& account, const std::string& address,
                                   const std::string& skin);
  DataSet GetWebUserSession(const std::string& session);
  void KillWebUserSession(const std::string& session);

  // Makes the mailbox's access control list exactly the rights dictionary (identifiers not in
  // it are sent with empty rights).
  void ReplaceMailboxACL(const std::string& account, const std::string& mailbox,
                         const DataSet& rights, const std::string& authAccount);
  // A string value is appended when not yet subscribed (nothing is written when it is); an
  // array is merged and the whole list written sorted and without duplicates.
  void MergeAccountSubscription(const std::string& account, const DataSet& names);

  // Written forms of the command line.
  static std::string PrintData(const DataSet& value);
  static std::string QuoteString(const std::string& text);
  // Throws kel::ProtocolException "CLI answer too large" past kMaxAnswerNodes.
  static DataSet ParseData(const std::string& text);

 private:
  CLI(const ::CLIConnection& values, int connectMs, int readMs);
  void Open(const std::string& host, std::uint16_t port, const std::string& user,
            const std::string& password, int method, int connectMs, int readMs);
  void Connect(const std::string& host, std::uint16_t port, int connectMs, int readMs);
  void Login(const std::string& user, const std::string& password, int method);
  // Throws "invalid or missing argument" for an empty required text or any text holding CR,
  // LF or NUL.
  static void CheckArgument(const std::string& text, bool required = true);
  static void CheckDataArgument(const DataSet& value, DataSet::Type type, bool allowEmpty = false);
  DataSet ExecuteForData(const std::string& line);

  kel::sock::Socket socket_;
  std::uint16_t answerCode_ = 0;
  std::string answerText_;
  std::string inlineData_;
};

}  // namespace cgp
