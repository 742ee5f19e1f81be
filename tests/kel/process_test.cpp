// Child programs: start failures, piped streams, arguments passed whole, and the last handle
// waiting for the child.
#include "kel/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kel/exception.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Reads until fread returns zero, so it blocks until the child closes its end of the pipe.
std::string ReadAll(std::FILE* stream) {
  std::string text;
  char buffer[512];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, count);
  return text;
}

class ProcessTest : public ::testing::Test {
 protected:
  // The assertion stops the test before its body when the temporary folder could not be made.
  void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

  // A file with the given contents and mode inside the test folder.
  std::string MakeFile(const std::string& name, const std::string& contents, fs::perms mode) {
    std::string path = folder_.Write(name, contents);
    // The mode is set after writing, so these permission bits decide how Process treats the file.
    fs::permissions(path, mode);
    return path;
  }

  testsupport::TempFolder folder_{"tq-process"};
};

kel::Process Shell(const std::string& script, std::vector<std::string> arguments = {}) {
  // The shell takes "sh" as $0, so the given arguments become $1, $2 and so on: {"a b", ""} gives
  // $1 = "a b" and an empty $2.
  arguments.insert(arguments.begin(), {"-c", script, "sh"});
  return kel::Process("/bin/sh", arguments);
}

TEST_F(ProcessTest, StartFailuresThrowTheirExceptions) {
  const auto exec = fs::perms::owner_all;
  EXPECT_THROW(kel::Process(folder_ / "missing", {}), kel::FileNotFoundException);
  // A directory counts as not found, as do a missing file and a file without execute permission.
  EXPECT_THROW(kel::Process(folder_.Path(), {}), kel::FileNotFoundException);
  EXPECT_THROW(kel::Process(MakeFile("plain.txt", "text", fs::perms::owner_read), {}),
               kel::FileNotFoundException);
  // An executable file whose contents the system cannot run gives its own exception.
  EXPECT_THROW(kel::Process(MakeFile("garbage", std::string("\x7f\x01\x02\x03junk", 8), exec), {}),
               kel::FileNotExecutableException);
  EXPECT_THROW(kel::Process("/bin/true", {std::string(300000, 'x')}),
               kel::ArgumentListTooLongException);
  // The message names the exception's type.
  try {
    kel::Process(folder_ / "missing", {});
  } catch (const kel::Exception& e) {
    EXPECT_EQ(e.Message(), "FileNotFoundException");
  }
}

TEST_F(ProcessTest, StreamsAreConnectedAndArgumentsArriveWhole) {
  kel::Process child = Shell("printf '%s|' \"$@\"; cat; echo oops >&2", {"a b", "", "c\"d"});
  std::fputs("from parent", child->input);
  // Closing input gives cat its end of file, so the read of output below can finish.
  std::fclose(child->input);
  child->input = nullptr;
  EXPECT_EQ(ReadAll(child->output), "a b||c\"d|from parent");
  EXPECT_EQ(ReadAll(child->errors), "oops\n");
  child.Wait();
  // A second Wait on a reaped child returns, and the status stays as the first Wait left it.
  child.Wait();
  EXPECT_TRUE(WIFEXITED(child->status));
}

TEST_F(ProcessTest, LastHandleWaitsForTheChildAndUnblocksAWriter) {
  const std::string marker = folder_ / "marker";
  {
    kel::Process child = Shell("sleep 0.3; echo done > \"$1\"", {marker});
    // The two handles share one child: only when the last goes does it wait, so the marker exists
    // afterwards.
    kel::Process copy = child;
  }
  EXPECT_TRUE(fs::exists(marker));

  // A child that fills its output pipe with nobody reading must end once the handle goes.
  auto start = std::chrono::steady_clock::now();
  { kel::Process noisy = Shell("while :; do echo flood; done"); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
