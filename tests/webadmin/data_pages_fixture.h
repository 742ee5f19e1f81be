// What the tests of the database and statistics pages stand on: a temporary base directory that
// is also the working directory (the mail server's "Settings" and "Submitted" folders, where the
// daily report goes), the shipped Web files, real token set files opened by a TokenDatabase, the
// real SQLite database with its schema, the process's statistics object loaded from the base and
// on a fixed clock, and the administration server with the page table on loopback. Sessions
// "d2" (domain administrator) and "a3" (server administrator) are confirmed by a CLI stand-in.
//
// With probe templates, "database.page" and "statistics.page" are replaced by templates that
// print the page variables one "name=value" line each, which Fields() reads back.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cgp/core_values.h"
#include "cgp/serverfiles.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "stats/statistics.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "tokens/token_database.h"
#include "webadmin/admin_pages.h"

namespace datapages {

// A fixed moment (a Wednesday, 10:00 UTC), so that no test crosses a day change.
inline constexpr std::int64_t kNow = 1718791200;

inline constexpr char kDatabaseProbe[] =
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
    "results=<!--%%FOREACH r IN results-->[%%r[].token%% %%r[].score%% %%r[].spam%% %%r[].good%% "
    "%%r[].spamratio%% %%r[].goodratio%%]<!--%%ENDFOR r-->\n";

inline constexpr char kStatisticsProbe[] =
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
    "[%%h[].value%%/%%h[].norm%%]<!--%%ENDFOR h-->\n";

class DataPages : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  void SetUp() override { Start(true); }

  // Builds everything; the token sets come from whatever files the test wrote into data/ first
  // (see BeforeStart).
  void Start(bool probeTemplates) {
    base_ = std::make_unique<testsupport::BaseDirectory>();
    testsupport::AddWebFiles(*base_, TQ_WEB_FILES);
    if (probeTemplates) {
      base_->Write("http/database.page", kDatabaseProbe);
      base_->Write("http/statistics.page", kStatisticsProbe);
    }
    // The main domain that every page test of this program uses (tests/fixtures/cgp).
    base_->Write("Settings/Main.settings", "{ DomainName = Mail.Example.com; }\n");
    std::filesystem::create_directories(Path("Submitted"));
    std::filesystem::create_directories(Path("data"));
    BeforeStart();
    oldDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(base_->Path());
    cgp::ForgetMainDomainName();  // read again from this base

    ASSERT_TRUE(OpenApp(app_, Base()));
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

    cli_.Data("GetWebUserSession d2", "{fullAccountName=\"domadmin@example.test\";}");
    cli_.Data("GetWebUserSession a3", "{fullAccountName=\"admin@example.test\";}");
    cli_.Configure();
    MakeServer(app_, AdminPages());
    server_->AddSession({"domadmin@example.test", "d2", kLevelDomain, false, nullptr});
    server_->AddSession({"admin@example.test", "a3", kLevelServer, false, nullptr});
    ASSERT_TRUE(Listen());
  }

  // Runs after the base folders exist and before anything is opened.
  virtual void BeforeStart() {}

  void TearDown() override {
    StopServer();
    SStatistics& stats = SStatistics::Instance();
    stats.ResetAll();
    stats.SetEnabled(true);
    stats.SetClock({});
    app_.SetTokenDatabase(nullptr);
    tokens_.reset();
    app_.SetDatabase(nullptr);
    database_.reset();
    Tarnquill::SetInstance(nullptr);
    SetCLIConnection(CLIConnection{});
    if (!oldDirectory_.empty()) std::filesystem::current_path(oldDirectory_);
  }

  std::string Base() const { return base_->Path() + "/"; }
  std::string Path(const std::string& relative) const { return base_->Path() + "/" + relative; }

  testsupport::WebAnswer Get(const std::string& target) {
    return testsupport::WebRequest(port_, "GET", target);
  }
  testsupport::WebAnswer Post(const std::string& target, const std::string& body) {
    return testsupport::WebRequest(port_, "POST", target,
                                   testsupport::WithFormToken(*server_, target, body));
  }
  // A multipart/form-data post: text fields, then one file part named "newfile".
  testsupport::WebAnswer Upload(const std::string& target,
                                const std::map<std::string, std::string>& fields,
                                const std::string& fileName, const std::string& content) {
    const std::string boundary = "----tqboundary7f3a";
    std::string body;
    std::map<std::string, std::string> all = fields;
    if (const auto session = server_->FindSession(testsupport::SessionIdOf(target)))
      all.emplace("formtoken", session->formToken);
    for (const auto& [name, value] : all) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"newfile\"; filename=\"" +
            fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
            boundary + "--\r\n";
    // The first Content-Type header counts: this one comes before the client's own.
    return testsupport::WebRequest(
        port_, "POST", target, body,
        "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  }

  // The probe template's lines as name -> value.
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
  // Posts, follows the redirect to the page and reads the page's fields.
  std::map<std::string, std::string> PostAndShow(const std::string& session,
                                                 const std::string& page, const std::string& body) {
    const testsupport::WebAnswer posted = Post("/Session/" + session + "/" + page, body);
    EXPECT_EQ(posted.code, 303) << body << "\n" << posted.head << "\n" << posted.body;
    EXPECT_EQ(posted.Header("Location"), "/Session/" + session + "/" + page) << body;
    return Fields(Get("/Session/" + session + "/" + page).body);
  }

  testsupport::WebTestApp app_;
  std::unique_ptr<testsupport::BaseDirectory> base_;
  std::shared_ptr<TokenDatabase> tokens_;
  std::shared_ptr<sqlite3x::sqlite3_connection> database_;
  std::filesystem::path oldDirectory_;
};

}  // namespace datapages
