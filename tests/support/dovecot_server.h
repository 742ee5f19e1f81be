// A real Dovecot IMAP server for integration tests: started by the test in a temporary folder
// on a free loopback port, with one passwd-file user whose mail lives in a Maildir there, and
// stopped by process id. Skips (Available() false) when Dovecot is not installed.
#pragma once
#include <sys/types.h>

#include <string>

namespace testsupport {

class DovecotServer {
 public:
  DovecotServer(const std::string& user, const std::string& password);
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // False when the server could not be started; Error() says why.
  bool Available() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sends an IMAP APPEND of message to mailbox (creating the mailbox first) over a fresh
// connection; true on a tagged OK.
bool ImapAppend(int port, const std::string& user, const std::string& password,
                const std::string& mailbox, const std::string& message);

}  // namespace testsupport
