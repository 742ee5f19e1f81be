// The page "whiteblacklists" (see whiteblacklists_page.h).
#include "webadmin/whiteblacklists_page.h"

#include <algorithm>
#include <set>
#include <vector>

#include "cgp/address.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/commit_mode.h"
#include "core/page_options.h"
#include "core/settings_edit.h"
#include "core/settings_snapshot.h"
#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "webadmin/owner_lists.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

// The name under which RefusedPageFields and StorePageFields find this page's option fields.
constexpr char kPage[] = "whiteblacklists";

// The list entries named, with their owners. The entries are bound, never written into the
// statement: they are whatever the administrator typed.
constexpr char kFindListed[] =
    "SELECT DISTINCT entities.user, entities.domain, lists.entry, lists.type FROM entities,lists "
    "WHERE entities.id = lists.entity AND lists.type IN (257,256) AND lists.entry IN (";

// An entry is an address when an "@" has at least two characters after it.
bool IsAddressEntry(const std::string& entry) {
  // The find is for the first "@": "a@bc" leaves 4-1-1 = 2 characters after it and is an address,
  // while "a@b" leaves 1 and is not. Because at is below size, the subtraction never wraps.
  const std::size_t at = entry.find('@');
  return at != std::string::npos && entry.size() - at - 1 >= 2;
}

// Who lists an entry: the user, the domain's list or the server's.
std::string OwnerPhrase(const std::string& user, const std::string& domain, bool black) {
  const char* list = black ? " blacklist" : " whitelist";
  if (!user.empty()) return user + "@" + domain;
  if (!domain.empty()) return "the " + domain + list;
  return std::string("the global") + list;
}

// The lines of the list entries in lookups, from a connection of its own to the database file.
void FindListedEntries(const std::string& databaseFile, const std::set<std::string>& lookups,
                       std::vector<std::string>& lines) {
  // With nothing to look up or no database file, lines stays as given.
  if (lookups.empty() || databaseFile.empty()) return;
  try {
    sqlite3x::sqlite3_connection connection(databaseFile);
    connection.busytimeout();
    auto next = lookups.begin();
    while (next != lookups.end()) {
      std::vector<const std::string*> batch;
      // Each statement takes at most kTesterBatch entries, so 450 lookups run as statements of
      // 200, 200 and 50. The pointers stay valid because lookups is not changed while they are
      // used.
      for (; next != lookups.end() && batch.size() < kTesterBatch; ++next) batch.push_back(&*next);
      std::string sql = kFindListed;
      // For a batch of three this appends "?,?,?", and the ") " then closes the IN list opened in
      // kFindListed.
      for (std::size_t i = 0; i < batch.size(); ++i) sql += i == 0 ? "?" : ",?";
      sql += ") ";
      sqlite3x::sqlite3_command find(connection, sql);
      // The placeholders are numbered from 1, so entry i binds to i + 1.
      for (std::size_t i = 0; i < batch.size(); ++i) find.bind(static_cast<int>(i) + 1, *batch[i]);
      sqlite3x::sqlite3_cursor rows = find.reader();
      while (rows.step()) {
        // The query admits only types 257 and 256, and any type other than ListDatabase::blacklist
        // is reported as whitelisted.
        const bool black = rows.getint(3) == ListDatabase::blacklist;
        // The columns follow kFindListed's order: 0 is the user, 1 the domain, 2 the entry and 3
        // the type.
        lines.push_back(rows.getstring(2) + " is " + (black ? "blacklisted" : "whitelisted") +
                        " by " + OwnerPhrase(rows.getstring(0), rows.getstring(1), black));
      }
    }
  } catch (const sqlite3x::database_error& error) {
    // The lines found so far are the answer.
    kel::logline("Httpd") << "List tester: " << error.what();
  }
}

}  // namespace

std::string TestListedAddresses(const SettingsView& published, const SettingsSnapshot& applied,
                                const std::string& text, const std::string& databaseFile) {
  // The relayed-users option comes from the published settings, while subdomain expansion and the
  // filtered addresses come from the applied snapshot.
  const bool explicitRelayed = published.Read<ListTesterOptions>().scanexplicitrelayedusers;
  const bool implySubdomains = applied.scanner.m_implysubdomains;
  std::vector<std::string> lines;
  std::set<std::string> lookups;
  std::vector<std::string> entries;
  // The whole text is lowercased before splitting, so every line and every lookup is in lower
  // case.
  kel::SplitInto(kel::ToLowerCopy(text), "\n", entries);
  for (std::string& entry : entries) {
    // A text area posts its lines ended by CR LF.
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    if (entry.empty()) continue;
    if (!IsAddressEntry(entry)) {
      // An entry without a usable "@" counts as a domain: "ab" is invalid, a local domain is named
      // as such, and any other is expanded with an empty user.
      if (entry.size() < 3) {
        lines.push_back(entry + " is not a valid address");
      } else if (cgp::IsLocalDomain(entry)) {
        lines.push_back(entry + " is a local domain");
      } else {
        for (std::string& candidate :
             ExpandAddressForLists(cgp::Address{"", entry}, implySubdomains))
          lookups.insert(std::move(candidate));
      }
      continue;
    }
    const cgp::Address split = cgp::SplitAddress(entry);
    // An address in a local domain gets a line and no lookup.
    if (cgp::IsLocalDomain(split.domain)) {
      lines.push_back(split.domain + " is a local domain");
      continue;
    }
    const cgp::Address routed = cgp::Route(split);
    // An address counts as local, and is not looked up, if it routes to a router target while the
    // relayed-users option is on, or if the applied settings filter it.
    if ((explicitRelayed && cgp::IsRouterTarget(routed)) || applied.IsFilteredAddress(routed)) {
      lines.push_back(entry + " is a local address");
      continue;
    }
    // When routing changes the address, the lookups below use the routed address, not the typed
    // one.
    if (routed != split) {
      lines.push_back(entry + " is routed to " + routed.user + "@" + routed.domain);
    }
    for (std::string& candidate : ExpandAddressForLists(routed, implySubdomains))
      lookups.insert(std::move(candidate));
  }
  // Lookups is a set, so a candidate produced by several entries is queried once.
  FindListedEntries(databaseFile, lookups, lines);
  if (lines.empty()) return kTesterNothingFound;
  // Most lines begin with their entry, so the sort groups an entry's status lines and list lines
  // together.
  std::stable_sort(lines.begin(), lines.end());
  return kel::Join("\n", lines);
}

kel::HTTP::Response& ViewWhiteBlackLists(PageContext& context, const std::string& path,
                                         Variables& variables, kel::HTTP::Response& response) {
  // Without request data, or without the tester marker, the page is shown through the owner-list
  // guard.
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data != nullptr) {
    auto& pageVariables = data->pageVariables->dictionary;
    if (pageVariables.count("test_senders") != 0) {
      const cgp::DataSet isJson = pageVariables["is_json"];
      // A missing or false is_json means the answer is rendered as a page.
      const bool json = !isJson.IsNull() && isJson->GetBool();
      pageVariables.erase("is_json");
      pageVariables.erase("test_senders");
      // The JSON form answers only the result text, with the markers already removed from the page
      // variables.
      if (json) {
        const cgp::DataSet result = pageVariables["test_result"];
        pageVariables.erase("test_result");
        // The lines hold posted and routed addresses: a browser must never take them for a
        // page of the administration.
        return response << kel::HTTP::ContentType("text/plain") << "<!html>"
                        << (result.IsNull() ? std::string() : result->text);
      }
    }
  }
  // In the non-JSON case test_result is still in the page variables when the guarded view runs.
  return GuardViewOwnerLists(context, path, variables, response);
}

AdminRedirect ApplyWhiteBlackLists(PageContext& context, const std::string& path,
                                   Variables& variables, AdminRequestData& data) {
  Redirect result;
  // Either clear button counts as clearing, and a clear also stores the page's options.
  const bool clearing = HasVar("clearwhitelist", variables) || HasVar("clearblacklist", variables);
  // Both posts store the options: a number they refuse is named before anything, a list
  // included, changes.
  if (clearing || HasVar("apply", variables)) {
    const std::vector<FieldRefusal> refused = RefusedPageFields(context, kPage, variables);
    if (!refused.empty()) {
      context.Answers().RedirectWithMessage(result, data, path, false,
                                            RefusedMessage(context, path, refused));
      return result;
    }
  }
  bool cleared = false;
  if (clearing) {
    // A clear without confirmation changes nothing and asks for it with "ConfirmSure".
    if (!ClearIsConfirmed(variables)) {
      context.Answers().RedirectWithMessage(result, data, path, false, "ConfirmSure");
      return result;
    }
    std::string message;
    // If the clear fails, the options are not stored, and ClearOwnerList supplies the message.
    if (!ClearOwnerList(context.Application(), variables, data, message)) {
      context.Answers().RedirectWithMessage(result, data, path, false, message);
      return result;
    }
    cleared = true;
  }

  if (cleared || HasVar("apply", variables)) {
    SettingsEdit edit = FormEdit(context, variables);
    StorePageFields(context, edit, kPage, variables);
    // A failed commit answers "NotSaved", but a list cleared just before stays cleared.
    if (!context.Application().CommitSettings(edit, CommitMode::kApply)) {
      context.Answers().RedirectWithMessage(result, data, path, false, "NotSaved");
      return result;
    }
    // After a clear the posted list contents are not applied.
    if (cleared) {
      context.Answers().RedirectWithMessage(result, data, path, true, "List cleared");
      return result;
    }
    std::string message;
    // The lists are updated only after the options are committed. If that update fails, the
    // committed options stay.
    if (!UpdateOwnerLists(context.Application(), variables, data, message)) {
      context.Answers().RedirectWithMessage(result, data, path, false, message);
    } else {
      context.Answers().RedirectWithMessage(result, data, path, true, "Saved");
    }
    return result;
  }

  if (HasVar("test_senders", variables)) {
    auto& pageVariables = data.pageVariables->dictionary;
    pageVariables["test_senders"] = cgp::DataSet("YES");
    if (HasVar("json", variables)) pageVariables["is_json"] = cgp::DataSet("YES");
    // Without an open database the file name is empty, so the tester reports only local, routed
    // and invalid entries, or kTesterNothingFound.
    const sqlite3x::sqlite3_connection* database = context.Files().Database();
    pageVariables["test_result"] = cgp::DataSet(TestListedAddresses(
        context.Application().PublishedSettings(), *context.Application().AppliedSnapshot(),
        GetVar("test_address", variables),
        database != nullptr ? database->filename() : std::string()));
    // Shown again in place: the view finds the answer in the page variables.
    data.redirect = false;
    // Because redirect was cleared just above, this call answers in place with an empty message
    // instead of redirecting.
    context.Answers().RedirectWithMessage(result, data, path, true, "");
    return result;
  }

  // A post with none of the known buttons changes nothing.
  context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
  return result;
}
