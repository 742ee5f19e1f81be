// The page "testmessage" ("Test a message"): a server administrator pastes a message or chooses
// its file, and the page shows why it scores as it does (scan/explanation.h): the score and
// verdict, the token score with the tokens that weighed most, and each addition as a bar moving
// the score, drawn against the spam level.
//
// The page changes nothing and keeps nothing: the message is read from the post (an uploaded file
// is removed by the server once the page is answered) and explained in memory. Failures are shown
// as the page's message.
#pragma once
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

struct ScanExplanation;

// The rows of the page's bar chart, each a dictionary, with every amount the command line's
// explanation shows, in its order: label, amount (signed, two decimals; "from -> to" for a hold),
// left and width (percentages of the bar's room, the score kept within 0 ... 1), kind ("base" for
// the token score, "part" for its tokens combined, "up" or "down" for an addition, "none" for one
// that left the sum at the bound it already read as (1.00 or 0.00), drawn as a mark there, "held"
// for a sum held within 0 ... 1 that reads otherwise, "total" for the score), part ("YES" for the
// token score's own rows under it) and noeffect (the words for a "none" row, else empty). An
// explanation without a token score starts from its decided score.
cgp::DataSet ExplanationBars(const ScanExplanation& explanation);

AdminRedirect ApplyTestMessage(PageContext& context, const std::string& path,
                               kel::HTTP::Variables& variables, AdminRequestData& data);
