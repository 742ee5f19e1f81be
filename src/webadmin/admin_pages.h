// The registry of the administration's pages: one row per page, with its name, the lowest level
// that sees it, the lowest that may post to it, and its handlers (AdminPage says how
// the server judges a request against its row). The server enforces the levels; handlers never
// check them. Adding a page is adding its row here:
//   {"general", kLevelServer, kLevelServer, ViewGeneral, ApplyGeneral},
// where ViewGeneral(context, path, variables, response) fills the request's page variables
// (AdminRequestData::Of(response)->pageVariables) and ends in
// context.Answers().GuardRenderPage(path, variables, response), and ApplyGeneral(context, path,
// variables, data) stores the form (the generic field step, page_fields.h) and returns the result
// of context.Answers().RedirectWithMessage(...). A row without a view renders the page's template;
// one without an apply takes no form. The server's own pages (login, logout, ...) are rows too,
// with the handlers admin_page.h names.
#pragma once
#include <vector>

#include "httpd/admin_page.h"

std::vector<AdminPage> AdminPages();
