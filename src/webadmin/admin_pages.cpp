// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

#include "webadmin/filter_pages.h"
#include "webadmin/general_page.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  pages["general"] = {ViewGeneral, ApplyGeneral};
  pages["filter"] = {ViewFilter, ApplyFilter};
  pages["learn"] = {ViewFilter, ApplyLearn};
  return pages;
}
