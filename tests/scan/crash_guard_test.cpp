// The crash guard with a prepared record file, and the filter's own messages that pass unscanned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "core/command_line.h"
#include "scan/file_text.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "tokens/scan_app.h"

namespace {

using scan_test::App;
using scan_test::ReadAll;
using scan_test::WriteAll;

class CrashGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App().State().SetBaseDirectory(scan_test::Environment().Base());
    std::filesystem::create_directories(Record().substr(0, Record().rfind('/')));
  }
  void TearDown() override { App().State().SetBaseDirectory(""); }
  static std::string Record() { return scan_test::Environment().Base() + "data/processing"; }
  static std::string FirstLine() {
    const std::string text = ReadAll(Record());
    return text.substr(0, text.find('\n'));
  }
};

// A file that cannot be opened makes the scan throw: each try is recorded, answered accept with
// the exception's line, and the third try is not scanned at all.
TEST_F(CrashGuardTest, ThirdTryOfAFailingMessageIsNotScanned) {
  const std::string path = "/nonexistent/q1.msg";
  WriteAll(Record(), "");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    testsupport::LogCapture log;
    EXPECT_EQ(App().GetScanner().GuardedFilterMessage(5, path).action, cgp::ExtFilter::kAccept);
    EXPECT_EQ(log.Text(),
              "* [5] Exception caught: Unexpected error (Tarnquill::FilterMessage), please contact "
              "Dorvalune\n* [5] Message scanning skipped\n");
    EXPECT_EQ(FirstLine(), std::to_string(attempt) + " " + path);
  }
  testsupport::LogCapture log;
  EXPECT_EQ(App().GetScanner().GuardedFilterMessage(6, path).action, cgp::ExtFilter::kAccept);
  EXPECT_EQ(log.Text(),
            "* [6] Attempt to scan this message already done twice, skipping message as it would "
            "likely crash the filter again\n");
}

// While the change check vouches that nobody else wrote the record (the same stamp each time),
// the guard takes the record it wrote itself: the tries count up the same way, and a scan that
// returns leaves no record, so that the next failing message starts at 1.
TEST_F(CrashGuardTest, TriesCountWithTheRecordTheGuardKnows) {
  const std::optional<std::uint64_t> stamp = 41;
  const std::string path = "/nonexistent/q2.msg";
  WriteAll(Record(), "");
  App().GetScanner().GuardedFilterMessage(7, "/nonexistent/first.msg");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    testsupport::LogCapture log;
    App().GetScanner().GuardedFilterMessage(5, path, -1, 0, stamp);
    EXPECT_EQ(log.Text().find("already done twice"), std::string::npos) << attempt;
    EXPECT_EQ(FirstLine(), std::to_string(attempt) + " " + path);
  }
  testsupport::LogCapture skipped;
  App().GetScanner().GuardedFilterMessage(6, path, -1, 0, stamp);
  EXPECT_NE(skipped.Text().find("already done twice"), std::string::npos);

  testsupport::TempFolder folder;
  const std::string scanned = folder.Path() + "/q.msg";
  WriteAll(scanned, "From: a@b.example\nSubject: hi\n\nbody\n");
  testsupport::Captured([&] { App().GetScanner().GuardedFilterMessage(8, scanned, -1, 0, stamp); });
  EXPECT_EQ(FirstLine(), "");
  testsupport::LogCapture fresh;
  App().GetScanner().GuardedFilterMessage(9, path, -1, 0, stamp);
  EXPECT_EQ(fresh.Text().find("already done twice"), std::string::npos);
  EXPECT_EQ(FirstLine(), "1 " + path);
}

// Written through the mapping (a stamp that vouches for the file) or with system calls (none),
// the record file holds the same bytes after every step: the longest record written sets its
// size, a clear writes one line end. A file cut short behind the guard's back (truncate, which no
// watch of the folder sees) fails the mapping, and the guard writes the record all the same.
TEST_F(CrashGuardTest, MappedRecordHoldsTheBytesOfWrittenOne) {
  testsupport::TempFolder folder;
  const std::string scanned = folder.Path() + "/q.msg";
  WriteAll(scanned, "From: a@b.example\nSubject: hi\n\nbody\n");
  const std::string longer = "/nonexistent/a/much/longer/path/of/a/queued/message.msg";
  struct Step {
    std::string path;
    bool cut_before;
  };
  const Step steps[] = {{"/nonexistent/q3.msg", false},
                        {longer, false},
                        {scanned, false},
                        {"/nonexistent/q3.msg", false},
                        {longer, true},
                        {longer, false},
                        {scanned, false},
                        {scanned, true},
                        {longer, false}};
  const auto run = [&](const std::optional<std::uint64_t>& stamp) {
    WriteAll(Record(), "");
    std::vector<std::string> contents;
    App().GetScanner().GuardedFilterMessage(1, "/nonexistent/first.msg", -1, 0, std::nullopt);
    for (const Step& step : steps) {
      if (step.cut_before) {
        EXPECT_EQ(::truncate(Record().c_str(), 0), 0);
      }
      testsupport::Captured(
          [&] { App().GetScanner().GuardedFilterMessage(2, step.path, -1, 0, stamp); });
      contents.push_back(ReadAll(Record()));
    }
    return contents;
  };
  const std::vector<std::string> written = run(std::nullopt);
  const std::vector<std::string> mapped = run(std::uint64_t{77});
  EXPECT_EQ(mapped, written);
  ASSERT_EQ(written.size(), 9u);
  EXPECT_EQ(written[1], "1 " + longer + "\n");
  EXPECT_EQ(written[4].substr(0, written[4].find('\n')), "1 " + longer);
  EXPECT_EQ(written[5].substr(0, written[5].find('\n')), "2 " + longer);
  EXPECT_EQ(written[7], "\n " + scanned + "\n");
}

// A record left by a filter that died: the same message is skipped, another starts at 1, and a
// scan that returns clears the record.
TEST_F(CrashGuardTest, RecordLeftByADeadFilter) {
  testsupport::TempFolder folder;
  const std::string path = folder.Path() + "/q.msg";
  WriteAll(path, "From: a@b.example\nSubject: hi\n\nbody\n");
  WriteAll(Record(), "2 " + path + "\n");
  testsupport::LogCapture skipped;
  EXPECT_EQ(App().GetScanner().GuardedFilterMessage(1, path).action, cgp::ExtFilter::kAccept);
  EXPECT_NE(skipped.Text().find("already done twice"), std::string::npos);

  WriteAll(Record(), "2 /other/message.msg\n");
  // Client mode without a controller: the scan throws ControllerException before it returns.
  ClientMode = true;
  cgp::ExtFilter::Result postponed;
  const std::string log =
      testsupport::Captured([&] { postponed = App().GetScanner().GuardedFilterMessage(1, path); });
  EXPECT_EQ(FirstLine(), "1 " + path);
  CommandLine().nowait = true;
  const cgp::ExtFilter::Result accepted = App().GetScanner().GuardedFilterMessage(1, path);
  CommandLine().nowait = false;
  ClientMode = false;
  EXPECT_EQ(postponed.action, cgp::ExtFilter::kPostpone);
  EXPECT_EQ(postponed.lines, std::vector<std::string>{"Tarnquill controller communication error"});
  EXPECT_NE(log.find("* [1] Controller communication error: "), std::string::npos) << log;
  EXPECT_EQ(accepted.action, cgp::ExtFilter::kAccept);

  WriteAll(Record(), "");
  App().GetScanner().GuardedFilterMessage(1, path);
  EXPECT_EQ(FirstLine(), "");
}

// A record whose first line has no end within the guard's bound names no message: the message
// is scanned and the record written over.
TEST_F(CrashGuardTest, EndlessRecordLineNamesNoMessage) {
  testsupport::TempFolder folder;
  const std::string path = folder.Path() + "/q.msg";
  WriteAll(path, "From: a@b.example\nSubject: hi\n\nbody\n");
  WriteAll(Record(), "2 " + path + std::string(200 * 1024, 'x'));
  const std::string log =
      testsupport::Captured([&] { App().GetScanner().GuardedFilterMessage(1, path); });
  EXPECT_EQ(log.find("already done twice"), std::string::npos) << log;
  EXPECT_EQ(ReadAll(Record()).substr(0, 1), "\n");
}

// A message whose Message-ID the filter recorded (a report it mailed) passes unscanned once; a
// second copy with the same identifier is scanned.
TEST_F(CrashGuardTest, OwnMessagePassesOnce) {
  testsupport::TempFolder folder;
  const std::string path = folder.Path() + "/own.msg";
  WriteAll(path,
           "From: postmaster@mail.example.test\nSubject: Daily report\n"
           "Message-ID: <report.1@mail.example.test>\n\nfigures\n");
  App().State().AddOwnMessageId("<report.1@mail.example.test>");
  std::string log = testsupport::Captured([&] {
    EXPECT_EQ(App().GetScanner().GuardedFilterMessage(8, path).action, cgp::ExtFilter::kAccept);
  });
  EXPECT_NE(log.find("* [8] Known Tarnquill control message, no scan\n"), std::string::npos) << log;
  log = testsupport::Captured([&] { App().GetScanner().GuardedFilterMessage(9, path); });
  EXPECT_EQ(log.find("Known Tarnquill control message"), std::string::npos) << log;
}

}  // namespace
