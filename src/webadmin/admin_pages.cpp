// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

#include "webadmin/database_page.h"
#include "webadmin/statistics_page.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  pages["database"] = {ViewDatabase, ApplyDatabase};
  pages["statistics"] = {ViewStatistics, ApplyStatistics};
  return pages;
}
