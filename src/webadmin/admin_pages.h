// The registry of the administration's pages: one row per page, with its name, the lowest level
// that sees it, the lowest that may post to it, and its handlers (TarnquillHttpd::Page says how
// the server judges a request against its row). The server enforces the levels; handlers never
// check them. Adding a page is adding its row here:
//   {"general", kLevelServer, kLevelServer, ViewGeneral, ApplyGeneral},
// where ViewGeneral(context, path, variables, response) fills the request's page variables
// (TarnquillHttpd::UserDataOf(response)->pageVariables) and ends in
// context.GuardRenderPage(path, variables, response), and ApplyGeneral(context, path, variables,
// data) stores the form with the context's setters and returns context.RedirectWithMessage(...).
// A row without a view renders the page's template; one without an apply takes no form.
#pragma once
#include "httpd/tarnquill_httpd.h"

TarnquillHttpd::Pages AdminPages();
