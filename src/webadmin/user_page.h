// The page "user": how the filter treats one owner's mail. A user sets their own four options
// and lists; a domain administrator those of their domain's users and the domain's defaults; a
// server administrator any of them and the server's. Switching "ruledisabled" also adds or
// removes the bypass rule in the account's rules on the mail server and prepares the account's
// junk mailbox, through the shared CLI connection.
//
// Failures: the view answers 307 or 403 for a session or owner it may not show; the apply
// always ends in a redirect with a message (a refused CLI change is "UserCliErr", the options
// and lists stored before it stay).
#pragma once
#include <string>

#include "cgp/dataset.h"
#include "httpd/page_context.h"
#include "httpd/page_request.h"

// The name of the account rule that lets an account's mail pass the filter.
inline constexpr char kBypassRuleName[] = "#User-Level Tarnquill Bypass";

// The bypass rule in the mail server's rule form: priority, name, conditions, actions.
cgp::DataSet BypassRule();
// Removes the first rule named kBypassRuleName; true when there was one.
bool RemoveBypassRule(cgp::DataSet& rules);

kel::HTTP::Response& ViewUser(PageContext& context, const std::string& path,
                              kel::HTTP::Variables& variables, kel::HTTP::Response& response);
AdminRedirect ApplyUser(PageContext& context, const std::string& path,
                        kel::HTTP::Variables& variables, AdminRequestData& data);
