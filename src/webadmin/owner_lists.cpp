// One owner's lists on the pages (see owner_lists.h).
#include "webadmin/owner_lists.h"

#include <set>
#include <vector>

#include "cgp/address.h"
#include "cgp/serverfiles.h"
#include "core/data_stores.h"
#include "core/settings_snapshot.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

// The server's own lists are looked up under an empty user and domain, which is how
// ResolveListOwner leaves the owner for kListOwnerServer.
constexpr char kFindOwner[] = "SELECT id FROM entities WHERE user=?001 AND domain=?002";
// The LIMIT caps one list's rows at kMaxShownEntries; the static_assert below keeps the two
// numbers equal.
constexpr char kListEntries[] =
    "SELECT entry, comment FROM lists WHERE entity=?001 AND type=?002 LIMIT 5000";
// Counts every entry without a limit, so the page can give the true size of a list cut at the
// LIMIT.
constexpr char kListSize[] = "SELECT COUNT(entry) FROM lists WHERE entity=?001 AND type=?002";
static_assert(kMaxShownEntries == 5000, "the LIMIT of kListEntries");

// Trimmed from both ends of a posted entry and comment.
constexpr char kEntryBlanks[] = " \t\r\n";

using Variables = kel::HTTP::Variables;

// Every value of a posted field, or null when the field is absent.
const std::vector<std::string>* Values(const std::string& name, const Variables& variables) {
  // The pointer is into variables, so it is valid only while that map lives and is not changed.
  const auto found = variables.find(name);
  return found == variables.end() ? nullptr : &found->second;
}

}  // namespace

// The token lists come last and are skipped for any owner but the server, both when the lists are
// shown and when changes are stored.
const OwnerList kOwnerLists[4] = {
    {"whitelist", ListDatabase::whitelist, false},
    {"blacklist", ListDatabase::blacklist, false},
    {"tokenwhitelist", ListDatabase::tokenwhitelist, true},
    {"itokenwhitelist", ListDatabase::itokenwhitelist, true},
};

// A text with '@' is split into user and domain, one without it is a domain, and an empty text
// names the server. The request is checked against the session's level: a server-level session
// gets any owner, a domain-level session only its own domain and its users, and any other session
// always gets its own account.
int WebSession::ResolveListOwner(const SettingsSnapshot& settings, const std::string& listowner,
                                 cgp::Address& owner, std::string& messageKey) const {
  // Cleared first, so an empty listowner leaves both parts empty and resolves to the server.
  owner = cgp::Address();
  if (!listowner.empty()) {
    if (listowner.find('@') != std::string::npos) {
      owner = cgp::SplitAddress(listowner);
    } else {
      owner.domain = listowner;
    }
  }
  // What was asked is checked first, whoever asks: an unknown domain or an address the filter
  // does not scan is refused even where the session's own account is used instead.
  if (!owner.domain.empty() && !cgp::IsLocalDomain(owner.domain)) {
    messageKey = "UnknownDomain";
    return kListOwnerRefused;
  }
  if (!owner.user.empty() && !settings.IsFilteredAddress(owner)) {
    messageKey = "UnscannedUser";
    return kListOwnerRefused;
  }
  // The kind follows from which parts are filled: a user means an address, a domain alone means a
  // domain, and neither means the server.
  const int kind = !owner.user.empty()     ? kListOwnerUser
                   : !owner.domain.empty() ? kListOwnerDomain
                                           : kListOwnerServer;
  if (level >= kLevelServer) return kind;
  const cgp::Address own = cgp::SplitAddress(account);
  // A domain administrator asking for the server's lists, or for another domain's owner, is
  // refused. Its own domain and that domain's users keep the kind that was asked.
  if (level == kLevelDomain) {
    if (kind == kListOwnerServer || own.domain != owner.domain) {
      messageKey = "AccessDenied";
      return kListOwnerRefused;
    }
    return kind;
  }
  // A session without an account would otherwise name the empty owner: the server's lists.
  if (own.user.empty() || own.domain.empty()) {
    messageKey = "AccessDenied";
    return kListOwnerRefused;
  }
  // A user-level session asking for another user's lists, or for a domain's lists, gets its own
  // account's lists instead. It is never refused for that.
  owner = own;
  return kListOwnerUser;
}

std::map<std::string, std::string> ParseListText(const std::string& text) {
  std::string plain = text;
  // Carriage returns are dropped before the split, so lines posted with "\r\n" ends split on "\n"
  // alone.
  kel::ReplaceAll(plain, "\r", "");
  std::map<std::string, std::string> entries;
  std::vector<std::string> lines, fields;
  kel::SplitInto(plain, "\n", lines);
  for (const std::string& line : lines) {
    kel::SplitInto(line, ";", fields);
    if (fields.empty()) continue;
    std::string entry = fields[0];
    kel::Trim(entry, kEntryBlanks);
    if (entry.empty()) continue;
    // Fields after the second are ignored: "a;b;c" gives the entry a with the comment b.
    std::string comment = fields.size() >= 2 ? fields[1] : std::string();
    kel::Trim(comment, kEntryBlanks);
    entries.emplace(std::move(entry), std::move(comment));  // the first comment stays
  }
  return entries;
}

// The shared connection is used only for its file name. The caller owns the new connection, and it
// is closed when the pointer goes.
std::unique_ptr<sqlite3x::sqlite3_connection> OpenOwnConnection(PageContext& context) {
  const sqlite3x::sqlite3_connection* shared = context.Files().Database();
  if (shared == nullptr) throw sqlite3x::database_error("The database is not open");
  auto connection = std::make_unique<sqlite3x::sqlite3_connection>(shared->filename());
  // This connection competes with the application's connection for the file's locks.
  connection->busytimeout();
  return connection;
}

cgp::DataSet ListEntriesText(sqlite3x::sqlite3_command& entries, int type) {
  std::string text;
  try {
    // Only the type is bound here. The entity stays bound from the caller, so one statement serves
    // every list of the owner.
    entries.bind(2, type);
    sqlite3x::sqlite3_cursor cursor = entries.reader();
    bool first = true;
    while (cursor.step()) {
      // The newline goes only between lines, so the text has no trailing line end.
      if (!first) text += '\n';
      first = false;
      text += cursor.getstring(0);
      const std::string comment = cursor.getstring(1);
      if (!comment.empty()) text += ";" + comment;
    }
  } catch (const sqlite3x::database_error&) {
    // A read that fails partway shows an empty list rather than part of one.
    text.clear();
  }
  return cgp::DataSet(text);
}

kel::HTTP::Response& ViewOwnerLists(PageContext& context, const std::string& path,
                                    Variables& variables, kel::HTTP::Response& response) {
  AdminRequestData* data = AdminRequestData::Of(response);
  // Without the admin request data there is no session to resolve the owner with.
  if (data == nullptr) return response << kel::HTTP::Code(403);
  cgp::Address owner;
  std::string key;
  const int kind = data->session->ResolveListOwner(*context.Application().AppliedSnapshot(),
                                                   GetVar("listowner", variables), owner, key);
  if (kind == kListOwnerRefused) return context.Answers().WriteRefusal(key, variables, response);

  auto& pageVariables = data->pageVariables->dictionary;
  try {
    // All three statements run on the page's own connection, which closes when the try block ends,
    // including on an error.
    const std::unique_ptr<sqlite3x::sqlite3_connection> connection = OpenOwnConnection(context);
    sqlite3x::sqlite3_command find(*connection, kFindOwner);
    sqlite3x::sqlite3_command entries(*connection, kListEntries);
    sqlite3x::sqlite3_command size(*connection, kListSize);
    // Owners are stored in lower case; a domain typed in capitals names the same owner.
    find.bind(1, kel::ToLowerCopy(owner.user));
    find.bind(2, kel::ToLowerCopy(owner.domain));
    sqlite3x::sqlite3_cursor found = find.reader();
    // An owner with no entity row has never stored an entry. No list variables are set, and the
    // page renders with its lists absent.
    if (found.step()) {
      const int entity = found.getint(0);
      // The lookup yields a single id, and its cursor is closed before the other statements run on
      // the same connection.
      found.close();
      entries.bind(1, entity);
      size.bind(1, entity);
      for (const OwnerList& list : kOwnerLists) {
        if (list.serverOnly && kind != kListOwnerServer) continue;
        pageVariables[list.name] = ListEntriesText(entries, list.type);
      }
      for (const OwnerList& list : kOwnerLists) {
        if (list.serverOnly) continue;
        size.bind(2, list.type);
        const int count = size.getint();
        // For example, 7000 white-list entries show 5000 lines plus "whitelist_count" 7000. A list
        // of 5000 or fewer gets no count.
        if (count > kMaxShownEntries) {
          pageVariables[std::string(list.name) + "_count"] = cgp::DataSet(count);
        }
      }
    }
  } catch (const sqlite3x::database_error& error) {
    kel::logline("Httpd") << "Lists of an owner could not be read: " << error.what();
    data->success = false;
    data->message = kListDatabaseError;
  }
  return context.Answers().GuardRenderPage(path, variables, response);
}

kel::HTTP::Response& GuardViewOwnerLists(PageContext& context, const std::string& path,
                                         Variables& variables, kel::HTTP::Response& response) {
  // Any logged-in session of at least user level may ask; ResolveListOwner then narrows what it
  // can see.
  return context.Answers().GuardView(kLevelUser, ViewOwnerLists, path, variables, response);
}

bool ClearOwnerList(const AdminApplication& application, const Variables& variables,
                    const AdminRequestData& data, std::string& message) {
  cgp::Address owner;
  if (data.session->ResolveListOwner(*application.AppliedSnapshot(), GetVar("listowner", variables),
                                     owner, message) == kListOwnerRefused)
    return false;
  // When both clear fields are posted, only the black list is cleared.
  const int type =
      HasVar("clearblacklist", variables) ? ListDatabase::blacklist : ListDatabase::whitelist;
  ListDatabase* lists = application.Stores().GetListDatabase();
  bool cleared = false;
  try {
    cleared = lists != nullptr && lists->ClearList(type, owner);
  } catch (const sqlite3x::database_error&) {
    // The owner's entity could not be made.
  }
  // On a refusal above, message holds ResolveListOwner's key; here it holds the shown text
  // instead.
  if (!cleared) message = kListClearFailed;
  return cleared;
}

bool UpdateOwnerLists(const AdminApplication& application, const Variables& variables,
                      const AdminRequestData& data, std::string& message) {
  cgp::Address owner;
  const int kind = data.session->ResolveListOwner(*application.AppliedSnapshot(),
                                                  GetVar("listowner", variables), owner, message);
  if (kind == kListOwnerRefused) return false;
  ListDatabase* lists = application.Stores().GetListDatabase();
  // Within each list, deletions run before additions.
  for (const OwnerList& list : kOwnerLists) {
    if (list.serverOnly && kind != kListOwnerServer) continue;
    const std::string name = list.name;
    if (const std::vector<std::string>* deleted = Values(name + "_del", variables)) {
      // The set drops values that are posted more than once.
      const std::set<std::string> entries(deleted->begin(), deleted->end());
      try {
        if (lists != nullptr) lists->RemoveEntries(entries, list.type, owner);
      } catch (const sqlite3x::database_error&) {
        // A failed deletion is not reported; the additions below still run.
      }
    }
    if (const std::vector<std::string>* added = Values(name + "_add", variables)) {
      const std::map<std::string, std::string> entries =
          ParseListText(added->empty() ? std::string() : added->front());
      bool saved = false;
      try {
        saved = lists != nullptr && lists->AddEntries(entries, list.type, owner);
      } catch (const sqlite3x::database_error&) {
        // The owner's entity could not be made.
      }
      // Lists worked before the failing one keep their changes, and later lists are not touched.
      if (!saved) {
        message = kListSaveFailed;
        return false;
      }
    }
  }
  return true;
}

bool IsConfirmed(const std::string& field, const Variables& variables) {
  // Only a value that FromString reads as 1 confirms.
  return kel::FromString<unsigned int>(GetVar(field, variables)) == 1;
}

bool ClearIsConfirmed(const Variables& variables) {
  // For example, clearblacklist posted with clearblacklistsure 0 refuses the clear. When neither
  // clear field is posted, the answer is true.
  for (const char* list : {"clearwhitelist", "clearblacklist"}) {
    if (HasVar(list, variables) && !IsConfirmed(std::string(list) + "sure", variables))
      return false;
  }
  return true;
}
