// A stand-in for the mail server's CLI that answers from a table instead of a script, for tests
// whose commands come in no fixed order (the Web pages, several threads on one shared session).
// Any number of connections, each served on its own thread: the banner, the login (the given
// account's lines, or with an empty user any login line), "inline", then each command line gets
// the answer set for it, "500 unknown command" otherwise; "Quit" ends the connection. Every
// line received is recorded. A refused login is answered 515 and closes the connection. The
// destructor closes everything and joins its threads.
//
//   testsupport::CLITable cli;
//   cli.Data("GetWebUserSession s3", "{fullAccountName=\"admin@example.test\";}");
//   cli.Configure();  // the configured CLI values point here (restore them afterwards)
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kel/sock/socket.h"
#include "support/fake_cli.h"

namespace testsupport {

class CLITable {
 public:
  // Logins of user with password by method (0 user/pass, 1 APOP, 2 WebUser) succeed; with an
  // empty user every login succeeds.
  explicit CLITable(const std::string& user = "", const std::string& password = "", int method = 1);
  ~CLITable();
  CLITable(const CLITable&) = delete;
  CLITable& operator=(const CLITable&) = delete;

  int Port() const { return port_; }
  // The raw answer (line ends included) to a command line; a later call replaces it.
  void Answer(const std::string& line, const std::string& bytes);
  // The answer to every line that begins with prefix and has no answer of its own (the first
  // prefix given that matches wins); for commands whose words vary, such as the mailbox commands.
  void AnswerPrefix(const std::string& prefix, const std::string& bytes);
  // "201 " + data.
  void Data(const std::string& line, const std::string& data);
  // code, a blank and the text.
  void Fail(const std::string& line, int code, const std::string& text);
  // The Web session belongs to account, a server administrator ("(Master)" rights): someone who
  // comes to the administration from the mail server's own Web interface.
  void ServerAdministrator(const std::string& session, const std::string& account);
  // The answer to line waits, once it came, until Release(line) (or the end of the object): a
  // command the mail server is still working on.
  void Hold(const std::string& line);
  void Release(const std::string& line);
  // The next time line comes, the connection closes without an answer: a session lost under a
  // command. Once.
  void Drop(const std::string& line);
  // The next count connections close at once, before the banner: a mail server restarting.
  void CloseConnections(int count);
  // The greeting of each new connection (kCLIBanner unless set), and the answer to a login that
  // is not the given account's. Once an answer is set here, every "user" line is answered 300 and
  // the refusal comes to the password, as a real CLI gives it ("451 Server busy, try later", or
  // another service's "500").
  void Banner(const std::string& bytes);
  void Refusal(const std::string& bytes);
  // Points the process's configured CLI values at this server (host, port, account).
  void Configure() const;

  std::vector<std::string> Received();
  // How many of the received lines equal line.
  int Count(const std::string& line);

 private:
  void Accept();
  void Serve(kel::sock::Socket client);
  std::string Reply(const std::string& line, bool& loggedIn, bool& close);

  std::string user_, password_;
  int method_;
  kel::sock::Socket listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  std::map<std::string, std::string> answers_;
  std::vector<std::pair<std::string, std::string>> prefixAnswers_;
  std::vector<std::string> received_;
  std::set<std::string> held_;
  std::set<std::string> dropped_;
  std::string banner_ = kCLIBanner;
  std::string refusal_ = "515 Invalid login\r\n";
  bool refusalSet_ = false;
  int closing_ = 0;
  std::condition_variable released_;
  std::vector<int> open_;
  std::vector<std::thread> servers_;
};

}  // namespace testsupport
