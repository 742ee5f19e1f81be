// The token database over a real data folder: start-up checks and warnings, learning, saving on
// time with "tokens.list", manual backups, imports, the clean-up of the Spam set, and the
// scanning thread reading while learning threads write.
#include "tokens/token_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "support/temp_folder.h"
#include "tokens/token_file.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using token_file::Header;

using Tokens = std::vector<std::pair<std::string, std::int32_t>>;

class TokenDatabaseTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.Path() + "/"; }
  std::string Data(const std::string& name) const { return Base() + "data/" + name; }
  void WriteSet(const std::string& name, const Header& h,
                const std::vector<token_file::Record>& records = {}) {
    std::filesystem::create_directories(Base() + "data");
    token_file::WriteAll(Data(name), token_file::Make(h, records));
  }
  // Opens the database and answers what it logged. A line of its own first, so that a message
  // equal to the module's last one from an earlier test is still printed.
  std::string OpenLogged(TokenDatabase& db) {
    static int reset = 0;
    kel::logline("Database") << "test reset " << ++reset;
    CaptureStdout();
    try {
      db.Open(Base());
    } catch (...) {
      GetCapturedStdout();
      throw;
    }
    return GetCapturedStdout();
  }
  // Opening must end the start with the token database's exit code and this message.
  void ExpectExit(TokenDatabase& db, const char* message) {
    try {
      OpenLogged(db);
      ADD_FAILURE() << "no exit";
    } catch (const kel::ExitProgramException& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_EQ(e.Code(), kTokenDatabaseExitCode);
    }
  }

  testsupport::TempFolder dir_;
  std::int64_t now_ = 1700000000;
  kel::Clock clock_ = [this] { return now_; };
};

TEST_F(TokenDatabaseTest, OpensAFreshFolderWithEmptySetsAndNoWarning) {
  std::filesystem::create_directories(Data("autobackup/old"));
  TokenDatabase db({}, clock_);
  // No warning; each new set is named, since a set that went missing looks the same.
  EXPECT_EQ(OpenLogged(db), "* Database: The token set file " + Data("g.db72") +
                                " was not found and has no dated copy: a new, empty set is made\n"
                                "* Database: The token set file " +
                                Data("s.db72") +
                                " was not found and has no dated copy: a new, empty set is made\n");
  EXPECT_EQ(token_file::ReadAll(Data("g.db72")), token_file::Make({}, {}));
  EXPECT_EQ(token_file::ReadAll(Data("s.db72")), token_file::Make({}, {}));
  EXPECT_FALSE(std::filesystem::exists(Data("autobackup")));
  EXPECT_EQ(db.GetNextSaveTime(), now_ + kFirstSaveDelay);
}

TEST_F(TokenDatabaseTest, WarnsOnceAboutSetsInTheOldLayout) {
  struct Case {
    bool good_old, spam_old;
    const char* subject;
  };
  const Case cases[] = {
      {true, true, "The database"}, {true, false, "The Good set"}, {false, true, "The Spam set"}};
  for (const Case& c : cases) {
    Header good, spam;
    good.layout = c.good_old ? 0 : 1;
    spam.layout = c.spam_old ? 0 : 1;
    WriteSet("g.db72", good);
    WriteSet("s.db72", spam);
    TokenDatabase db({}, clock_);
    EXPECT_EQ(OpenLogged(db),
              std::string("* Database: ") + c.subject +
                  " uses an old format and doesn't take advantage of all features provided by "
                  "Tarnquill. You should retrain it from scratch to get a better accuracy when "
                  "searching for spam.\n")
        << c.subject;
  }
}

TEST_F(TokenDatabaseTest, MalformedSetStopsTheStartAndStaysUntouched) {
  WriteSet("g.db72", {});
  const std::string bad = token_file::Make({}, {{1, 1}}) + "xx";
  token_file::WriteAll(Data("s.db72"), bad);
  TokenDatabase db({}, clock_);
  ExpectExit(db, "Error: Database is corrupted. Quitting");
  EXPECT_FALSE(db.SaveLocked());
  EXPECT_EQ(token_file::ReadAll(Data("s.db72")), bad);
}

TEST_F(TokenDatabaseTest, FolderWhereNoSetCanBeMadeStopsTheStart) {
  token_file::WriteAll(Base() + "data", "a file where the folder should be");
  TokenDatabase db({}, clock_);
  ExpectExit(db, "Error: Unable to create data files. Quitting");
}

TEST_F(TokenDatabaseTest, LearnsAndUnlearnsWithMessageCounts) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  const std::unordered_map<std::string, std::int32_t> message = {{"cheap", 2}, {"pills", 1}};
  db.AddTokens(true, message, 1);
  db.AddTokens(true, Tokens{{"cheap", 1}}, 1);
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    EXPECT_EQ(db.GetSet(true).GetCount("cheap"), 3);
    EXPECT_EQ(db.GetSet(false).GetCount("cheap"), 0);
  }
  EXPECT_EQ(db.GetMessageCount(true), 2u);
  EXPECT_EQ(db.GetTokenCount(true), 2u);
  db.AddTokens(true, Tokens{{"cheap", -3}, {"pills", -1}}, -1);
  EXPECT_EQ(db.GetTokenCount(true), 0u);
  EXPECT_EQ(db.GetMessageCount(true), 1u);
  db.AddTokens(false, Tokens{}, -1);
  EXPECT_EQ(db.GetMessageCount(false), 0u);

  db.AddTokens(false, Tokens{{"Hello", 1}, {"SUBJ*x", 1}}, 1);
  EXPECT_TRUE(db.IsCaseSensitive());
  EXPECT_TRUE(db.HasContextualTokens());
}

TEST_F(TokenDatabaseTest, SavesOnTimeAndAppendsNewTokenTexts) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  db.AddTokens(false, Tokens{{"zeta", 1}, {"alpha", 1}}, 1);
  db.SaveIfDue();
  EXPECT_FALSE(std::filesystem::exists(Data("tokens.list")));
  now_ += kFirstSaveDelay;
  db.SaveIfDue();
  EXPECT_EQ(token_file::ReadAll(Data("tokens.list")), "alpha\nzeta\n");
  EXPECT_EQ(db.GetNextSaveTime(), now_ + kSaveInterval);
  EXPECT_EQ(token_file::RecordsOf(token_file::ReadAll(Data("g.db72"))).size(), 2u);

  db.AddTokens(true, Tokens{{"alpha", 1}, {"beta", 1}}, 1);
  ASSERT_TRUE(db.SaveLocked());
  EXPECT_EQ(token_file::ReadAll(Data("tokens.list")), "alpha\nzeta\nalpha\nbeta\n");

  // Switched off, the queue is emptied without a list being written.
  db.SetOptions({.m_savefulltokens = false, .keepdbdays = 5});
  db.AddTokens(true, Tokens{{"gamma", 1}}, 1);
  ASSERT_TRUE(db.SaveLocked());
  db.SetOptions({});
  ASSERT_TRUE(db.SaveLocked());
  EXPECT_EQ(token_file::ReadAll(Data("tokens.list")), "alpha\nzeta\nalpha\nbeta\n");
}

TEST_F(TokenDatabaseTest, OffFromTheStartWritesNoList) {
  TokenDatabase db({.m_savefulltokens = false}, clock_);
  OpenLogged(db);
  db.AddTokens(true, Tokens{{"word", 1}}, 1);
  ASSERT_TRUE(db.SaveLocked());
  EXPECT_FALSE(std::filesystem::exists(Data("tokens.list")));
}

TEST_F(TokenDatabaseTest, ManualBackupKeepsCopiesAndWritesTheSetsAnew) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  db.AddTokens(false, Tokens{{"kept", 4}}, 1);
  const auto [good, spam] = db.ManualBackup();
  ASSERT_EQ(good.substr(0, 14), "g.db72.manual.");
  ASSERT_EQ(spam.substr(0, 14), "s.db72.manual.");
  EXPECT_EQ(token_file::ReadAll(Data(good)), token_file::ReadAll(Data("g.db72")));
  EXPECT_EQ(token_file::ReadAll(Data(spam)), token_file::ReadAll(Data("s.db72")));
  EXPECT_EQ(token_file::RecordsOf(token_file::ReadAll(Data(good))).size(), 1u);
}

TEST_F(TokenDatabaseTest, ImportReplacesOrMergesAndAFailedOneChangesNothing) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  db.AddTokens(true, Tokens{{"mine", 2}, {"both", 1}}, 3);
  Header theirs;
  theirs.messages = 10;
  token_file::WriteAll(dir_ / "import.db72",
                       token_file::Make(theirs, {{TokenKey("both"), 8}, {TokenKey("new"), 5}}));
  token_file::WriteAll(dir_ / "bad.db72", "not a token set at all");

  EXPECT_FALSE(db.ImportSet(true, false, dir_ / "missing.db72"));
  EXPECT_FALSE(db.ImportSet(true, true, dir_ / "bad.db72"));
  EXPECT_EQ(db.GetTokenCount(true), 2u);
  EXPECT_EQ(db.GetMessageCount(true), 3u);

  ASSERT_TRUE(db.ImportSet(true, true, dir_ / "import.db72"));
  EXPECT_EQ(db.GetMessageCount(true), 13u);
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    EXPECT_EQ(db.GetSet(true).GetCount("both"), 1);
    EXPECT_EQ(db.GetSet(true).GetCount("new"), 5);
  }
  ASSERT_TRUE(db.ImportSet(true, false, dir_ / "import.db72"));
  EXPECT_EQ(db.GetMessageCount(true), 10u);
  EXPECT_EQ(db.GetTokenCount(true), 2u);
  // Saved at once: the file holds what was imported.
  EXPECT_EQ(token_file::ReadAll(Data("s.db72")).substr(12, 4), std::string("\0\0\0\x0a", 4));
}

// Spam and Good counts of the tokens named in "tokens.list", and what stays in the Spam set.
TEST_F(TokenDatabaseTest, CleanSpamSetRemovesOnceSeenChainsAndNeutralRecipientTokens) {
  TokenDatabase db({.m_savefulltokens = false}, clock_);
  OpenLogged(db);
  struct Case {
    const char* token;
    std::int32_t spam, good;
    bool stays;
  };
  const Case cases[] = {
      {"TOCC*neutral", 11, 11, false}, {"TOCC*spammy", 30, 11, true}, {"TOCC*rare", 10, 10, true},
      {"two words", 1, 0, false},      {"seen twice", 1, 1, true},    {"chain in spam", 2, 0, true},
      {"plain", 1, 0, true},
  };
  std::string list = "\r\n";
  for (const Case& c : cases) {
    db.AddTokens(true, Tokens{{c.token, c.spam}}, 0);
    if (c.good > 0) db.AddTokens(false, Tokens{{c.token, c.good}}, 0);
    list += std::string(c.token) + "\r\n\n";
  }
  db.AddTokens(true, Tokens{}, 50);
  db.AddTokens(false, Tokens{}, 50);
  token_file::WriteAll(Data("tokens.list"), list);

  std::ostringstream progress;
  db.CleanSpamSet(progress);
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    for (const Case& c : cases) {
      EXPECT_EQ(db.GetSet(true).GetCount(c.token), c.stays ? c.spam : 0) << c.token;
    }
  }
  EXPECT_EQ(db.GetTokenCount(false), 0u);
  EXPECT_EQ(db.GetMessageCount(false), 0u);
  EXPECT_EQ(db.GetMessageCount(true), 50u);
  // The first non-empty line shows its position, zero-padded to the size's width; the end shows
  // the size twice.
  const std::string size = std::to_string(list.size());
  EXPECT_EQ(progress.str(), std::string(size.size() - 2, '0') + "16/" + size +
                                std::string(size.size() * 2 + 1, '\b') + size + "/" + size + "\n");
  // Saved: the Good file is empty now.
  EXPECT_EQ(token_file::RecordsOf(token_file::ReadAll(Data("g.db72"))).size(), 0u);
}

TEST_F(TokenDatabaseTest, CleanSpamSetWithoutGoodMessagesOnlyEmptiesTheGoodSet) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  db.AddTokens(true, Tokens{{"two words", 1}}, 5);
  db.AddTokens(false, Tokens{{"other", 1}}, 0);
  std::ostringstream progress;
  db.CleanSpamSet(progress);
  EXPECT_EQ(progress.str(), "");
  EXPECT_EQ(db.GetTokenCount(true), 1u);
  EXPECT_EQ(db.GetTokenCount(false), 0u);
}

// Each set's look-ups, which its presence filter answers first, agree with the plain walk over
// its slots through every way the sets change: learning and unlearning, a clean-up of the Spam
// set, a save and a reload, an import merged in, and the Good set emptied. Every token ever
// learned and others never learned are asked, as they are and through their case forms (only
// lower-case texts are learned, so an upper-case text finds the lower-case one's counts).
TEST_F(TokenDatabaseTest, LookUpsAgreeWithTheSetsWalkThroughEveryChange) {
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t n = 3 + random() % 9; n > 0; --n)
      text += static_cast<char>('a' + random() % 26);
    // A few chains of words, which the clean-up removes when seen once.
    if (i % 10 == 0) text += " " + text;
    texts.push_back(text);
  }
  const auto check = [&](TokenDatabase& db, const char* step) {
    kel::MutexLock lock(TokenDatabaseMutex());
    for (const bool spam : {false, true}) {
      const TokenSet& set = db.GetSet(spam);
      std::unordered_map<std::uint64_t, std::int32_t> walked;
      set.Table().ForEach([&](std::uint64_t key, std::int32_t count) {
        walked[key] = count;
        EXPECT_EQ(set.GetCountByKey(key), count) << step;
      });
      for (const std::string& text : texts) {
        for (const std::string& asked : {text, text + "never"}) {
          const auto found = walked.find(TokenKey(asked));
          ASSERT_EQ(set.GetCount(asked), found == walked.end() ? 0 : found->second)
              << step << " " << asked;
        }
      }
    }
    for (const std::string& text : texts) {
      std::int32_t s = 0;
      std::int32_t g = 0;
      std::int32_t upper_s = -1;
      std::int32_t upper_g = -1;
      db.LookupToken(text, s, g);
      db.LookupCaseVariants(kel::ToUpperCopy(text), upper_s, upper_g);
      ASSERT_EQ(upper_s, s) << step << " " << text;
      ASSERT_EQ(upper_g, g) << step << " " << text;
    }
  };
  {
    TokenDatabase db({}, clock_);
    OpenLogged(db);
    for (int message = 0; message < 200; ++message) {
      Tokens tokens;
      for (int i = 0; i < 40; ++i) tokens.emplace_back(texts[random() % texts.size()], 1);
      db.AddTokens(message % 2 == 0, tokens, 1);
    }
    check(db, "learned");
    for (int message = 0; message < 60; ++message) {
      Tokens tokens;
      for (int i = 0; i < 40; ++i) tokens.emplace_back(texts[random() % texts.size()], -1);
      db.AddTokens(message % 2 == 0, tokens, -1);
    }
    check(db, "unlearned");
    ASSERT_TRUE(db.SaveLocked());
    // The clean-up reads the texts the save listed, and saves.
    std::ostringstream progress;
    db.CleanSpamSet(progress);
    check(db, "cleaned");
    Tokens tokens;
    for (std::size_t i = 0; i < texts.size(); i += 3) tokens.emplace_back(texts[i], 2);
    db.AddTokens(false, tokens, 1);
    ASSERT_TRUE(db.SaveLocked());
  }
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  check(db, "reloaded");
  std::vector<token_file::Record> records;
  for (std::size_t i = 1; i < texts.size(); i += 2) records.push_back({TokenKey(texts[i]), 5});
  token_file::WriteAll(dir_ / "import.db72", token_file::Make({}, records));
  ASSERT_TRUE(db.ImportSet(true, true, dir_ / "import.db72"));
  check(db, "merged");
  db.ClearGoodSet();
  check(db, "emptied");
}

TEST(TokenHelpers, TagsWideCharsAndContext) {
  EXPECT_TRUE(TokenHasTag("SUBJ*word", "SUBJ"));
  EXPECT_TRUE(TokenHasTag("SUBJ*", "SUBJ"));
  EXPECT_FALSE(TokenHasTag("SUBJ", "SUBJ"));
  EXPECT_FALSE(TokenHasTag("SUBJECT*x", "SUBJ"));
  EXPECT_FALSE(TokenHasTag("FROM*x", "SUBJ"));
  EXPECT_TRUE(
      HasWideCharMark("ja\xa4"
                      "3042\xa4"));
  EXPECT_FALSE(HasWideCharMark("plain"));
  EXPECT_TRUE(IsContextualToken("URL*x"));
  EXPECT_FALSE(IsContextualToken("x"));
}

// The scanning thread reads counts while learning threads add and remove tokens and a Drop
// thread saves: under the sanitizers nothing may race, and every count adds up at the end.
TEST_F(TokenDatabaseTest, ScanningAndLearningThreadsShareTheSets) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  constexpr int kLearners = 3, kMessages = 200, kWords = 50;
  std::atomic<bool> learning{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLearners; ++t) {
    threads.emplace_back([&db, t] {
      for (int m = 0; m < kMessages; ++m) {
        Tokens tokens;
        for (int w = 0; w < kWords; ++w) tokens.emplace_back("w" + std::to_string(w), 1);
        tokens.emplace_back("t" + std::to_string(t) + "m" + std::to_string(m), 1);
        db.AddTokens(m % 2 == 0, tokens, 1);
        // An unlearned message takes its own token away again.
        if (m % 10 == 9) {
          db.AddTokens(m % 2 == 0, Tokens{{"t" + std::to_string(t) + "m" + std::to_string(m), -1}},
                       0);
        }
      }
    });
  }
  // A save is a synced write with a dated copy: a few of them are enough to overlap.
  std::thread saver([&] {
    for (int i = 0; i < 20 && learning; ++i) db.SaveLocked();
  });
  std::int64_t seen = 0;
  std::thread scanner([&] {
    while (learning) {
      kel::MutexLock lock(TokenDatabaseMutex());
      seen += db.GetSet(true).GetCount("w0") + db.GetSet(false).GetCount("w1");
      seen += db.GetMessageCount(true);
    }
  });
  for (auto& t : threads) t.join();
  learning = false;
  saver.join();
  scanner.join();
  EXPECT_GE(seen, 0);

  constexpr int kHalf = kLearners * kMessages / 2;
  EXPECT_EQ(db.GetMessageCount(true), static_cast<std::uint32_t>(kHalf));
  EXPECT_EQ(db.GetMessageCount(false), static_cast<std::uint32_t>(kHalf));
  // One token of its own per message; every tenth message (all Good ones) lost it again.
  const std::size_t spam_own = kHalf, good_own = kHalf - kLearners * kMessages / 10;
  EXPECT_EQ(db.GetTokenCount(true), kWords + spam_own);
  EXPECT_EQ(db.GetTokenCount(false), kWords + good_own);
  ASSERT_TRUE(db.SaveLocked());
  TokenSet reread;
  reread.Open(Data(""), "s");
  EXPECT_EQ(reread.GetCount("w7"), kHalf);
  EXPECT_EQ(reread.GetTokenCount(), kWords + spam_own);
}

}  // namespace

namespace {

// Damaged, empty or missing set files: the log names the file and, when one exists, the good
// dated copy to restore; a damaged dated copy is never offered.
TEST_F(TokenDatabaseTest, DamagedSetFilesAreNamedWithTheirGoodCopy) {
  const std::string good = token_file::Make({}, {{1, 1}});
  struct Case {
    const char* what;
    const std::string* g_file;        // nullptr: no file
    const std::string* g_copy;        // a dated copy "g.db72.20240101-000000"; nullptr: none
    const std::string* g_older_copy;  // "g.db72.20230101-000000"; nullptr: none
    bool stops;
    std::string expected;  // the line about g.db72, "@" standing for the data folder
  };
  const std::string damaged = "not a token set";
  const std::string empty;
  const Case cases[] = {
      {"empty file beside a good copy", &empty, &good, nullptr, true,
       "The token set file @g.db72 is empty (0 bytes); a good dated copy exists: "
       "@g.db72.20240101-000000 (restore it in place of the file)"},
      {"damaged file, newest copy damaged, older one good", &damaged, &damaged, &good, true,
       "The token set file @g.db72 is damaged; a good dated copy exists: "
       "@g.db72.20230101-000000 (restore it in place of the file)"},
      {"damaged file without copies", &damaged, nullptr, nullptr, true,
       "The token set file @g.db72 is damaged; no good dated copy was found"},
      {"missing file with a copy", nullptr, &good, nullptr, false,
       "The token set file @g.db72 is missing: loading its newest dated copy "
       "@g.db72.20240101-000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Base() + "data");
    WriteSet("s.db72", {});
    if (c.g_file != nullptr) token_file::WriteAll(Data("g.db72"), *c.g_file);
    if (c.g_copy != nullptr) token_file::WriteAll(Data("g.db72.20240101-000000"), *c.g_copy);
    if (c.g_older_copy != nullptr)
      token_file::WriteAll(Data("g.db72.20230101-000000"), *c.g_older_copy);
    std::string expected = "* Database: " + c.expected + "\n";
    for (std::size_t at; (at = expected.find('@')) != std::string::npos;)
      expected.replace(at, 1, Data(""));
    TokenDatabase db({}, clock_);
    kel::logline("Database") << "test case " << c.what;
    bool stopped = false;
    CaptureStdout();
    try {
      db.Open(Base());
    } catch (const kel::ExitProgramException&) {
      stopped = true;
    }
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(stopped, c.stops);
    // A file that stops the start is left as it was for the administrator.
    if (c.stops) {
      EXPECT_EQ(token_file::ReadAll(Data("g.db72")), *c.g_file);
    }
    EXPECT_NE(log.find(expected), std::string::npos) << log;
  }
}

// Every save that fails says so, with the file, however often it is tried.
TEST_F(TokenDatabaseTest, EverySaveThatFailsIsLogged) {
  TokenDatabase db({}, clock_);
  OpenLogged(db);
  db.AddTokens(true, Tokens{{"cheap", 1}}, 1);
  std::filesystem::remove_all(Base() + "data");
  for (int attempt = 0; attempt < 2; ++attempt) {
    kel::logline("Database") << "test attempt " << attempt;
    CaptureStdout();
    EXPECT_FALSE(db.SaveLocked());
    const std::string log = GetCapturedStdout();
    EXPECT_NE(log.find("* Database: Unable to save the token set " + Data("s.db72") + ": writing"),
              std::string::npos)
        << log;
  }
  std::filesystem::create_directories(Base() + "data");
  EXPECT_TRUE(db.SaveLocked());
}

}  // namespace
