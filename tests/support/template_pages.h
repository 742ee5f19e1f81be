// The program's page registry for tests of the administration server itself: every row as the
// program has it (names, levels, the server's own login, logout and small pages), but the page
// library's views only render their templates and its applies answer "InvalidRequest", so that
// a test's templates show what the server put in.
#pragma once
#include <string>

#include "httpd/tarnquill_httpd.h"
#include "webadmin/admin_pages.h"

namespace testsupport {

inline TarnquillHttpd::Redirect AnswerInvalidRequest(PageContext& context, const std::string& path,
                                                     TarnquillHttpd::Variables&,
                                                     TarnquillHttpd::TQUserData& data) {
  TarnquillHttpd::Redirect result;
  context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
  return result;
}

inline TarnquillHttpd::Pages TemplatePages() {
  using Server = TarnquillHttpd;
  const Server::PageView ownViews[] = {
      Server::OwnView<&Server::ViewLogin>, Server::OwnView<&Server::ViewNoop>,
      Server::OwnView<&Server::ViewVersion>, Server::OwnView<&Server::ViewPointGif>};
  const Server::PageApply ownApplies[] = {Server::OwnApply<&Server::ApplyLogin>,
                                          Server::OwnApply<&Server::ApplyLogout>};
  TarnquillHttpd::Pages pages = AdminPages();
  for (TarnquillHttpd::Page& page : pages) {
    bool ownView = false, ownApply = false;
    for (const Server::PageView view : ownViews) ownView = ownView || page.view == view;
    for (const Server::PageApply apply : ownApplies) ownApply = ownApply || page.apply == apply;
    if (!ownView) page.view = nullptr;
    if (page.apply != nullptr && !ownApply) page.apply = AnswerInvalidRequest;
  }
  return pages;
}

// The row of that name in pages (which must hold it).
inline TarnquillHttpd::Page& PageNamed(TarnquillHttpd::Pages& pages, const std::string& name) {
  for (TarnquillHttpd::Page& page : pages)
    if (name == page.name) return page;
  return pages.front();
}

}  // namespace testsupport
