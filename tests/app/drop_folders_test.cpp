// The Drop folder processor on a copy of the mail-server fixture with real token sets: which
// entries are request files and which files are complete, then the processor itself on its own
// thread (message files and request files learned and removed, an upper-case ending left alone,
// the timed save without learning, a prompt stop). Waits are bounded, never sleeps.
#include "app/drop_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "kel/files.h"
#include "learn/learning_fixture.h"
#include "support/log_capture.h"

namespace {

// Waits for the condition, at most about 40 s (a pass comes every 15 s); false when it never
// held.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Message(const std::string& word) {
  return "From: eve@outside.example\nSubject: " + word + "\n\n" + word + " " + word + "\n";
}

TEST(DropFolders, RequestFilesAndCompleteFiles) {
  testsupport::BaseDirectory base;
  for (const char* name : {"a.spam", "b.unspam", "c.good", "d.ungood", "e.SPAM", "f.tmp",
                           "g.spam.tmp", "h.spamx", ".i.spam"}) {
    base.Write(std::string("Drop/") + name, "x");
  }
  kel::MakePath(base / "Drop/Spam", true);
  const Trainer::LearnRequests requests = FindRequestFiles(base / "Drop/");
  EXPECT_EQ(requests, (Trainer::LearnRequests{{base / "Drop/a.spam", {true, true}},
                                              {base / "Drop/b.unspam", {true, false}},
                                              {base / "Drop/c.good", {false, true}},
                                              {base / "Drop/d.ungood", {false, false}}}));

  const DropFolderSnapshot before = {{"same", {10, 100}}, {"grew", {10, 100}}, {"touched", {5, 1}}};
  const DropFolderSnapshot now = {
      {"same", {10, 100}}, {"grew", {12, 100}}, {"touched", {5, 2}}, {"new", {1, 1}}};
  EXPECT_EQ(StableFiles(before, now), (std::set<std::string>{"same"}));
  base.Write("Drop/Spam/m", "12345");
  EXPECT_EQ(ListDropFolder(base / "Drop/Spam/").at("m").first, 5);
}

class DropFoldersRun : public liststest::LearningTest {
 protected:
  void SetUp() override {
    LearningTest::SetUp();
    kel::MakePath(base_ / "Drop/Spam", true);
    kel::MakePath(base_ / "Drop/Good", true);
  }
  void Start() {
    thread_ = std::thread([this] { app_.Threads().RunDropFolders(); });
  }
  // A processor that ends within this looks at the flag while it waits for its next pass (15 s
  // away); the bound leaves room for a loaded machine.
  static constexpr int kPromptStopMs = 5000;
  // Sets the quitting flag and answers how long the processor took to end.
  std::chrono::milliseconds Stop() {
    const auto start = std::chrono::steady_clock::now();
    app_.State().SetQuitting();
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  std::thread thread_;
};

TEST_F(DropFoldersRun, LearnsDroppedFilesAndRequests) {
  base_.Write("Drop/Good/m1", Message("goodword"));
  base_.Write("Mail/x", Message("requested"));
  base_.Write("Drop/rep-1.spam", base_ / "Mail/x");
  base_.Write("Drop/rep-2.SPAM", base_ / "Mail/x");
  testsupport::LogCapture log;
  Start();
  EXPECT_TRUE(WaitFor([&] { return !base_.Exists("Drop/Good/m1"); }));
  EXPECT_TRUE(WaitFor([&] { return !base_.Exists("Drop/rep-1.spam"); }));
  EXPECT_EQ(Count(false, "goodword"), 2);
  EXPECT_EQ(Count(true, "requested"), 2);
  EXPECT_TRUE(base_.Exists("Drop/rep-2.SPAM"));
  EXPECT_TRUE(base_.Exists("Mail/x"));

  // A file dropped later is taken at the next pass.
  base_.Write("Drop/Spam/m2", Message("laterword"));
  EXPECT_TRUE(WaitFor([&] { return !base_.Exists("Drop/Spam/m2"); }));
  EXPECT_EQ(Count(true, "laterword"), 2);
  EXPECT_LT(Stop().count(), kPromptStopMs);
  EXPECT_NE(log.Text().find("Learning from " + (base_ / "Drop/Good/m1")), std::string::npos);
}

TEST_F(DropFoldersRun, SavesWhenDueWithoutLearning) {
  // Sets on a clock of the test's: opened at 1000, then a day later the next save is due.
  static std::atomic<std::int64_t> now{1000};
  tokens_ = std::make_shared<TokenDatabase>(TokenDatabaseOptions{}, [] { return now.load(); });
  tokens_->Open(base_.Path() + "/");
  app_.SetTokenDatabase(tokens_);
  ASSERT_TRUE(kel::RemoveFile(base_ / "data/s.db72"));
  now = 1000 + 86400;
  Start();
  EXPECT_TRUE(WaitFor([&] { return base_.Exists("data/s.db72"); }));
  EXPECT_LT(Stop().count(), kPromptStopMs);
}

}  // namespace
