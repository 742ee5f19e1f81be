#include "kel/log.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/log_repeats.h"
#include "kel/log_writes.h"
#include "kel/strings.h"
#include "support/log_capture.h"

namespace {

using testsupport::LogCapture;

// The repeat table lives as long as the process. Each test first gives its modules a last
// message that none of its cases repeats, so that it writes the same lines when run again
// (--gtest_repeat) or after another test that used the same module.
void ForgetLastMessages(std::initializer_list<const char*> modules) {
  static int round = 0;
  ++round;
  LogCapture log;
  for (const char* module : modules) kel::logline(module) << "forget " << round;
}

TEST(OutputLine, WritesExactlyOneTrailingLineFeed) {
  LogCapture log;
  kel::outline();
  kel::outline() << "12 OK";
  kel::outline() << "two"
                 << "\n\n";
  kel::outline() << "in\nside";
  EXPECT_EQ(log.Text(), "\n12 OK\ntwo\nin\nside\n");
}

// A thread's lines within BatchedLines go out when the outermost scope ends, in their order,
// after what other threads wrote meanwhile; gathered lines past the bound go out at once.
TEST(BatchedLines, HoldTheThreadsLinesUntilTheOutermostScopeEnds) {
  const auto other_thread = [] { std::thread([] { kel::outline() << "other"; }).join(); };
  LogCapture log;
  {
    const kel::BatchedLines batch;
    kel::logline(3) << "scanned";
    {
      const kel::BatchedLines inner;
      kel::outline() << "inner";
    }
    other_thread();
    kel::outline() << "3 OK";
  }
  EXPECT_EQ(log.Text(), "other\n* [3] scanned\ninner\n3 OK\n");

  LogCapture full;
  const std::string line(kel::kMaxServerLine - 1, 'x');
  const std::size_t held = kel::kMaxBatchedBytes / kel::kMaxServerLine;
  std::string expected;
  {
    const kel::BatchedLines batch;
    for (std::size_t i = 0; i < held; ++i) kel::outline() << line;
    other_thread();
    kel::outline() << line;
    other_thread();
    kel::outline() << "4 OK";
  }
  for (std::size_t i = 0; i < held; ++i) expected += line + "\n";
  expected += "other\nother\n" + line + "\n4 OK\n";
  EXPECT_EQ(full.Text(), expected);
}

// The gathering thread's lines go out together at a flush, at the scope's end and before any
// other thread's line, so that the log keeps the order in which every line was written.
TEST(GatheredLines, GoOutBeforeAnotherThreadsLinesAndAtTheEnd) {
  ForgetLastMessages({"Training"});
  LogCapture log;
  {
    const kel::GatheredLines gathered;
    kel::logline("Training") << "0001 Learning from a";
    kel::outline() << "two";
    EXPECT_EQ(log.SoFar(), "");
    std::thread([] { kel::logline("Training") << "Progress: 1"; }).join();
    EXPECT_EQ(log.SoFar(), "* Training: 0001 Learning from a\ntwo\n* Training: Progress: 1\n");
    kel::outline() << "three";
    kel::FlushGatheredLines();
    EXPECT_EQ(log.SoFar(),
              "* Training: 0001 Learning from a\ntwo\n* Training: Progress: 1\nthree\n");
    kel::outline() << "four";
  }
  kel::outline() << "after";
  EXPECT_EQ(log.Text(),
            "* Training: 0001 Learning from a\ntwo\n* Training: Progress: 1\nthree\nfour\nafter\n");
}

struct LogCase {
  unsigned int request;
  const char* module;
  const char* text;
  const char* expected;
};
const LogCase kLogCases[] = {
    {12, "PrefixFilter", "a\nb", "* [12] PrefixFilter: a\n* [12] PrefixFilter: b\n"},
    {0, "", "first\nsecond\n", "* first\n* second\n"},
    {0, "", "\n\n", "* \n"},
    {7, "", "x", "* [7] x\n"},
    {4294967295u, "", "x", "* [4294967295] x\n"},
};

TEST(LogLine, PrefixOnEveryLine) {
  for (const auto& c : kLogCases) {
    ForgetLastMessages({c.module});
    LogCapture log;
    kel::logline(c.request, c.module) << c.text;
    EXPECT_EQ(log.Text(), c.expected) << c.text;
  }
}

// No line leaves longer than the mail server takes: a log line is split into lines that each
// carry its prefix (never inside a UTF-8 character), any other line is cut with a mark.
TEST(ServerLineLimit, LongLogLinesAreSplitAndOtherLinesCut) {
  ForgetLastMessages({"Limit"});
  // 3000 two-byte characters, a short line, then 5000 ASCII bytes.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xC3\xA9";
  text += "\nshort\n" + std::string(5000, 'a');
  LogCapture log;
  kel::logline(77, "Limit") << text;
  kel::outline() << std::string(kel::kMaxServerLine + 10, 'b') << "\n"
                 << "next";
  kel::logline(std::string(1000, 'm')) << "x";

  const std::vector<std::string> lines = kel::Split(log.Text(), "\n");
  const std::string prefix = "* [77] Limit: ";
  std::string joined;  // the log line's pieces, their prefixes taken off
  std::size_t pieces = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size() + 1, kel::kMaxServerLine);
    if (!line.starts_with(prefix)) continue;
    ++pieces;
    const std::string piece = line.substr(prefix.size());
    if (piece != "short") joined += piece;
    // A piece begins with a whole character.
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << pieces;
  }
  EXPECT_EQ(pieces, 5u);  // 6000 bytes in two pieces, "short", 5000 bytes in two
  EXPECT_EQ(joined, text.substr(0, 6000) + std::string(5000, 'a'));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], std::string(kel::kMaxServerLine - 1 - kel::kLineCutMark.size(), 'b') +
                          std::string(kel::kLineCutMark));
  EXPECT_EQ(lines[6], "next");
  // A module name longer than any the program gives is cut.
  EXPECT_EQ(lines[7], "* " + std::string(kel::kMaxLogModule, 'm') + ": x");
}

// A batching thread builds its log lines straight after the lines it holds: they come out as the
// same lines written at once, counted alike, whatever the batch held before them (split long
// lines, inner line ends, repeats and their notice, cut module names).
TEST(BatchedLines, LogLinesComeOutAsWrittenAtOnce) {
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\xC3\xA9";
  long_text += "\nshort\n\n" + std::string(5000, 'a') + "\n";
  const std::string cut_module(1000, 'm');
  const auto write_all = [&] {
    for (const auto& c : kLogCases) kel::logline(c.request, c.module) << c.text;
    kel::logline(77, "BatchLimit") << long_text;
    for (int i = 0; i < 3; ++i) kel::logline(8, "BatchRepeat") << "same";
    kel::logline("BatchRepeat") << "other";
    kel::logline(cut_module) << "cut\nmodule";
    kel::logline() << "";
  };
  const auto forget = [&] {
    ForgetLastMessages({"PrefixFilter", "BatchLimit", "BatchRepeat", cut_module.c_str()});
  };
  forget();
  LogCapture at_once;
  const std::uint64_t writes_before = kel::LogWritesOfThisThread();
  write_all();
  const std::uint64_t writes = kel::LogWritesOfThisThread() - writes_before;
  const std::string expected = at_once.Text();
  for (const std::string& held :
       {std::string(), std::string("held line"), std::string(kel::kMaxServerLine - 1, 'h')}) {
    forget();
    LogCapture batched;
    const std::uint64_t batched_before = kel::LogWritesOfThisThread();
    {
      const kel::BatchedLines batch;
      if (!held.empty()) kel::outline() << held;
      write_all();
    }
    const std::string prefix = held.empty() ? std::string() : held + "\n";
    EXPECT_EQ(batched.Text(), prefix + expected) << held.size();
    EXPECT_EQ(kel::LogWritesOfThisThread() - batched_before, writes + (held.empty() ? 0 : 1));
  }
}

TEST(LogLine, RepeatsAreCountedPerModule) {
  ForgetLastMessages({"RepIMAP", "RepOther"});
  LogCapture log;
  for (int i = 0; i < 3; ++i) kel::logline("RepIMAP") << "No connection";
  kel::logline("RepOther") << "No connection";    // another module's last message does not count
  kel::logline(5, "RepIMAP") << "No connection";  // the request number plays no part
  kel::logline("RepIMAP") << "Connected";
  kel::logline("RepIMAP") << "Idle";  // one occurrence only: no notice
  for (int i = 0; i < 2; ++i) kel::logline() << "unsuppressed";
  EXPECT_EQ(log.Text(),
            "* RepIMAP: No connection\n"
            "* RepOther: No connection\n"
            "* RepIMAP: (Last message repeated 4 times)\n"
            "* RepIMAP: Connected\n"
            "* RepIMAP: Idle\n"
            "* unsuppressed\n"
            "* unsuppressed\n");
}

// Two messages written as a pair come out as the two written one after the other, counted alike,
// batched or not: the module's first message, repeats of the one before and of each other, the
// notice of repeats before them, inner line ends and no module at all.
TEST(LogLine, PairsComeOutAsTwoSingleMessages) {
  struct Pair {
    unsigned int request;
    const char* module;
    std::string first;
    std::string second;
  };
  const std::vector<Pair> pairs = {
      {0, "PairFresh", "clock: 1ms", "cpu: 0ms"},  // the module's first messages
      {3, "PairStats", "clock: 1ms", "cpu: 0ms"},
      {4, "PairStats", "clock: 2ms", "cpu: 1ms"},  // the usual case: neither repeats
      {5, "PairStats", "cpu: 1ms", "cpu: 1ms"},    // the first repeats the last message
      {6, "PairStats", "same", "same"},            // the second repeats the first
      {7, "PairStats", "same", "other"},           // after a repeat: its notice first
      {8, "PairStats", "two\nlines", "and\n"},
      {9, "PairStats", "", ""},
      {10, "", "no module", "no module"},
      {11, "PairStats", std::string(kel::kMaxServerLine + 10, 'l'), "after a long one"},
  };
  for (const bool batched : {false, true}) {
    kel::ResetLogRepeats();
    LogCapture singles;
    const std::uint64_t singles_before = kel::LogWritesOfThisThread();
    {
      std::optional<kel::BatchedLines> batch;
      if (batched) batch.emplace();
      for (const Pair& p : pairs) {
        kel::WriteLogMessage(p.request, p.module, p.first);
        kel::WriteLogMessage(p.request, p.module, p.second);
      }
    }
    const std::uint64_t single_writes = kel::LogWritesOfThisThread() - singles_before;
    kel::ResetLogRepeats();
    LogCapture paired;
    const std::uint64_t paired_before = kel::LogWritesOfThisThread();
    {
      std::optional<kel::BatchedLines> batch;
      if (batched) batch.emplace();
      for (const Pair& p : pairs) kel::WriteLogMessages(p.request, p.module, p.first, p.second);
    }
    EXPECT_EQ(paired.Text(), singles.Text()) << batched;
    EXPECT_EQ(kel::LogWritesOfThisThread() - paired_before, single_writes) << batched;
    EXPECT_NE(singles.Text().find("* PairStats: (Last message repeated 3 times)\n"
                                  "* [6] PairStats: same\n"),
              std::string::npos);
  }
  // A quiet pair writes nothing, counts both, and leaves the last message as it was.
  kel::ResetLogRepeats();
  LogCapture quiet;
  kel::WriteLogMessage(1, "PairStats", "before");
  const std::uint64_t quiet_before = kel::LogWritesOfThisThread();
  {
    const kel::QuietLines silence;
    kel::WriteLogMessages(1, "PairStats", "a", "b");
  }
  EXPECT_EQ(kel::LogWritesOfThisThread() - quiet_before, 2U);
  kel::WriteLogMessages(2, "PairStats", "before", "b");
  EXPECT_EQ(quiet.Text(),
            "* [1] PairStats: before\n"
            "* PairStats: (Last message repeated 2 times)\n"
            "* [2] PairStats: b\n");
}

TEST(LogLine, ManyThreadsWriteWholeLinesAndCountEveryRepeat) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 300;
  ForgetLastMessages({"StressShared"});
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string module = "Stress" + std::to_string(t);
      for (int i = 0; i < kMessages; ++i) {
        kel::logline(static_cast<unsigned int>(t + 1), module)
            << "message " << i << "\nsecond line " << i;
        kel::logline("StressShared") << "same text";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  kel::logline("StressShared") << "different";
  const std::string out = log.Text();

  std::vector<int> next(kThreads, 0);
  int shared = 0;
  const std::vector<std::string> lines = kel::SplitByString(out, "\n");
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.empty()) continue;
    if (line == "* StressShared: same text") {
      ++shared;
      continue;
    }
    if (line == "* StressShared: (Last message repeated " + std::to_string(kThreads * kMessages) +
                    " times)" ||
        line == "* StressShared: different")
      continue;
    // A two-line message comes out whole: "* [t+1] Stresst: message i", then its second line.
    const int t = line.size() > 3 ? line[3] - '1' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const std::string prefix =
        "* [" + std::to_string(t + 1) + "] Stress" + std::to_string(t) + ": ";
    ASSERT_EQ(line, prefix + "message " + std::to_string(next[t]));
    ASSERT_LT(n + 1, lines.size());
    ASSERT_EQ(lines[++n], prefix + "second line " + std::to_string(next[t]++));
  }
  EXPECT_EQ(shared, 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kMessages);
  }
  EXPECT_NE(out.find("* StressShared: (Last message repeated " +
                     std::to_string(kThreads * kMessages) + " times)\n* StressShared: different\n"),
            std::string::npos);
}

TEST(Manipulators, FixedDecimalsLeaveTheStreamAsItWas) {
  std::ostringstream out;
  out << kel::Double(0.5, 2) << ' ' << kel::Float(2.5f, 3) << ' ' << 1.0 / 3;
  EXPECT_EQ(out.str(), "0.50 2.500 0.333333");
  EXPECT_EQ(kel::Double(12.345, 0).Str(), "12");
  ForgetLastMessages({"ManipModule"});
  LogCapture log;
  kel::logline("ManipModule") << "score " << kel::Double(0.987, 2);
  EXPECT_EQ(log.Text(), "* ManipModule: score 0.99\n");
}

}  // namespace
