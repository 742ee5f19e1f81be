// What every test of the administration's pages stands on: the real page table and the built Web
// files on a copy of the mail-server fixture (tests/fixtures/cgp: main domain mail.example.com;
// local domains example.org, mail.example.com, shared.example, shop.test), made the current
// directory as the mail server makes its base directory; a table-driven stand-in for the mail
// server's CLI that the settings point at; the administration server run by its own listening
// loop on the settings' port (so that a page can restart it).
//
// Three sessions, one per role, confirmed by the CLI stand-in:
//   "serveradmin"  the server's administrator  (kServerAdminAccount)
//   "domainadmin"  the administrator of example.org  (kDomainAdminAccount)
//   "user"         a user of example.org  (kUserAccount)
//
// The application object records the installer's start instead of installing, counts the Drop
// resets and applies the settings file at its change check, as the program does. Templates()
// names page templates written over the shipped ones, so that a test can read what a page was
// given. Two extensions add stores: ListPages (the lists on the real SQLite database) and
// DataPages (token sets, the SQLite database and the statistics).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cgp/address.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "core/update_service.h"
#include "httpd/tarnquill_httpd.h"
#include "stats/statistics.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/handed_port.h"
#include "support/settings_values.h"
#include "support/temp_folder.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "tokens/token_database.h"
#include "webadmin/admin_pages.h"

namespace pagetest {

inline constexpr char kUserAccount[] = "dave@example.org";
inline constexpr char kDomainAdminAccount[] = "admin@example.org";
inline constexpr char kServerAdminAccount[] = "postmaster@mail.example.com";

// The account the filter logs in with, to the CLI stand-in and to the IMAP service.
inline constexpr char kFilterAccount[] = "filter@mail.example.com";
inline constexpr char kFilterPassword[] = "drop-secret";

// ---- Forms and what a page shows ----------------------------------------------------------------

// A posted form: field name and value, in order (a field may come several times).
using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string Encode(const Form& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    body += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return body;
}

inline std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> kEntities[] = {{"&quot;", "\""}, {"&lt;", "<"},
                                                           {"&gt;", ">"},    {"&#39;", "'"},
                                                           {"&apos;", "'"},  {"&amp;", "&"}};
  for (const auto& [entity, character] : kEntities) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;)
      text.replace(at, std::string(entity).size(), character);
  }
  return text;
}

// The attributes of one HTML tag's text ("name", "value", "checked", ...), entities decoded.
inline std::map<std::string, std::string> Attributes(const std::string& tag) {
  std::map<std::string, std::string> attributes;
  static const std::regex kAttribute("([a-zA-Z_-]+)(?:=\"([^\"]*)\")?");
  for (std::sregex_iterator it(tag.begin(), tag.end(), kAttribute), end; it != end; ++it)
    attributes[(*it)[1]] = Unescape((*it)[2]);
  return attributes;
}

// What a browser posts from the page's form (the one holding that id, else the first) as the
// page shows it, in page order and without its buttons: text and hidden fields, ticked boxes,
// the selected option of each list (else its first) and text areas.
inline Form FormOf(const std::string& page, const std::string& id = "") {
  const std::size_t start =
      id.empty() ? page.find("<form") : page.rfind("<form", page.find("id=\"" + id + "\""));
  const std::size_t end = page.find("</form>", start);
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no form " << id;
    return {};
  }
  const std::string body = page.substr(start, end - start);
  Form form;
  static const std::regex kField(
      "<input\\b([^>]*)>|<select\\b([^>]*)>([\\s\\S]*?)</select>|"
      "<textarea\\b([^>]*)>([\\s\\S]*?)</textarea>");
  static const std::regex kOption("<option\\b([^>]*)>");
  for (std::sregex_iterator it(body.begin(), body.end(), kField), last; it != last; ++it) {
    if ((*it)[1].matched) {
      auto input = Attributes((*it)[1]);
      const std::string type = input["type"];
      if (type == "submit" || (type == "checkbox" && input.count("checked") == 0)) continue;
      form.emplace_back(input["name"], input["value"]);
    } else if ((*it)[2].matched) {
      const std::string options = (*it)[3];
      std::string chosen;
      bool first = true;
      for (std::sregex_iterator o(options.begin(), options.end(), kOption); o != last; ++o) {
        auto option = Attributes((*o)[1]);
        if (first || option.count("selected") != 0) chosen = option["value"];
        first = false;
      }
      form.emplace_back(Attributes((*it)[2])["name"], chosen);
    } else {
      form.emplace_back(Attributes((*it)[4])["name"], Unescape((*it)[5]));
    }
  }
  return form;
}

// Replaces every value of each named field by the values given for it (in order); a field given
// as nullptr is not posted at all.
inline Form Changed(Form form, const std::vector<std::pair<std::string, const char*>>& changes) {
  for (const auto& change : changes)
    std::erase_if(form, [&](const auto& field) { return field.first == change.first; });
  for (const auto& [name, value] : changes)
    if (value != nullptr) form.emplace_back(name, value);
  return form;
}

// The message box of a rendered page: ("ok" or "failed") + ": " + the message, "" without one.
inline std::string MessageOf(const std::string& page) {
  for (const auto& [box, kind] :
       {std::pair<const char*, const char*>{"<div class=\"tq-message tq-success\">", "ok"},
        {"<div class=\"tq-message tq-failure\">", "failed"}}) {
    const std::size_t at = page.find(box);
    if (at == std::string::npos) continue;
    const std::size_t start = at + std::string(box).size();
    return std::string(kind) + ": " + page.substr(start, page.find("</div>", start) - start);
  }
  return "";
}

// ---- The fixture --------------------------------------------------------------------------------

class PagesApp : public testsupport::WebTestApp {
 public:
  std::atomic<int> dropResets{0};
  std::atomic<int> changeChecks{0};
  std::atomic<int> appliedSaves{0};
  std::vector<std::string> installs;  // the folders handed to the installer
  void ResetDropSessions() override { ++dropResets; }
  // What the program's change check does with a saved settings file.
  void RunChangeCheck() override {
    ++changeChecks;
    GetSettings().Load();
  }
  // A save that applied the settings at once.
  void FollowSettingsApply() override { ++appliedSaves; }
  void StartUpgradeInstaller(const std::string& folder) override { installs.push_back(folder); }
};

class PageServer : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  PageServer() : base_(TQ_SOURCE_DIR "/tests/fixtures/cgp"), cwd_(base_.Path()) {}

  // The templates written over the shipped ones, by name ("user.page"); none by default.
  virtual const std::map<std::string, std::string>& Templates() { return NoTemplates(); }
  static const std::map<std::string, std::string>& NoTemplates() {
    static const std::map<std::string, std::string> none;
    return none;
  }
  // Opens what an extension adds, after the settings and before the server.
  virtual void OpenStores() {}
  virtual void CloseStores() {}

  void SetUp() override {
    testsupport::AddWebFiles(base_, TQ_WEB_FILES);
    for (const auto& [name, text] : Templates()) base_.Write("http/" + name, text);
    // The CLI values of the settings point at the stand-in, so that applying the file keeps the
    // sessions confirmed. The settings' Web port is one the test holds and hands to the server.
    port_ = web_.Port();
    web_.HandHere();
    base_.Write("data/tarnquill.settings", "{ httplistenport = " + std::to_string(port_) +
                                               "; cliport = " + std::to_string(cli_.Port()) +
                                               "; cgaccount = \"" + kFilterAccount +
                                               "\"; useapop = NO; }\n");
    cgp::ForgetMainDomainName();  // read again from this base
    cgp::LoadRouter();
    cgp::LoadDomains();
    ASSERT_TRUE(OpenApp(app_, base_.Path() + "/"));
    OpenStores();
    ASSERT_FALSE(HasFatalFailure());

    for (const auto& [id, account, level] : {std::tuple{"user", kUserAccount, kLevelUser},
                                             {"domainadmin", kDomainAdminAccount, kLevelDomain},
                                             {"serveradmin", kServerAdminAccount, kLevelServer}}) {
      cli_.Data(std::string("GetWebUserSession ") + id,
                std::string("{fullAccountName=\"") + account + "\";}");
    }
    MakeServer(app_, AdminPages());
    server_->AddSession({kUserAccount, "user", kLevelUser, false, nullptr});
    server_->AddSession({kDomainAdminAccount, "domainadmin", kLevelDomain, false, nullptr});
    server_->AddSession({kServerAdminAccount, "serveradmin", kLevelServer, false, nullptr});
    // Its own listening loop, on the settings' port.
    ASSERT_EQ(serving_.Start(*server_, [this] { server_->Run(0); }), port_);
  }

  void TearDown() override {
    StopServer();  // before the stores its pages read
    CloseStores();
    TearDownServer();
  }

  Settings& TheSettings() { return app_.GetSettings(); }
  // A setting as the one-line data syntax writes it.
  std::string Stored(const std::string& key) {
    return cgp::DataSet::ToString(TheSettings().GetValue(key), false);
  }
  // The settings file as saved, "" when there is none.
  std::string SavedFile() const { return base_.Read("data/tarnquill.settings"); }

  static std::string Target(const std::string& session, const std::string& page) {
    return "/Session/" + session + "/" + page;
  }
  // A page of a session ("" its home page, "page?query" with a query), by default on the
  // server's own port.
  testsupport::WebAnswer Get(const std::string& session, const std::string& page, int port = 0) {
    return testsupport::WebRequest(port != 0 ? port : port_, "GET", Target(session, page));
  }
  // A post with the session's form token added, also to a multipart/form-data body when the
  // headers name its boundary.
  testsupport::WebAnswer Post(const std::string& session, const std::string& page,
                              const std::string& body, const std::string& headers = "") {
    const std::string target = Target(session, page);
    const std::size_t boundary = headers.find("boundary=");
    if (boundary != std::string::npos) {
      const std::size_t start = boundary + 9;
      return testsupport::WebRequest(
          port_, "POST", target,
          testsupport::WithFormTokenPart(*server_, target, body,
                                         headers.substr(start, headers.find('\r', start) - start)),
          headers);
    }
    return testsupport::WebRequest(port_, "POST", target,
                                   testsupport::WithFormToken(*server_, target, body), headers);
  }
  testsupport::WebAnswer PostForm(const std::string& session, const std::string& page,
                                  const Form& form) {
    return Post(session, page, Encode(form));
  }
  // A post, then the page its redirect leads to (where the message is shown).
  testsupport::WebAnswer PostAndFollow(const std::string& session, const std::string& page,
                                       const std::string& body) {
    const testsupport::WebAnswer posted = Post(session, page, body);
    EXPECT_EQ(posted.code, 303) << posted.head;
    return testsupport::WebRequest(port_, "GET", posted.Header("Location"));
  }
  // Posts the form, which must lead back to the page, and answers the message the page then
  // shows ("" when none).
  std::string PostAndMessage(const std::string& session, const std::string& page,
                             const Form& form) {
    const testsupport::WebAnswer answer = PostForm(session, page, form);
    EXPECT_EQ(answer.code, 303) << answer.head;
    EXPECT_EQ(answer.Header("Location"), Target(session, page));
    return MessageOf(Get(session, page).body);
  }

  testsupport::BaseDirectory base_;
  testsupport::WorkingDir cwd_;
  PagesApp app_;
  testsupport::HandedPort web_;
};

// ---- The lists on the real database -------------------------------------------------------------

// Page templates that write out what the lists pages put into the page variables.
inline const std::map<std::string, std::string>& ListTemplates() {
  static const std::map<std::string, std::string> templates = {
      {"user.page",
       "owner[%%listowner%%]kind[%%listowneruser%%%%listownerdomain%%%%listownerserver%%]"
       "flags[%%user.whitelistdrop%% %%user.whitelistsent%% %%user.blacklistdrop%% "
       "%%user.ruledisabled%%]embed[%%embed%%]"
       "white[%%whitelist%%]whitecount[%%whitelist_count%%]black[%%blacklist%%]"
       "blackcount[%%blacklist_count%%]tokens[%%tokenwhitelist%%|%%itokenwhitelist%%]"
       "msg[%%messagecode%%]err[%%errorcode%%]"},
      {"whiteblacklists.page",
       "white[%%whitelist%%]black[%%blacklist%%]tokens[%%tokenwhitelist%%|%%itokenwhitelist%%]"
       "result[%%test_result%%]senders[%%test_senders%%]msg[%%messagecode%%]err[%%errorcode%%]"},
  };
  return templates;
}

// Owners the tests use.
inline const cgp::Address kDave{"dave", "example.org"};
inline const cgp::Address kExampleOrg{"", "example.org"};
inline const cgp::Address kServer{"", ""};

// Texts of an answer body between "name[" and the next "]".
inline std::string Field(const std::string& body, const std::string& name) {
  const std::size_t start = body.find(name + "[");
  if (start == std::string::npos) return "(missing)";
  const std::size_t from = start + name.size() + 1;
  const std::size_t end = body.find(']', from);
  return body.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The lists on "data/tarnquill.sqlite", with the lists templates of ListTemplates().
class ListPages : public PageServer {
 protected:
  const std::map<std::string, std::string>& Templates() override { return ListTemplates(); }

  void OpenStores() override {
    app_.GetSettings().RebuildFilteredLists();  // as the filter's first request does
    db_ = std::make_shared<sqlite3x::sqlite3_connection>(base_ / "data/tarnquill.sqlite");
    CreateSchema(*db_);
    app_.SetDatabase(db_);
    app_.SetListDatabase(std::make_shared<ListDatabase>(db_.get(), app_.GetSettings()));
  }
  void CloseStores() override {
    app_.SetListDatabase(nullptr);
    app_.SetDatabase(nullptr);
  }

  // Sets keys and applies them, as a page does (testsupport::SetAndApply).
  void Set(const std::vector<std::pair<std::string, std::string>>& values) {
    testsupport::SetAndApply(app_.GetSettings(), values);
  }

  ListDatabase& Lists() { return *app_.GetListDatabase(); }

  // "entry;comment" of one owner's list, in entry order.
  std::vector<std::string> ListRows(const cgp::Address& owner, int type) {
    sqlite3x::sqlite3_command query(
        *db_,
        "SELECT entry, comment FROM lists, entities WHERE lists.entity=entities.id AND "
        "entities.user=? AND entities.domain=? AND type=? ORDER BY entry");
    query.bind(1, owner.user);
    query.bind(2, owner.domain);
    query.bind(3, type);
    std::vector<std::string> rows;
    sqlite3x::sqlite3_cursor cursor = query.reader();
    while (cursor.step()) rows.push_back(cursor.getstring(0) + ";" + cursor.getstring(1));
    return rows;
  }

  // The owner's own flag word, or -1 when it has none.
  int OwnFlags(const cgp::Address& owner) {
    sqlite3x::sqlite3_command query(*db_, "SELECT flags FROM flags_view WHERE user=? AND domain=?");
    query.bind(1, owner.user);
    query.bind(2, owner.domain);
    sqlite3x::sqlite3_cursor cursor = query.reader();
    return cursor.step() ? cursor.getint(0) : -1;
  }

  std::shared_ptr<sqlite3x::sqlite3_connection> db_;
};

// ---- Token sets, the database and the statistics ------------------------------------------------

// A fixed moment (a Wednesday, 10:00 UTC), so that no test crosses a day change.
inline constexpr std::int64_t kNow = 1718791200;

// Templates of the database and statistics pages that print the page variables one "name=value"
// line each, which Fields() reads back.
inline const std::map<std::string, std::string>& DataTemplates() {
  static const std::map<std::string, std::string> templates = {
      {"database.page",
       "message=%%HTMLUTF8:messagecode%%\n"
       "error=%%HTMLUTF8:errorcode%%\n"
       "iscasesensitive=%%database.iscasesensitive%%\n"
       "hascontextualtokens=%%database.hascontextualtokens%%\n"
       "spamtokens=%%database.spamtokens%%\n"
       "spammessages=%%database.spammessages%%\n"
       "spamtokpermsg=%%database.spamtokpermsg%%\n"
       "goodtokens=%%database.goodtokens%%\n"
       "goodmessages=%%database.goodmessages%%\n"
       "goodtokpermsg=%%database.goodtokpermsg%%\n"
       "spamok=%%database.spamok%%\n"
       "goodok=%%database.goodok%%\n"
       "goodunbroke=%%database.goodunbroke%%\n"
       "spamunbroke=%%database.spamunbroke%%\n"
       "sqlitedomcount=%%database.sqlitedomcount%%\n"
       "sqliteusrcount=%%database.sqliteusrcount%%\n"
       "sqliteswcount=%%database.sqliteswcount%%\n"
       "sqlitesbcount=%%database.sqlitesbcount%%\n"
       "sqlitetwcount=%%database.sqlitetwcount%%\n"
       "sqliteitwcount=%%database.sqliteitwcount%%\n"
       "sqlitecurmem=%%database.sqlitecurmem%%\n"
       "sqlitehimem=%%database.sqlitehimem%%\n"
       "sqlitefilesize=%%database.sqlitefilesize%%\n"
       "goodbackups=<!--%%FOREACH b IN goodbackups-->[%%b[]%%]<!--%%ENDFOR b-->\n"
       "spambackups=<!--%%FOREACH b IN spambackups-->[%%b[]%%]<!--%%ENDFOR b-->\n"
       "tokens=%%tokens%%\n"
       "results=<!--%%FOREACH r IN results-->[%%r[].token%% %%r[].score%% %%r[].spam%% "
       "%%r[].good%% %%r[].spamratio%% %%r[].goodratio%%]<!--%%ENDFOR r-->\n"},
      {"statistics.page",
       "message=%%HTMLUTF8:messagecode%%\n"
       "error=%%HTMLUTF8:errorcode%%\n"
       "session.messagecount=%%statistics.session.messagecount%%\n"
       "session.scannedcount=%%statistics.session.scannedcount%%\n"
       "session.spamcount=%%statistics.session.spamcount%%\n"
       "session.avgscore=%%statistics.session.avgscore%%\n"
       "session.uniquerecipients=%%statistics.session.uniquerecipients%%\n"
       "session.mesgperlocaluser=%%statistics.session.mesgperlocaluser%%\n"
       "totals.messagecount=%%statistics.totals.messagecount%%\n"
       "totals.scannedcount=%%statistics.totals.scannedcount%%\n"
       "totals.spamcount=%%statistics.totals.spamcount%%\n"
       "totals.avgspamscore=%%statistics.totals.avgspamscore%%\n"
       "totals.overallspamratio=%%statistics.totals.overallspamratio%%\n"
       "totals.resettime=%%statistics.totals.resettime%%\n"
       "totals.spamcountbyhour=<!--%%FOREACH h IN statistics.totals.spamcountbyhour-->"
       "[%%h[].value%%/%%h[].norm%%]<!--%%ENDFOR h-->\n"},
  };
  return templates;
}

// Real token set files in "data/" opened by a TokenDatabase, the SQLite database with its
// schema, the process's statistics object loaded from the base and on a fixed clock, and the
// "Submitted" folder where the daily report goes; the database and statistics pages print their
// variables (DataTemplates()).
class DataPages : public PageServer {
 protected:
  const std::map<std::string, std::string>& Templates() override { return DataTemplates(); }

  // Runs before the token sets are opened: a test may write their files into "data/" first.
  virtual void BeforeStart() {}

  void OpenStores() override {
    std::filesystem::create_directories(Path("Submitted"));
    BeforeStart();
    tokens_ = std::make_shared<TokenDatabase>();
    tokens_->Open(Base());
    app_.SetTokenDatabase(tokens_);
    database_ = std::make_shared<sqlite3x::sqlite3_connection>(Path("data/tarnquill.sqlite"));
    CreateSchema(*database_);
    app_.SetDatabase(database_);

    SStatistics& stats = SStatistics::Instance();
    stats.SetClock([] { return kNow; });
    stats.SetEnabled(true);
    stats.SetOptions(StatisticsOptions{});
    stats.Load(Base());
    stats.ResetAll();
  }
  void CloseStores() override {
    SStatistics& stats = SStatistics::Instance();
    stats.ResetAll();
    stats.SetEnabled(true);
    stats.SetClock({});
    app_.SetTokenDatabase(nullptr);
    tokens_.reset();
    app_.SetDatabase(nullptr);
    database_.reset();
  }

  std::string Base() const { return base_.Path() + "/"; }
  std::string Path(const std::string& relative) const { return base_.Path() + "/" + relative; }

  // A multipart/form-data post: text fields, then one file part named "newfile".
  testsupport::WebAnswer Upload(const std::string& session, const std::string& page,
                                const std::map<std::string, std::string>& fields,
                                const std::string& fileName, const std::string& content) {
    const std::string boundary = "----tqboundary7f3a";
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"newfile\"; filename=\"" +
            fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
            boundary + "--\r\n";
    // The first Content-Type header counts: this one comes before the client's own.
    return Post(session, page, body,
                "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  }

  // The printed variables as name -> value.
  static std::map<std::string, std::string> Fields(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < body.size()) {
      const std::size_t end = std::min(body.find('\n', at), body.size());
      const std::string line = body.substr(at, end - at);
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
    }
    return fields;
  }
  // Posts, which must lead back to the page, and reads the page's variables.
  std::map<std::string, std::string> PostAndShow(const std::string& session,
                                                 const std::string& page, const std::string& body) {
    const testsupport::WebAnswer posted = Post(session, page, body);
    EXPECT_EQ(posted.code, 303) << body << "\n" << posted.head << "\n" << posted.body;
    EXPECT_EQ(posted.Header("Location"), Target(session, page)) << body;
    return Fields(Get(session, page).body);
  }

  std::shared_ptr<TokenDatabase> tokens_;
  std::shared_ptr<sqlite3x::sqlite3_connection> database_;
};

}  // namespace pagetest
