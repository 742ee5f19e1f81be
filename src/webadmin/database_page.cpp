// The page "database": token set and SQLite figures, backups, the token look-up and the
// maintenance actions of a server administrator.
#include "webadmin/database_page.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "cgp/dataset.h"
#include "core/data_stores.h"
#include "core/page_options.h"
#include "core/settings_snapshot.h"
#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_files.h"
#include "httpd/wssp.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"
#include "tokens/token_database.h"
#include "tokens/token_set.h"
#include "tokens/tokenizer.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

namespace fs = std::filesystem;
using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

void Set(const cgp::DataSet& dictionary, const std::string& key, const std::string& value) {
  dictionary->dictionary[key] = cgp::DataSet(value);
}

void SetNumber(const cgp::DataSet& dictionary, const std::string& key, std::int64_t value) {
  Set(dictionary, key, std::to_string(value));
}

void SetFlag(const cgp::DataSet& dictionary, const std::string& key, bool value) {
  Set(dictionary, key, value ? "YES" : "NO");
}

std::string Fixed(double value, int decimals) {
  std::ostringstream text;
  text << kel::Double(value, decimals);
  return text.str();
}

// The token sets' data folder: the base directory's, as everywhere else in the filter.
std::string DataFolder(PageContext& context) { return context.Files().DataFolder(); }

// The database file the server itself opened (the application's, "data/tarnquill.sqlite").
std::string DatabasePath(PageContext& context) {
  if (const sqlite3x::sqlite3_connection* own = context.Files().Database()) return own->filename();
  return context.Application().ApplicationDatabasePath();
}

// Each figure under its own short hold of the token lock (every call takes it), so learning
// and scanning wait for no more than one look-up.
void FillTokenFigures(TokenDatabase& tokens, const cgp::DataSet& database) {
  SetFlag(database, "hascontextualtokens", tokens.HasContextualTokens());
  std::uint32_t messages[2] = {0, 0};  // good, spam
  for (const bool spam : {true, false}) {
    const std::string set = spam ? "spam" : "good";
    const std::uint64_t count = tokens.GetTokenCount(spam);
    const std::uint32_t inSet = tokens.GetMessageCount(spam);
    messages[spam] = inSet;
    Set(database, set + "tokens", std::to_string(count));
    Set(database, set + "messages", std::to_string(inSet));
    Set(database, set + "tokpermsg", std::to_string(count / std::max<std::uint64_t>(inSet, 1)));
  }
  SetFlag(database, "spamok", messages[1] > 999);
  SetFlag(database, "goodok", messages[0] > 999);
  SetFlag(database, "goodunbroke", tokens.IsLayoutCurrent(false));
  SetFlag(database, "spamunbroke", tokens.IsLayoutCurrent(true));
}

// The counts run inside a transaction that is rolled back: the page never changes the database,
// and the six figures come from one moment. Throws sqlite3x::database_error.
void FillDatabaseFigures(const std::string& file, const cgp::DataSet& database) {
  sqlite3x::sqlite3_connection connection(file);
  {
    sqlite3x::sqlite3_transaction transaction(connection);  // begins
    SetNumber(database, "sqlitedomcount",
              connection.getint("SELECT count(distinct domain) FROM entities where domain <> ''"));
    SetNumber(database, "sqliteusrcount",
              connection.getint("SELECT count(user) FROM entities where user <> ''"));
    {
      sqlite3x::sqlite3_command lists(connection,
                                      "SELECT count(entity) FROM lists WHERE type=?001");
      const std::pair<const char*, int> kLists[] = {{"sqliteswcount", 256},
                                                    {"sqlitesbcount", 257},
                                                    {"sqlitetwcount", 528},
                                                    {"sqliteitwcount", 512}};
      for (const auto& [key, type] : kLists) {
        lists.bind(1, type);
        SetNumber(database, key, lists.getint());
      }
    }
    transaction.rollback();
  }
  sqlite3_int64 current = 0, highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0);
  SetNumber(database, "sqlitecurmem", current / 1024);
  SetNumber(database, "sqlitehimem", highest / 1024);
  SetNumber(database, "sqlitefilesize", kel::FileSize(file) / 1024);
}

cgp::DataSet ArrayOf(const std::vector<std::string>& names) {
  cgp::DataSet array(cgp::DataSet::ARRAY);
  array->array.push_back(cgp::DataSet(""));  // the menu's "none" entry
  for (const std::string& name : names) array->array.push_back(cgp::DataSet(name));
  return array;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Quoted(const std::string& message, const std::string& name) {
  return message + " (" + WSSPPage::EscapeHTML(name) + "). ";
}

Redirect Answer(PageContext& context, AdminRequestData& data, const std::string& path, bool success,
                const std::string& message) {
  Redirect result;
  context.Answers().RedirectWithMessage(result, data, path, success, message);
  return result;
}

// ---- The token look-up ------------------------------------------------------------------------

struct QueryRow {
  std::string token;
  std::int32_t spam = 0;
  std::int32_t good = 0;
  double score = 0;
};

// The folded second look of the accent check applies to words of 4 characters or more after a
// contextual tag, never to wide-character tokens or URL parts.
bool WorthFolding(const std::string& token) {
  if (HasWideCharMark(token) || TokenHasTag(token, "URL")) return false;
  const std::size_t star = token.find('*');
  const std::size_t tail = star == std::string::npos ? token.size() : token.size() - star - 1;
  return tail >= 4;
}

// A token's score as the scan would see it; the page's look-up neither logs nor notes new
// tokens. With notes given, a token neither set knows is added to them.
double ScoreOf(TokenDatabase& tokens, const ScannerOptions& options, const std::string& token,
               NewTokens* notes) {
  return tokens.GetTokenScore(token, options, notes, false, false);
}

QueryRow ScoreOne(TokenDatabase& tokens, const ScannerOptions& options, const std::string& token,
                  bool foldAccents) {
  QueryRow row{token};
  row.score = ScoreOf(tokens, options, token, nullptr);
  if (foldAccents && WorthFolding(token)) {
    std::string folded = token;
    if (AsciifyToken(folded)) {
      NewTokens notes;
      const double score = ScoreOf(tokens, options, folded, &notes);
      if (notes.empty() && score > row.score) {
        row.score = score;
        tokens.LookupTokenVariants(folded, row.spam, row.good);
        return row;
      }
    }
  }
  tokens.LookupTokenVariants(token, row.spam, row.good);
  return row;
}

Redirect QueryTokens(PageContext& context, const std::string& path, Variables& variables,
                     AdminRequestData& data) {
  const std::string& text = GetVar("tokens", variables);
  cgp::DataSet results(cgp::DataSet::ARRAY);
  data.pageVariables->dictionary["results"] = results;
  data.pageVariables->dictionary["tokens"] = cgp::DataSet(text);
  data.redirect = false;  // the page shows the rows in place

  TokenDatabase* tokens = context.Application().Stores().GetTokenDatabase();
  if (tokens == nullptr) {
    Redirect result;
    data.message =
        context.Answers().GetString("Error", "errors") + ": token scores are not available";
    data.success = false;
    PageAnswers::RedirectTo(result, data, path);
    return result;
  }

  std::set<std::string> words;
  kel::SplitToSet(text, std::string_view(kQuerySeparators, sizeof kQuerySeparators - 1), words);
  words.erase("");  // the split gives an empty field one empty piece: no token to score
  const bool foldAccents = context.Application()
                               .PublishedSettings()
                               .Read<DatabasePageOptions>()
                               .m_doublecheckwithoutaccents;
  const double spamMessages = std::max<std::uint32_t>(tokens->GetMessageCount(true), 1);
  const double goodMessages = std::max<std::uint32_t>(tokens->GetMessageCount(false), 1);

  const std::shared_ptr<const SettingsSnapshot> applied = context.Application().AppliedSnapshot();
  const ScannerOptions& options = applied->scanner;
  std::vector<QueryRow> rows;
  for (const std::string& word : words) {
    if (rows.size() == kMaxQueryTokens) break;
    rows.push_back(ScoreOne(*tokens, options, word, foldAccents));
  }
  // Equal scores keep the tokens' order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const QueryRow& a, const QueryRow& b) { return a.score < b.score; });
  for (const QueryRow& row : rows) {
    cgp::DataSet entry(cgp::DataSet::DICTIONARY);
    Set(entry, "token", row.token);
    Set(entry, "spam", std::to_string(row.spam));
    Set(entry, "good", std::to_string(row.good));
    Set(entry, "score", Fixed(row.score, 2));
    Set(entry, "spamratio", Fixed(row.spam / spamMessages, 4));
    Set(entry, "goodratio", Fixed(row.good / goodMessages, 4));
    results->array.push_back(entry);
  }
  if (words.size() > kMaxQueryTokens) {
    data.message = "Only the first " + std::to_string(kMaxQueryTokens) + " of " +
                   std::to_string(words.size()) + " tokens were looked up.";
    data.success = false;
  }
  Redirect result;
  PageAnswers::RedirectTo(result, data, path);
  return result;
}

// ---- Backups ------------------------------------------------------------------------------------

// The keys of one backup action's three answers.
struct BackupAnswers {
  const char* failed;  // followed by the name
  const char* done;
  const char* noName;
};

// True when name is a plain file name (no folder, never "." or "..") that the folder does not
// hold: a backup already gone, as a page shown before another administrator deleted it names.
bool IsGone(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return false;
  struct stat st;
  return ::lstat((folder + name).c_str(), &st) != 0 && errno == ENOENT;
}

// Runs act on the file of each backup named in the form (the Good field first), only for names
// that the page's own listing shows: never on a path made from what was posted. act answers
// false for a failure. With goneIsDone, a name of a file that is no longer there counts as done.
Redirect OnPostedBackups(PageContext& context, const std::string& path, Variables& variables,
                         AdminRequestData& data, const char* goodField, const char* spamField,
                         const BackupAnswers& answers, bool goneIsDone,
                         const std::function<bool(bool spam, const std::string& file)>& act) {
  const std::string folder = DataFolder(context);
  const TokenBackups backups = ListTokenBackups(folder);
  std::string pending;
  bool given = false;
  for (const bool spam : {false, true}) {
    const std::string& name = GetVar(spam ? spamField : goodField, variables);
    if (name.empty()) continue;
    given = true;
    const bool done = Listed(spam ? backups.spam : backups.good, name)
                          ? act(spam, folder + name)
                          : goneIsDone && IsGone(folder, name);
    if (!done)
      pending = Quoted(context.Answers().GetString(answers.failed, "errors"),
                       name);  // the last one shows
  }
  if (!pending.empty()) return Answer(context, data, path, false, pending);
  if (given) return Answer(context, data, path, true, answers.done);
  return Answer(context, data, path, false, answers.noName);
}

Redirect RestoreBackups(PageContext& context, const std::string& path, Variables& variables,
                        AdminRequestData& data, TokenDatabase& tokens) {
  return OnPostedBackups(context, path, variables, data, "goodbackuptorestore",
                         "spambackuptorestore", {"ErrRestore", "DBRestored", "BackToRestore"},
                         false, [&tokens](bool spam, const std::string& file) {
                           return tokens.ImportSet(spam, false, file);
                         });
}

Redirect DeleteBackups(PageContext& context, const std::string& path, Variables& variables,
                       AdminRequestData& data) {
  return OnPostedBackups(context, path, variables, data, "goodbackuptodelete", "spambackuptodelete",
                         {"ErrDelete", "BackDeleted", "BackToDelete"}, true,
                         [](bool, const std::string& file) {
                           kel::RemoveFile(file);  // a file already gone is not worth a message
                           return true;
                         });
}

Redirect CreateBackup(PageContext& context, const std::string& path, AdminRequestData& data,
                      TokenDatabase& tokens) {
  const auto [good, spam] = tokens.ManualBackup();
  // A copy that could not be made leaves only the set's own name: no backup to announce.
  if (good == "g.db72" || spam == "s.db72") {
    kel::logline("Database") << "Unable to make a manual backup of the token sets";
    return Answer(context, data, path, false, "ErrBackup");
  }
  return Answer(context, data, path, true,
                context.Answers().GetString("BackCreated", "errors") + " '" +
                    WSSPPage::EscapeHTML(good) + "', '" + WSSPPage::EscapeHTML(spam) + "'.");
}

// ---- Upload -------------------------------------------------------------------------------------

// Removes the page's own temporary files, whatever way the upload ends.
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~RemoveAtEnd() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  std::vector<std::string> paths_;
};

// The uploaded set is moved to a checked name of the page's own and read as a whole set before
// the token database sees it: a damaged file never replaces or joins a live set.
bool LoadUploadedSet(PageContext& context, TokenDatabase& tokens, bool spam, bool merge,
                     const std::string& field) {
  const std::string upload = field.substr(0, field.find('\n'));
  if (upload.empty()) return false;
  const std::string own = context.Files().TempFileName();
  if (own.empty()) return false;
  const std::string checked = own + ".db72";
  RemoveAtEnd cleanUp({own, checked});
  if (!IsUploadedFile(upload, own)) {
    kel::logline("Httpd") << "A token file to load was not uploaded with the request: refused";
    return false;
  }
  const std::int32_t size = kel::FileSize(upload);
  if (size < 0 || size > kMaxUploadedSetBytes) {
    kel::logline("Httpd") << "An uploaded token file of " << size << " bytes was refused";
    return false;
  }
  if (!kel::RenameFile(upload, checked)) return false;
  {
    TokenSet probe;  // read only: a set loaded from its own file writes nothing back
    const fs::path name(own);
    probe.SetName(name.parent_path().string() + "/", name.filename().string());
    probe.Load();
    if (probe.LoadFailed() || probe.IsReadOnly()) {
      kel::logline("Httpd") << "An uploaded token file is not a token set: refused";
      return false;
    }
  }
  return tokens.ImportSet(spam, merge, checked);
}

}  // namespace

TokenBackups ListTokenBackups(const std::string& dataFolder) {
  TokenBackups backups;
  kel::DirIterator entries(dataFolder);
  while (entries.Next()) {
    const std::string name = entries.Name();
    if (name.size() <= 6 || kel::FileSize(dataFolder + name) == 0) continue;
    if (kel::StartsWith(name, "g.db72"))
      backups.good.push_back(name);
    else if (kel::StartsWith(name, "s.db72"))
      backups.spam.push_back(name);
  }
  // The listing order of the file system says nothing here; by name the dated copies of a set
  // follow each other oldest first.
  std::sort(backups.good.begin(), backups.good.end());
  std::sort(backups.spam.begin(), backups.spam.end());
  return backups;
}

kel::HTTP::Response& ViewDatabase(PageContext& context, const std::string& path,
                                  Variables& variables, kel::HTTP::Response& response) {
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data == nullptr) return context.Answers().GuardRenderPage(path, variables, response);
  const cgp::DataSet database(cgp::DataSet::DICTIONARY);
  data->pageVariables->dictionary["database"] = database;

  // What the settings say, not what the sets happen to hold: empty sets hold no upper case.
  SetFlag(database, "iscasesensitive",
          context.Application().AppliedSnapshot()->scanner.m_keeptokencase);
  if (TokenDatabase* tokens = context.Application().Stores().GetTokenDatabase())
    FillTokenFigures(*tokens, database);
  try {
    FillDatabaseFigures(DatabasePath(context), database);
  } catch (const sqlite3x::database_error& error) {
    kel::logline("Database") << "Unable to count the lists for the database page: " << error.what();
    data->message =
        context.Answers().GetString("Error", "errors") + ": Unable to get info from the sqlite db";
    data->success = false;
  }

  const TokenBackups backups = ListTokenBackups(DataFolder(context));
  data->pageVariables->dictionary["goodbackups"] = ArrayOf(backups.good);
  data->pageVariables->dictionary["spambackups"] = ArrayOf(backups.spam);
  return context.Answers().GuardRenderPage(path, variables, response);
}

Redirect ApplyDatabase(PageContext& context, const std::string& path, Variables& variables,
                       AdminRequestData& data) {
  const auto has = [&variables](const char* name) { return HasVar(name, variables); };
  if (has("query")) return QueryTokens(context, path, variables, data);
  if (data.session->level < kLevelServer) return Answer(context, data, path, false, "AccessDenied");

  if (has("vacuum")) {
    try {
      sqlite3x::sqlite3_connection connection(DatabasePath(context));
      connection.execute("VACUUM");
    } catch (const sqlite3x::database_error& error) {
      return Answer(context, data, path, false,
                    "SQLite database VACUUM error :" + WSSPPage::EscapeHTML(error.what()));
    }
    return Answer(context, data, path, true, "SQLite database VACUUM complete.");
  }

  TokenDatabase* tokens = context.Application().Stores().GetTokenDatabase();
  const bool tokenAction = has("createbackup") || has("restorebackup") || has("purgegooddb") ||
                           has("purgespamdb") || has("uploadgooddb") || has("uploadspamdb");
  if (tokenAction && tokens == nullptr) return Answer(context, data, path, false, "Error");

  if (has("createbackup")) return CreateBackup(context, path, data, *tokens);
  if (has("restorebackup")) return RestoreBackups(context, path, variables, data, *tokens);
  if (has("deletebackup")) return DeleteBackups(context, path, variables, data);
  if (has("purgegooddb") || has("purgespamdb")) {
    const bool spam = !has("purgegooddb");
    if (kel::FromString<int>(GetVar("purgedbsure", variables)) != 1)
      return Answer(context, data, path, false, "ConfirmPurgeDB");
    spam ? tokens->ClearSpamSet() : tokens->ClearGoodSet();
    return Answer(context, data, path, true, spam ? "SpamPurged" : "GoodPurged");
  }
  if (has("uploadgooddb") || has("uploadspamdb")) {
    const bool merge = kel::FromString<int>(GetVar("appendfile", variables)) == 1;
    const bool loaded =
        LoadUploadedSet(context, *tokens, has("uploadspamdb"), merge, GetVar("newfile", variables));
    return Answer(context, data, path, loaded, loaded ? "FileLoaded" : "UnableToLoadDB");
  }
  return Answer(context, data, path, false, "InvalidRequest");
}
