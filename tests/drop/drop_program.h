// Runs the real tarnquill-drop program for a test: a copy (hard link) of the built binary in a
// fresh folder of its own, which is then the program's base directory, with its requests on a
// pipe and its output read line by line. Every wait is bounded; the destructor kills a program
// still running (by its process id) and removes the folder.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cgp/dataset.h"
#include "cgp/stored_secret.h"
#include "support/filter_process.h"

extern char** environ;

namespace drop_test {

using Seconds = std::chrono::seconds;

// The settings text of the filter with the password stored as the filter stores it.
inline std::string SettingsFile(const std::string& body, const std::string& password) {
  return "{\n  cgpassword = " +
         cgp::DataSet::ToString(cgp::StoredSecretCodec::Passwords().Encode(password), false) +
         ";\n" + body + "}\n";
}

class DropProgram {
 public:
  DropProgram() {
    // A program that ended early must not end the test with it when we write to its input.
    ::signal(SIGPIPE, SIG_IGN);
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path built = self.parent_path() / "tarnquill-drop";
    // Beside the build, so that a hard link works and the program sees its own folder.
    std::string pattern = (self.parent_path() / "drop-run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "no folder for the program";
      return;
    }
    folder_ = pattern;
    program_ = folder_ + "/tarnquill-drop";
    std::error_code error;
    fs::create_hard_link(built, program_, error);
    if (error) fs::copy_file(built, program_, error);
    if (error) ADD_FAILURE() << "cannot place " << built << ": " << error.message();
  }

  ~DropProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  DropProgram(const DropProgram&) = delete;
  DropProgram& operator=(const DropProgram&) = delete;

  const std::string& Folder() const { return folder_; }

  // Writes the filter's settings file; a later write gets a later modification time.
  void WriteSettings(const std::string& text) {
    const std::string path = folder_ + "/data/tarnquill.settings";
    std::filesystem::create_directories(folder_ + "/data");
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++writes_));
  }

  // Starts the program with the arguments; as another user (through setpriv) when user is not
  // -1. Its standard error goes to a file beside it (Errors).
  bool Start(const std::vector<std::string>& arguments = {}, int user = -1) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string errors = folder_ + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0666);
    std::vector<std::string> words =
        user >= 0 ? testsupport::RunAsArguments(user) : std::vector<std::string>();
    words.push_back(program_);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, words.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Reads output until a line contains needle (true) or the time is up (false).
  bool WaitForLine(const std::string& needle, Seconds limit = Seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    for (;;) {
      for (; checked < lines_.size(); ++checked) {
        if (lines_[checked].find(needle) != std::string::npos) return true;
      }
      if (!ReadSome(deadline)) return false;
    }
  }

  // Reads the rest of the output and waits for the end: the exit code, or -1 when the program
  // did not end in time (it is then killed).
  int WaitForExit(Seconds limit = Seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    int status = 0;
    while (pid_ > 0) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  const std::vector<std::string>& Lines() const { return lines_; }
  // What the program wrote on standard error so far.
  std::string Errors() const {
    std::ifstream in(folder_ + "/stderr.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lines that do not begin "* ": the answers to requests.
  std::vector<std::string> Answers() const {
    std::vector<std::string> answers;
    for (const auto& line : lines_)
      if (line.rfind("* ", 0) != 0) answers.push_back(line);
    return answers;
  }
  std::string Transcript() const {
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  // Reads what arrives before the deadline into lines_; false at the end of the output or when
  // the time is up.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (output_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(output_);
      output_ = -1;
      if (!pending_.empty()) lines_.push_back(pending_);
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  std::string folder_;
  std::string program_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  int writes_ = 0;
};

// Runs the program on the settings until a line holding `line` comes out, then ends it.
inline void ExpectLine(const std::string& settings, const std::string& line) {
  DropProgram program;
  program.WriteSettings(settings);
  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(program.WaitForLine(line)) << program.Transcript();
  program.CloseInput();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Transcript();
}

}  // namespace drop_test
