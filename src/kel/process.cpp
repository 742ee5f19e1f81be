#include "kel/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

Process::Process(const std::string& program, const std::vector<std::string>& arguments)
    : ptr<_process>(new _process) {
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
  int error = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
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

}  // namespace kel
