// Two pages that let administrators pick accounts and mailboxes of the mail server instead of
// typing them:
// - "mailboxbrowser" (server administrators) lists the local domains, the accounts of a chosen
//   domain and the mailboxes of a chosen account, and opens a chosen mailbox in the mail server's
//   own Web mail with a new WebUser session for its account. Listing is a GET; the opening is
//   the page's action, a post with the form token: it makes the mail server create a session, a
//   key to someone's mailbox, which no link or image of another site may make it do;
// - "listselector" (domain administrators and above) offers the accounts of one domain, kept in
//   the administration server's temporary table "accountcache" for kAccountCacheSeconds so that a
//   large domain is not listed through the CLI on every keystroke, and answers the page script's
//   searches (JSON through the template).
//
// Failures: nothing throws to the HTTP server. A CLI failure becomes the page's error message (a
// refused CLI login a 401 answer); a database failure of the selector its "Error accessing the
// database" message.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "httpd/page_context.h"
#include "httpd/page_request.h"

// How long a domain's cached account list is used before the CLI is asked again.
inline constexpr std::int64_t kAccountCacheSeconds = 900;
// A domain with at most this many accounts is shown whole; a larger one only through searches.
inline constexpr long long kFullListAccounts = 25;
// The fewest matches a search may ask for.
inline constexpr int kMinSearchLimit = 10;
// The mail server's settings file of its Web user interface, below its base directory.
inline constexpr char kWebUserSettingsFile[] = "Settings/HTTPU.settings";
// The Web mail port when that file names no listener.
inline constexpr char kDefaultWebMailPort[] = "8100";

// Where the mail server's Web mail listens: the first plain listener of the "Ports" dictionary's
// "Listener" array, else the first secure one, else kDefaultWebMailPort over plain HTTP.
struct WebMailPort {
  std::string scheme;  // "http://" or "https://"
  std::string port;
};
WebMailPort WebMailPortOf(const cgp::DataSet& settings);

// The account names of a ListAccounts answer, ordered without regard to case (names equal but
// for case in byte order); none for an answer that is no dictionary.
std::vector<std::string> AccountNamesOf(const cgp::DataSet& answer);
// The mailbox names of a ListMailboxes answer, in the byte order of their stored names, those
// holding "&" decoded from IMAP modified UTF-7 to UTF-8; none for an answer that is no
// dictionary.
std::vector<std::string> MailboxNamesOf(const cgp::DataSet& answer);

kel::HTTP::Response& ViewMailboxBrowser(PageContext& context, const std::string& path,
                                        kel::HTTP::Variables& variables,
                                        kel::HTTP::Response& response);
// The page's action, a post with "mailbox" and "account": answers 303 to the mailbox in the mail
// server's Web mail; no template.
kel::HTTP::Response& OpenWebMailbox(PageContext& context, const std::string& path,
                                    kel::HTTP::Variables& variables, kel::HTTP::Response& response);
kel::HTTP::Response& ViewListSelector(PageContext& context, const std::string& path,
                                      kel::HTTP::Variables& variables,
                                      kel::HTTP::Response& response);
