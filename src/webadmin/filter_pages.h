// The pages "filter" (what the filter scans: domains, accounts, non-mail accounts, kinds of
// mail) and "learn" (training by mail: the learn addresses' prefix, the answers to refused
// training, who may train which list, whose training is accepted). Both show the server's local
// domains. The applies always save; entries the filter will not use (foreign domains and
// accounts, accounts that can receive mail listed as non-mail accounts, an unreachable CLI) are
// reported as warnings after the "Saved" message.
#pragma once
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

kel::HTTP::Response& ViewFilter(PageContext& context, const std::string& path,
                                kel::HTTP::Variables& variables, kel::HTTP::Response& response);
AdminRedirect ApplyFilter(PageContext& context, const std::string& path,
                          kel::HTTP::Variables& variables, AdminRequestData& data);
AdminRedirect ApplyLearn(PageContext& context, const std::string& path,
                         kel::HTTP::Variables& variables, AdminRequestData& data);
