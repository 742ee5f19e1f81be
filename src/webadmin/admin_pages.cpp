// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

#include "webadmin/mailbox_browser.h"
#include "webadmin/upgrade_page.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  pages["upgrade"] = {nullptr, ApplyUpgrade};
  pages["mailboxbrowser"] = {ViewMailboxBrowser, nullptr};
  pages["listselector"] = {ViewListSelector, nullptr};
  return pages;
}
