// The mailbox browser, the opening of a mailbox in the mail server's Web mail, and the account
// selector with its account cache.
#include "webadmin/mailbox_browser.h"

#include <algorithm>
#include <set>
#include <vector>

#include "cgp/address.h"
#include "cgp/cli.h"
#include "cgp/domain_helpers.h"
#include "cgp/shared_cli.h"
#include "core/settings_snapshot.h"
#include "core/update_service.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_files.h"
#include "httpd/wssp.h"
#include "kel/clock.h"
#include "kel/codecs.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using cgp::DataSet;
using Variables = kel::HTTP::Variables;

// The skin the mail server's Web mail opens a browsed mailbox with.
constexpr char kWebMailSkin[] = "***";
// The account cache's marker rows: the domain's name with this suffix, the refresh time as the
// "account".
constexpr char kRefreshMarker[] = "_lastupdate";

// The entry of a dictionary value, or null.
const DataSet* Entry(const DataSet& value, const char* key) {
  if (value.IsNull() || value->type != DataSet::DICTIONARY) return nullptr;
  const auto found = value->dictionary.find(key);
  return found == value->dictionary.end() || found->second.IsNull() ? nullptr : &found->second;
}

DataSet StringArray(const std::vector<std::string>& texts) {
  DataSet array(DataSet::ARRAY);
  for (const std::string& text : texts) array->array.push_back(DataSet(text));
  return array;
}

// The keys of a dictionary answer in byte order; none for any other answer.
std::vector<std::string> SortedKeys(const DataSet& answer) {
  std::vector<std::string> keys;
  if (answer.IsNull() || answer->type != DataSet::DICTIONARY) return keys;
  for (const auto& entry : answer->dictionary) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Names go into CLI command lines as plain words: a blank or a control character would let a
// posted name add words of its own to the command. Refused as the CLI refuses a bad argument.
void RequirePlainWord(const std::string& name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
  });
  if (!plain) throw kel::ProtocolException("invalid or missing argument");
}

// The text of a failed CLI exchange as the pages show it; call inside the handler.
std::string CliFailureText(PageContext& context) {
  return context.Answers().GetString("Error", "errors") + ": " +
         context.Answers().GetString("CLIReport", "errors") + ": &quot;" +
         WSSPPage::EscapeHTML(cgp::CLI::ErrorText()) + "&quot;";
}

// The answer to a refused CLI login: 401 with the realm of the server's postmaster.
kel::HTTP::Response& RealmAnswer(kel::HTTP::Response& response) {
  return response << kel::HTTPd::Code(401) << GetMainDomainName() << "'s Postmaster";
}

// Whether the domain's cached accounts are younger than kAccountCacheSeconds; a database
// error counts as stale.
bool CacheIsFresh(sqlite3x::sqlite3_connection& db, const std::string& domain) {
  try {
    sqlite3x::sqlite3_command fresh(db,
                                    "SELECT COUNT(*) FROM accountcache WHERE domain = ? || "
                                    "'_lastupdate' AND account + 900 > ?");
    fresh.bind(1, domain);
    fresh.bind(2, static_cast<long long>(kel::SystemTime()));
    return fresh.getint() != 0;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

// Replaces the domain's cached accounts by what the CLI lists now (nothing when it cannot).
void RefreshCache(PageContext& context, sqlite3x::sqlite3_connection& db,
                  const std::string& domain) {
  std::vector<std::string> accounts;
  try {
    RequirePlainWord(domain);
    accounts = SortedKeys(context.Application().CLI().ListAccounts(domain));
  } catch (const kel::SocketException& error) {
    kel::logline("Httpd") << "Unable to list the accounts of " << domain << ": " << error.what();
  }
  try {
    sqlite3x::sqlite3_transaction transaction(db);  // begun by its constructor
    sqlite3x::sqlite3_command remove(
        db, "DELETE FROM accountcache WHERE domain IN (?001, ?001 || '_lastupdate')");
    remove.bind(1, domain);
    remove.run();
    sqlite3x::sqlite3_command insert(db, "INSERT OR REPLACE INTO accountcache VALUES(?,?)");
    insert.bind(2, domain);
    for (const std::string& account : accounts) {
      insert.bind(1, account);
      insert.run();
    }
    insert.bind(1, static_cast<long long>(kel::SystemTime()));
    insert.bind(2, domain + kRefreshMarker);
    insert.run();
    transaction.commit();
  } catch (const sqlite3x::database_error& error) {
    // The transaction's end rolls it back; the page goes on with the old content.
    kel::logline("Httpd") << "Unable to update the account cache: " << error.what();
  }
}

// The first column of each row of the statement.
std::vector<std::string> FirstColumn(sqlite3x::sqlite3_command& query) {
  std::vector<std::string> values;
  sqlite3x::sqlite3_cursor cursor = query.reader();
  while (cursor.step()) values.push_back(cursor.getstring(0));
  return values;
}

}  // namespace

std::vector<std::string> AccountNamesOf(const cgp::DataSet& answer) {
  std::vector<std::string> accounts = SortedKeys(answer);
  // Without regard to case; names equal but for case stay in byte order.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const auto& a, const auto& b) { return kel::CompareNoCase(a, b) < 0; });
  return accounts;
}

std::vector<std::string> MailboxNamesOf(const cgp::DataSet& answer) {
  std::vector<std::string> mailboxes = SortedKeys(answer);
  for (std::string& name : mailboxes) {
    if (name.find('&') != std::string::npos) name = kel::ImapUtf7ToUtf8(name);
  }
  return mailboxes;
}

WebMailPort WebMailPortOf(const cgp::DataSet& settings) {
  const DataSet* ports = Entry(settings, "Ports");
  const DataSet* listeners = ports != nullptr ? Entry(*ports, "Listener") : nullptr;
  const DataSet* plain = nullptr;
  const DataSet* secure = nullptr;
  if (listeners != nullptr && (*listeners)->type == DataSet::ARRAY) {
    for (const DataSet& listener : (*listeners)->array) {
      if (listener.IsNull() || listener->type != DataSet::DICTIONARY) continue;
      const DataSet* security = Entry(listener, "InitialSecurity");
      const bool isPlain = security == nullptr || kel::EqualsNoCase((*security)->text, "off") ||
                           !(*security)->GetBool();
      const DataSet*& first = isPlain ? plain : secure;
      if (first == nullptr) first = &listener;
    }
  }
  auto portOf = [](const DataSet* listener) {
    const DataSet* port = Entry(*listener, "PortNumber");
    return port != nullptr ? (*port)->text : std::string();
  };
  if (plain != nullptr) return {"http://", portOf(plain)};
  if (secure != nullptr) return {"https://", portOf(secure)};
  return {"http://", kDefaultWebMailPort};
}

kel::HTTP::Response& OpenWebMailbox(PageContext& context, const std::string&, Variables& variables,
                                    kel::HTTP::Response& response) {
  const std::string& account = GetVar("account", variables);
  const std::string& mailbox = GetVar("mailbox", variables);
  std::string session;
  try {
    RequirePlainWord(account);
    session = context.Application().CLI().CreateWebUserSession(
        account, GetVar("REMOTE_ADDR", variables), kWebMailSkin);
  } catch (const kel::InvalidLoginException&) {
    return RealmAnswer(response);
  } catch (const kel::SocketException&) {
    return response << CliFailureText(context);
  }
  const WebMailPort web = WebMailPortOf(DataSet::FromFile(kWebUserSettingsFile));
  // The name is percent-encoded: as it was posted it could end the query or add parameters.
  // 303, not 307: the browser follows with a GET and never posts this form, the session's form
  // token among its fields, on to the Web mail.
  return response << kel::HTTPd::Code(303) << web.scheme << GetVar("HTTP_HOSTNAME", variables)
                  << ":" << web.port << "/Session/" << session
                  << "/mailbox.wssp?mailbox=" << UrlEncode(mailbox);
}

kel::HTTP::Response& ViewMailboxBrowser(PageContext& context, const std::string& path,
                                        Variables& variables, kel::HTTP::Response& response) {
  // A "mailbox" in the address only shows the page: a mailbox is opened by the page's post
  // (OpenWebMailbox), never by a link another site could hand the browser.
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data == nullptr) return context.Answers().GuardRenderPage(path, variables, response);
  auto& page = data->pageVariables->dictionary;

  DataSet domains(DataSet::ARRAY);
  ListLocalDomains(domains);
  page["domains"] = domains;
  const std::string& domain = GetVar("opendomain", variables);
  const std::string& account = GetVar("openaccount", variables);
  try {
    if (!domain.empty()) {
      RequirePlainWord(domain);
      page["accounts"] =
          StringArray(AccountNamesOf(context.Application().CLI().ListAccounts(domain)));
      page["opendomain"] = DataSet(domain);
      if (!account.empty()) {
        const std::string address = account + "@" + domain;
        RequirePlainWord(address);
        page["mailboxes"] =
            StringArray(MailboxNamesOf(context.Application().CLI().ListMailboxes(address, "", "")));
        page["openaccount"] = DataSet(account);
      }
    }
  } catch (const kel::InvalidLoginException&) {
    // The answer is the realm alone, as a 401 answer carries it; no page follows it.
    return RealmAnswer(response);
  } catch (const kel::SocketException&) {
    data->message = CliFailureText(context);
    data->success = false;
  }
  return context.Answers().GuardRenderPage(path, variables, response);
}

kel::HTTP::Response& ViewListSelector(PageContext& context, const std::string& path,
                                      Variables& variables, kel::HTTP::Response& response) {
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data == nullptr) return context.Answers().GuardRenderPage(path, variables, response);
  auto& page = data->pageVariables->dictionary;

  std::string owner = GetVar("listowner", variables);
  std::vector<std::string> domains;
  if (data->session->level >= kLevelServer) {
    const std::set<std::string> filtered =
        context.Application().AppliedSnapshot()->lists->filteredDomains;
    domains.assign(filtered.begin(), filtered.end());
  } else {
    // A domain administrator sees the own domain, whatever was asked for.
    owner = cgp::SplitAddress(data->session->account).domain;
    domains.push_back(owner);
  }
  page["domains"] = StringArray(domains);
  kel::ToLower(owner);
  if (owner.empty()) return context.Answers().GuardRenderPage(path, variables, response);

  sqlite3x::sqlite3_connection* db = context.Files().Database();
  try {
    if (db == nullptr) throw sqlite3x::database_error("no database connection");
    if (!CacheIsFresh(*db, owner)) RefreshCache(context, *db, owner);

    sqlite3x::sqlite3_command counter(*db, "SELECT COUNT(*) FROM accountcache WHERE domain=?");
    counter.bind(1, owner);
    const long long count = counter.getint();
    page["accountscount"] = DataSet(count);
    page["listowner"] = DataSet(owner);

    const bool json = HasVar("is_json", variables);
    if (count <= kFullListAccounts || json) {
      if (!HasVar("q", variables)) {
        sqlite3x::sqlite3_command all(
            *db, "SELECT account FROM accountcache WHERE domain=? ORDER BY account ASC");
        all.bind(1, owner);
        page["accounts"] = StringArray(FirstColumn(all));
        if (json) page["is_json"] = DataSet("YES");
      } else {
        const int limit =
            std::max(kel::FromString<int>(GetVar("limit", variables)), kMinSearchLimit);
        sqlite3x::sqlite3_command search(
            *db, "SELECT * FROM accountcache WHERE domain = ? AND account LIKE ? LIMIT ?");
        search.bind(1, owner);
        search.bind(2, "%" + GetVar("q", variables) + "%");
        search.bind(3, limit);
        page["accountmatches"] = StringArray(FirstColumn(search));
        page["is_json"] = DataSet("YES");
      }
    }
  } catch (const sqlite3x::database_error& error) {
    kel::logline("Httpd") << "Account selector: " << error.what();
    data->success = false;
    data->message = "Error accessing the database";
    // The script that asked still gets its answer, with the message.
    if (HasVar("is_json", variables)) page["is_json"] = DataSet("YES");
  }
  // The script's answer is data, never a page a browser would render.
  if (page.count("is_json") != 0) response.contentType = "application/json";
  return context.Answers().GuardRenderPage(path, variables, response);
}
