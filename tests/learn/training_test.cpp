// Training from message files, on a copy of the mail-server fixture with real token sets and a
// real lists database: the learn and unlearn run over folders and mailbox files (counts, which
// files, spam before good, the log lines, the round trip), the request files a read-only run
// leaves, the Drop folder and request-file forms, and a file from a Drop mailbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bigint/descipher.h"
#include "core/command_line.h"
#include "kel/codecs.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/strings.h"
#include "learn/learning_fixture.h"
#include "learn/training_files.h"
#include "parser/mailbox.h"
#include "support/log_capture.h"
#include "tokens/token_database.h"
#include "tokens/tokenizer.h"

namespace {

// One message with a body word that tells the tests which message it was.
std::string Message(const std::string& word, const std::string& from = "dave@example.org") {
  return "From: " + from + "\nTo: carol@mail.example.com\nSubject: about " + word +
         "\nMessage-ID: <" + word + "@example.org>\n\n" + word + " " + word + " " + word +
         " appears thrice\n";
}

// A mailbox file of n messages.
std::string Mailbox(const std::string& word, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "From dave@example.org Mon Jan  1 00:00:00 2024\n" + Message(word) + "\n";
  }
  return text;
}

class TrainingTest : public liststest::LearningTest {
 protected:
  void SetUp() override {
    LearningTest::SetUp();
    kel::MakePath(base_ / "Drop/Spam", true);
    kel::MakePath(base_ / "Drop/Good", true);
  }
  void TearDown() override {
    CommandLine() = CommandLineValues();
    LearningTest::TearDown();
  }

  // The corpus of the run tests: 1 + 4 + 1 spam messages (a folder, a mailbox file, a folder
  // inside the good folder given as spam too), 2 good ones, and files that are never learned.
  void WriteCorpus() {
    base_.Write("Mail/Spam/one", Message("spamone"));
    base_.Write("Mail/Spam/Box.mbox", Mailbox("spambox", 4));
    base_.Write("Mail/Spam/notes.txt", Message("notes"));
    base_.Write("Mail/Spam/inbox.web", Message("web"));
    base_.Write("Mail/Spam/account.roaming", Message("roaming"));
    base_.Write("Mail/Spam/.hidden", Message("hidden"));
    base_.Write("Mail/Good/a", Message("goodone"));
    base_.Write("Mail/Good/sub.dir/b", Message("goodtwo"));
    base_.Write("Mail/Good/Junk/c", Message("spamjunk"));
    CommandLine().spam_paths = {base_ / "Mail/Spam", base_ / "Mail/Good/Junk"};
    CommandLine().good_paths = {base_ / "Mail/Good"};
  }
};

TEST_F(TrainingTest, LearnRunTakesSpamFirstAndCountsOccurrences) {
  WriteCorpus();
  testsupport::LogCapture log;
  EXPECT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
  const std::string text = log.Text();

  EXPECT_EQ(tokens_->GetMessageCount(true), 6u);
  EXPECT_EQ(tokens_->GetMessageCount(false), 2u);
  // Occurrences, not presence: the word is three times in each message.
  EXPECT_EQ(Count(true, "spamone"), 3);
  EXPECT_EQ(Count(true, "spambox"), 12);
  // The spam folder inside the good folder went to the Spam set only.
  EXPECT_EQ(Count(true, "spamjunk"), 3);
  EXPECT_EQ(Count(false, "spamjunk"), 0);
  EXPECT_EQ(Count(false, "goodtwo"), 3);
  for (const char* never : {"notes", "web", "roaming", "hidden"}) {
    EXPECT_EQ(Count(true, never), 0) << never;
  }
  // The count after each file, four digits; paths keep their spelling.
  for (const char* file : {"Mail/Spam/one", "Mail/Spam/Box.mbox", "Mail/Good/sub.dir/b"}) {
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\* Training: \d{4} Learning from )" + (base_ / file) + "\n")))
        << file << "\n"
        << text;
  }
  EXPECT_NE(text.find("* Training: 0001 Learning from " + (base_ / "Mail/Good/Junk/c") + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("* Training: 0002 Learning from " + (base_ / "Mail/Good/")),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\* Training: Processed 8 messages in \d+ ms)")))
      << text;
  // One line says what was taken and what was left out, and why.
  EXPECT_NE(text.find("* Training: Learned 5 files (3 as spam, 2 as good), 8 messages; skipped 4: "
                      "3 with an "
                      "extension in the name (only files without one, *.mbox files and "
                      ".mslc/data files are learned), 1 left out as ignored or already taken\n"),
            std::string::npos)
      << text;
  // The sets were saved.
  EXPECT_GT(kel::FileSize(base_ / "data/s.db72"), 0);
}

// The progress lines of a run, as (messages done, file, files) and what it was doing, the path
// of the base directory written as "@".
struct Progress {
  int messages, file, files;
  std::string doing;
  bool operator==(const Progress&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Progress& p) {
  return out << p.messages << "," << p.file << "/" << p.files << " " << p.doing;
}
std::vector<Progress> ProgressLines(const std::string& text, const char* done,
                                    const std::string& base) {
  std::vector<Progress> lines;
  // How long a step has run is left out, and so are repeats, which the log folds into one line.
  const std::regex line(std::string(R"(\* Training: Progress: (\d+) messages )") + done +
                        R"(, file (\d+) of (\d+), ([^\n]*?)( \(for \d+ s\))?\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    std::string doing = (*it)[4];
    if (const std::size_t at = doing.find(base); at != std::string::npos) {
      doing.replace(at, base.size(), "@");
    }
    const Progress next{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), doing};
    if (lines.empty() || !(lines.back() == next)) lines.push_back(next);
  }
  return lines;
}

// A long run is followed from start to end: with the interval at 0 (every step is due) a line
// for each message, inside a mailbox file too, with the file of how many and what the run does:
// listing, reading, adding a file's words to a set, saving the sets. The start of a mailbox file
// is named; the summary counts the messages besides the files. A run shorter than the interval
// writes none.
TEST_F(TrainingTest, ALongRunWritesProgressLinesAndCountsMessages) {
  base_.Write("Mail/Big.mbox", Mailbox("bulk", 5));
  CommandLine().spam_paths = {base_ / "Mail/Big.mbox"};
  CommandLine().progress_seconds = 0;
  const std::string base = base_ / "";
  {
    testsupport::LogCapture log;
    ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
    const std::string text = log.Text();
    const std::string reading = "reading @Mail/Big.mbox";
    const std::vector<Progress> expected = {
        {0, 1, 1, reading},
        {1, 1, 1, reading},
        {2, 1, 1, reading},
        {3, 1, 1, reading},
        {4, 1, 1, reading},
        {5, 1, 1, "adding the words of @Mail/Big.mbox to the Spam set"},
        {5, 1, 1, "saving the token sets"}};
    EXPECT_EQ(ProgressLines(text, "learned", base), expected) << text;
    EXPECT_NE(text.find("* Training: Progress: listing the files to learn, 0 found\n"),
              std::string::npos)
        << text;
    // The file is named when it is started, and again (as before) once it is learned.
    const std::size_t started = text.find("* Training: Reading the mailbox file " +
                                          (base_ / "Mail/Big.mbox") + " (file 1 of 1)\n");
    const std::size_t learned =
        text.find("* Training: 0005 Learning from " + (base_ / "Mail/Big.mbox") + "\n");
    EXPECT_LT(started, text.find("Progress: 1 messages")) << text;
    EXPECT_NE(learned, std::string::npos) << text;
    EXPECT_NE(text.find("* Training: Learned 1 file (1 as spam, 0 as good), 5 messages\n"),
              std::string::npos)
        << text;
  }

  // A folder with a mailbox file among single messages: every message once, in order, and the
  // file numbers of the whole run (both walks counted first).
  CommandLine() = CommandLineValues();
  WriteCorpus();
  CommandLine().progress_seconds = 0;
  // A run changes the ignore paths: each run below starts from the corpus's paths.
  const CommandLineValues corpus = CommandLine();
  {
    testsupport::LogCapture log;
    ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
    const std::string text = log.Text();
    const std::vector<Progress> lines = ProgressLines(text, "learned", base);
    // Each of the 5 files is read and added; the mailbox file's 3 later messages each begin a
    // line; the sets are saved after each walk.
    ASSERT_EQ(lines.size(), 5u * 2 + 3 + 2) << text;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_GE(lines[i].messages, lines[i - 1].messages) << text;
      EXPECT_GE(lines[i].file, lines[i - 1].file) << text;
    }
    for (const Progress& line : lines) EXPECT_EQ(line.files, 5) << text;
    EXPECT_EQ(lines.back(), (Progress{8, 5, 5, "saving the token sets"})) << text;
    EXPECT_NE(text.find("Learned 5 files (3 as spam, 2 as good), 8 messages; skipped 4"),
              std::string::npos)
        << text;
  }

  // Unlearning says so; an interval longer than the run writes no progress line.
  CommandLine() = corpus;
  {
    testsupport::LogCapture log;
    ASSERT_EQ(app_.GetTrainer().RunTraining(false, false), 0);
    EXPECT_EQ(ProgressLines(log.Text(), "unlearned", base).size(), 15u) << log.Text();
    EXPECT_NE(log.Text().find("Unlearned 5 files (3 as spam, 2 as good), 8 messages"),
              std::string::npos);
  }
  CommandLine() = corpus;
  CommandLine().progress_seconds = 1000000;
  {
    testsupport::LogCapture log;
    ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
    EXPECT_EQ(log.Text().find("Progress:"), std::string::npos) << log.Text();
  }
}

// The program's output as a test sees it arrive: a pipe read on a thread of its own, each line
// with the time it came.
class ArrivingLines {
 public:
  using Clock = std::chrono::steady_clock;
  ArrivingLines() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    kel::SetOutputDescriptor(fds_[1]);
    reader_ = std::thread([this] {
      char buffer[4096];
      std::string partial;
      for (;;) {
        const ssize_t got = ::read(fds_[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        partial.append(buffer, static_cast<std::size_t>(got));
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;
             partial.erase(0, end + 1))
          lines_.push_back({partial.substr(0, end), Clock::now()});
        changed_.notify_all();
      }
    });
  }
  ~ArrivingLines() {
    kel::SetOutputDescriptor(-1);
    ::close(fds_[1]);
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  ArrivingLines(const ArrivingLines&) = delete;
  ArrivingLines& operator=(const ArrivingLines&) = delete;

  struct Line {
    std::string text;
    Clock::time_point came;
  };
  // Waits until count lines from index from on hold part (at most kPatience); the lines that
  // came from there on.
  std::vector<Line> WaitFor(std::size_t from, const std::string& part, std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return Matching(from, part).size() >= count; });
    return Matching(from, part);
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  // Far beyond what a loaded machine needs for a line that is due.
  static constexpr auto kPatience = std::chrono::seconds(30);
  std::vector<Line> Matching(std::size_t from, const std::string& part) const {
    std::vector<Line> found;
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].text.find(part) != std::string::npos) found.push_back(lines_[i]);
    return found;
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

// A progress line goes out when it is made, whatever the run does next. The slow step is the
// test's: it holds the token sets' lock once the mailbox file is being read, so the run stops
// where it adds the file's words (or, should it get there first, where it saves). With every
// step due (interval 0) the line of the step it stopped in is out while it waits; with an
// interval of 1 s, the lines keep coming at that pace while the step lasts.
TEST_F(TrainingTest, AProgressLineGoesOutWhenItIsMade) {
  base_.Write("Mail/Big.mbox", Mailbox("bulk", 200));
  const std::string reading = "* Training: Reading the mailbox file " + (base_ / "Mail/Big.mbox");
  ArrivingLines output;
  for (const int seconds : {0, 1}) {
    SCOPED_TRACE(seconds);
    CommandLine() = CommandLineValues();
    CommandLine().spam_paths = {base_ / "Mail/Big.mbox"};
    CommandLine().progress_seconds = seconds;
    const std::size_t start = output.Size();
    int code = -1;
    std::thread run([&] { code = app_.GetTrainer().RunTraining(true, false); });
    // No ASSERT until the run is joined: a thread left running would end the test program.
    EXPECT_EQ(output.WaitFor(start, reading).size(), 1u);
    {
      kel::MutexLock held(TokenDatabaseMutex());
      const auto taken = ArrivingLines::Clock::now();
      const std::size_t from = output.Size();
      if (seconds == 0) {
        // Made before the run waits for the lock, and out while it waits.
        EXPECT_EQ(output.WaitFor(start, "to the Spam set").size(), 1u);
      } else {
        // Three lines while the step lasts, none later than the interval and a little after
        // the one before.
        constexpr auto kLittle = std::chrono::seconds(2);
        const auto lines = output.WaitFor(from, "* Training: Progress: ", 3);
        EXPECT_GE(lines.size(), 3u);
        auto before = taken;
        for (const auto& line : lines) {
          EXPECT_LE(line.came - before, std::chrono::seconds(seconds) + kLittle) << line.text;
          before = line.came;
        }
      }
    }
    run.join();
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(tokens_->GetMessageCount(true), 400u);
}

// A run that learned nothing says so in its last line, with the reason, so that it is not taken
// for a trained filter: files with an extension, or no file at all.
TEST_F(TrainingTest, ARunThatLearnedNothingSaysSo) {
  struct NothingCase {
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    const char* last;
  };
  const NothingCase cases[] = {
      {{{"Mail/Eml/a.eml", Message("one")}, {"Mail/Eml/b.eml", Message("two")}},
       "Learned nothing; skipped 2: 2 with an extension in the name (only files without one, "
       "*.mbox files and .mslc/data files are learned)"},
      {{}, "Learned nothing: no file was found"},
  };
  for (const NothingCase& c : cases) {
    kel::MakePath(base_ / "Mail/Eml", true);
    for (const auto& [name, content] : c.files) base_.Write(name, content);
    CommandLine() = CommandLineValues();
    CommandLine().good_paths = {base_ / "Mail/Eml"};
    testsupport::LogCapture log;
    ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
    std::vector<std::string> lines = kel::Split(log.Text(), "\n");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("* Training: ") + c.last) << log.Text();
    for (const auto& [name, content] : c.files) kel::RemoveFile(base_ / name);
  }
}

TEST_F(TrainingTest, UnlearnGivesTheSetsBack) {
  WriteCorpus();
  const CommandLineValues paths = CommandLine();
  base_.Write("Mail/Good/known", Message("goodone"));
  ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
  CommandLine() = paths;
  testsupport::LogCapture log;
  ASSERT_EQ(app_.GetTrainer().RunTraining(false, false), 0);
  const std::string text = log.Text();
  EXPECT_EQ(tokens_->GetMessageCount(true), 0u);
  EXPECT_EQ(tokens_->GetMessageCount(false), 0u);
  EXPECT_EQ(tokens_->GetTokenCount(true), 0u);
  EXPECT_EQ(tokens_->GetTokenCount(false), 0u);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Processed -9 messages in \d+ ms)"))) << text;

  // Unlearning what was never learned stops at 0 and logs no "Processed" line.
  CommandLine() = paths;
  testsupport::LogCapture again;
  ASSERT_EQ(app_.GetTrainer().RunTraining(false, false), 0);
  EXPECT_EQ(tokens_->GetMessageCount(true), 0u);
  EXPECT_EQ(again.Text().find("Processed"), std::string::npos);
}

TEST_F(TrainingTest, ReadOnlyRunWritesRequestFiles) {
  WriteCorpus();
  const CommandLineValues paths = CommandLine();
  app_.State().SetDatabaseOwner(false);
  for (const bool learn : {true, false}) {
    CommandLine() = paths;
    testsupport::LogCapture log;
    ASSERT_EQ(app_.GetTrainer().RunTraining(learn, false), 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("* Training: Database is Read-Only, learn request will be processed by "
                        "another instance of Tarnquill\n"),
              std::string::npos);
    EXPECT_NE(text.find("* Training: Adding to Learn request: " + (base_ / "Mail/Spam/one")),
              std::string::npos);
    EXPECT_NE(text.find("* Training: Handed 5 files to the learning requests (3 as spam, 2 as "
                        "good); skipped 4: 3 with an extension"),
              std::string::npos)
        << text;

    // One request file per set, with its final extension; no list left under ".tmp".
    std::map<std::string, std::set<std::string>> files;
    kel::DirIterator drop(base_ / "Drop");
    while (drop.Next()) {
      const std::string name = drop.Name();
      if (!name.starts_with("rep-")) continue;
      for (const std::string& line : kel::Split(base_.Read("Drop/" + name), "\n")) {
        if (!line.empty()) files[name.substr(name.find('.'))].insert(line);
      }
      kel::RemoveFile(base_ / ("Drop/" + name));
    }
    const std::string spam_ext = learn ? ".spam" : ".unspam";
    const std::string good_ext = learn ? ".good" : ".ungood";
    ASSERT_EQ(files.size(), 2u) << text;
    EXPECT_EQ(files[spam_ext],
              (std::set<std::string>{base_ / "Mail/Good/Junk/c", base_ / "Mail/Spam/Box.mbox",
                                     base_ / "Mail/Spam/one"}));
    EXPECT_EQ(files[good_ext],
              (std::set<std::string>{base_ / "Mail/Good/a", base_ / "Mail/Good/sub.dir/b"}));
  }
  EXPECT_EQ(tokens_->GetMessageCount(true), 0u);
}

TEST_F(TrainingTest, RequestFilesThatCannotBeMadeFailTheRun) {
  WriteCorpus();
  app_.State().SetDatabaseOwner(false);
  kel::RemovePath(base_ / "Drop", true);
  testsupport::LogCapture log;
  EXPECT_EQ(app_.GetTrainer().RunTraining(true, false), 1);
  EXPECT_EQ(log.Text(),
            "* Training: Database is Read-Only, learn request will be processed by another "
            "instance of Tarnquill\n"
            "* Training: Unable to open report request file, unable to process this learning "
            "request. Check write rights\n");
}

TEST_F(TrainingTest, DropFolderAndRequestFileForms) {
  base_.Write("Drop/Spam/m1", Message("dropped"));
  base_.Write("Drop/Spam/sub/m2", Message("nested"));
  app_.GetTrainer().LearnDirectory(base_ / "Drop/Spam/", true);
  EXPECT_EQ(Count(true, "dropped"), 3);
  EXPECT_EQ(tokens_->GetMessageCount(true), 1u);
  EXPECT_FALSE(base_.Exists("Drop/Spam/m1"));
  // A folder is no message file: not learned, and it stays.
  EXPECT_TRUE(base_.Exists("Drop/Spam/sub/m2"));

  // A request file names message files; it goes, they stay. Unlearning takes them out again.
  base_.Write("Mail/x", Message("requested"));
  base_.Write("Drop/rep-1.good", "\n" + (base_ / "Mail/x") + "\r\n" + (base_ / "Mail/none") + "\n");
  app_.GetTrainer().LearnFileList(
      {{base_ / "Drop/rep-1.good", {false, true}}, {base_ / "Drop/rep-2.good", {false, true}}});
  EXPECT_EQ(Count(false, "requested"), 3);
  EXPECT_EQ(tokens_->GetMessageCount(false), 1u);
  EXPECT_FALSE(base_.Exists("Drop/rep-1.good"));
  EXPECT_TRUE(base_.Exists("Mail/x"));
  // Only files inside the base directory are taken, links followed.
  testsupport::BaseDirectory outside;
  outside.Write("m", Message("outsider"));
  ASSERT_EQ(::symlink((outside / "m").c_str(), (base_ / "Mail/link").c_str()), 0);
  base_.Write("Drop/rep-4.spam", (outside / "m") + "\n" + (base_ / "Mail/link") + "\n");
  {
    testsupport::LogCapture log;
    app_.GetTrainer().LearnFileList({{base_ / "Drop/rep-4.spam", {true, true}}});
    EXPECT_EQ(log.Text(),
              "* Training: Request file " + (base_ / "Drop/rep-4.spam") +
                  " names a file outside the base directory, not learned: " + (outside / "m") +
                  "\n* Training: Request file " + (base_ / "Drop/rep-4.spam") +
                  " names a file outside the base directory, not learned: " +
                  (base_ / "Mail/link") + "\n");
  }
  EXPECT_EQ(Count(true, "outsider"), 0);
  EXPECT_FALSE(base_.Exists("Drop/rep-4.spam"));

  base_.Write("Drop/rep-3.ungood", base_ / "Mail/x");
  app_.GetTrainer().LearnFileList({{base_ / "Drop/rep-3.ungood", {false, false}}});
  EXPECT_EQ(Count(false, "requested"), 0);
  EXPECT_EQ(tokens_->GetMessageCount(false), 0u);
}

TEST_F(TrainingTest, DropMailboxFileLearnsOnlyForARecipientWhoMayTrain) {
  app_.SetRecipientCipher(std::make_shared<const DESCipher>("test phrase"));
  const std::string recipients =
      kel::Base64Encode(app_.GetRecipientCipher()->Encrypt("john@mail.example.com"));
  // The sender is outside the server's domains: the lists take no local address.
  const std::string allowed =
      "Return-Path: <eve@outside.example>\nX-Orig-Recipients: " + recipients + "\n" +
      Message("dropmail", "eve@outside.example");
  base_.Write("Drop/ImapSpam/1.imap", allowed);
  base_.Write("Drop/ImapSpam/2.imap", Message("norecipient"));

  testsupport::LogCapture log;
  EXPECT_TRUE(app_.GetTrainer().LearnMessageFile(base_ / "Drop/ImapSpam/1.imap", true, true, true));
  EXPECT_TRUE(app_.GetTrainer().LearnMessageFile(base_ / "Drop/ImapSpam/2.imap", true, true, true));
  EXPECT_FALSE(
      app_.GetTrainer().LearnMessageFile(base_ / "Drop/ImapSpam/3.imap", true, true, true));
  EXPECT_EQ(log.Text(),
            "* Training: Learning from (drop) [<dropmail@example.org>] \"about dropmail\"\n"
            "* Training: Updating white/blacklists using (drop) [<norecipient@example.org>] "
            "\"about norecipient\"\n");
  EXPECT_EQ(Count(true, "dropmail"), 3);
  EXPECT_EQ(Count(true, "norecipient"), 0);
  // The recipient's black list took the sender of the message it got.
  EXPECT_TRUE(Lists().IsListed(cgp::Address{"eve", "outside.example"}, true,
                               cgp::Address{"john", "mail.example.com"}));

  // With learn_db "nobody" the recipient may not train: lists only.
  Set({{"learn_db", "nobody"}});
  base_.Write("Drop/ImapGood/1.imap", allowed);
  EXPECT_TRUE(
      app_.GetTrainer().LearnMessageFile(base_ / "Drop/ImapGood/1.imap", false, true, true));
  EXPECT_EQ(Count(false, "dropmail"), 0);
  // Good mail moves the sender from the black list to the white list.
  EXPECT_TRUE(Lists().IsListed(cgp::Address{"eve", "outside.example"}, false,
                               cgp::Address{"john", "mail.example.com"}));
  EXPECT_FALSE(Lists().IsListed(cgp::Address{"eve", "outside.example"}, true,
                                cgp::Address{"john", "mail.example.com"}));
  Set({{"learn_db", "all"}});
}

// A header enciphered by another server deciphers to bytes, here 36 of them before "@" and a
// domain of ours: no one may train with it, and it makes no list owner.
TEST_F(TrainingTest, DropMailboxFileWithAForeignRecipientHeaderTrainsNothing) {
  app_.SetRecipientCipher(std::make_shared<const DESCipher>("test phrase"));
  std::string user;
  for (int i = 0; i < 36; ++i) user += static_cast<char>(i % 2 == 0 ? 0x01 + i : 0xF0 - i);
  const std::string recipients =
      kel::Base64Encode(app_.GetRecipientCipher()->Encrypt(user + "@mail.example.com"));
  base_.Write("Drop/ImapSpam/1.imap",
              "Return-Path: <eve@outside.example>\nX-Orig-Recipients: " + recipients + "\n" +
                  Message("forged", "eve@outside.example"));
  testsupport::LogCapture log;
  EXPECT_TRUE(app_.GetTrainer().LearnMessageFile(base_ / "Drop/ImapSpam/1.imap", true, true, true));
  EXPECT_EQ(log.Text(),
            "* Training: Updating white/blacklists using (drop) [<forged@example.org>] "
            "\"about forged\"\n");
  EXPECT_EQ(Count(true, "forged"), 0);
  EXPECT_FALSE(Lists().IsListed(cgp::Address{"eve", "outside.example"}, true,
                                cgp::Address{user, "mail.example.com"}));
}

// The recipients' header is read only while users have settings of their own: without them a
// Drop mailbox file has no one who may train, and no recipient's lists change.
TEST_F(TrainingTest, DropMailboxFileTrainsNothingWithoutUserSettings) {
  app_.SetRecipientCipher(std::make_shared<const DESCipher>("test phrase"));
  const std::string recipients =
      kel::Base64Encode(app_.GetRecipientCipher()->Encrypt("john@mail.example.com"));
  base_.Write("Drop/ImapSpam/1.imap",
              "Return-Path: <eve@outside.example>\nX-Orig-Recipients: " + recipients + "\n" +
                  Message("unowned", "eve@outside.example"));
  Set({{"allowusersettings", "NO"}});
  testsupport::LogCapture log;
  EXPECT_TRUE(app_.GetTrainer().LearnMessageFile(base_ / "Drop/ImapSpam/1.imap", true, true, true));
  EXPECT_EQ(log.Text(),
            "* Training: Updating white/blacklists using (drop) [<unowned@example.org>] "
            "\"about unowned\"\n");
  EXPECT_EQ(Count(true, "unowned"), 0);
  EXPECT_FALSE(Lists().IsListed(cgp::Address{"eve", "outside.example"}, true,
                                cgp::Address{"john", "mail.example.com"}));
}

TEST_F(TrainingTest, LearningOnSeveralThreadsLosesNoCounts) {
  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 10;
  for (int t = 0; t < kThreads; ++t) base_.Write("Mail/t" + std::to_string(t), Message("busy"));
  {
    testsupport::LogCapture quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kFilesPerThread; ++i) {
          app_.GetTrainer().LearnMessageFile(base_ / ("Mail/t" + std::to_string(t)), t % 2 == 0,
                                             true, false);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(tokens_->GetMessageCount(true), 20u);
  EXPECT_EQ(tokens_->GetMessageCount(false), 20u);
  EXPECT_EQ(Count(true, "busy"), 60);
  EXPECT_EQ(Count(false, "busy"), 60);
}

// A message of more distinct words than learning takes: the words past the allowance are left
// out with a log line, words seen before it go on counting, and the next message of a mailbox
// file has an allowance of its own. Learning it back out leaves the sets empty.
TEST_F(TrainingTest, AHugeMessageOfDistinctWordsLearnsABoundedSet) {
  const std::size_t words = kMaxTokensPerMessage + 1000;
  std::string body = "early\n";
  for (std::size_t i = 0; i < words; ++i) {
    body += "w" + std::to_string(i) + (i % 1000 == 999 ? "\n" : " ");
  }
  body += "early early\n";
  const std::string mailbox =
      "From dave@example.org Mon Jan  1 00:00:00 2024\n" + Message("first") + body +
      "\nFrom dave@example.org Mon Jan  1 00:00:00 2024\n" + Message("second");
  base_.Write("Mail/Big.mbox", mailbox);
  CommandLine().spam_paths = {base_ / "Mail/Big.mbox"};
  const CommandLineValues paths = CommandLine();
  testsupport::LogCapture log;
  ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
  EXPECT_EQ(tokens_->GetMessageCount(true), 2u);
  EXPECT_EQ(Count(true, "w0"), 1);
  EXPECT_EQ(Count(true, "w" + std::to_string(words - 1)), 0);
  EXPECT_EQ(Count(true, "early"), 3);
  EXPECT_EQ(Count(true, "second"), 3);
  EXPECT_LE(tokens_->GetTokenCount(true), kMaxTokensPerMessage + 50);
  EXPECT_NE(log.Text().find("* Training: Learning from " + (base_ / "Mail/Big.mbox") +
                            ": a message has more than " + std::to_string(kMaxTokensPerMessage) +
                            " distinct words; its further new words are left out\n"),
            std::string::npos)
      << log.Text().substr(0, 2000);

  CommandLine() = paths;
  ASSERT_EQ(app_.GetTrainer().RunTraining(false, false), 0);
  EXPECT_EQ(tokens_->GetTokenCount(true), 0u);
  EXPECT_EQ(tokens_->GetMessageCount(true), 0u);
}

// The files of a folder as learning reads them: a message read whole, one with CR LF line ends
// and the server's envelope in front, one larger than a first read's room (read whole in two),
// one larger than a whole read takes (read in pieces), and
// a FIFO, which is no message file: it is counted as unreadable without waiting for a writer,
// and the run goes on. The folder is named in another case than on disk, as the mail server's
// names are compared: its files are found, read and logged under the name as given.
TEST_F(TrainingTest, EveryKindOfFileIsReadOrCountedAsUnreadable) {
  base_.Write("Mail/Spam/plain", Message("plainword"));
  std::string crlf =
      "S <dave@example.org> SMTP [192.0.2.1]\nR <carol@mail.example.com>\n\n" + Message("crlfword");
  crlf = std::regex_replace(crlf, std::regex("\n"), "\r\n");
  base_.Write("Mail/Spam/crlf", crlf);
  std::string large = Message("largeword");
  const std::string line(99, 'x');
  while (large.size() <= Parser::kMaxHeldReadBytes) large += line + "\n";
  base_.Write("Mail/Spam/large", large + "largeword tail\n");
  std::string middle = Message("middleword");
  while (middle.size() <= 200 * 1024) middle += line + "\n";
  base_.Write("Mail/Spam/middle", middle + "middleword tail\n");
  ASSERT_EQ(::mkfifo((base_ / "Mail/Spam/fifo").c_str(), 0600), 0);
  CommandLine().spam_paths = {base_ / "MAIL/spam"};

  testsupport::LogCapture log;
  ASSERT_EQ(app_.GetTrainer().RunTraining(true, false), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Learning from " + (base_ / "MAIL/spam/plain") + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(tokens_->GetMessageCount(true), 4u);
  EXPECT_EQ(Count(true, "plainword"), 3);
  EXPECT_EQ(Count(true, "crlfword"), 3);
  EXPECT_EQ(Count(true, "largeword"), 4);
  EXPECT_EQ(Count(true, "middleword"), 4);
  EXPECT_NE(text.find("* Training: Learned 4 files (4 as spam, 0 as good), 4 messages; skipped 1: "
                      "1 that could not be read\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Learning from " + (base_ / "MAIL/spam/fifo")), std::string::npos) << text;
}

}  // namespace
