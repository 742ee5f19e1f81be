// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  return pages;
}
