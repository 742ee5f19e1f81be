// The page "general": the server administrator's settings of the filter as a whole (line limit,
// spam level and subject tag, statistics and daily report, logging, retention, OCR) and of the
// Web administration itself (port, protocols, certificate, private key and chain), plus two
// actions: going back to the installation's own certificate, and a new CLI session.
// A change of port, protocols or certificate material makes the Web server listen again and
// sends the browser to the new address. Numbers that are not numbers in their range (ports, days,
// the protocols, the line limit, the special flags) are refused before anything is stored, the
// answer naming them; the other failed checks answer "NotSaved" with every failed check's text
// and leave the Web server's settings and the file as they were.
#pragma once
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

kel::HTTP::Response& ViewGeneral(PageContext& context, const std::string& path,
                                 kel::HTTP::Variables& variables, kel::HTTP::Response& response);
AdminRedirect ApplyGeneral(PageContext& context, const std::string& path,
                           kel::HTTP::Variables& variables, AdminRequestData& data);

// The scheme of the administration's address after a restart: the request's own while the new
// protocols (bit 0 HTTP, bit 1 HTTPS) still allow it, else the other one.
std::string RestartScheme(bool requestSecure, int methods);
