// One owner's white and black lists on the administration's pages: who the owner is (the
// "listowner" text resolved by the session's rights), the display of the owner's lists for a
// page template, and the changes a page posts (entries added with comments, entries deleted, a
// whole list cleared). The "user" page and the server's "whiteblacklists" page share them.
//
// Failures: nothing throws. The display reports a database failure through the request's
// message and still renders; the changes answer false with a message text for the caller's
// redirect.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "cgp/dataset.h"
#include "httpd/page_context.h"
#include "httpd/page_request.h"

namespace sqlite3x {
class sqlite3_command;
class sqlite3_connection;
}  // namespace sqlite3x

// What WebSession::ResolveListOwner makes of a "listowner" text.
enum ListOwnerKind : int {
  kListOwnerRefused = 0,  // a message key says why
  kListOwnerUser = 1,     // user and domain set
  kListOwnerDomain = 2,   // domain set, user empty
  kListOwnerServer = 3,   // both empty: the server's global lists and flags
};

// Entries a page shows of one list; the size is given beside a list that holds more.
inline constexpr int kMaxShownEntries = 5000;

// The lists of an owner as the pages name them (template key and field prefix), in the order
// they are shown and worked; the token lists belong to the server only.
struct OwnerList {
  const char* name;
  int type;
  bool serverOnly;
};
extern const OwnerList kOwnerLists[4];

// Messages of the list changes (not keys of the strings file: shown as they are).
inline constexpr char kListClearFailed[] = "Unable to clear the list, please try again later";
inline constexpr char kListSaveFailed[] = "Unable to save the list data. Please try again later";
inline constexpr char kListDatabaseError[] = "Error accessing the database";

// The posted text of a list: one entry per line, "entry;comment". Carriage returns go; runs of
// line feeds and of ";" count as one; entry and comment are trimmed of blanks, tabs and line
// ends; a line without an entry is dropped; a repeated entry keeps its first comment.
std::map<std::string, std::string> ParseListText(const std::string& text);

// A connection of its own to the server's database file, so that a page's reading and writing
// never waits for the filter's look-ups on the application's connection (nor holds them up).
// Throws sqlite3x::database_error when the file cannot be opened.
std::unique_ptr<sqlite3x::sqlite3_connection> OpenOwnConnection(PageContext& context);

// Reads the rows of an entries statement whose entity (parameter 1) the caller bound, with the
// type bound as parameter 2: the lines "entry" or "entry;comment" joined by "\n", as a string
// value; an empty string after a database error.
cgp::DataSet ListEntriesText(sqlite3x::sqlite3_command& entries, int type);

// The owner's lists into the page variables ("whitelist", "blacklist", their counts above
// kMaxShownEntries, the token lists for the server), then the page rendered. A refused owner
// answers 403 with the message key.
kel::HTTP::Response& ViewOwnerLists(PageContext& context, const std::string& path,
                                    kel::HTTP::Variables& variables, kel::HTTP::Response& response);
// ViewOwnerLists behind a logged-in session.
kel::HTTP::Response& GuardViewOwnerLists(PageContext& context, const std::string& path,
                                         kel::HTTP::Variables& variables,
                                         kel::HTTP::Response& response);

// Empties the owner's black list when "clearblacklist" is posted, else its white list.
bool ClearOwnerList(const AdminApplication& application, const kel::HTTP::Variables& variables,
                    const AdminRequestData& data, std::string& message);
// The posted "<list>_del" values deleted and "<list>_add" text added, list by list (the token
// lists for the server owner only); stops at the first list that cannot be saved.
bool UpdateOwnerLists(const AdminApplication& application, const kel::HTTP::Variables& variables,
                      const AdminRequestData& data, std::string& message);

// The posted field reads as the number 1 (a confirmation box).
bool IsConfirmed(const std::string& field, const kel::HTTP::Variables& variables);
// Both clear fields that are posted carry their confirmation.
bool ClearIsConfirmed(const kel::HTTP::Variables& variables);
