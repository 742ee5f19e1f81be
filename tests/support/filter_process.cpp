/*
 * Runs the tarnquill program for tests in a throwaway base folder. BaseDirectory makes a folder
 * with mkdtemp, fills it from a fixture and removes it in its destructor. FilterProcess links the
 * program into that folder and builds its argument list, with setpriv and prlimit put in front
 * when asked. It builds an environment in which the options' variables replace those of the same
 * name. It starts the child with posix_spawn, or through StartChild when listeners are handed,
 * then runs three threads: two drain the output and error pipes, one reaps the child. All that the
 * threads fill is guarded by mutex_ and announced on changed_, which the waiting methods watch
 * with a time-out.
 */
#include "support/filter_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/https_identity.h"
#include "support/handed_port.h"

// The test's own environment, copied into the child's in the constructor.
extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Returns "" when mkdtemp fails; BaseDirectory reports that as a test failure.
std::string TemporaryFolder() {
  const char* tmp = ::getenv("TMPDIR");
  std::string parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Written with its trailing "/" as often as without: the folder's path never holds "//".
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::string pattern = parent + "/tq-base-XXXXXX";
  // mkdtemp writes the name it chose over the XXXXXX in pattern's own buffer, so pattern is then
  // the folder's path.
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Setting -1 lets CloseInput and the destructor both call this without closing a descriptor twice.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts spawned with stdin, stdout and stderr on the descriptors given, in folder; 0 or the
// error number.
int Spawn(const std::string& spawned, std::vector<char*>& argv, std::vector<char*>& envp, int input,
          int output, int error, const std::string& folder, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are O_CLOEXEC, so only these copies on 0, 1 and 2 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, error, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with the default actions and no blocked signals, whatever the test runner
  // left behind.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Without these flags posix_spawn ignores the signal set and the mask given above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns its error number instead of setting errno, which is why Spawn returns it.
  const int rc =
      ::posix_spawn(&pid, spawned.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

}  // namespace

BaseDirectory::BaseDirectory(const std::string& fixture) : path_(TemporaryFolder()) {
  EXPECT_FALSE(path_.empty()) << "no temporary folder";
  if (!fixture.empty() && !path_.empty()) {
    std::error_code error;
    fs::copy(fixture, path_, fs::copy_options::recursive, error);
    EXPECT_FALSE(error) << "copying " << fixture << ": " << error.message();
  }
}

BaseDirectory::~BaseDirectory() {
  std::error_code ignored;
  // Removal errors are ignored so the destructor never throws.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

void BaseDirectory::Write(const std::string& relative, const std::string& text) const {
  const fs::path file = *this / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string BaseDirectory::Read(const std::string& relative) const {
  std::ifstream in(*this / relative, std::ios::binary);
  // An unreadable file leaves the stream failed, so the iterator is at its end at once and the
  // result is empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool BaseDirectory::Exists(const std::string& relative) const {
  std::error_code ignored;
  return fs::exists(*this / relative, ignored);
}

void BaseDirectory::AddHttpsIdentity() const {
  // Made on the first call and kept for the rest of the process, so every base gets the same
  // certificate and key.
  static const HttpsIdentity identity = MakeHttpsIdentity();
  Write(std::string("data/") + kHttpsCertificateFile, identity.certificate);
  Write(std::string("data/") + kHttpsPrivateKeyFile, identity.private_key);
}

bool CanRunAsAnotherUser() { return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

std::vector<std::string> RunAsArguments(int user) {
  const std::string id = std::to_string(user);
  return {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

FilterProcess::FilterProcess(const std::string& program, const BaseDirectory& base,
                             const ProcessOptions& options) {
  const std::string link = base / "tarnquill";
  std::error_code error;
  // A link already there, from an earlier FilterProcess in the same base, is kept as it is.
  if (!fs::exists(link, error)) fs::create_symlink(program, link, error);
  EXPECT_FALSE(error) << "linking the program: " << error.message();

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of this child and out of any other the test starts.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }

  // As another user, setpriv starts the program by its link, which then names the base.
  std::vector<std::string> arguments =
      options.user >= 0 ? RunAsArguments(options.user) : std::vector<std::string>();
  arguments.push_back(link);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  // A descriptor limit is set by util-linux's prlimit, which sets it on itself and then runs the
  // program (or setpriv) in its place (the same process, the link as its name).
  std::string spawned = options.user >= 0 ? std::string(kSetpriv) : program;
  // For example, user 65534 with openFiles {64, 128} runs /usr/bin/prlimit with "prlimit
  // --nofile=64:128 -- /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --
  // <base>/tarnquill ...".
  if (options.openFiles.hard != 0) {
    spawned = kPrlimit;
    arguments.insert(arguments.begin(), {"prlimit",
                                         "--nofile=" + std::to_string(options.openFiles.soft) +
                                             ":" + std::to_string(options.openFiles.hard),
                                         "--"});
  }
  std::vector<char*> argv;
  // argv points into arguments, so arguments must not change until the spawn is done.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                      [&](const auto& v) { return v.first == name; });
    if (!replaced) environment.push_back(entry);
  }
  // Appended after the copies, so an option such as TMPDIR wins over the test's own value.
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string folder =
      options.workingDirectory.empty() ? base.Path() : options.workingDirectory;
  int rc = 0;
  if (!options.listeners.empty()) {
    // LISTEN_PID must name the child, which only a fork knows before the exec.
    pid_ =
        StartChild(ChildStart{spawned, arguments, environment, in[0], out[1], err[1], folder,
                              options.listeners, options.listenCount, options.listenPidOfAnother});
    // StartChild returns fork's result, which is -1 with errno set when fork fails.
    if (pid_ < 0) rc = errno;
  } else {
    rc = Spawn(spawned, argv, envp, in[0], out[1], err[1], folder, pid_);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed above in both cases, so the readers see end-of-file once the
  // child closes its copies. On failure pid_ is -1, so the destructor neither kills nor joins
  // anything.
  if (rc != 0) {
    ADD_FAILURE() << "starting " << program << ": " << std::strerror(rc);
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  input_ = in[1];
  // Each thread uses this; the destructor joins all three before the members go away.
  outputReader_ = std::thread([this, fd = out[0]] { Drain(fd, true); });
  errorReader_ = std::thread([this, fd = err[0]] { Drain(fd, false); });
  waiter_ = std::thread([this] {
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid_, &status, 0);
    while (done < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    // For example, a child ended by SIGKILL (9) gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    changed_.notify_all();
  });
}

FilterProcess::~FilterProcess() {
  // Closing standard input first lets a program that ends on end-of-file exit by itself. Only a
  // child not yet reaped is killed, because a reaped process's id may already belong to another
  // process.
  CloseFd(input_);
  if (pid_ > 0) {
    bool exited;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exited = exited_;
    }
    if (!exited) ::kill(pid_, SIGKILL);
  }
  if (waiter_.joinable()) waiter_.join();
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
}

void FilterProcess::Drain(int fd, bool output) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read cut short by a signal is retried; end-of-file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!output) {
      errors_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // Output is split at each '\n', with no '\r' removed. For example, a chunk "a\nb" gives the
    // line "a" and leaves "b"; a later "c\n" gives "bc".
    partial_.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (output) {
    // A last line without a line feed still counts as a line.
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    outputClosed_ = true;
  } else {
    errorsClosed_ = true;
  }
  changed_.notify_all();
}

bool FilterProcess::Send(const std::string& line) { return Write(line + "\n"); }

bool FilterProcess::Write(const std::string& text) {
  if (input_ < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as a failure, so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void FilterProcess::CloseInput() { CloseFd(input_); }

// The check on pid_ keeps kill away from -1, which would signal every process the test may signal.
bool FilterProcess::Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

std::string FilterProcess::NextAnswer(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string answer;
  const auto found = [&] {
    // nextAnswer_ survives calls, so each answer is returned only once and a skipped log line is
    // never looked at again; each wake-up resumes where the last one stopped.
    for (; nextAnswer_ < lines_.size(); ++nextAnswer_) {
      if (lines_[nextAnswer_].rfind("* ", 0) != 0) {
        answer = lines_[nextAnswer_++];
        return true;
      }
    }
    return false;
  };
  // When the time runs out, answer is still empty.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
  return answer;
}

bool FilterProcess::WaitForLine(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches every line so far, including those already returned by NextAnswer or present before
  // the call.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  });
}

int FilterProcess::WaitForExit(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Both pipes drained too, so Output and Errors hold everything the program wrote.
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return exited_ && outputClosed_ && errorsClosed_; }))
    return -1;
  return exitCode_;
}

std::vector<std::string> FilterProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under the lock, so the reader threads may keep appending.
  return lines_;
}

std::string FilterProcess::Errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

bool FilterProcess::HasLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
}

}  // namespace testsupport
