// The mailbox browser and the account selector on the mail-server fixture (tests/fixtures/cgp:
// its local domains, and "Settings/HTTPU.settings" with a secure and a plain Web mail listener),
// with the CLI stand-in answering the account and mailbox lists as the server would for it:
// the walk through domains, accounts and mailboxes with modified UTF-7 names, the opening of a
// mailbox in the Web mail (a post of the page; a GET opens nothing), the selector's cache, searches
// and JSON answers, and the failures.
#include "webadmin/mailbox_browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cgp/domain_helpers.h"
#include "core/settings.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"
#include "support/settings_values.h"
#include "webadmin/page_server.h"

namespace {

namespace fs = std::filesystem;
using cgp::DataSet;
using Strings = std::vector<std::string>;

// The accounts of the fixture's main domain, and the mailboxes of john's account (stored names).
constexpr char kMainAccounts[] =
    "{Alice = macnt; bob = macnt; Carol = macnt; fred = aacnt; john = macnt; postmaster = macnt;}";
constexpr char kJohnsMailboxes[] =
    "{INBOX = {}; Sent = {}; \"Entw&APw-rfe\" = {}; Archive = {}; \"Archive/2010\" = {}; "
    "notes = {}; \"Q&-A\" = {};}";

class MailboxPages : public pagetest::PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    cli_.Data("ListAccounts mail.example.com", kMainAccounts);
    cli_.Data("ListMailboxes john@mail.example.com", kJohnsMailboxes);
    cli_.Fail("ListAccounts nosuch.test", 512, "Unknown domain <nosuch.test>");
    cli_.Fail("ListMailboxes ghost@mail.example.com", 512, "Unknown account");
    cli_.Data("ListAccounts example.org",
              "{dave = macnt; Anna = macnt; \"o'brien\" = macnt; zed = macnt;}");
    std::string big = "{";
    for (int i = 1; i <= 26; ++i)
      big += "user" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " = macnt; ";
    cli_.Data("ListAccounts big.test", big + "}");
    cli_.Data("CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN \"***\"", "wm1");
    cli_.Fail("CreateWebUserSession ghost@mail.example.com ADDRESS 127.0.0.1 SKIN \"***\"", 512,
              "Unknown account <ghost>");
  }

  // The button texts of one column of the browser, in page order; none when it is not shown.
  static Strings Column(const std::string& page, const std::string& id) {
    Strings items;
    const std::size_t start = page.find("id=\"" + id + "\"");
    if (start == std::string::npos) return items;
    const std::size_t end = page.find("</ul>", start);
    const std::string open = "<button type=\"submit\">";
    for (std::size_t at = page.find(open, start); at < end; at = page.find(open, at)) {
      at += open.size();
      items.push_back(page.substr(at, page.find("</button>", at) - at));
    }
    return items;
  }

  static std::string Shown(const std::string& page) {
    const std::string start = "<div class=\"tq-message tq-failure\">";
    const std::size_t at = page.find(start);
    if (at == std::string::npos) return "";
    const std::size_t from = at + start.size();
    return page.substr(from, page.find("</div>", from) - from);
  }

  // The JSON answer of the selector, without the line end after it.
  std::string Json(const std::string& session, const std::string& query) {
    testsupport::WebAnswer answer = Get(session, "listselector?" + query);
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.Header("Content-type"), "application/json; charset=utf-8") << query;
    return kel::Trim(answer.body, " \r\n");
  }
};

TEST_F(MailboxPages, BrowserWalksDomainsAccountsAndMailboxes) {
  const std::set<std::string> local = GetLocalDomains();
  std::string page = Get("serveradmin", "mailboxbrowser").body;
  EXPECT_EQ(Column(page, "tq-domains"), Strings(local.begin(), local.end()));
  EXPECT_TRUE(local.count("example.org") && local.count("shop.test")) << page;
  EXPECT_TRUE(Column(page, "tq-accounts").empty());

  // Accounts ordered without regard to case.
  page = Get("serveradmin", "mailboxbrowser?opendomain=mail.example.com").body;
  EXPECT_EQ(Column(page, "tq-accounts"),
            (Strings{"Alice", "bob", "Carol", "fred", "john", "postmaster"}));
  EXPECT_NE(page.find("class=\"tq-open\"><form method=\"get\"\n      action=\"/Session/serveradmin/"
                      "mailboxbrowser\"><input type=\"hidden\" name=\"opendomain\"\n      "
                      "value=\"mail.example.com\">"),
            std::string::npos)
      << page;
  EXPECT_TRUE(Column(page, "tq-mailboxes").empty());
  EXPECT_EQ(Shown(page), "");

  // Mailboxes in the byte order of their stored names (capitals first), shown decoded.
  page = Get("serveradmin", "mailboxbrowser?opendomain=mail.example.com&openaccount=john").body;
  EXPECT_EQ(Column(page, "tq-mailboxes"), (Strings{"Archive", "Archive/2010", "Entw\xC3\xBCrfe",
                                                   "INBOX", "Q&amp;A", "Sent", "notes"}));
  EXPECT_NE(page.find("name=\"account\"\n      value=\"john@mail.example.com\""),
            std::string::npos);
  // Each mailbox is opened by a post of the page, with the session's form token.
  EXPECT_NE(
      page.find("<li><form method=\"post\" action=\"/Session/serveradmin/mailboxbrowser\" "
                "target=\"_blank\"><input\n      type=\"hidden\" name=\"formtoken\" value=\"" +
                server_->FindSession("serveradmin")->formToken + "\">"),
      std::string::npos)
      << page;
  EXPECT_EQ(Column(page, "tq-accounts").size(), 6u);
  EXPECT_EQ(cli_.Count("ListMailboxes john@mail.example.com"), 1);

  // Server administrators only.
  EXPECT_EQ(Get("domainadmin", "mailboxbrowser").code, 403);
}

TEST_F(MailboxPages, BrowserShowsCliFailuresOnThePage) {
  struct Case {
    const char* query;
    const char* shown;
    std::size_t accounts;
  };
  const Case cases[] = {
      {"opendomain=nosuch.test",
       "Error: the mail server reported: &quot;Unknown domain &lt;nosuch.test&gt;&quot;", 0},
      {"opendomain=mail.example.com&openaccount=ghost",
       "Error: the mail server reported: &quot;Unknown account&quot;", 6},
      // A name with a blank would add words to the CLI command: it is never sent.
      {"opendomain=mail.example.com&openaccount=john+FILTER+x",
       "Error: the mail server reported: &quot;invalid or missing argument&quot;", 6},
      {"opendomain=mail.example.com%0D%0AQuit",
       "Error: the mail server reported: &quot;invalid or missing argument&quot;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const testsupport::WebAnswer answer =
        Get("serveradmin", std::string("mailboxbrowser?") + c.query);
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(Shown(answer.body), c.shown);
    EXPECT_EQ(Column(answer.body, "tq-accounts").size(), c.accounts);
    EXPECT_FALSE(Column(answer.body, "tq-domains").empty());
  }
  for (const std::string& line : cli_.Received()) EXPECT_EQ(line.find("FILTER"), std::string::npos);
}

TEST_F(MailboxPages, OpeningAMailboxSendsTheBrowserToTheWebMail) {
  struct Case {
    const char* query;
    int code;
    const char* answer;  // the Location, or a text of the body
  };
  const Case cases[] = {
      {"account=john@mail.example.com&mailbox=INBOX", 303,
       "http://127.0.0.1:8100/Session/wm1/mailbox.wssp?mailbox=INBOX"},
      {"account=john@mail.example.com&mailbox=Entw%C3%BCrfe", 303,
       "http://127.0.0.1:8100/Session/wm1/mailbox.wssp?mailbox=Entw%C3%BCrfe"},
      {"account=john@mail.example.com&mailbox=Archive/2010", 303,
       "http://127.0.0.1:8100/Session/wm1/mailbox.wssp?mailbox=Archive%2F2010"},
      // A name that would end the query or add parameters stays one value.
      {"account=john@mail.example.com&mailbox=Q%26A%23x%20y", 303,
       "http://127.0.0.1:8100/Session/wm1/mailbox.wssp?mailbox=Q%26A%23x%20y"},
      {"account=ghost@mail.example.com&mailbox=INBOX", 200,
       "Error: the mail server reported: &quot;Unknown account &lt;ghost&gt;&quot;"},
      {"account=john+ADDRESS+10.0.0.1@mail.example.com&mailbox=INBOX", 200,
       "Error: the mail server reported: &quot;invalid or missing argument&quot;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const testsupport::WebAnswer answer = Post("serveradmin", "mailboxbrowser", c.query);
    EXPECT_EQ(answer.code, c.code);
    if (c.code == 303) {
      EXPECT_EQ(answer.Header("Location"), c.answer);
    } else {
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
      EXPECT_EQ(answer.body.find("<html"), std::string::npos);  // the text alone, no page
    }
  }
  EXPECT_EQ(cli_.Count("CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN \"***\""),
            4);
  for (const std::string& line : cli_.Received())
    EXPECT_EQ(line.find("10.0.0.1"), std::string::npos) << line;

  // Without the Web mail's settings file the mail server's default port.
  fs::remove(base_ / "Settings/HTTPU.settings");
  EXPECT_EQ(Post("serveradmin", "mailboxbrowser", "account=john@mail.example.com&mailbox=INBOX")
                .Header("Location"),
            "http://127.0.0.1:8100/Session/wm1/mailbox.wssp?mailbox=INBOX");
  base_.Write("Settings/HTTPU.settings",
              "{Ports = {Listener = ({PortNumber = 9443; InitialSecurity = TLS;});};}");
  EXPECT_EQ(Post("serveradmin", "mailboxbrowser", "account=john@mail.example.com&mailbox=INBOX")
                .Header("Location"),
            "https://127.0.0.1:9443/Session/wm1/mailbox.wssp?mailbox=INBOX");
  EXPECT_EQ(
      Post("domainadmin", "mailboxbrowser", "account=john@mail.example.com&mailbox=INBOX").code,
      403);
}

// Opening a mailbox makes the mail server create a session, a key to that mailbox: a GET, a post
// from another site and one without the form token create none. The GET shows the browser.
TEST_F(MailboxPages, OnlyTheOwnPagesPostOpensAMailbox) {
  const std::string form = "account=john@mail.example.com&mailbox=INBOX";
  struct Case {
    const char* method;
    const char* headers;
    bool token;
    int code;
  };
  const Case cases[] = {
      {"GET", "Referer: http://evil.example/\r\n", false, 200},
      {"GET", "", false, 200},
      {"POST", "Origin: http://evil.example\r\n", true, 403},
      {"POST", "Referer: http://evil.example/mailboxbrowser\r\n", true, 403},
      {"POST", "", false, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers);
    const bool get = c.method[0] == 'G';
    const std::string target =
        std::string("/Session/serveradmin/mailboxbrowser") + (get ? "?" + form : "");
    const std::string body = get       ? ""
                             : c.token ? testsupport::WithFormToken(*server_, target, form)
                                       : form;
    const testsupport::WebAnswer answer =
        testsupport::WebRequest(port_, c.method, target, body, c.headers);
    EXPECT_EQ(answer.code, c.code);
    if (get) {
      EXPECT_FALSE(Column(answer.body, "tq-domains").empty()) << answer.body;
    }
  }
  EXPECT_EQ(cli_.Count("CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN \"***\""),
            0);
  // From the page itself.
  const testsupport::WebAnswer opened =
      Post("serveradmin", "mailboxbrowser", form,
           "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
  EXPECT_EQ(opened.code, 303);
  EXPECT_EQ(cli_.Count("CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN \"***\""),
            1);
}

TEST(WebMailPort, FirstPlainListenerElseFirstSecureElseTheDefault) {
  struct Case {
    const char* settings;
    const char* scheme;
    const char* port;
  };
  const Case cases[] = {
      {"", "http://", "8100"},
      {"{Ports = {};}", "http://", "8100"},
      {"{Ports = {Listener = ();};}", "http://", "8100"},
      {"{Ports = {Listener = ({PortNumber = 9100; InitialSecurity = SSL;}, {PortNumber = 8200; "
       "InitialSecurity = off;});};}",
       "http://", "8200"},
      {"{Ports = {Listener = ({PortNumber = 9100; InitialSecurity = SSL;}, {PortNumber = 9200; "
       "InitialSecurity = TLS;});};}",
       "https://", "9100"},
      {"{Ports = {Listener = ({PortNumber = 9100; InitialSecurity = SSL;}, {PortNumber = "
       "8300;});};}",
       "http://", "8300"},
      // Texts that read as false make a plain listener: OFF, No, 0, -1, the empty text.
      {"{Ports = {Listener = ({PortNumber = 1; InitialSecurity = OFF;});};}", "http://", "1"},
      {"{Ports = {Listener = ({PortNumber = 2; InitialSecurity = No;});};}", "http://", "2"},
      {"{Ports = {Listener = ({PortNumber = 3; InitialSecurity = 0;});};}", "http://", "3"},
      {"{Ports = {Listener = ({PortNumber = 4; InitialSecurity = \"-1\";});};}", "http://", "4"},
      {"{Ports = {Listener = ({PortNumber = 5; InitialSecurity = \"\";});};}", "http://", "5"},
      {"{Ports = {Listener = ({PortNumber = 6; InitialSecurity = YES;});};}", "https://", "6"},
      // Elements that are no listener records are passed over.
      {"{Ports = {Listener = (odd, {PortNumber = 7; InitialSecurity = SSL;});};}", "https://", "7"},
      {"{Ports = {Listener = odd;};}", "http://", "8100"},
  };
  for (const Case& c : cases) {
    const WebMailPort port = WebMailPortOf(DataSet::FromString(c.settings));
    EXPECT_EQ(port.scheme, c.scheme) << c.settings;
    EXPECT_EQ(port.port, c.port) << c.settings;
  }
}

TEST_F(MailboxPages, SelectorKeepsEachDomainsAccountsForAWhile) {
  const std::string all =
      R"({"listowner":"example.org","accountscount":"4","accounts":["Anna","dave","o\u0027brien","zed"],"accountmatches":[],"error":""})";
  EXPECT_EQ(Json("serveradmin", "listowner=Example.ORG&is_json=1"), all);
  // A second request within the cache's time asks the mail server nothing.
  EXPECT_EQ(Json("serveradmin", "listowner=example.org&is_json=1"), all);
  EXPECT_EQ(cli_.Count("ListAccounts example.org"), 1);

  // Once the domain's list has grown old it is listed again and replaced whole.
  server_->Database()->execute(
      "UPDATE accountcache SET account = account - 901 WHERE domain = 'example.org_lastupdate'");
  cli_.Data("ListAccounts example.org", "{Anna = macnt; bert = macnt;}");
  EXPECT_EQ(
      Json("serveradmin", "listowner=example.org&is_json=1"),
      R"({"listowner":"example.org","accountscount":"2","accounts":["Anna","bert"],"accountmatches":[],"error":""})");
  EXPECT_EQ(cli_.Count("ListAccounts example.org"), 2);

  // A domain the mail server cannot list is kept empty for the same time.
  const std::string none =
      R"({"listowner":"nosuch.test","accountscount":"0","accounts":[],"accountmatches":[],"error":""})";
  EXPECT_EQ(Json("serveradmin", "listowner=nosuch.test&is_json=1"), none);
  EXPECT_EQ(Json("serveradmin", "listowner=nosuch.test&is_json=1"), none);
  EXPECT_EQ(cli_.Count("ListAccounts nosuch.test"), 1);
}

TEST_F(MailboxPages, SelectorListsSmallDomainsAndSearchesLargeOnes) {
  auto users = [](int from, int to) {
    std::string list;
    for (int i = from; i <= to; ++i)
      list += std::string(list.empty() ? "" : ",") + "\"user" + (i < 10 ? "0" : "") +
              std::to_string(i) + "\"";
    return list;
  };
  struct Case {
    const char* query;
    std::string json;  // empty: the answer is the HTML page
  };
  const Case cases[] = {
      {"listowner=big.test&is_json=1",
       R"({"listowner":"big.test","accountscount":"26","accounts":[)" + users(1, 26) +
           R"(],"accountmatches":[],"error":""})"},
      // At least 10 matches may be asked for; LIKE ignores the case of ASCII letters.
      {"listowner=big.test&is_json=1&q=USER&limit=3",
       R"({"listowner":"big.test","accountscount":"26","accounts":[],"accountmatches":[)" +
           users(1, 10) + R"(],"error":""})"},
      {"listowner=big.test&is_json=1&q=user&limit=12",
       R"({"listowner":"big.test","accountscount":"26","accounts":[],"accountmatches":[)" +
           users(1, 12) + R"(],"error":""})"},
      {"listowner=big.test&is_json=1&q=user&limit=50",
       R"({"listowner":"big.test","accountscount":"26","accounts":[],"accountmatches":[)" +
           users(1, 26) + R"(],"error":""})"},
      {"listowner=big.test&is_json=1&q=2",
       R"({"listowner":"big.test","accountscount":"26","accounts":[],"accountmatches":[)" +
           users(2, 2) + "," + users(12, 12) + "," + users(20, 26) + R"(],"error":""})"},
      // A search of a small domain is an answer for the script, asked for or not.
      {"listowner=example.org&q=AN",
       R"({"listowner":"example.org","accountscount":"4","accounts":[],"accountmatches":["Anna"],"error":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json("serveradmin", c.query), c.json) << c.query;

  // The page of a large domain carries no list until the script searches.
  std::string page = Get("serveradmin", "listselector?listowner=big.test&q=user").body;
  EXPECT_NE(page.find("<span id=\"tq-count\">26</span> accounts in big.test."), std::string::npos)
      << page;
  EXPECT_EQ(page.find("data-account="), std::string::npos);
  EXPECT_NE(page.find("Type a part of a name to find its account."), std::string::npos);
  // A small domain's page lists every account.
  page = Get("serveradmin", "listselector?listowner=example.org").body;
  EXPECT_NE(page.find("<li data-account=\"Anna\">Anna</li>"), std::string::npos);
  EXPECT_NE(page.find("<li data-account=\"o&#39;brien\">o&#39;brien</li>"), std::string::npos)
      << page;
  EXPECT_EQ(cli_.Count("ListAccounts big.test"), 1);
}

TEST_F(MailboxPages, SelectorOffersServerAdministratorsTheScannedDomains) {
  Settings& settings = app_.GetSettings();
  testsupport::SetSetting(settings, "filter_scanalllocaldomains", "NO");
  testsupport::SetSettingValue(settings, "filter_scan",
                               DataSet::FromString("(example.org, shop.test)"));
  settings.RebuildFilteredLists();
  const std::set<std::string> scanned = settings.GetFilteredDomains();
  ASSERT_EQ(scanned, (std::set<std::string>{"example.org", "shop.test"}));
  const std::string page = Get("serveradmin", "listselector").body;
  for (const std::string& domain : scanned)
    EXPECT_NE(page.find("<option value=\"" + domain + "\">" + domain + "</option>"),
              std::string::npos)
        << domain << "\n"
        << page;
  EXPECT_EQ(page.find("id=\"tq-selector\""), std::string::npos);  // no domain chosen yet
  EXPECT_EQ(cli_.Count("ListAccounts example.org"), 0);
}

TEST_F(MailboxPages, DomainAdministratorsSeeTheirOwnDomainOnly) {
  EXPECT_EQ(
      Json("domainadmin", "listowner=mail.example.com&is_json=1"),
      R"({"listowner":"example.org","accountscount":"4","accounts":["Anna","dave","o\u0027brien","zed"],"accountmatches":[],"error":""})");
  const std::string page = Get("domainadmin", "listselector?listowner=big.test").body;
  EXPECT_NE(page.find("<select name=\"listowner\" id=\"tq-domain\">\n    \n      <option "
                      "value=\"example.org\" selected>example.org</option>\n    \n    </select>"),
            std::string::npos)
      << page;
  EXPECT_EQ(cli_.Count("ListAccounts mail.example.com"), 0);
  EXPECT_EQ(cli_.Count("ListAccounts big.test"), 0);
}

// The answer is JSON that a strict parser takes: "<", the apostrophe and control characters are
// written as code points, never as the "\x3C" or "\'" of JavaScript.
TEST_F(MailboxPages, SelectorAnswersStrictJson) {
  cli_.Data("ListAccounts quote.test", "{\"a<b\" = macnt; \"o'hara\" = macnt; \"t\\tq\" = macnt;}");
  EXPECT_EQ(
      Json("serveradmin", "listowner=quote.test&is_json=1"),
      R"({"listowner":"quote.test","accountscount":"3","accounts":["a\u003cb","o\u0027hara","t\u0009q"],"accountmatches":[],"error":""})");
  EXPECT_EQ(
      Json("serveradmin", "listowner=quote.test&is_json=1&q=%3C"),
      R"({"listowner":"quote.test","accountscount":"3","accounts":[],"accountmatches":["a\u003cb"],"error":""})");
}

TEST_F(MailboxPages, SelectorReportsDatabaseErrors) {
  server_->Database()->execute("DROP TABLE accountcache");
  EXPECT_EQ(
      Json("serveradmin", "listowner=example.org&is_json=1"),
      R"({"listowner":"","accountscount":"","accounts":[],"accountmatches":[],"error":"Error accessing the database"})");
  const std::string page = Get("serveradmin", "listselector?listowner=example.org").body;
  EXPECT_EQ(Shown(page), "Error accessing the database");
}

}  // namespace
