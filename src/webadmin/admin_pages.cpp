// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

#include "webadmin/user_page.h"
#include "webadmin/whiteblacklists_page.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  pages["user"] = {ViewUser, ApplyUser};
  pages["whiteblacklists"] = {ViewWhiteBlackLists, ApplyWhiteBlackLists};
  return pages;
}
