// Captures what the program writes on standard output (its answer and log lines, the mail
// server's helper channel) for a test to compare: from construction until Text() or the end of
// the object, standard output goes to a private temporary file. One capture at a time; SoFar
// reads it while it goes on.
//
//   testsupport::LogCapture log;
//   kel::logline("Filter") << "x";
//   EXPECT_EQ(log.Text(), "* Filter: x\n");
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was written so far, the capture going on: for a test that waits for a line.
  std::string SoFar() {
    std::fflush(stdout);
    std::string text;
    if (file_ == nullptr) return text_;
    char buffer[4096];
    ssize_t count;
    for (off_t at = 0; (count = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0;
         at += count)
      text.append(buffer, static_cast<std::size_t>(count));
    return text;
  }

  // Ends the capture (the first call) and returns all that was written during it.
  std::string Text() {
    Stop();
    return text_;
  }

 private:
  void Stop() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);  // standard output holds its own copy again
      saved_ = -1;
    }
    if (file_ == nullptr) return;
    std::rewind(file_);
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, count);
    std::fclose(file_);
    file_ = nullptr;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// Runs f and returns what it wrote on standard output.
template <class F>
std::string Captured(F&& f) {
  LogCapture log;
  f();
  return log.Text();
}

}  // namespace testsupport
