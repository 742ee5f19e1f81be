// The page table: one entry per page whose handlers exist.
#include "webadmin/admin_pages.h"

#include "webadmin/advanced_page.h"
#include "webadmin/database_page.h"
#include "webadmin/drop_page.h"
#include "webadmin/filter_pages.h"
#include "webadmin/general_page.h"
#include "webadmin/home_page.h"
#include "webadmin/mailbox_browser.h"
#include "webadmin/regex_page.h"
#include "webadmin/setup_wizard.h"
#include "webadmin/statistics_page.h"
#include "webadmin/upgrade_page.h"
#include "webadmin/user_page.h"
#include "webadmin/whiteblacklists_page.h"

TarnquillHttpd::PageTable AdminPages() {
  TarnquillHttpd::PageTable pages;
  pages["advanced"] = {nullptr, ApplyAdvanced};
  pages["database"] = {ViewDatabase, ApplyDatabase};
  pages["drop"] = {ViewDrop, ApplyDrop};
  pages["regex"] = {ViewRegex, ApplyRegex};
  pages["general"] = {ViewGeneral, ApplyGeneral};
  pages["filter"] = {ViewFilter, ApplyFilter};
  pages["learn"] = {ViewFilter, ApplyLearn};
  pages["statistics"] = {ViewStatistics, ApplyStatistics};
  pages["user"] = {ViewUser, ApplyUser};
  pages["whiteblacklists"] = {ViewWhiteBlackLists, ApplyWhiteBlackLists};
  pages["wizard"] = {nullptr, ApplyWizard};
  pages["setup1"] = {nullptr, ApplySetup1};
  pages["setup2"] = {ViewSetupDomains, ApplySetup2};
  pages["setup3"] = {nullptr, ApplySetup3};
  pages["setup4"] = {ViewSetupDomains, ApplySetup4};
  pages["setup5"] = {nullptr, ApplySetup5};
  pages["setup6"] = {nullptr, ApplySetup6};
  pages["setup7"] = {nullptr, ApplySetup7};
  pages["upgrade"] = {ViewWithDefinitionStatus, ApplyUpgrade};
  pages["index"] = {ViewWithDefinitionStatus, nullptr};
  pages["mailboxbrowser"] = {ViewMailboxBrowser, nullptr};
  pages["listselector"] = {ViewListSelector, nullptr};
  return pages;
}
