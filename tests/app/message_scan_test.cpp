// The message scan end to end: the real program in a copy of the fixture base directory, with
// settings that tag spam and two regex rules, answering FILE requests for queued messages as the
// mail server hands them over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "support/filter_process.h"
#include "tokens/tokenizer.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kSettings[] =
    "{\n"
    "  modifysubject = YES;\n"
    "  log_scoringvalues = YES;\n"
    "  log_miscellaneous = YES;\n"
    "  userregex = (\n"
    "    {name = Pills; regex = \"cheap pills\"; value = 999; nocase = YES;},\n"
    "    {name = Lunch; regex = \"^Subject: lunch\"; value = -999; nocase = YES;}\n"
    "  );\n"
    "}\n";

const std::string kEnvelope =
    "P I 20250602101500 <alice@example.org>\nR W 1 <bob@mail.example.test>\n"
    "S SMTP [192.0.2.10]\n\n";
const std::string kReceived =
    "Received: from client.example.org ([192.0.2.10] verified) by mail.example.test with SMTP "
    "id 1001\n";

std::string Message(const std::string& headers, const std::string& subject,
                    const std::string& body = "Hello Bob, see you on Friday.\n") {
  return kEnvelope + headers + "From: Alice <alice@example.org>\nTo: bob@mail.example.test\n" +
         "Subject: " + subject + "\nDate: Mon, 02 Jun 2025 10:15:00 +0200\n\n" + body;
}

// The process's peak resident memory in KiB; -1 when it cannot be read.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long peak_kib = -1;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
  return peak_kib;
}

class MessageScan : public ::testing::Test {
 protected:
  MessageScan() : base_(TQ_BASE_FIXTURE) {
    base_.Write("tmp/.keep", "");
    base_.Write("Submitted/.keep", "");
    base_.Write("data/tarnquill.settings", kSettings);
    base_.AddHttpsIdentity();
  }

  void Start() {
    filter_ = std::make_unique<FilterProcess>(TQ_TARNQUILL, base_,
                                              ProcessOptions{{}, {{"TMPDIR", base_ / "tmp/"}}});
    filter_->Send("1 INTF 3");
    ASSERT_EQ(filter_->NextAnswer(), "1 INTF 3");
  }

  // The answer to a FILE request for the queued file, and the log lines of that request. The
  // wait allows for a message of 160 MiB in a sanitizer build on a loaded machine.
  std::string Scan(int seq, const std::string& file, std::vector<std::string>* log = nullptr) {
    constexpr int kScanWaitMs = 120000;
    filter_->Send(std::to_string(seq) + " FILE " + file);
    const std::string answer = filter_->NextAnswer(kScanWaitMs);
    if (log != nullptr) {
      const std::string mark = "* [" + std::to_string(seq) + "] ";
      for (const std::string& line : filter_->Output())
        if (line.rfind(mark, 0) == 0) log->push_back(line.substr(mark.size()));
    }
    return answer;
  }

  // Whether the scan of the queued file (request seq) says its sender is blacklisted.
  bool ScanSaysBlacklisted(int seq, const std::string& file) {
    std::vector<std::string> log;
    const std::string answer = Scan(seq, file, &log);
    EXPECT_EQ(answer.rfind(std::to_string(seq) + " ", 0), 0u) << answer;
    return std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.rfind("Message is blacklisted", 0) == 0;
    });
  }

  std::vector<std::string> Submitted() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_ / "Submitted")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".sub")) names.push_back("Submitted/" + name);
    }
    return names;
  }

  // Waits until the file is there (a program of the test made it); false when it never comes.
  bool WaitForFile(const std::string& relative) const {
    constexpr int kWaitMs = 120000, kStepMs = 10;
    for (int waited = 0; waited < kWaitMs; waited += kStepMs) {
      if (base_.Exists(relative)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    return base_.Exists(relative);
  }

  // Settings and a message "Queue/picture.msg" whose scan waits in its OCR step, in a program
  // that makes the file it names (tmp/ocr-started) and waits until the test removes it.
  std::string HoldPictureScans() {
    const std::string started = base_ / "tmp/ocr-started";
    const std::string program = base_ / "ocr-wait.sh";
    base_.Write("ocr-wait.sh", "#!/bin/sh\n: > '" + started + "'\nwhile [ -e '" + started +
                                   "' ]; do sleep 0.05; done\n");
    EXPECT_EQ(::chmod(program.c_str(), 0700), 0);
    base_.Write("data/tarnquill.settings",
                std::string(kSettings).insert(
                    1, "\n  ocr_enabled = YES;\n  ocr_tesseract = \"" + program + "\";"));
    base_.Write(
        "Queue/picture.msg",
        Message(kReceived + "MIME-Version: 1.0\n"
                            "Content-Type: multipart/related; boundary=\"b\"\n",
                "Lunch on Friday",
                "--b\nContent-Type: text/plain\n\nSee you on Friday.\n--b\n"
                "Content-Type: image/png\nContent-Transfer-Encoding: base64\n"
                "Content-Disposition: inline; filename=\"menu.png\"\n\n"
                "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2O"
                "UAAAAABJRU5ErkJggg==\n--b--\n"));
    return started;
  }

  // Whether the running filter has the file mapped (/proc/PID/maps names it).
  bool FilterMaps(const std::string& relative) const {
    std::ifstream maps("/proc/" + std::to_string(filter_->Pid()) + "/maps");
    const std::string name = std::filesystem::canonical(base_ / relative).string();
    for (std::string line; std::getline(maps, line);)
      if (line.ends_with(" " + name)) return true;
    return false;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

  BaseDirectory base_;
  std::unique_ptr<FilterProcess> filter_;
};

TEST_F(MessageScan, AnswersEachKindOfMessage) {
  base_.Write("Queue/ham.msg", Message(kReceived, "Lunch on Friday"));
  const std::string spam = Message(kReceived + kReceived + kReceived, "Cheap pills");
  base_.Write("Queue/spam.msg", spam);
  base_.Write("Queue/bare.msg", Message("", "Cheap pills now"));
  base_.Write("Queue/relay.msg",
              "P I 20250602101500 <alice@example.org>\nR W 1 <carol@elsewhere.example>\n"
              "S SMTP [192.0.2.10]\n\nFrom: alice@example.org\nSubject: passing through\n\nhi\n");
  base_.Write("Queue/train.msg",
              "P I 20250602101500 <alice@example.org>\nR W 1 <tarnquill-spam@mail.example.test>\n"
              "S SMTP [192.0.2.10]\n\nFrom: alice@example.org\nSubject: learn this\n\nspam\n");
  Start();

  // A scored message: the headers in their order; the regex rule decides the score.
  std::vector<std::string> log;
  const std::string ham = Scan(2, "Queue/ham.msg", &log);
  EXPECT_EQ(ham.rfind("2 ADDHEADER \"X-Tarnquill-Diagnostic: \\eX-Orig-Return-Path: "
                      "alice@example.org\\eX-Tarnquill-Regex-Match: Lunch\\e",
                      0),
            0u)
      << ham;
  EXPECT_NE(ham.find("\\eX-Tarnquill-Score: 0.00\\eX-Tarnquill: Scanned with Dorvalune "
                     "Tarnquill "),
            std::string::npos)
      << ham;
  EXPECT_TRUE(Has(log, "Matched regexes whitelisted the message")) << testing::PrintToString(log);
  EXPECT_TRUE(Has(log, "Message matched regexp named 'Lunch'"));

  // Spam with Received headers: tagged in place, the file keeps its size.
  const std::string tagged = Scan(3, "Queue/spam.msg");
  EXPECT_EQ(tagged.rfind("3 ADDHEADER \"X-Tarnquill-Diagnostic: ##########\\e", 0), 0u) << tagged;
  EXPECT_NE(tagged.find("X-Tarnquill-Score: 1.00"), std::string::npos);
  const std::string after = base_.Read("Queue/spam.msg");
  EXPECT_EQ(after.size(), spam.size());
  EXPECT_NE(after.find("\nSubject: [SPAM] Cheap pills\n"), std::string::npos) << after;
  EXPECT_TRUE(Submitted().empty());

  // Spam without Received headers: a tagged copy is resubmitted and the queued one discarded;
  // the copy, when it comes back, passes unscanned.
  EXPECT_EQ(Scan(4, "Queue/bare.msg"), "4 DISCARD");
  const std::vector<std::string> copies = Submitted();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = base_.Read(copies[0]);
  EXPECT_NE(copy.find("\nSubject: [SPAM]Cheap pills now\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("X-Tarnquill-Diagnostic: ##########\n"), std::string::npos) << copy;
  log.clear();
  EXPECT_EQ(Scan(5, copies[0], &log), "5 OK");
  EXPECT_TRUE(Has(log, "This message has already been scanned (subject modified), skipping"))
      << testing::PrintToString(log);

  // The same copy again is no longer the filter's own: it goes through the scan again (here,
  // without the server's envelope, it is not scanned) and nothing new is submitted.
  EXPECT_EQ(Scan(6, copies[0]), "6 OK");
  EXPECT_EQ(Submitted().size(), 1u);

  // Relayed between two outside addresses: not scanned.
  EXPECT_EQ(Scan(7, "Queue/relay.msg"), "7 OK");

  // Training mail from someone outside may not train.
  EXPECT_EQ(Scan(8, "Queue/train.msg"),
            "8 ERROR \"You are not allowed to send messages to this address\"");

  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// The subject prefix goes into the header of the queued file or of the tagged copy: a prefix
// whose line break would start a header of its own is refused when the settings are read (the
// default tags instead, with one log line), and one folded as a header folds stays one header.
// The regex rules see a Return-Path line made for each message from its own return path: a rule
// on the line matches the message that names the address, not the ones before and after it.
TEST_F(MessageScan, AReturnPathRuleSeesEachMessagesOwnAddress) {
  base_.Write(
      "data/tarnquill.settings",
      "{\n  userregex = (\n    {name = Carol; regex = \"^Return-Path: <carol@example.org\"; "
      "value = -999; nocase = YES;}\n  );\n}\n");
  const auto queued = [this](const std::string& file, const std::string& sender) {
    base_.Write(file, "P I 20250602101500 <" + sender +
                          ">\nR W 1 <bob@mail.example.test>\nS SMTP [192.0.2.10]\n\n" + kReceived +
                          "From: Alice <alice@example.org>\nTo: bob@mail.example.test\n"
                          "Subject: hello\n\nHello Bob.\n");
  };
  queued("Queue/a.msg", "alice@example.org");
  queued("Queue/c.msg", "Carol@Example.org");
  queued("Queue/a2.msg", "al@example.org");
  Start();
  const std::string kMatch = "X-Tarnquill-Regex-Match: Carol";
  EXPECT_EQ(Scan(2, "Queue/a.msg").find(kMatch), std::string::npos);
  EXPECT_NE(Scan(3, "Queue/c.msg").find(kMatch), std::string::npos);
  EXPECT_EQ(Scan(4, "Queue/a2.msg").find(kMatch), std::string::npos);
}

// A set without rules looks only for the test string: the header lines without it are passed
// over, and a folded header line that holds it still counts.
TEST_F(MessageScan, TheTestStringCountsInAFoldedHeaderLine) {
  base_.Write("data/tarnquill.settings", "{\n  log_scoringvalues = YES;\n}\n");
  const std::string test = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
  base_.Write("Queue/folded.msg",
              Message(kReceived + "X-Check: a\n\tb " + test + "\n\tc\nX-After: d\n", "hello"));
  base_.Write("Queue/plain.msg", Message(kReceived + "X-Check: a\n\tb\n\tc\n", "hello"));
  Start();
  const std::string match = "X-Tarnquill-Regex-Match: GTUBE test string";
  EXPECT_NE(Scan(2, "Queue/folded.msg").find(match), std::string::npos);
  EXPECT_EQ(Scan(3, "Queue/plain.msg").find(match), std::string::npos);
}

TEST_F(MessageScan, ASubjectPrefixNeverAddsAHeader) {
  const auto settings = [](const std::string& prefix) {
    return "{ modifysubject = YES; subjectprefix = \"" + prefix +
           "\"; userregex = ({name = Pills; regex = \"cheap pills\"; value = 999; nocase = YES;}); "
           "}";
  };
  base_.Write("data/tarnquill.settings", settings("[S]\\eBcc: x@evil"));
  base_.Write("Queue/bare.msg", Message("", "Cheap pills now"));
  Start();
  EXPECT_EQ(Scan(2, "Queue/bare.msg"), "2 DISCARD");
  std::vector<std::string> copies = Submitted();
  ASSERT_EQ(copies.size(), 1u);
  std::string copy = base_.Read(copies[0]);
  EXPECT_NE(copy.find("\nSubject: [SPAM]Cheap pills now\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("Bcc:"), std::string::npos) << copy;
  const std::vector<std::string> output = filter_->Output();
  EXPECT_EQ(std::count(output.begin(), output.end(),
                       "* Settings: The value \"[S]\\eBcc: x@evil\" of \"subjectprefix\" is out of "
                       "its bounds; the default is used"),
            1)
      << testing::PrintToString(output);

  // Folded: read again at the next message, written into the header as it is.
  base_.Write("data/tarnquill.settings", settings("[S]\\e\\tX"));
  base_.Write("Queue/bare2.msg", Message("", "Cheap pills now"));
  EXPECT_EQ(Scan(3, "Queue/bare2.msg"), "3 DISCARD");
  copies = Submitted();
  ASSERT_EQ(copies.size(), 2u);
  copy = base_.Read(copies[0]) + base_.Read(copies[1]);
  EXPECT_NE(copy.find("\nSubject: [S]\n\tXCheap pills now\n"), std::string::npos) << copy;
  const std::string spam = Message(kReceived + kReceived, "Cheap pills");
  base_.Write("Queue/spam.msg", spam);
  EXPECT_EQ(Scan(4, "Queue/spam.msg").rfind("4 ADDHEADER", 0), 0u);
  const std::string after = base_.Read("Queue/spam.msg");
  EXPECT_EQ(after.size(), spam.size());
  EXPECT_NE(after.find("\nSubject: [S]\n\tX Cheap pills\n"), std::string::npos) << after;
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// The crash guard's record survives the filter: a message recorded twice is accepted unscanned.
TEST_F(MessageScan, RecordedTwiceIsNotScannedAgain) {
  base_.Write("Queue/crash.msg", Message(kReceived, "Cheap pills"));
  base_.Write("data/processing", "2 Queue/crash.msg\n");
  Start();
  std::vector<std::string> log;
  EXPECT_EQ(Scan(2, "Queue/crash.msg", &log), "2 OK");
  EXPECT_TRUE(Has(log,
                  "Attempt to scan this message already done twice, skipping message as it "
                  "would likely crash the filter again"));
  // Another message starts a new record and clears it when its scan returns.
  EXPECT_EQ(Scan(3, "Queue/1.msg").substr(0, 2), "3 ");
  EXPECT_EQ(base_.Read("data/processing").substr(0, 1), "\n");
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// A filter killed in the middle of a scan leaves the record of that scan for the next start, which
// counts on from it: killed twice on the same message, the filter lets it pass the third time.
// The scan is held in its OCR step by a program that waits for the test.
TEST_F(MessageScan, KilledMidScanLeavesTheRecordForTheNextStart) {
  const std::string started = HoldPictureScans();
  for (int start = 1; start <= 2; ++start) {
    Start();
    filter_->Send("2 FILE Queue/picture.msg");
    ASSERT_TRUE(WaitForFile("tmp/ocr-started"))
        << "start " << start << ": the scan never reached its OCR step";
    // The record as the scan wrote it, seen by another process while the filter runs and after
    // it was killed.
    EXPECT_EQ(base_.Read("data/processing"), std::to_string(start) + " Queue/picture.msg\n");
    ASSERT_TRUE(filter_->Signal(SIGKILL));
    EXPECT_EQ(filter_->WaitForExit(), 128 + SIGKILL);
    EXPECT_EQ(base_.Read("data/processing"), std::to_string(start) + " Queue/picture.msg\n");
    std::filesystem::remove(started);
  }
  Start();
  std::vector<std::string> log;
  EXPECT_EQ(Scan(2, "Queue/picture.msg", &log), "2 OK");
  EXPECT_TRUE(Has(log,
                  "Attempt to scan this message already done twice, skipping message as it "
                  "would likely crash the filter again"));
  EXPECT_FALSE(base_.Exists("tmp/ocr-started"));
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// Another program that cuts the record file short while the filter runs, by name (truncate, no
// open nor close) or through a descriptor it keeps open, leaves it cut only until the next scan:
// that scan's record is whole in the file while it runs (a filter that died there would find the
// whole path at its next start), and the scan after it reads and writes the record through the
// mapping again.
TEST_F(MessageScan, RecordCutShortByAnotherProgramIsWholeAtTheNextScan) {
  const std::string started = HoldPictureScans();
  const std::string record = base_ / "data/processing";
  int kept = -1;
  struct Cut {
    const char* what;
    std::function<void()> cut;
  };
  const Cut cuts[] = {
      {"cut by name to 5 bytes", [&] { ASSERT_EQ(::truncate(record.c_str(), 5), 0); }},
      {"cut by name to nothing", [&] { ASSERT_EQ(::truncate(record.c_str(), 0), 0); }},
      {"cut through a kept descriptor",
       [&] {
         kept = ::open(record.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(kept, 0);
         ASSERT_EQ(::ftruncate(kept, 3), 0);
       }},
  };
  // Its record is longer than the held scan's: the file is not grown for that one.
  const std::string longer = "Queue/longer-than-the-picture.msg";
  base_.Write(longer, base_.Read("Queue/1.msg"));
  Start();
  int seq = 1;
  // The answer to request seq for the queued file begins with its number.
  const auto answered = [&](int number, const std::string& file) {
    return Scan(number, file).rfind(std::to_string(number) + " ", 0) == 0;
  };
  for (const Cut& cut : cuts) {
    // A few scans, so that the files the filter writes at its start are behind it and the
    // record is kept through the mapping.
    for (int scan = 0; scan < 3; ++scan) {
      ASSERT_TRUE(answered(++seq, longer)) << cut.what;
    }
    EXPECT_TRUE(FilterMaps("data/processing")) << cut.what;
    cut.cut();
    filter_->Send(std::to_string(++seq) + " FILE Queue/picture.msg");
    ASSERT_TRUE(WaitForFile("tmp/ocr-started")) << cut.what;
    EXPECT_EQ(base_.Read("data/processing"), "1 Queue/picture.msg\n") << cut.what;
    std::filesystem::remove(started);
    EXPECT_EQ(filter_->NextAnswer().rfind(std::to_string(seq) + " ", 0), 0u) << cut.what;
    EXPECT_EQ(base_.Read("data/processing"), "\n Queue/picture.msg\n") << cut.what;
  }
  ASSERT_TRUE(answered(++seq, "Queue/1.msg"));
  EXPECT_TRUE(FilterMaps("data/processing"));
  EXPECT_EQ(base_.Read("data/processing").substr(0, 14), "\n Queue/1.msg\n");
  if (kept >= 0) ::close(kept);
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// A record written by someone else while the filter runs counts at the next request, however it
// was written; between two normal requests each message is recorded and the record cleared.
TEST_F(MessageScan, RecordWrittenWhileTheFilterRunsCounts) {
  base_.Write("Queue/crash.msg", Message(kReceived, "Cheap pills"));
  base_.Write("Queue/2.msg", Message(kReceived, "Lunch on Friday"));
  struct Way {
    const char* what;
    std::function<void()> write;
  };
  const Way ways[] = {
      {"written in place", [&] { base_.Write("data/processing", "2 Queue/crash.msg\n"); }},
      {"renamed over it",
       [&] {
         base_.Write("data/processing.new", "2 Queue/crash.msg\n");
         ASSERT_EQ(std::rename((base_ / "data/processing.new").c_str(),
                               (base_ / "data/processing").c_str()),
                   0);
       }},
  };
  Start();
  int seq = 2;
  ASSERT_EQ(Scan(seq, "Queue/1.msg").rfind("2 ", 0), 0u);
  for (const Way& way : ways) {
    const std::string normal = std::to_string(++seq);
    ASSERT_EQ(Scan(seq, "Queue/2.msg").rfind(normal + " ", 0), 0u) << way.what;
    // "1 Queue/2.msg" was written over the start of the file, then its first byte cleared.
    EXPECT_EQ(base_.Read("data/processing").substr(0, 14), "\n Queue/2.msg\n") << way.what;
    way.write();
    std::vector<std::string> log;
    const std::string skipped = std::to_string(++seq);
    EXPECT_EQ(Scan(seq, "Queue/crash.msg", &log), skipped + " OK") << way.what;
    EXPECT_TRUE(Has(log,
                    "Attempt to scan this message already done twice, skipping message as it "
                    "would likely crash the filter again"))
        << way.what << ": " << testing::PrintToString(log);
  }
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// A list changed by another program while the filter runs counts at the next request, every
// time: an unchanged database file spares the lists their look at it, a changed one never does.
TEST_F(MessageScan, ListChangedWhileTheFilterRunsCounts) {
  base_.Write("Queue/2.msg", Message(kReceived, "Lunch on Friday"));
  Start();
  int seq = 1;
  const auto blacklisted = [&] { return ScanSaysBlacklisted(++seq, "Queue/2.msg"); };
  EXPECT_FALSE(blacklisted());
  EXPECT_FALSE(blacklisted());
  sqlite3x::sqlite3_connection database(base_ / "data/tarnquill.sqlite");
  Settings settings;
  ListDatabase lists(&database, settings);
  const std::map<std::string, std::string> alice = {{"alice@example.org", "test"}};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(lists.AddEntries(alice, ListDatabase::blacklist));
    EXPECT_TRUE(blacklisted()) << round;
    EXPECT_TRUE(blacklisted()) << round;
    ASSERT_TRUE(lists.RemoveEntries(alice, ListDatabase::blacklist));
    EXPECT_FALSE(blacklisted()) << round;
    EXPECT_FALSE(blacklisted()) << round;
  }
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// A lists database put back while the filter runs counts at the next request, whichever way it
// comes: renamed over the file (the open connection would keep the old file, so the filter opens
// the name again) or copied over it; and the writes to the restored file count as well.
TEST_F(MessageScan, ListsDatabasePutBackWhileTheFilterRunsCounts) {
  base_.Write("Queue/2.msg", Message(kReceived, "Lunch on Friday"));
  Start();
  int seq = 1;
  const auto blacklisted = [&] { return ScanSaysBlacklisted(++seq, "Queue/2.msg"); };
  EXPECT_FALSE(blacklisted());
  const std::string database = base_ / "data/tarnquill.sqlite";
  const std::string copy = base_ / "data/tarnquill.sqlite.copy";
  const std::map<std::string, std::string> alice = {{"alice@example.org", "test"}};
  // A copy of the database with the sender on the server's black list.
  const auto make_copy = [&] {
    std::filesystem::copy_file(database, copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3x::sqlite3_connection connection(copy);
    Settings settings;
    ASSERT_TRUE(ListDatabase(&connection, settings).AddEntries(alice, ListDatabase::blacklist));
  };
  const auto write_on_the_name = [&](bool add) {
    sqlite3x::sqlite3_connection connection(database);
    Settings settings;
    ListDatabase lists(&connection, settings);
    ASSERT_TRUE(add ? lists.AddEntries(alice, ListDatabase::blacklist)
                    : lists.RemoveEntries(alice, ListDatabase::blacklist));
  };
  struct Way {
    const char* what;
    std::function<void()> put_back;
  };
  const Way ways[] = {
      {"renamed over",
       [&] { ASSERT_EQ(std::rename(copy.c_str(), database.c_str()), 0) << database; }},
      {"copied over",
       [&] {
         std::filesystem::copy_file(copy, database,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
  };
  for (const Way& way : ways) {
    make_copy();
    way.put_back();
    EXPECT_TRUE(blacklisted()) << way.what;
    EXPECT_TRUE(blacklisted()) << way.what;
    write_on_the_name(false);
    EXPECT_FALSE(blacklisted()) << way.what;
    write_on_the_name(true);
    EXPECT_TRUE(blacklisted()) << way.what;
    write_on_the_name(false);
    EXPECT_FALSE(blacklisted()) << way.what;
  }
  std::vector<std::string> output = filter_->Output();
  EXPECT_EQ(std::count(output.begin(), output.end(),
                       "* Database: The database file was replaced, reopening it"),
            1);
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

}  // namespace

namespace {

// Files a hostile queue can hold: a FIFO (whose plain open would wait for a writer), a link to
// an endless device, and messages of huge lines. Each gets its answer, the filter stays small and
// goes on with the next message.
TEST_F(MessageScan, HostileQueueFilesGetTheirAnswer) {
  ASSERT_EQ(::mkfifo((base_ / "Queue/fifo.msg").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (base_ / "Queue/zero.msg").c_str()), 0);
  // One header line and one body line of 80 MiB each, written in pieces.
  {
    std::ofstream file(base_ / "Queue/huge.msg", std::ios::binary);
    file << kEnvelope << kReceived << "From: Alice <alice@example.org>\nSubject: ";
    const std::string piece(1 << 20, 'w');
    for (int i = 0; i < 80; ++i) file << piece;
    file << "\nTo: bob@mail.example.test\n\n";
    for (int i = 0; i < 80; ++i) file << piece;
    file << "\nCheap pills\n";
  }
  ASSERT_EQ(::symlink("/dev/null", (base_ / "Queue/null.msg").c_str()), 0);
  Start();
  for (const char* name : {"fifo.msg", "zero.msg", "null.msg"}) {
    const std::string answer = Scan(2, std::string("Queue/") + name);
    EXPECT_EQ(answer, std::string("2 OK \"Error: unable to open file Queue/") + name + "\"");
  }
  // Scored by the line after the huge ones; tagged by a copy, which keeps every byte.
  const std::uint64_t size = std::filesystem::file_size(base_ / "Queue/huge.msg");
  EXPECT_EQ(Scan(3, "Queue/huge.msg"), "3 DISCARD");
  const std::vector<std::string> copies = Submitted();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_GT(std::filesystem::file_size(base_ / copies[0]), size);
  // The whole process, a sanitizer build, stays far below the message's size (whole lines held
  // took over 700 MiB).
  const long peak_kib = PeakResidentKiB(filter_->Pid());
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 256L * 1024) << "peak resident KiB";
  base_.Write("Queue/ham.msg", Message(kReceived, "Lunch on Friday"));
  EXPECT_EQ(Scan(4, "Queue/ham.msg").rfind("4 ADDHEADER", 0), 0u);
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

// A message of millions of distinct short words, each line short enough to be read and well
// within the line limit: only the first words up to the limit are taken, and the process stays
// small (the whole map took over 800 MiB in a release build for 7 million words).
TEST_F(MessageScan, AMessageOfMillionsOfDistinctWordsStaysSmall) {
  {
    std::ofstream file(base_ / "Queue/words.msg", std::ios::binary);
    file << kEnvelope << kReceived
         << "From: Alice <alice@example.org>\nTo: bob@mail.example.test\nSubject: words\n\n";
    std::uint64_t word = 0;
    for (int line = 0; line < 1000; ++line) {
      std::string text;
      char hex[24];
      while (text.size() < 16000) {
        std::snprintf(hex, sizeof hex, "%llx ", static_cast<unsigned long long>(word++));
        text += hex;
      }
      file << text << "\n";
    }
  }
  Start();
  std::vector<std::string> log;
  EXPECT_EQ(Scan(2, "Queue/words.msg", &log).rfind("2 ", 0), 0u);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Message has more than " + std::to_string(kMaxTokensPerMessage) +
                          " distinct words; its further new words are not scored"),
            log.end())
      << testing::PrintToString(log);
  const long peak_kib = PeakResidentKiB(filter_->Pid());
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 256L * 1024) << "peak resident KiB";
  filter_->CloseInput();
  EXPECT_EQ(filter_->WaitForExit(), 0);
}

}  // namespace
