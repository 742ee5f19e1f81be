// The database page over loopback HTTP, on real token set files and a real SQLite database: the
// figures of the view, the backup listing, every action with its message, the round trip of a
// backup and its restore, the refusal of names outside the listing, uploads (good, merged,
// damaged, forged) and the token look-up against learned sets.
#include "webadmin/database_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kel/log.h"
#include "support/settings_values.h"
#include "tokens/token_file.h"
#include "tokens/token_set.h"
#include "webadmin/page_server.h"

namespace {

namespace fs = std::filesystem;
using pagetest::DataPages;
using FieldMap = std::map<std::string, std::string>;

// Returns the pairs unchanged; a braced list of word and count pairs becomes the vector that
// AddTokens takes, so each call site can write the pairs inline.
std::vector<std::pair<std::string, int>> Words(
    std::initializer_list<std::pair<std::string, int>> w) {
  return w;
}

// The page's texts of the message keys (http/tarnquill.strings).
const std::map<std::string, std::string> kText = {
    {"AccessDenied", "You are not allowed to do this."},
    {"InvalidRequest", "The request was not understood. Please use the form on the page."},
    {"BackCreated", "A backup of the token sets has been made."},
    {"ErrRestore", "Unable to restore the backup."},
    {"DBRestored", "The backup has been restored."},
    {"BackToRestore", "Please choose the backup to restore."},
    {"BackDeleted", "The backup has been deleted."},
    {"BackToDelete", "Please choose the backup to delete."},
    {"ErrDelete", "Unable to delete the backup."},
    {"GoodPurged", "The Good token set has been emptied."},
    {"SpamPurged", "The Spam token set has been emptied."},
    {"ConfirmPurgeDB", "Please tick the confirmation box to empty the token set."},
    {"FileLoaded", "The token file has been loaded."},
    {"UnableToLoadDB", "Unable to load the token file."},
};

// ---- The view --------------------------------------------------------------------------------

// Token set files as the test writes them before the database opens them.
struct SetFiles {
  // Headers of the Good (g.db72) and Spam (s.db72) files, each followed by the number of records
  // Records() makes for that set.
  token_file::Header good, spam;
  std::size_t goodRecords = 0, spamRecords = 0;
};

// One parameter of DatabaseFigures. The name becomes the test's suffix; only the listed page
// fields are checked, so a case names just the figures it is about.
struct FigureCase {
  const char* name;
  SetFiles files;
  FieldMap expected;
};

// Makes n records with distinct keys counting up from 1000 and counts cycling 1 to 5, so n = 3
// gives (1000, 1), (1001, 2), (1002, 3). The page's token figure follows the record count, not the
// sum of the counts.
std::vector<token_file::Record> Records(std::size_t n) {
  std::vector<token_file::Record> records;
  for (std::size_t i = 0; i < n; ++i) records.emplace_back(1000 + i, 1 + i % 5);
  return records;
}

class DatabaseFigures : public DataPages, public testing::WithParamInterface<FigureCase> {
 protected:
  // Writes both set files before the server starts, so the database opens exactly these headers
  // and records rather than sets the fixture would make.
  void BeforeStart() override {
    const SetFiles& f = GetParam().files;
    token_file::WriteAll(Path("data/g.db72"), token_file::Make(f.good, Records(f.goodRecords)));
    token_file::WriteAll(Path("data/s.db72"), token_file::Make(f.spam, Records(f.spamRecords)));
  }
};

// A header that differs from the default only in its message count.
token_file::Header Messages(std::uint32_t n) {
  token_file::Header h;
  h.messages = n;
  return h;
}

// Sets the three flag bytes the view reports and a message count of 5, so the flags are the only
// thing a case varies.
token_file::Header Flags(std::uint8_t caseSensitive, std::uint8_t contextual, std::uint8_t layout) {
  token_file::Header h;
  h.messages = 5;
  h.case_sensitive = caseSensitive;
  h.contextual = contextual;
  h.layout = layout;
  return h;
}

// Tokens per message are integer quotients: 9 tokens over 4 messages show 2, 2997 over 999 show 3,
// and 1999 over 1000 show 1. The ok figures turn YES at 1000 messages and stay NO at 999. In
// FlagsOfEitherSet the contextual flag of the Good set alone makes hascontextualtokens YES, and a
// layout of 0 makes only that set's unbroke figure NO.
const FigureCase kFigureCases[] = {
    {"EmptySets",
     {},
     {{"goodtokens", "0"},
      {"goodmessages", "0"},
      {"goodtokpermsg", "0"},
      {"goodok", "NO"},
      {"spamtokens", "0"},
      {"spammessages", "0"},
      {"spamtokpermsg", "0"},
      {"spamok", "NO"},
      {"goodunbroke", "YES"},
      {"spamunbroke", "YES"},
      // As the settings say (their default keeps it), though empty sets hold no upper case.
      {"iscasesensitive", "YES"},
      {"hascontextualtokens", "NO"}}},
    {"SpamJustBelowAThousand",
     {Messages(4), Messages(999), 9, 2997},
     {{"goodtokens", "9"},
      {"goodmessages", "4"},
      {"goodtokpermsg", "2"},
      {"spamtokens", "2997"},
      {"spammessages", "999"},
      {"spamtokpermsg", "3"},
      {"spamok", "NO"},
      {"goodok", "NO"}}},
    {"AThousandMessages",
     {Messages(1000), Messages(1000), 1999, 3000},
     {{"goodtokpermsg", "1"}, {"goodok", "YES"}, {"spamtokpermsg", "3"}, {"spamok", "YES"}}},
    {"FlagsOfEitherSet",
     {Flags(0, 1, 0), Flags(1, 0, 1), 1, 1},
     {{"hascontextualtokens", "YES"}, {"goodunbroke", "NO"}, {"spamunbroke", "YES"}}},
};

// Only the keys a case lists are compared; page.at throws if the page lacks one, which fails the
// test as well.
TEST_P(DatabaseFigures, ShowTheTokenSets) {
  const FieldMap page = Fields(Get("domainadmin", "database").body);
  // The key is streamed with each failure so a wrong figure names its field.
  for (const auto& [key, value] : GetParam().expected) EXPECT_EQ(page.at(key), value) << key;
  EXPECT_EQ(page.at("error"), "");
}

INSTANTIATE_TEST_SUITE_P(Sets, DatabaseFigures, testing::ValuesIn(kFigureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets whose files say they hold upper-case tokens.
class CaseKeepingSets : public DataPages {
 protected:
  // Both files claim upper-case tokens, the opposite of what the settings will later say, so the
  // test can tell whether the page follows the files or the settings.
  void BeforeStart() override {
    token_file::WriteAll(Path("data/g.db72"), token_file::Make(Flags(1, 0, 1), Records(1)));
    token_file::WriteAll(Path("data/s.db72"), token_file::Make(Flags(1, 0, 1), Records(1)));
  }
};

// The letter case of tokens is what the settings say, whatever the sets happen to hold.
TEST_F(CaseKeepingSets, ShowTheLetterCaseTheSettingsSay) {
  EXPECT_EQ(Fields(Get("domainadmin", "database").body).at("iscasesensitive"), "YES");
  // The setting is added just before the last closing brace of the settings file. When the file
  // has no brace, a bare block is used so the insertion point exists.
  std::string settings = base_.Read("data/tarnquill.settings");
  if (settings.rfind('}') == std::string::npos) settings = "{\n}\n";
  settings.insert(settings.rfind('}'), "m_keeptokencase = NO;\n");
  base_.Write("data/tarnquill.settings", settings);
  // The file change has no effect on the page until the settings are reloaded.
  TheSettings().Load();
  EXPECT_EQ(Fields(Get("domainadmin", "database").body).at("iscasesensitive"), "NO");
}

TEST_F(DataPages, ViewCountsTheListsDatabaseWithoutChangingIt) {
  // Entities with an empty user and a non-empty domain count as domains (a.test and b.test give
  // 2), the one with a user counts as a user, and the row with both empty counts as neither. The
  // lists rows split by their second column into the counts expected below: two rows with 256, one
  // with 257, one with 528, three with 512.
  for (const char* statement :
       {"INSERT INTO entities (user, domain) VALUES ('', 'a.test')",
        "INSERT INTO entities (user, domain) VALUES ('bob', 'a.test')",
        "INSERT INTO entities (user, domain) VALUES ('', 'b.test')",
        "INSERT INTO entities (user, domain) VALUES ('', '')",
        "INSERT INTO lists VALUES (1, 256, 'x@y.test', '')",
        "INSERT INTO lists VALUES (2, 256, 'z.test', '')",
        "INSERT INTO lists VALUES (1, 257, 'spam.test', '')",
        "INSERT INTO lists VALUES (1, 528, 'Token', '')",
        "INSERT INTO lists VALUES (1, 512, 'a', '')", "INSERT INTO lists VALUES (2, 512, 'b', '')",
        "INSERT INTO lists VALUES (3, 512, 'c', '')"})
    database_->execute(statement);
  const FieldMap page = Fields(Get("domainadmin", "database").body);
  const FieldMap expected = {{"sqlitedomcount", "2"}, {"sqliteusrcount", "1"},
                             {"sqliteswcount", "2"},  {"sqlitesbcount", "1"},
                             {"sqlitetwcount", "1"},  {"sqliteitwcount", "3"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(page.at(key), value) << key;
  // The file size is shown in whole KiB, truncated by integer division.
  EXPECT_EQ(page.at("sqlitefilesize"),
            std::to_string(fs::file_size(Path("data/tarnquill.sqlite")) / 1024));
  // The peak memory figure must be positive and never below the current one.
  EXPECT_GT(std::stol(page.at("sqlitehimem")), 0);
  EXPECT_GE(std::stol(page.at("sqlitehimem")), std::stol(page.at("sqlitecurmem")));
  EXPECT_EQ(page.at("error"), "");
  // All seven lists rows are still there, so viewing the counts altered no row.
  EXPECT_EQ(database_->getint("SELECT count(*) FROM lists"), 7);
}

// With the lists table gone the SQLite counts fail partway; figures gathered before the failure
// keep their values and later ones stay empty.
TEST_F(DataPages, ViewSaysWhenTheDatabaseCannotBeCountedAndKeepsTheOtherFigures) {
  database_->execute("DROP TABLE lists");
  const FieldMap page = Fields(Get("domainadmin", "database").body);
  EXPECT_EQ(page.at("error"), "Error: Unable to get info from the sqlite db");
  // The domain count, taken from entities, is read before the failing query on lists.
  EXPECT_EQ(page.at("sqlitedomcount"), "0");  // counted before the failure
  EXPECT_EQ(page.at("sqliteswcount"), "");
  // The token set figures and backup listing come from elsewhere and are still filled in.
  EXPECT_EQ(page.at("goodtokens"), "0");
  EXPECT_EQ(page.at("goodbackups"), "[]");
}

TEST_F(DataPages, ListsTheBackupsOfEachSet) {
  // Only names beginning with a set's file name and a dot, with content, are listed. The empty
  // backup file, the hidden name, g.db7 and tokens.list are all left out.
  const std::map<std::string, std::string> files = {{"g.db72.manual.20240101-000000", "x"},
                                                    {"g.db72.20240102-000000", "x"},
                                                    {"g.db72.20240103-000000", ""},
                                                    {"s.db72.x", "x"},
                                                    {".g.db72.hidden", "x"},
                                                    {"g.db7", "x"},
                                                    {"tokens.list", "x"},
                                                    {"s.db72", "x"}};
  for (const auto& [name, content] : files) {
    // Writing s.db72 would overwrite the live Spam set file the fixture made, and the live set
    // itself must not be listed.
    if (name == "s.db72") continue;  // the live set, already there
    base_.Write("data/" + name, content);
  }
  const FieldMap page = Fields(Get("domainadmin", "database").body);
  // The page puts an empty entry first in each listing; ListTokenBackups below shows it adds none
  // itself.
  EXPECT_EQ(page.at("goodbackups"), "[][g.db72.20240102-000000][g.db72.manual.20240101-000000]");
  EXPECT_EQ(page.at("spambackups"), "[][s.db72.x]");
  TokenBackups listed = ListTokenBackups(Path("data/"));
  EXPECT_EQ(listed.spam, std::vector<std::string>{"s.db72.x"});
}

// The shipped template renders the figures for a domain administrator, without the server
// administrator's forms.
class ShippedDatabasePage : public DataPages {
 protected:
  // No templates are supplied by the test, so the page is rendered by the template shipped with
  // the program.
  const std::map<std::string, std::string>& Templates() override { return NoTemplates(); }
};

TEST_F(ShippedDatabasePage, RendersForBothLevels) {
  // 1000 Spam messages give the page a figure the test can find in the rendered markup.
  tokens_->AddTokens(true, Words({{"viagra", 4}}), 1000);
  const std::string domain = Get("domainadmin", "database").body;
  EXPECT_NE(domain.find("<title>Tarnquill - Database</title>"), std::string::npos);
  EXPECT_NE(domain.find("id=\"tq-spammessages\">1000<"), std::string::npos) << domain;
  EXPECT_NE(domain.find("name=\"query\""), std::string::npos);
  // A domain administrator's page offers the look-up form only; none of the actions that change
  // the database appear.
  EXPECT_EQ(domain.find("name=\"vacuum\""), std::string::npos);
  EXPECT_EQ(domain.find("name=\"purgespamdb\""), std::string::npos);
  const std::string server = Get("serveradmin", "database").body;
  for (const char* field : {"vacuum", "createbackup", "restorebackup", "deletebackup",
                            "purgegooddb", "purgespamdb", "uploadgooddb", "uploadspamdb"})
    EXPECT_NE(server.find("name=\"" + std::string(field) + "\""), std::string::npos) << field;
  // No rendering error text appears anywhere on the server administrator's page.
  EXPECT_EQ(server.find("[ERROR"), std::string::npos);
}

// ---- Actions -----------------------------------------------------------------------------------

struct ActionCase {
  // Which fixture session posts the action, which decides whether it may change anything.
  const char* session;
  const char* body;
  // True when the text is expected in the message field, false when it is expected in the error
  // field; the other field must be empty.
  bool success;
  const char* message;  // a key of kText, or the text itself
};

// A confirmation other than 1 is refused like a missing one. An upload action without a file fails
// to load. A domain administrator is refused before the action is looked at, even with the
// confirmation given.
const ActionCase kActions[] = {
    {"serveradmin", "vacuum=1", true, "SQLite database VACUUM complete."},
    {"serveradmin", "restorebackup=1&goodbackuptorestore=&spambackuptorestore=", false,
     "BackToRestore"},
    {"serveradmin", "deletebackup=1", false, "BackToDelete"},
    {"serveradmin", "purgespamdb=1", false, "ConfirmPurgeDB"},
    {"serveradmin", "purgegooddb=1&purgedbsure=2", false, "ConfirmPurgeDB"},
    {"serveradmin", "somethingelse=1", false, "InvalidRequest"},
    {"serveradmin", "uploadgooddb=1", false, "UnableToLoadDB"},
    {"domainadmin", "vacuum=1", false, "AccessDenied"},
    {"domainadmin", "createbackup=1", false, "AccessDenied"},
    {"domainadmin", "purgespamdb=1&purgedbsure=1", false, "AccessDenied"},
};

// The sets are filled first so the final checks can show that no refused action and no vacuum
// changed them.
TEST_F(DataPages, EachActionAnswersWithItsMessage) {
  tokens_->AddTokens(true, Words({{"cheap", 3}}), 2);
  tokens_->AddTokens(false, Words({{"lunch", 2}}), 1);
  for (const ActionCase& c : kActions) {
    const FieldMap page = PostAndShow(c.session, "database", c.body);
    const auto key = kText.find(c.message);
    // A message that is not a key of kText is compared as written.
    const std::string text = key == kText.end() ? c.message : key->second;
    EXPECT_EQ(page.at(c.success ? "message" : "error"), text) << c.session << " " << c.body;
    EXPECT_EQ(page.at(c.success ? "error" : "message"), "") << c.body;
  }
  // None of them touched a set.
  EXPECT_EQ(tokens_->GetMessageCount(true), 2u);
  EXPECT_EQ(tokens_->GetSet(true).GetCount("cheap"), 3);
  EXPECT_EQ(tokens_->GetMessageCount(false), 1u);
}

TEST_F(DataPages, PurgeEmptiesOneSetAndSavesIt) {
  tokens_->AddTokens(true, Words({{"cheap", 3}}), 2);
  tokens_->AddTokens(false, Words({{"lunch", 2}}), 1);
  // Both sets are saved first, so the file sizes checked after each purge show that the purge
  // itself wrote the file.
  tokens_->SaveLocked();
  FieldMap page = PostAndShow("serveradmin", "database", "purgespamdb=1&purgedbsure=1");
  EXPECT_EQ(page.at("message"), kText.at("SpamPurged"));
  EXPECT_EQ(page.at("spamtokens"), "0");
  EXPECT_EQ(page.at("goodtokens"), "1");
  // The file has been rewritten as an empty set, 32 bytes, while the Good set keeps its one token.
  EXPECT_EQ(token_file::ReadAll(Path("data/s.db72")).size(), 32u);

  // With both purge fields posted only one action runs: the Good set is emptied and the Spam purge
  // is not reported.
  page = PostAndShow("serveradmin", "database", "purgegooddb=1&purgespamdb=1&purgedbsure=1");
  EXPECT_EQ(page.at("message"), kText.at("GoodPurged"));  // the Good one is tested first
  EXPECT_EQ(page.at("goodtokens"), "0");
  EXPECT_EQ(page.at("goodmessages"), "0");
  EXPECT_EQ(token_file::ReadAll(Path("data/g.db72")).size(), 32u);
}

// The names of the newest manual backups in the listing, Good and Spam.
std::pair<std::string, std::string> ManualBackups(const std::string& dataFolder) {
  // Keeps the last name in listing order that contains ".manual"; a side with no such name stays
  // empty, which the caller asserts against.
  const TokenBackups backups = ListTokenBackups(dataFolder);
  std::pair<std::string, std::string> names;
  for (const std::string& name : backups.good)
    if (name.find(".manual") != std::string::npos) names.first = name;
  for (const std::string& name : backups.spam)
    if (name.find(".manual") != std::string::npos) names.second = name;
  return names;
}

TEST_F(DataPages, RestoringABackupGivesBackTheSavedSets) {
  tokens_->AddTokens(true, Words({{"cheap", 3}, {"pills", 1}}), 2);
  tokens_->AddTokens(false, Words({{"lunch", 2}}), 1);

  // The manual backup writes one file per set; the message names both, Good first, each in single
  // quotes.
  FieldMap page = PostAndShow("serveradmin", "database", "createbackup=1");
  const auto [good, spam] = ManualBackups(Path("data/"));
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(spam.empty());
  EXPECT_EQ(page.at("message"), kText.at("BackCreated") + " '" + good + "', '" + spam + "'.");
  EXPECT_NE(page.at("goodbackups").find("[" + good + "]"), std::string::npos);

  // Learned after the backup, then emptied: neither survives the restore.
  tokens_->AddTokens(true, Words({{"later", 9}}), 5);
  // Both the extra learning and the emptying happen after the backup, so a correct restore must
  // undo both.
  tokens_->ClearGoodSet();
  page =
      PostAndShow("serveradmin", "database",
                  "restorebackup=1&goodbackuptorestore=" + good + "&spambackuptorestore=" + spam);
  EXPECT_EQ(page.at("message"), kText.at("DBRestored"));
  // Spam holds cheap and pills over 2 messages; Good holds lunch over 1, as they were at the
  // backup.
  EXPECT_EQ(page.at("spamtokens"), "2");
  EXPECT_EQ(page.at("spammessages"), "2");
  EXPECT_EQ(page.at("goodtokens"), "1");
  EXPECT_EQ(page.at("goodmessages"), "1");
  {
    // Reads the sets under the mutex the token database is guarded by, since the server's threads
    // share them.
    kel::MutexLock lock(TokenDatabaseMutex());
    EXPECT_EQ(tokens_->GetSet(true).GetCount("cheap"), 3);
    EXPECT_EQ(tokens_->GetSet(true).GetCount("later"), 0);
    EXPECT_EQ(tokens_->GetSet(false).GetCount("lunch"), 2);
  }
  // Saved at once: the files hold the restored sets too.
  TokenSet reread;
  // A separate TokenSet opened on the Spam file ("s") proves the restore was written to disk, not
  // only to memory.
  reread.Open(Path("data/"), "s");
  EXPECT_EQ(reread.GetCount("cheap"), 3);
  EXPECT_EQ(reread.GetMessageCount(), 2u);

  // Restoring one set only leaves the other as it is.
  tokens_->AddTokens(false, Words({{"dinner", 1}}), 1);
  // Only the Spam backup is named. Good keeps lunch and dinner, 2 tokens, instead of going back to
  // the single token of the backup.
  page = PostAndShow("serveradmin", "database", "restorebackup=1&spambackuptorestore=" + spam);
  EXPECT_EQ(page.at("message"), kText.at("DBRestored"));
  EXPECT_EQ(page.at("goodtokens"), "2");
}

TEST_F(DataPages, BackupActionsTakeOnlyNamesOfTheListing) {
  tokens_->AddTokens(true, Words({{"cheap", 3}}), 2);
  tokens_->SaveLocked();
  // A valid set file outside the listing, and a page file to be kept.
  token_file::WriteAll(Path("elsewhere.db72"),
                       token_file::Make(Messages(7), {{TokenKey("other"), 5}}));
  const std::string liveSpam = token_file::ReadAll(Path("data/s.db72"));
  struct Refused {
    const char* field;
    std::string name;
  };
  // The backup file is written after this list is built; once it exists only its exact name in the
  // Spam field is listed, so the other four names are refused whether or not their files exist.
  const Refused refused[] = {
      {"spambackuptorestore", "../elsewhere.db72"},
      {"spambackuptorestore", Path("elsewhere.db72")},
      {"spambackuptorestore", "s.db72"},           // the live set is no backup
      {"spambackuptorestore", "S.DB72.MANUAL.X"},  // not listed in any case
      {"goodbackuptorestore", "s.db72.manual.x"},  // a Spam name for the Good set
  };
  // A copy of the live Spam file, so only the listing check, not the content, can refuse the names
  // above.
  base_.Write("data/s.db72.manual.x", liveSpam);
  for (const Refused& r : refused) {
    const FieldMap page = PostAndShow("serveradmin", "database",
                                      "restorebackup=1&" + std::string(r.field) + "=" + r.name);
    // The refused name is echoed inside parentheses after the restore error text.
    EXPECT_EQ(page.at("error"), kText.at("ErrRestore") + " (" + r.name + "). ") << r.name;
  }
  // The file outside the listing held "other"; its absence shows no refused name was loaded.
  EXPECT_EQ(tokens_->GetMessageCount(true), 2u);
  EXPECT_EQ(tokens_->GetSet(true).GetCount("other"), 0);

  // Paths out of the data folder and the live set file are refused for deletion; the files are
  // checked to still exist afterwards.
  for (const std::string name : {"../http/index.page", "../elsewhere.db72", "s.db72"}) {
    const FieldMap page =
        PostAndShow("serveradmin", "database", "deletebackup=1&goodbackuptodelete=" + name);
    EXPECT_EQ(page.at("error"), kText.at("ErrDelete") + " (" + name + "). ") << name;
  }
  EXPECT_TRUE(base_.Exists("http/index.page"));
  EXPECT_TRUE(base_.Exists("elsewhere.db72"));
  EXPECT_TRUE(base_.Exists("data/s.db72"));

  // A backup already gone (another administrator deleted it) is not worth a message; a path to
  // a missing file is still refused.
  EXPECT_EQ(PostAndShow("serveradmin", "database", "deletebackup=1&goodbackuptodelete=g.db72.gone")
                .at("message"),
            kText.at("BackDeleted"));
  // A name with a folder part is refused even though no file of that name exists.
  EXPECT_EQ(
      PostAndShow("serveradmin", "database", "deletebackup=1&goodbackuptodelete=../g.db72.gone")
          .at("error"),
      kText.at("ErrDelete") + " (../g.db72.gone). ");

  // A name with markup comes back escaped in the message.
  const FieldMap page =
      PostAndShow("serveradmin", "database", "restorebackup=1&spambackuptorestore=%3Cb%3E");
  // The echoed name is HTML-escaped, so posted markup is shown as text.
  EXPECT_EQ(page.at("error"), kText.at("ErrRestore") + " (&lt;b&gt;). ");

  const FieldMap deleted =
      PostAndShow("serveradmin", "database", "deletebackup=1&spambackuptodelete=s.db72.manual.x");
  EXPECT_EQ(deleted.at("message"), kText.at("BackDeleted"));
  EXPECT_FALSE(base_.Exists("data/s.db72.manual.x"));
  // After the delete the listing no longer offers the backup.
  EXPECT_EQ(deleted.at("spambackups").find("manual"), std::string::npos);
}

TEST_F(DataPages, ADamagedBackupIsNotRestoredAndTheSetStays) {
  tokens_->AddTokens(true, Words({{"cheap", 3}}), 2);
  // A listed backup whose content is not a valid set; the restore must fail on reading it.
  base_.Write("data/s.db72.broken", "DDB\1 this is no token set");
  const FieldMap page =
      PostAndShow("serveradmin", "database", "restorebackup=1&spambackuptorestore=s.db72.broken");
  EXPECT_EQ(page.at("error"), kText.at("ErrRestore") + " (s.db72.broken). ");
  // The Spam set still has its 2 messages and its token, so the failed restore left it untouched.
  EXPECT_EQ(page.at("spammessages"), "2");
  EXPECT_EQ(tokens_->GetSet(true).GetCount("cheap"), 3);
}

// ---- Upload ------------------------------------------------------------------------------------

TEST_F(DataPages, AnUploadedSetReplacesOrJoinsTheChosenSet) {
  // The sets start with different figures from the uploaded file: Good 3 messages and lunch 2,
  // Spam 2 messages and cheap 3.
  tokens_->AddTokens(false, Words({{"lunch", 2}}), 3);
  tokens_->AddTokens(true, Words({{"cheap", 3}}), 2);
  const std::string set =
      token_file::Make(Messages(10), {{TokenKey("lunch"), 5}, {TokenKey("meeting"), 1}});

  // Without appendfile the upload replaces the Good set: afterwards Good has the file's 10
  // messages, 2 tokens and lunch 5.
  testsupport::WebAnswer answer =
      Upload("serveradmin", "database", {{"uploadgooddb", "1"}}, "g.db72", set);
  // The upload answers with a redirect, so the message is read from the page fetched next.
  EXPECT_EQ(answer.code, 303) << answer.body;
  FieldMap page = Fields(Get("serveradmin", "database").body);
  EXPECT_EQ(page.at("message"), kText.at("FileLoaded"));
  EXPECT_EQ(page.at("goodmessages"), "10");
  EXPECT_EQ(page.at("goodtokens"), "2");
  EXPECT_EQ(tokens_->GetSet(false).GetCount("lunch"), 5);
  EXPECT_EQ(page.at("spammessages"), "2");

  // With appendfile the file joins the Spam set: 2 + 10 = 12 messages and three tokens, cheap,
  // lunch and meeting, with cheap kept at 3.
  answer = Upload("serveradmin", "database", {{"uploadspamdb", "1"}, {"appendfile", "1"}}, "s.db72",
                  set);
  page = Fields(Get("serveradmin", "database").body);
  EXPECT_EQ(page.at("message"), kText.at("FileLoaded"));
  EXPECT_EQ(page.at("spammessages"), "12");
  EXPECT_EQ(page.at("spamtokens"), "3");
  EXPECT_EQ(tokens_->GetSet(true).GetCount("cheap"), 3);
  EXPECT_EQ(tokens_->GetSet(true).GetCount("lunch"), 5);

  // Nothing of the uploads is left behind in the private upload folder.
  const fs::path probe = server_->TempFileName();
  for (const auto& entry : fs::directory_iterator(probe.parent_path()))
    EXPECT_EQ(entry.path(), probe) << "left behind";
}

TEST_F(DataPages, ADamagedOrForgedUploadLeavesTheLiveSetsAlone) {
  tokens_->AddTokens(false, Words({{"lunch", 2}}), 3);
  tokens_->SaveLocked();
  const std::string goodFile = token_file::ReadAll(Path("data/g.db72"));
  token_file::Header bad;
  bad.version = 2;
  // An empty file, text that is no set, a valid set with one byte added, and a set whose header
  // has version 2; each must fail to load.
  const std::string damaged[] = {
      "",
      "not a token set at all",
      token_file::Make(Messages(4), {{1, 1}}) + "x",  // a byte too many
      token_file::Make(bad, {{1, 1}}),
  };
  for (const std::string& content : damaged) {
    Upload("serveradmin", "database", {{"uploadgooddb", "1"}}, "g.db72", content);
    const FieldMap page = Fields(Get("serveradmin", "database").body);
    EXPECT_EQ(page.at("error"), kText.at("UnableToLoadDB")) << content;
    // Good keeps its 3 messages after each failed upload.
    EXPECT_EQ(page.at("goodmessages"), "3");
  }
  EXPECT_EQ(tokens_->GetSet(false).GetCount("lunch"), 2);
  // The live Good file is byte for byte what it was before the failed uploads.
  EXPECT_EQ(token_file::ReadAll(Path("data/g.db72")), goodFile);

  // A posted text naming a valid set file somewhere is no upload.
  token_file::WriteAll(Path("elsewhere.db72"),
                       token_file::Make(Messages(7), {{TokenKey("other"), 5}}));
  // The newfile field is posted as ordinary text: a path alone, a path with a name on the next
  // line, and a bare word. None is treated as an uploaded file.
  for (const std::string& forged :
       {Path("elsewhere.db72"), Path("elsewhere.db72") + "\nelsewhere.db72", std::string("x")}) {
    const FieldMap page =
        PostAndShow("serveradmin", "database", "uploadgooddb=1&newfile=" + forged);
    EXPECT_EQ(page.at("error"), kText.at("UnableToLoadDB")) << forged;
  }
  EXPECT_EQ(tokens_->GetMessageCount(false), 3u);
  EXPECT_TRUE(base_.Exists("elsewhere.db72"));
}

TEST_F(DataPages, AnUploadAboveTheSizeCapIsRefusedUnread) {
  tokens_->AddTokens(false, Words({{"lunch", 2}}), 3);
  // Over the cap, and a set file as far as the header goes: only the size check refuses it.
  const std::string upload = server_->TempFileName();
  token_file::WriteAll(upload, token_file::Make(Messages(50), {}));
  // Padding past the cap keeps the valid header. The logged size, 16777225, is the cap plus these
  // 9 bytes, so the cap here is 16777216.
  fs::resize_file(upload, kMaxUploadedSetBytes + 9);
  // The form carries the file path and the uploaded name separated by a newline, the shape the
  // page receives for an upload.
  TarnquillHttpd::Variables form = {{"uploadgooddb", {"1"}}, {"newfile", {upload + "\ng.db72"}}};
  TarnquillHttpd::TQUserData data(&server_->Sessions(), server_->FindSession("serveradmin"));
  testing::internal::CaptureStdout();
  // The page handler is called directly, without HTTP, so its log output on stdout can be
  // captured.
  ApplyDatabase(server_->Context(), "database", form, data);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("An uploaded token file of 16777225 bytes was refused"), std::string::npos)
      << log;
  EXPECT_FALSE(data.success);
  EXPECT_EQ(data.message, kText.at("UnableToLoadDB"));
  EXPECT_EQ(tokens_->GetMessageCount(false), 3u);
  // The handler refused the file unread, so the test removes it itself.
  fs::remove(upload);
}

// ---- The token look-up -------------------------------------------------------------------------

class TokenLookUp : public DataPages {
 protected:
  // The base setup runs first because it creates the token database that tokens_ points to.
  void SetUp() override {
    DataPages::SetUp();
    // 8 Spam messages, 4 Good ones; "cafes", "fete" and "soupe" are the folded forms of what
    // the look-ups below ask for with accents.
    tokens_->AddTokens(true,
                       Words({{"Cheap", 4},
                              {"cheap!", 2},
                              {"pills", 8},
                              {"cafes", 6},
                              {"URL*cafes", 5},
                              {"TAG*fet", 5},
                              {"fete", 3},
                              {"soupe", 1}}),
                       8);
    // Good: 4 messages. Its soupe count of 3 against 1 in Spam makes the folded form score lower
    // than an unknown token.
    tokens_->AddTokens(false, Words({{"cheap!", 1}, {"lunch", 4}, {"cafes", 1}, {"soupe", 3}}), 4);
    // Fifteen tokens known alike: equal scores, whatever their shape.
    for (char c = 'a'; c <= 'o'; ++c) tokens_->AddTokens(true, Words({{std::string(1, c), 1}}), 0);
  }
  // Posts a look-up; the page answers in place.
  FieldMap LookUp(const std::string& session, const std::string& encodedTokens) {
    // A look-up answers 200 with the page in place rather than redirecting.
    const testsupport::WebAnswer answer =
        Post(session, "database", "query=1&tokens=" + encodedTokens);
    EXPECT_EQ(answer.code, 200) << answer.head;
    return Fields(answer.body);
  }
  // The row the page shows for token: the score of scoredAs (the token itself unless the folded
  // form won), the counts, and the counts over 8 Spam and 4 Good messages.
  std::string Row(const std::string& token, int spam, int good, std::string scoredAs = "") {
    // An empty scoredAs means the token is scored as itself.
    if (scoredAs.empty()) scoredAs = token;
    std::ostringstream row;
    // Builds the page's row format: the score to 2 places, the raw counts, then each count over
    // its set's message total to 4 places, so pills gives 8 over 8.0 = 1.0000 and 0 over 4.0 =
    // 0.0000.
    row << "[" << token << " "
        << kel::Double(tokens_->GetTokenScore(scoredAs, *app_.GetSettings().Scanner(), nullptr,
                                              false, false),
                       2)
        << " " << spam << " " << good << " " << kel::Double(spam / 8.0, 4) << " "
        << kel::Double(good / 4.0, 4) << "]";
    return row.str();
  }
};

TEST_F(TokenLookUp, ScoresEachTokenOnceInScoreOrder) {
  // Scores the rows' order rests on.
  ASSERT_LT(tokens_->GetTokenScore("lunch", *app_.GetSettings().Scanner(), nullptr, false, false),
            tokens_->GetTokenScore("cheap!", *app_.GetSettings().Scanner(), nullptr, false, false));
  ASSERT_LT(tokens_->GetTokenScore("cheap!", *app_.GetSettings().Scanner(), nullptr, false, false),
            tokens_->GetTokenScore("Cheap", *app_.GetSettings().Scanner(), nullptr, false, false));
  ASSERT_LE(tokens_->GetTokenScore("Cheap", *app_.GetSettings().Scanner(), nullptr, false, false),
            tokens_->GetTokenScore("pills", *app_.GetSettings().Scanner(), nullptr, false, false));
  // The fifteen single letters all score alike, so the expected rows keep the order a to o in
  // which they are asked.
  std::string letters;
  for (char c = 'a'; c <= 'o'; ++c) letters += Row(std::string(1, c), 1, 0);
  // The queries are URL-encoded, so the decoding and the splitting into tokens are checked
  // together.
  const struct {
    const char* tokens;  // URL-encoded
    std::string results;
  } cases[] = {
      // Separators split; "!" does not; case counts; a repeated token is one row; by score.
      {"pills%2C+Cheap+cheap%21+lunch+pills",
       Row("lunch", 0, 4) + Row("cheap!", 2, 1) + Row("Cheap", 4, 0) + Row("pills", 8, 0)},
      // Every separator, the byte 0xA6 too; equal scores keep the tokens' order.
      {"a%7Cb%2Fc%40d%25e%3Ff%26g%3Ah%28i%29j%22k%27l%0D%0Am%A6n.o", letters},
      // Folded without accents: a known folded form that scores higher wins with its counts;
      // one that scores lower, or is unknown, leaves the token as it is.
      {"caf%E9s", Row("caf\xE9s", 6, 1, "cafes")},
      {"soup%E9", Row("soup\xE9", 0, 0)},
      {"caf%E9x", Row("caf\xE9x", 0, 0)},
      {"f%EAte", Row("f\xEAte", 3, 0, "fete")},
      // Four characters after the tag are needed, and URL tokens are never folded.
      {"TAG*f%E9t", Row("TAG*f\xE9t", 0, 0)},
      {"URL*caf%E9s", Row("URL*caf\xE9s", 0, 0)},
      {"", ""},
  };
  for (const auto& c : cases) {
    const FieldMap page = LookUp("domainadmin", c.tokens);
    EXPECT_EQ(page.at("results"), c.results) << c.tokens;
    EXPECT_EQ(page.at("error"), "") << c.tokens;
    EXPECT_EQ(page.at("spammessages"), "8");  // the rest of the page is there too
  }
  // The posted tokens are shown back in the form decoded, with the plus turned into a space.
  EXPECT_EQ(LookUp("serveradmin", "lunch+time").at("tokens"), "lunch time");
}

TEST_F(TokenLookUp, FoldsAccentsOnlyWhileTheSettingIsOn) {
  // With the setting off the look-up does not fold accents at all, so the known cafes is not used.
  testsupport::SetSetting(app_.GetSettings(), "m_doublecheckwithoutaccents", "NO");
  EXPECT_EQ(LookUp("serveradmin", "caf%E9s").at("results"), Row("caf\xE9s", 0, 0));
}

TEST_F(TokenLookUp, LooksUpAtMostTheFirstThousandTokens) {
  std::string many;
  // 1001 tokens, t10000 to t11000: the 1000th, t10999, is looked up and the 1001st, t11000, is
  // not.
  for (int i = 0; i < 1001; ++i) many += "t" + std::to_string(10000 + i) + "+";
  const FieldMap page = LookUp("serveradmin", many);
  EXPECT_EQ(page.at("error"), "Only the first 1000 of 1001 tokens were looked up.");
  EXPECT_NE(page.at("results").find("[t10999 "), std::string::npos);
  EXPECT_EQ(page.at("results").find("[t11000 "), std::string::npos);
}

TEST_F(TokenLookUp, SaysSoWhenNoTokenSetsAreThere) {
  // Without a token database the look-up reports an error and no rows; the database is set back so
  // teardown finds it.
  app_.SetTokenDatabase(nullptr);
  const FieldMap page = LookUp("domainadmin", "lunch");
  EXPECT_EQ(page.at("error"), "Error: token scores are not available");
  EXPECT_EQ(page.at("results"), "");
  app_.SetTokenDatabase(tokens_);
}

}  // namespace
