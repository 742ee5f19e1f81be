// The handlers of the administration's pages, by page name, as the administration server takes
// them (httpd/tarnquill_httpd.h). The registry there fixes each page's access levels; a page of
// the registry that has no entry here renders its template behind its guard, and posts to it
// answer "InvalidRequest".
//
// A page unit adds its view and apply here:
//   pages["general"] = {ViewGeneral, ApplyGeneral};
// where ViewGeneral(server, path, variables, response) fills the request's page variables
// (TarnquillHttpd::UserDataOf(response)->pageVariables) and ends in
// server.GuardRenderPage(path, variables, response), and ApplyGeneral(server, path, variables,
// data) stores the form with the server's setters and returns server.RedirectWithMessage(...).
#pragma once
#include "httpd/tarnquill_httpd.h"

TarnquillHttpd::PageTable AdminPages();
