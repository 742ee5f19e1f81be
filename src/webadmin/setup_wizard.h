// The setup wizard: the start page "wizard" (filtering switched off while the server is set up)
// and the steps "setup1" to "setup7". Each step is one post that changes the filter's settings
// and, through the shared CLI session, the mail server's configuration, then moves the browser on
// to the next step; a step posted without "apply" changes nothing and moves on. The steps:
//   1 the server rule that hands every message to the filter;
//   2 per domain, the rule that files spam into a junk mailbox, and that mailbox for its accounts;
//   3 the learning aliases of the filter's account;
//   4 the Drop mailboxes, their access rights, and the users' aliases and subscriptions;
//   5 the scanner's source-trust options;
//   6 training from the mailboxes the administrator lists (handed to the running filter);
//   7 filtering switched on again.
// The wizard keeps no state: the chain lives in the page names. Failures of the mail server end a
// step on its own page with the server's report; what was done before stays.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

class AdminApplication;

// "setup" + (n + 1) for a page "setup" + n; the number is the rest of the name after its first
// five characters (0 when it is none), so the page after "wizard" is "setup1".
std::string NextSetupStep(const std::string& page);

// Steps 2 and 4: the local domains of the server as "domains", then the page.
kel::HTTP::Response& ViewSetupDomains(PageContext& context, const std::string& path,
                                      kel::HTTP::Variables& variables,
                                      kel::HTTP::Response& response);

AdminRedirect ApplyWizard(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup1(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup2(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup3(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup4(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup5(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup6(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplySetup7(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);

// Step 2's work on one domain: its "Tarnquill" rule (priority, the spam diagnostic and the
// existing junk mailbox as conditions; mark read, store, discard), the junk mailbox in the
// domain's account template, and for each mail account whose owner did not switch the filter
// off, the junk mailbox created, locked and subscribed. Throws the CLI's kel::Exception on every
// failure except creating or locking a mailbox (it may exist already).
// The owners' flags are read from the stores' lists at each account (the settings' default
// while no lists are open); the settings, the stores and the CLI are the application's.
void SetUpDomainJunkRule(const AdminApplication& application, const std::string& domain,
                         const std::string& junk, int priority, bool markRead);

// Step 6's sources, one per line: a local domain (all its mailboxes), "~account",
// "~account/mailbox", "domain/user" or "domain/user/mailbox". Each resolved mailbox path goes into
// paths (a mailbox folder's ".mdir" also brings its ".folder"); a line that names nothing, or
// that would climb out of the account with "..", is appended to invalid as written.
void ParseTrainingSources(const std::string& text, std::set<std::string>& paths,
                          std::vector<std::string>& invalid);
