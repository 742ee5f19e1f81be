// The tarnquill program run as the mail server runs it, for tests. BaseDirectory is a fresh
// temporary folder, empty or copied from a fixture (tests/fixtures/base is the mail-server base
// directory most tests start from), removed afterwards. FilterProcess links the program into that
// folder (so the folder is the program's base directory), starts it there with its standard
// input, output and error on pipes, and lets a test write request lines, wait for answer and log
// lines, send signals and wait for the exit code. Every wait is bounded: when it runs out the wait
// answers "nothing" and the test fails on that, never hangs. The destructor kills a child that is
// still running, by its process id.
//
//   testsupport::BaseDirectory base(TQ_BASE_FIXTURE);
//   testsupport::FilterProcess filter(TQ_TARNQUILL, base);
//   filter.Send("1 INTF 3");
//   EXPECT_EQ(filter.NextAnswer(), "1 INTF 3");
//   filter.CloseInput();
//   EXPECT_EQ(filter.WaitForExit(), 0);
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Upper bound of every wait, generous for a loaded machine and a sanitizer build.
inline constexpr int kProcessWaitMs = 30000;

class BaseDirectory {
 public:
  // An empty folder, or a copy of the fixture folder when one is given.
  explicit BaseDirectory(const std::string& fixture = "");
  ~BaseDirectory();
  BaseDirectory(const BaseDirectory&) = delete;
  BaseDirectory& operator=(const BaseDirectory&) = delete;

  // The folder, without a trailing "/".
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file below the folder, making its folders.
  void Write(const std::string& relative, const std::string& text) const;
  // The file's bytes; empty when it cannot be read.
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Puts an HTTPS certificate and key made once per test process into "data/", so that starting
  // the filter here does not make a new RSA key every time.
  void AddHttpsIdentity() const;

 private:
  std::string path_;
};

// The program that starts a child with a descriptor limit (util-linux, on every Debian).
inline constexpr char kPrlimit[] = "/usr/bin/prlimit";

struct ProcessOptions {
  ProcessOptions(std::vector<std::string> arguments = {},
                 std::vector<std::pair<std::string, std::string>> environment = {}, int user = -1)
      : arguments(std::move(arguments)), environment(std::move(environment)), user(user) {}

  // Arguments after the program name.
  std::vector<std::string> arguments;
  // Variables set (or replaced) in the child's environment, which is the test's otherwise.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child's soft and hard limit of open descriptors; a hard limit of 0 keeps the test's.
  struct {
    unsigned long soft = 0, hard = 0;
  } openFiles;
  // The user (and group) id the program runs as, through setpriv; -1: the test's own. Only a
  // test run by root can choose (see CanRunAsAnotherUser).
  int user = -1;
  // The folder the program starts in; empty: the base directory, as the mail server starts it.
  std::string workingDirectory;
  // Listening sockets the program's servers serve on (support/handed_port.h), handed to it as
  // descriptors 3, 4, ... with LISTEN_FDS and LISTEN_PID.
  std::vector<int> listeners;
  // A faulty starter's variables, for a test of what the program does with them: LISTEN_FDS's
  // text in place of the count of listeners, and LISTEN_PID naming another process (the test's).
  std::string listenCount;
  bool listenPidOfAnother = false;
};

// The user "nobody": a user that owns nothing, for tests of files the program may not use. Root
// passes every permission check, so such a test runs the program as this user instead.
inline constexpr int kNobody = 65534;
// The program that runs another program as another user.
inline constexpr char kSetpriv[] = "/usr/bin/setpriv";

// True when this test process may run a program as another user (it is root, and setpriv is
// there). Tests of permissions skip otherwise: as any other user the files they make are the
// test's own.
bool CanRunAsAnotherUser();
// The arguments that put setpriv before a program, to run it as user (and its group) without
// supplementary groups.
std::vector<std::string> RunAsArguments(int user);

// Options for a run in base: the program's own temporary folder (pid files) below it and the
// installation's HTTPS identity, so that the start makes no RSA key.
inline ProcessOptions StandardOptions(const BaseDirectory& base,
                                      std::vector<std::string> arguments = {}) {
  base.Write("tmp/.keep", "");
  base.AddHttpsIdentity();
  return ProcessOptions{std::move(arguments), {{"TMPDIR", base / "tmp/"}}};
}

class FilterProcess {
 public:
  // Links program into base as "tarnquill" and starts it with that link as its program name, in
  // base unless the options name another working directory. A start failure fails the test and
  // leaves Pid() -1.
  FilterProcess(const std::string& program, const BaseDirectory& base,
                const ProcessOptions& options = {});
  ~FilterProcess();
  FilterProcess(const FilterProcess&) = delete;
  FilterProcess& operator=(const FilterProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes line and a line feed to the program's standard input; false when it is closed.
  bool Send(const std::string& line);
  // Writes the bytes as they are (no line feed added).
  bool Write(const std::string& text);
  // Closes the program's standard input (the mail server going away).
  void CloseInput();
  bool Signal(int signal);

  // The next line of standard output that is not a log line ("* ..."): the answer to a request.
  // Empty when none comes within the time.
  std::string NextAnswer(int timeout_ms = kProcessWaitMs);
  // Waits for a line of standard output equal to text; false when none comes within the time.
  bool WaitForLine(const std::string& text, int timeout_ms = kProcessWaitMs);
  // The exit code, 128 + the signal number when a signal ended the program, or -1 when it is
  // still running (or its output still open) when the time is up.
  int WaitForExit(int timeout_ms = kProcessWaitMs);

  // Every line of standard output so far, and standard error as one text.
  std::vector<std::string> Output();
  std::string Errors();
  // True when standard output so far holds the line.
  bool HasLine(const std::string& text);

 private:
  // Reads a pipe to its end: standard output into lines, standard error into one text.
  void Drain(int fd, bool output);

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread outputReader_;
  std::thread errorReader_;
  std::thread waiter_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string errors_;
  std::size_t nextAnswer_ = 0;  // index into lines_ where NextAnswer looks next
  bool outputClosed_ = false;
  bool errorsClosed_ = false;
  bool exited_ = false;
  int exitCode_ = -1;
};

}  // namespace testsupport
