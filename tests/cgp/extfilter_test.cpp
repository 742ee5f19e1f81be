#include "cgp/extfilter.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "cgp/descriptor_relief.h"
#include "kel/log.h"
#include "loop_driver.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using cgp_test::RunLoop;
using testing::ElementsAre;
using testsupport::TempFolder;

// Stands in for the application object: answers every scan with a scripted verdict and
// records the paths it was asked to scan.
class ScriptedFilter : public cgp::ExtFilter {
 public:
  explicit ScriptedFilter(Result verdict) : verdict_(std::move(verdict)) {}
  Result Filter(unsigned int, const std::string& path, const HeldMessage&) override {
    paths.push_back(path);
    return verdict_;
  }
  std::vector<std::string> paths;

 private:
  Result verdict_;
};

struct VerdictCase {
  int action;
  std::vector<std::string> lines;
  const char* answer;
  const char* log;
};

TEST(ExtFilter, AnswersTheVerdictOfTheScan) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/A.msg", "Subject: x\n\nbody\n");
  const std::string path = dir / "Queue/A.msg";
  const VerdictCase cases[] = {
      {0, {"ignored"}, "5 OK", "* [5] Accepting message"},
      {4, {}, "5 OK", "* [5] Accepting message"},
      {4, {""}, "5 OK", "* [5] Accepting message"},
      {4,
       {"X-A: 1", "X-B: 2"},
       "5 ADDHEADER \"X-A: 1\\eX-B: 2\"",
       "* [5] Adding Header(s) to message"},
      {1, {}, "5 REJECTED \"\"", "* [5] Postponing message"},
      {1, {"try later"}, "5 REJECTED \"try later\"", "* [5] Postponing message"},
      {2, {"say \"no\""}, "5 ERROR \"say \\\"no\\\"\"", "* [5] Rejecting message"},
      {3, {"ignored"}, "5 DISCARD", "* [5] Discarding message"},
      // An unknown verdict must still be answered, or the server waits forever.
      {7, {"x"}, "5 OK", nullptr},
      {-1, {}, "5 OK", nullptr},
  };
  for (const auto& c : cases) {
    cgp::ExtFilter::Result verdict(c.action);
    verdict.lines = c.lines;
    ScriptedFilter filter(verdict);
    auto out = RunLoop(filter, "5 FILE " + path + "\n");
    EXPECT_THAT(out.answers, ElementsAre(c.answer)) << c.action;
    ASSERT_EQ(out.logs.size(), 2u) << c.action;
    if (c.log) {
      EXPECT_EQ(out.logs[1], c.log);
    }
    EXPECT_THAT(filter.paths, ElementsAre(path));
  }
}

// Makes each verdict's lines in the rooms LineRoom hands out, in the list LineList hands out, as
// the scan does.
class RoomFilter : public cgp::ExtFilter {
 public:
  explicit RoomFilter(std::vector<std::vector<std::string>> verdicts)
      : verdicts_(std::move(verdicts)) {}
  Result Filter(unsigned int, const std::string&, const HeldMessage&) override {
    Result result(cgp::ExtFilter::kAddHeaders);
    result.lines = LineList();
    lists_empty = lists_empty && result.lines.empty();
    kept_lists += result.lines.capacity() != 0 ? 1 : 0;
    for (const std::string& text : verdicts_.at(next_)) {
      std::string line = LineRoom();
      rooms_empty = rooms_empty && line.empty();
      line += text;
      result.lines.push_back(std::move(line));
    }
    ++next_;
    return result;
  }
  bool rooms_empty = true;
  bool lists_empty = true;
  int kept_lists = 0;

 private:
  std::vector<std::vector<std::string>> verdicts_;
  std::size_t next_ = 0;
};

// The rooms of the lines of one answer and their list serve the lines of the next: a room and a
// list come empty whatever they held, and after a long line or a verdict of more lines than are
// kept, each answer is the one its own lines make.
TEST(ExtFilter, VerdictLinesInKeptRoomsAnswerAsFreshOnes) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/A.msg", "Subject: x\n\nbody\n");
  const std::string path = dir / "Queue/A.msg";
  const std::string longLine = "X-A: " + std::string(2000, 'a');
  std::vector<std::string> many;
  std::string manyJoined;
  for (int i = 0; i < 20; ++i) {
    many.push_back("X-N: " + std::to_string(i));
    manyJoined += (i == 0 ? "" : "\\e") + many.back();
  }
  RoomFilter filter({{longLine}, {"X-B: 1", "X-C: 2"}, many, {"X-D: 3"}, {"X-E"}});
  std::string requests;
  for (int seq = 1; seq <= 5; ++seq) requests += std::to_string(seq) + " FILE " + path + "\n";
  const auto out = RunLoop(filter, requests);
  EXPECT_THAT(out.answers,
              ElementsAre("1 ADDHEADER \"" + longLine + "\"", "2 ADDHEADER \"X-B: 1\\eX-C: 2\"",
                          "3 ADDHEADER \"" + manyJoined + "\"", "4 ADDHEADER \"X-D: 3\"",
                          "5 ADDHEADER \"X-E\""));
  EXPECT_TRUE(filter.rooms_empty);
  EXPECT_TRUE(filter.lists_empty);
  // The lists of the first, second and fourth answers served the next ones; the third held more
  // lines than a list kept may hold.
  EXPECT_EQ(filter.kept_lists, 3);
}

// The scan reads the message through the descriptor the request holds open, for the time of the
// scan only (also when it throws).
class HeldFileReader : public cgp::ExtFilter {
 public:
  Result Filter(unsigned int, const std::string&, const HeldMessage& held) override {
    descriptors.push_back(held.fd);
    sizes.push_back(held.size);
    std::string text(held.size, '\0');
    const ssize_t got = ::pread(held.fd, text.data(), text.size(), 0);
    texts.push_back(got < 0 ? std::string("(unreadable)") : text.substr(0, std::size_t(got)));
    if (throwing) throw std::runtime_error("scan failed");
    return Result(cgp::ExtFilter::kAccept);
  }
  bool throwing = false;
  std::vector<int> descriptors;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> texts;
};

TEST(ExtFilter, LendsTheHeldMessageFileToTheScan) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/A.msg", "Subject: x\n\nbody\n");
  dir.Write("Queue/B.msg", "");
  HeldFileReader filter;
  // Closed once the request is answered, also when the scan throws.
  const auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
  RunLoop(filter, "5 FILE " + dir / "Queue/A.msg" + "\n6 FILE " + dir / "Queue/B.msg" + "\n");
  EXPECT_THAT(filter.sizes, ElementsAre(17u, 0u));
  EXPECT_THAT(filter.texts, ElementsAre("Subject: x\n\nbody\n", ""));
  ASSERT_EQ(filter.descriptors.size(), 2u);
  EXPECT_TRUE(closed(filter.descriptors[1]));

  filter.throwing = true;
  EXPECT_THROW(filter.Process(7, "file", dir / "Queue/A.msg"), std::runtime_error);
  ASSERT_EQ(filter.descriptors.size(), 3u);
  EXPECT_GE(filter.descriptors.back(), 0);
  EXPECT_TRUE(closed(filter.descriptors.back()));
}

TEST(ExtFilter, LetsMissingFilesThrough) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/real.msg", "x\n");
  ScriptedFilter filter(cgp::ExtFilter::Result(2));
  const std::string missing = dir / "Queue/missing.msg";
  const std::string quoted = dir / "Queue/a\"b.msg";
  auto out = RunLoop(
      filter, "5 FILE " + missing + "\n6 FILE " + dir / "Queue" + "\n7 FILE " + quoted + "\n");
  EXPECT_THAT(out.answers,
              ElementsAre("5 OK \"Error: File Not Found " + missing + "\"",
                          "6 OK \"Error: File Not Found " + dir / "Queue" + "\"",
                          "7 OK \"Error: File Not Found " + dir / "Queue/a\\\"b.msg" + "\""));
  EXPECT_TRUE(filter.paths.empty());
}

// The file's name is the parameter as it stands, or, when that is a quoted string of the data
// syntax, the string it holds; a quote that does not make such a string is a name like any other.
TEST(ExtFilter, ReadsQuotedAndBareFileNames) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/1.msg", "x\n");
  dir.Write("Queue/a b.msg", "x\n");
  dir.Write("Queue/say \"hi\".msg", "x\n");
  const std::string plain = dir / "Queue/1.msg";
  const std::string blank = dir / "Queue/a b.msg";
  const std::string quote = dir / "Queue/say \"hi\".msg";
  const struct {
    std::string params;
    std::string path;  // what the scan is given; empty: not scanned
    std::string answer;
  } kCases[] = {
      {plain, plain, "5 DISCARD"},
      {"\"" + plain + "\"", plain, "5 DISCARD"},
      {blank, blank, "5 DISCARD"},
      {"\"" + blank + "\"", blank, "5 DISCARD"},
      {"\"" + dir / "Queue/say \\\"hi\\\".msg" + "\"", quote, "5 DISCARD"},
      {"\"" + plain, "", "5 OK \"Error: File Not Found \\\"" + plain + "\""},
      {"\"" + plain + "\" x", "", "5 OK \"Error: File Not Found \\\"" + plain + "\\\" x\""},
      {"\"" + dir / "Queue/none.msg" + "\"", "",
       "5 OK \"Error: File Not Found " + dir / "Queue/none.msg" + "\""},
  };
  for (const auto& c : kCases) {
    ScriptedFilter filter(cgp::ExtFilter::Result(3));
    auto out = RunLoop(filter, "5 FILE " + c.params + "\n");
    EXPECT_THAT(out.answers, ElementsAre(c.answer)) << c.params;
    if (c.path.empty()) {
      EXPECT_TRUE(filter.paths.empty()) << c.params;
    } else {
      EXPECT_THAT(filter.paths, ElementsAre(c.path)) << c.params;
    }
  }
}

// No answer passes the server's line limit: a verdict too long for it loses its last lines (the
// log says which), a single line too long is cut, and an echoed path or sequence text is cut.
TEST(ExtFilter, AnswersFitTheServersLineLimit) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/A.msg", "x\n");
  const std::string path = dir / "Queue/A.msg";
  const std::string long_value(3000, 'v');
  cgp::ExtFilter::Result headers(cgp::ExtFilter::kAddHeaders);
  headers.lines = {"X-A: 1", "X-Long: " + long_value, "X-Longer: " + long_value, "X-B: 2"};
  cgp::ExtFilter::Result reason(cgp::ExtFilter::kReject);
  reason.lines = {std::string(5000, '"')};
  {
    ScriptedFilter filter(headers);
    auto out = RunLoop(filter, "123456 FILE " + path + "\n");
    ASSERT_EQ(out.answers.size(), 1u);
    EXPECT_EQ(out.answers[0], "123456 ADDHEADER \"X-A: 1\\eX-Long: " + long_value + "\"");
    EXPECT_THAT(out.logs, testing::Contains("* [123456] The answer would pass the mail server's "
                                            "line limit of 4096 bytes: left out 2 lines "
                                            "(X-Longer, X-B)"));
  }
  {
    ScriptedFilter filter(reason);
    auto out = RunLoop(filter, "7 FILE " + path + "\n");
    ASSERT_EQ(out.answers.size(), 1u);
    const std::string& answer = out.answers[0];
    EXPECT_LE(answer.size() + 1, kel::kMaxServerLine);
    EXPECT_TRUE(answer.starts_with("7 ERROR \"\\\"\\\"")) << answer.substr(0, 20);
    EXPECT_TRUE(answer.ends_with("\\\"" + std::string(kel::kLineCutMark) + "\"")) << answer;
  }
  {
    ScriptedFilter filter(headers);
    const std::string missing = dir / std::string(5000, 'm');
    const std::string sequence(5000, '9');
    auto out = RunLoop(filter, "8 FILE " + missing + "\n" + sequence + " FILE\n" + sequence +
                                   " QUIT\n" + sequence + " FILE x\n");
    ASSERT_EQ(out.answers.size(), 4u);
    for (const std::string& answer : out.answers) EXPECT_LE(answer.size() + 1, kel::kMaxServerLine);
    EXPECT_TRUE(out.answers[0].ends_with("mmm" + std::string(kel::kLineCutMark) + "\""));
    EXPECT_TRUE(out.answers[1].starts_with(std::string(cgp::kMaxEchoedSequence, '9') + " "));
    for (const std::string& line : out.logs) EXPECT_LE(line.size() + 1, kel::kMaxServerLine);
  }
}

TEST(ExtFilter, FindsTheFileWhateverTheCaseOfItsPath) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/Mixed.MSG", "x\n");
  ScriptedFilter filter(cgp::ExtFilter::Result(3));
  const std::string lowered = dir / "queue/mixed.msg";
  auto out = RunLoop(filter, "8 File " + lowered + "\n");
  EXPECT_THAT(out.answers, ElementsAre("8 DISCARD"));
  EXPECT_THAT(filter.paths, ElementsAre(lowered));  // passed on exactly as received
}

// Every descriptor of the process taken: the soft limit is lowered to the lowest free number
// while a few spare ones are held, which a relief may close. Everything is given back at the end.
class OutOfDescriptors {
 public:
  explicit OutOfDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    for (int i = 0; i < spare; ++i) spare_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OutOfDescriptors() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    CloseSpare();
  }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

  std::size_t CloseSpare() {
    const std::size_t count = spare_.size();
    for (int fd : spare_) ::close(fd);
    spare_.clear();
    return count;
  }

 private:
  rlimit saved_{};
  std::vector<int> spare_;
};

// A message file that cannot be opened for want of descriptors is the filter's failure: tried
// again once after the relief, scanned when that freed some, and otherwise postponed (REJECTED,
// which the server offers again later), never let through as an unreadable file.
TEST(ExtFilter, OutOfDescriptorsRetriesAfterTheReliefAndElsePostpones) {
  TempFolder dir("tq-cgp");
  dir.Write("Queue/A.msg", "Subject: x\n\nbody\n");
  const std::string request = "5 FILE " + dir / "Queue/A.msg" + "\n";
  const std::string tryingAgain =
      "* [5] Error: the filter is out of descriptors or memory (Too many open files) opening the "
      "message file; freeing idle descriptors and trying again";
  const std::string postponed =
      "5 REJECTED \"Tarnquill is out of file descriptors or memory, the message will be scanned "
      "later\"";
  enum class Relief { kNone, kFreesSome, kFreesNothing };
  struct Case {
    Relief relief;
    std::vector<std::string> answers;
    std::vector<std::string> logs;
  };
  const std::string stillOut =
      "* [5] Error: still out of descriptors or memory (Too many open files), the message will be "
      "scanned later";
  const Case cases[] = {
      {Relief::kFreesSome, {"5 DISCARD"}, {tryingAgain, "* [5] Discarding message"}},
      {Relief::kFreesNothing, {postponed}, {tryingAgain, stillOut, "* [5] Postponing message"}},
      {Relief::kNone, {postponed}, {tryingAgain, stillOut, "* [5] Postponing message"}},
  };
  for (const Case& c : cases) {
    ScriptedFilter filter(cgp::ExtFilter::Result(3));
    int released = 0, resumed = 0;
    std::string text;
    {
      testsupport::LogCapture log;
      std::istringstream in(request);
      {
        OutOfDescriptors out(4);
        if (c.relief != Relief::kNone) {
          cgp::SetDescriptorRelief({[&]() -> std::size_t {
                                      ++released;
                                      return c.relief == Relief::kFreesSome ? out.CloseSpare() : 0;
                                    },
                                    [&] { ++resumed; }});
        }
        filter.Run(in);
      }
      cgp::SetDescriptorRelief({});
      text = log.Text();
    }
    const cgp_test::LoopOutput out = cgp_test::SplitOutput(text);
    EXPECT_EQ(out.answers, c.answers);
    ASSERT_FALSE(out.logs.empty());
    EXPECT_EQ(std::vector<std::string>(out.logs.begin() + 1, out.logs.end()), c.logs);
    EXPECT_EQ(filter.paths.size(), c.relief == Relief::kFreesSome ? 1u : 0u);
    const int calls = c.relief == Relief::kNone ? 0 : 1;
    EXPECT_EQ(released, calls);
    EXPECT_EQ(resumed, calls);
  }
}

TEST(ExtFilter, RecognisesAndSkipsTheEnvelopeBlock) {
  struct Case {
    const char* content;
    bool envelope;
    const char* first_message_line;
  };
  const Case cases[] = {
      {"S <a@example.com>\nR W <b@example.com>\n\nReceived: from x\n", true, "Received: from x"},
      {"P I 12 \r\nA x\r\n\r\nSubject: y\r\n", true, "Subject: y\r"},
      {"S\tx\nno empty line", true, nullptr},
      {"Received: from x\n\nbody\n", false, "Received: from x"},
      {"From x\n", false, "From x"},
      {"A \n", false, "A "},
      {"A b", true, nullptr},
      {"S x\n\nbody\n", true, "body"},
      {"ab\n", false, "ab"},
      {"S\n", false, "S"},
      {"1 abc\n", false, "1 abc"},
      {"\nS abc\n", false, ""},
      {"", false, nullptr},
  };
  TempFolder dir("tq-cgp");
  for (const auto& c : cases) {
    dir.Write("m.msg", c.content);
    std::ifstream in(dir / "m.msg");
    EXPECT_EQ(cgp::ExtFilter::HasEnvelope(in), c.envelope) << c.content;
    std::string line;
    if (!c.envelope) {
      // The test leaves the stream at the start of the file.
      if (c.first_message_line) {
        ASSERT_TRUE(std::getline(in, line)) << c.content;
        EXPECT_EQ(line, c.first_message_line) << c.content;
      }
      in.clear();
      in.seekg(0);
    }
    EXPECT_EQ(cgp::ExtFilter::SkipEnvelope(in), c.envelope) << c.content;
    if (c.first_message_line) {
      ASSERT_TRUE(std::getline(in, line)) << c.content;
      EXPECT_EQ(line, c.first_message_line) << c.content;
    } else {
      EXPECT_FALSE(std::getline(in, line)) << c.content;
    }
  }
  std::ifstream closed;
  EXPECT_FALSE(cgp::ExtFilter::HasEnvelope(closed));
  EXPECT_FALSE(cgp::ExtFilter::SkipEnvelope(closed));
}

}  // namespace
