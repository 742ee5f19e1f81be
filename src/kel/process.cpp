#include "kel/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/path.h"

extern char** environ;

namespace kel {
namespace {

// Closes both ends of every pipe that is still open.
void ClosePipes(int (&pipes)[3][2]) {
  for (auto& pipe : pipes)
    for (int& fd : pipe)
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
}

[[noreturn]] void ThrowStartError(int error) {
  switch (error) {
    case ENOENT:
    case EACCES:
      throw FileNotFoundException();
    case E2BIG:
      throw ArgumentListTooLongException();
    case ENOEXEC:
      throw FileNotExecutableException();
    default:
      throw Exception("Unknown Error", 0);
  }
}

// Hands one pipe end over as a C stream; the descriptor is marked as taken.
std::FILE* OpenStream(int& fd, const char* mode) {
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) ::close(fd);
  fd = -1;
  return stream;
}

}  // namespace

_process::~_process() {
  for (std::FILE** stream : {&input, &output, &errors})
    if (*stream != nullptr) {
      std::fclose(*stream);
      *stream = nullptr;
    }
  Wait();
}

void _process::Wait() {
  if (process < 0) return;
  int result;
  do {
    result = ::waitpid(process, &status, 0);
  } while (result < 0 && errno == EINTR);
  process = -1;
}

bool _process::TryReap() {
  if (process < 0) return true;
  int result;
  do {
    result = ::waitpid(process, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  process = -1;
  return true;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments)
    : ptr<_process>(new _process) {
  Start(program, arguments, environ);
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment)
    : ptr<_process>(new _process) {
  // The given entries first, then the filter's own whose names they do not set.
  std::vector<char*> entries;
  for (const std::string& entry : environment) entries.push_back(const_cast<char*>(entry.c_str()));
  for (char** own = environ; own != nullptr && *own != nullptr; ++own) {
    const char* equals = std::strchr(*own, '=');
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - *own) + 1 : std::strlen(*own);
    bool replaced = false;
    for (const std::string& entry : environment)
      if (entry.size() >= length && entry.compare(0, length, *own, length) == 0) replaced = true;
    if (!replaced) entries.push_back(*own);
  }
  entries.push_back(nullptr);
  Start(program, arguments, entries.data());
}

void Process::Start(const std::string& program, const std::vector<std::string>& arguments,
                    char* const* environment) {
  if (!FileExists(program)) throw FileNotFoundException();

  // The parent's ends are close-on-exec so that no other child inherits them; the child's
  // ends are placed on 0, 1 and 2 in the child only, so the parent's own standard streams are
  // never exchanged and other threads' output cannot reach the child.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  for (auto& pipe : pipes)
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      int error = errno;
      ClosePipes(pipes);
      ThrowStartError(error);
    }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
  // Nothing else of the filter's reaches the child, whether or not it was opened close-on-exec
  // (a message file a scan reads, a socket another thread opens meanwhile).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attributes);
  // The filter ignores SIGPIPE; the child gets the default action and no blocked signals.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const std::string path = ResolvePath(program);
  pid_t child = -1;
  int error = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    ClosePipes(pipes);
    ThrowStartError(error);
  }

  _process* record = Get();
  record->process = child;
  for (int* childEnd : {&pipes[0][0], &pipes[1][1], &pipes[2][1]}) {
    ::close(*childEnd);
    *childEnd = -1;
  }
  record->input = OpenStream(pipes[0][1], "wb");
  record->output = OpenStream(pipes[1][0], "rb");
  record->errors = OpenStream(pipes[2][0], "rb");
}

void Process::Wait() {
  if (Get() != nullptr) Get()->Wait();
}

bool Process::WaitDiscardingOutput(std::chrono::milliseconds timeout) {
  _process* record = Get();
  if (record == nullptr) return true;
  if (record->input != nullptr) {
    std::fclose(record->input);
    record->input = nullptr;
  }
  // How long one look at the pipes may block before the child's state is checked again: a child
  // may end while another process it started still holds its pipes open.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  const auto deadline = SteadyClock::now() + timeout;
  std::FILE* streams[2] = {record->output, record->errors};
  while (!record->TryReap()) {
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      ::kill(record->process, SIGKILL);
      record->Wait();
      return false;
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                    std::chrono::milliseconds(1));
    pollfd fds[2];
    nfds_t count = 0;
    for (std::FILE* stream : streams)
      if (stream != nullptr) fds[count++] = {::fileno(stream), POLLIN, 0};
    if (::poll(fds, count, static_cast<int>(wait.count())) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // At the end of a pipe (or on an error) it is no longer watched.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
        for (std::FILE*& stream : streams)
          if (stream != nullptr && ::fileno(stream) == fds[i].fd) stream = nullptr;
    }
  }
  return true;
}

}  // namespace kel
