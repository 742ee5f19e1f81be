// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

#include "webadmin/advanced_page.h"
#include "webadmin/drop_page.h"
#include "webadmin/filter_pages.h"
#include "webadmin/general_page.h"
#include "webadmin/regex_page.h"
#include "webadmin/user_page.h"
#include "webadmin/whiteblacklists_page.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  pages["advanced"] = {nullptr, ApplyAdvanced};
  pages["drop"] = {ViewDrop, ApplyDrop};
  pages["regex"] = {ViewRegex, ApplyRegex};
  pages["general"] = {ViewGeneral, ApplyGeneral};
  pages["filter"] = {ViewFilter, ApplyFilter};
  pages["learn"] = {ViewFilter, ApplyLearn};
  pages["user"] = {ViewUser, ApplyUser};
  pages["whiteblacklists"] = {ViewWhiteBlackLists, ApplyWhiteBlackLists};
  return pages;
}
