// The lists pages in process, over loopback HTTP: the lists on a real database file in a copy of
// the mail-server fixture (store/lists_fixture.h: local domains mail.example.com, example.org,
// shop.test, shared.example) with the built Web files added, the administration server with the
// page table of the program, and a table-driven stand-in for the mail server's CLI that confirms
// the sessions u1 (a user), d2 (a domain administrator of example.org) and s3 (the server's
// administrator). Templates named in Templates() replace the shipped ones, so that a test can
// read what a page was given.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cgp/address.h"
#include "cgp/core_values.h"
#include "httpd/tarnquill_httpd.h"
#include "store/list_database.h"
#include "store/lists_fixture.h"
#include "store/sqlite3x.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/admin_pages.h"

namespace pagestest {

inline constexpr char kUser[] = "dave@example.org";
inline constexpr char kDomainAdmin[] = "admin@example.org";
inline constexpr char kServerAdmin[] = "postmaster@mail.example.com";

// Page templates that write out what the lists pages put into the page variables.
inline const std::map<std::string, std::string>& DumpTemplates() {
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

class PagesTest : public liststest::ListsTest, protected testsupport::AdminServerRig {
 protected:
  // The templates written over the shipped ones.
  virtual const std::map<std::string, std::string>& Templates() { return DumpTemplates(); }

  void SetUp() override {
    testsupport::AddWebFiles(base_, TQ_WEB_FILES);
    for (const auto& [name, text] : Templates()) base_.Write("http/" + name, text);
    liststest::ListsTest::SetUp();
    app_.State().SetBaseDirectory(base_.Path() + "/");
    // Every later settings load keeps the CLI connection on the stand-in.
    app_.GetSettings().SetString("cliport", std::to_string(cli_.Port()));
    app_.GetSettings().SetString("cgaccount", "filter@example.test");

    const std::pair<const char*, const char*> sessions[] = {
        {"u1", kUser}, {"d2", kDomainAdmin}, {"s3", kServerAdmin}};
    for (const auto& [id, account] : sessions) {
      cli_.Data(std::string("GetWebUserSession ") + id,
                std::string("{fullAccountName=\"") + account + "\";}");
    }
    cli_.Configure();
    MakeServer(app_, AdminPages());
    server_->AddSession({kUser, "u1", kLevelUser, false, nullptr});
    server_->AddSession({kDomainAdmin, "d2", kLevelDomain, false, nullptr});
    server_->AddSession({kServerAdmin, "s3", kLevelServer, false, nullptr});
    ASSERT_TRUE(Listen());
  }

  void TearDown() override {
    StopServer();
    liststest::ListsTest::TearDown();
    SetCLIConnection(CLIConnection{});
  }

  testsupport::WebAnswer Get(const std::string& session, const std::string& page) {
    return testsupport::WebRequest(port_, "GET", "/Session/" + session + "/" + page);
  }
  testsupport::WebAnswer Post(const std::string& session, const std::string& page,
                              const std::string& body) {
    const std::string target = "/Session/" + session + "/" + page;
    return testsupport::WebRequest(port_, "POST", target,
                                   testsupport::WithFormToken(*server_, target, body));
  }
  // A post, then the page its redirect leads to (where the message is shown).
  testsupport::WebAnswer PostAndFollow(const std::string& session, const std::string& page,
                                       const std::string& body) {
    const testsupport::WebAnswer posted = Post(session, page, body);
    EXPECT_EQ(posted.code, 303) << posted.head;
    return testsupport::WebRequest(port_, "GET", posted.Header("Location"));
  }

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
};

// Texts of an answer body between "name[" and the next "]".
inline std::string Field(const std::string& body, const std::string& name) {
  const std::size_t start = body.find(name + "[");
  if (start == std::string::npos) return "(missing)";
  const std::size_t from = start + name.size() + 1;
  const std::size_t end = body.find(']', from);
  return body.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace pagestest
