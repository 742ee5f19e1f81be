// A small IMAP4 client over one plain TCP connection, enough to read, copy, delete and watch
// the Drop staging mailboxes: one command at a time, the tag "TAG" on every command, no TLS.
// Failures throw the kel::IMAPException family (and the socket exceptions); Logout never throws.
// Also the APOP login line of the mail server's CLI.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include "kel/mutex.h"
#include "kel/sock/socket.h"

class ImapSession {
 public:
  enum State { kClosed = 0, kConnected = 1, kSelected = 2, kIdling = 3, kAuthenticated = 4 };

  // Seconds one IDLE waits for news before it is renewed.
  static constexpr int kIdleSeconds = 1740;
  // Step of the IDLE wait and of the wait for a FETCH's closing lines.
  static constexpr int kWaitStepMs = 500;
  // Longest wait for the server's next bytes outside the IDLE wait: a silent server must not
  // hold the session's lock, and with it the shutdown's Logout, for ever. After it the
  // connection counts as reset (kel::ConnectionResetException).
  static constexpr int kReadTimeoutMs = 120000;

  ImapSession() = default;
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  void Connect(const std::string& address, int port);
  void Login(const std::string& user, const std::string& password);
  void Select(const std::string& mailbox);
  std::list<int> SearchUndeleted();
  // Largest message Fetch takes by default; far above real mail, whose servers refuse some
  // ten megabytes.
  static constexpr std::uint64_t kMaxFetchBytes = std::uint64_t{64} << 20;

  // Writes the whole message to out as it arrives; false when the server ends the FETCH with
  // a tagged answer other than OK, or when the message is larger than maxBytes (then nothing is
  // written, the message is read and dropped, and LastFetchTooLarge says so).
  bool Fetch(int number, std::ostream& out, std::uint64_t maxBytes = kMaxFetchBytes);
  bool LastFetchTooLarge() const { return lastFetchTooLarge_; }
  void Copy(const std::list<int>& numbers, const std::string& mailbox);
  // MOVE (RFC 6851) of the listed messages of the selected mailbox; the session stays selected.
  // Both throw kel::UnableToCopyException when refused or when the name holds CR, LF or NUL.
  void Move(const std::list<int>& numbers, const std::string& mailbox);
  void Delete(const std::list<int>& numbers);
  void Expunge();
  // Returns when news arrives, the connection ends, or after kIdleSeconds.
  void Idle();
  void Logout();
  // Bounds, in milliseconds (0: none), for the next Connect and for each wait for the server's
  // bytes or for room to send after it; a wait that runs out closes the connection
  // (kel::UnableToConnectException while connecting, kel::ConnectionResetException after).
  // Without a call, connecting and sending are unbounded and reading waits kReadTimeoutMs.
  // Takes effect from the next Connect on.
  void SetTimeouts(int connectMs, int ioMs);

  // The last line read, for log messages: control bytes escaped, cut after
  // kel::kMaxLoggedPeerText bytes.
  std::string LastResponse();
  // Asks the session, from any thread, to log out at its next command or IDLE step.
  void RequestReset() { resetRequested_.store(true); }
  int GetState() const { return state_.load(); }
  const std::string& Greeting() const { return greeting_; }

 private:
  void CheckReset();
  void Begin(int neededState, bool needsSelected);
  void SendCommand(const std::string& command);
  bool ReadResponse(std::string* collector);
  void Transfer(const char* verb, const std::list<int>& numbers, const std::string& mailbox);

  std::string greeting_;
  kel::sock::Socket socket_;
  std::atomic<int> state_{kClosed};
  std::string lastLine_;
  std::atomic<bool> resetRequested_{false};
  bool lastFetchTooLarge_ = false;
  int connectTimeoutMs_ = 0;
  int sendTimeoutMs_ = 0;
  int readTimeoutMs_ = kReadTimeoutMs;
  kel::MutexInterface lock_;
};

namespace kel {

// IMAP quoted string of text (backslash and double quote escaped); throws
// kel::ProtocolException for CR, LF or NUL, which no quoted string may carry.
std::string ImapQuote(const std::string& text);

// "APOP " + user + " " + MD5 hex of the first "<...>" stamp of the greeting followed by the
// password. Throws kel::InvalidServerPromptException when the greeting has no such stamp.
std::string MakeApopCommand(const std::string& greeting, const std::string& user,
                            const std::string& password);

}  // namespace kel
