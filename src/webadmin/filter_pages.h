// The pages "filter" (what the filter scans: domains, accounts, non-mail accounts, kinds of
// mail) and "learn" (training by mail: the learn addresses' prefix, the answers to refused
// training, who may train which list, whose training is accepted). Both show the server's local
// domains. The applies always save; entries the filter will not use (foreign domains and
// accounts, accounts that can receive mail listed as non-mail accounts, an unreachable CLI) are
// reported as warnings after the "Saved" message.
#pragma once
#include <string>

#include "httpd/tarnquill_httpd.h"

kel::HTTP::Response& ViewFilter(PageContext& context, const std::string& path,
                                TarnquillHttpd::Variables& variables,
                                kel::HTTP::Response& response);
TarnquillHttpd::Redirect ApplyFilter(PageContext& context, const std::string& path,
                                     TarnquillHttpd::Variables& variables,
                                     TarnquillHttpd::TQUserData& data);
TarnquillHttpd::Redirect ApplyLearn(PageContext& context, const std::string& path,
                                    TarnquillHttpd::Variables& variables,
                                    TarnquillHttpd::TQUserData& data);
