// The home page ("index") and the status of the rule definitions that it shares with the upgrade
// page: whether the updater fetches them, when it last fetched them, its last failure and, while
// it fails, when it tries again. Nothing here throws.
#pragma once
#include <cstdint>

#include "cgp/dataset.h"
#include "httpd/page_context.h"
#include "httpd/page_request.h"
#include "update/definition_updater.h"

class TokenDatabase;

// Sets the page variables of the definitions' status (the template "i_definitions.incl" shows
// them): "definitionstate" is "off" (not fetched), "waiting" (no attempt since the program
// started), "current" (the last attempt succeeded) or "failing"; "definitionsrevision" the
// installed revision or "none"; "definitionsfetched", "definitionsfailed" with
// "definitionsfailure", and "definitionsnext" only where there is such a time. Times are UTC.
void SetDefinitionStatus(cgp::DataSet& variables, const DefinitionUpdateStatus& status,
                         bool enabled, const std::string& revision, std::int64_t next_check);

// Sets "untrained" ("YES" or "NO"), with "goodmessages", "spammessages" and "trainedmessages",
// from the token sets' message counts: "YES" while either set holds fewer than kTrainedMessages,
// the filter's start warning. Nothing is set without token sets (a cluster client's).
void SetTrainingStatus(cgp::DataSet& variables, TokenDatabase* tokens);

// The home page: the training status, then the definitions' status (ViewWithDefinitionStatus).
kel::HTTP::Response& ViewHome(PageContext& context, const std::string& path,
                              kel::HTTP::Variables& variables, kel::HTTP::Response& response);

// Fills the status variables from the application and the updater, then renders the page behind
// its guard: the view of both "index" and "upgrade".
kel::HTTP::Response& ViewWithDefinitionStatus(PageContext& context, const std::string& path,
                                              kel::HTTP::Variables& variables,
                                              kel::HTTP::Response& response);
