#include "cgp/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "kel/exception.h"
#include "kel/log.h"
#include "kel/standard_input.h"
#include "loop_driver.h"
#include "support/peak_memory.h"

namespace {

using cgp_test::RunLoop;
using testing::ElementsAre;

// Serves "file" by echoing what the loop handed over, and records the INTF and QUIT calls.
class Recorder : public cgp::Helper {
 public:
  Recorder() : cgp::Helper("REJECTED") {}
  unsigned int Intf(unsigned int version) override {
    intf_calls.push_back(version);
    return 3;
  }
  void OnQuit() override { ++quit_calls; }
  bool Accepts(const std::string& command) override { return command == "file"; }
  void Process(unsigned int seq, const std::string& command, const std::string& params) override {
    kel::outline() << seq << " SERVED " << command << "|" << params;
  }

  std::vector<unsigned int> intf_calls;
  int quit_calls = 0;
};

struct LoopCase {
  const char* input;
  std::vector<std::string> answers;
  std::vector<unsigned int> intf_calls;
};

const char kNotNumber[] = " REJECTED \"Error: seqID should be a number\"";
const char kRefused[] =
    " REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"";

TEST(HelperLoop, AnswersEachRequestLine) {
  const LoopCase cases[] = {
      {"12 INTF 1\n", {"12 INTF 3"}, {1}},
      {"12 intf\n", {"12 INTF 3"}, {1}},
      {"12 INTF x\n", {"12 INTF 3"}, {0}},
      {"x INTF 2\n", {"x INTF 3"}, {2}},
      {"7 KEY whatever\n", {"7 OK"}, {}},
      {"abc FILE x\n", {std::string("abc") + kNotNumber}, {}},
      {"00 FILE x\n", {std::string("00") + kNotNumber}, {}},
      {"0 FILE x\n", {"0 SERVED file|x"}, {3}},
      {"12abc FILE x\n", {"12 SERVED file|x"}, {3}},
      {"5 FILE\n", {"5 FAILURE \"Missing parameter(s)\""}, {}},
      {"5 LIST x\n", {"5 FAILURE"}, {}},
      {"5\n", {"5 FAILURE"}, {}},
      {"\n   \n", {"(null) FAILURE", "(null) FAILURE"}, {}},
      {"3 file Queue/a b.msg\n", {"3 SERVED file|Queue/a b.msg"}, {3}},
      {"3   File   a  b \n", {"3 SERVED file|a  b "}, {3}},
      // The implied INTF runs once, before the first served request, and is not answered.
      {"4 FILE a\n5 FILE b\n", {"4 SERVED file|a", "5 SERVED file|b"}, {3}},
      {"1 INTF 3\n4 FILE a\n", {"1 INTF 3", "4 SERVED file|a"}, {3}},
      // A last line without a line end is still served.
      {"12 INTF 1\n7 KEY", {"12 INTF 3", "7 OK"}, {1}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    Recorder helper;
    auto out = RunLoop(helper, c.input);
    EXPECT_EQ(out.answers, c.answers) << c.input;
    EXPECT_EQ(helper.intf_calls, c.intf_calls) << c.input;
    EXPECT_THAT(out.logs, ElementsAre("* Ready to receive INTF command.")) << c.input;
  }
}

TEST(HelperLoop, RefusesEverythingAfterQuitUntilInputCloses) {
  // The QUIT log line's module is the sequence text, and a module's repeated message is
  // suppressed process-wide: a fresh sequence text per run keeps the line visible.
  static unsigned run = 0;
  const std::string q = std::to_string(9000 + run++);
  Recorder helper;
  auto out = RunLoop(helper, q + " QUIT\n10 FILE x\n10 INTF\n10\n\n11 QUIT\n");
  EXPECT_THAT(
      out.answers,
      ElementsAre(q + " OK \"Filter is shut down and waiting for standard output to be closed\"",
                  std::string("10") + kRefused, std::string("10") + kRefused,
                  std::string("10") + kRefused, "(null) FAILURE", std::string("11") + kRefused));
  EXPECT_EQ(helper.quit_calls, 1);
  EXPECT_TRUE(helper.intf_calls.empty());
  EXPECT_THAT(out.logs, ElementsAre("* Ready to receive INTF command.",
                                    "* " + q + ": Filter is shutting down..."));
}

TEST(HelperLoop, CrashAndFailuresOfTheDerivedClassPassThrough) {
  Recorder helper;
  try {
    RunLoop(helper, "1 CRASH\n2 KEY\n");
    FAIL() << "CRASH did not throw";
  } catch (const kel::Exception& e) {
    EXPECT_EQ(e.Message(), "unhandled exception request");
    EXPECT_EQ(e.Code(), 0);
  }

  struct Failing : Recorder {
    void Process(unsigned int, const std::string&, const std::string&) override {
      throw kel::Exception("scan failed");
    }
  } failing;
  EXPECT_THROW(RunLoop(failing, "1 FILE x\n"), kel::Exception);
}

// Runs the loop on the real standard input, a pipe that feed writes to from this thread.
cgp_test::LoopOutput RunOnStandardInput(cgp::Helper& helper, const std::function<void(int)>& feed) {
  int to_loop[2];
  EXPECT_EQ(::pipe(to_loop), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  EXPECT_GE(saved_stdin, 0);
  ::dup2(to_loop[0], STDIN_FILENO);
  ::close(to_loop[0]);

  testsupport::LogCapture log;
  std::thread loop([&helper] { helper.Run(); });
  feed(to_loop[1]);
  ::close(to_loop[1]);
  loop.join();
  auto out = cgp_test::SplitOutput(log.Text());

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  // The end of this pipe is not the end of the next one's.
  kel::StandardInput().clear();
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// A request is answered before the next line is sent.
TEST(HelperLoop, ServesStandardInputLineByLine) {
  Recorder helper;
  auto out = RunOnStandardInput(helper, [](int fd) {
    for (const char* r : {"1 INTF 3\n", "2 KEY\n", "3 FILE Queue/x.msg\n"}) WriteAll(fd, r);
  });
  EXPECT_THAT(out.answers, ElementsAre("1 INTF 3", "2 OK", "3 SERVED file|Queue/x.msg"));
}

TEST(HelperLoop, OverlongRequestLinesAreRefusedAndSkipped) {
  const std::string path(cgp::kMaxRequestLine, 'p');
  Recorder helper;
  const std::string blanks(cgp::kMaxRequestLine + 10, ' ');
  auto out = RunLoop(helper, "1 FILE " + path + "\n2 KEY\n" + blanks + "x\n" + path + " FILE x\n");
  // The sequence text echoed is cut, so that the answer fits the server's line limit.
  EXPECT_THAT(out.answers, ElementsAre("1 FAILURE", "2 OK", "(null) FAILURE",
                                       std::string(cgp::kMaxEchoedSequence, 'p') + " FAILURE"));
  EXPECT_TRUE(helper.intf_calls.empty());
  EXPECT_THAT(out.logs, testing::Contains("* Request line longer than " +
                                          std::to_string(cgp::kMaxRequestLine) + " bytes skipped"));

  // An endless line from the server is never held whole: 32 MiB pass through the loop.
  Recorder endless;
  const std::size_t before = testsupport::PeakResidentBytes();
  out = RunOnStandardInput(endless, [](int fd) {
    const std::string block(testsupport::kMiB, '7');
    for (int i = 0; i < 32; ++i) WriteAll(fd, block);
    WriteAll(fd, " FILE x\n8 KEY\n");
  });
  EXPECT_LT(testsupport::PeakResidentBytes() - before, 8 * testsupport::kMiB);
  ASSERT_EQ(out.answers.size(), 2u);
  EXPECT_EQ(out.answers[1], "8 OK");
}

TEST(HelperLoop, JoinLinesEscapesTheJoinedText) {
  EXPECT_EQ(cgp::Helper::JoinLines({}), "");
  EXPECT_EQ(cgp::Helper::JoinLines({""}), "");
  EXPECT_EQ(cgp::Helper::JoinLines({"X-A: 1", "X-B: \"2\""}), "X-A: 1\\eX-B: \\\"2\\\"");
  EXPECT_EQ(cgp::Helper::JoinLines({"a", "", "b\tc"}), "a\\e\\eb\\tc");
}

}  // namespace
