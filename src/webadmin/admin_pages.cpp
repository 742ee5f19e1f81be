// The registry of the administration's pages, in registration order.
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
#include "webadmin/test_message_page.h"
#include "webadmin/upgrade_page.h"
#include "webadmin/user_page.h"
#include "webadmin/whiteblacklists_page.h"

namespace {

constexpr int kNone = kLevelNone;
constexpr int kUser = kLevelUser;
constexpr int kDomain = kLevelDomain;
constexpr int kAdmin = kLevelServer;

// The posts that do one thing and answer it themselves: a domain administrator may have the
// daily report mailed (paced), and only a server administrator may open someone's mailbox.
constexpr AdminPageAction kMailReport = {"getreport", kDomain, MailDailyReport};
constexpr AdminPageAction kOpenMailbox = {"mailbox", kAdmin, OpenWebMailbox};

}  // namespace

std::vector<AdminPage> AdminPages() {
  // The pages that only render their templates ("advanced", "wizard", the setup steps) still
  // need a server administrator to see them: they show and change the server's settings. The
  // statistics are shown to domain administrators, who may also have the daily report mailed
  // (paced), but only the server administrator resets them. "index" is the administrators' home
  // page (a user lands on "user" instead); it shows the server's status to server administrators
  // only.
  return {
      {"general", kAdmin, kAdmin, ViewGeneral, ApplyGeneral},
      {"filter", kAdmin, kAdmin, ViewFilter, ApplyFilter},
      {"learn", kAdmin, kAdmin, ViewFilter, ApplyLearn},
      {"drop", kAdmin, kAdmin, ViewDrop, ApplyDrop},
      {"advanced", kAdmin, kAdmin, nullptr, ApplyAdvanced},
      {"database", kDomain, kDomain, ViewDatabase, ApplyDatabase},
      {"statistics", kDomain, kAdmin, ViewStatistics, ApplyStatistics, kMailReport},
      {"whiteblacklists", kAdmin, kAdmin, ViewWhiteBlackLists, ApplyWhiteBlackLists},
      {"regex", kAdmin, kAdmin, ViewRegex, ApplyRegex},
      // Explains a message's score; the form posts the message, which the page does not keep.
      {"testmessage", kAdmin, kAdmin, nullptr, ApplyTestMessage},
      {"login", kNone, kNone, kServerViewLogin, kServerApplyLogin},
      {"upgrade", kAdmin, kAdmin, ViewUpgrade, ApplyUpgrade},
      {"wizard", kAdmin, kAdmin, nullptr, ApplyWizard},
      {"setup1", kAdmin, kAdmin, nullptr, ApplySetup1},
      {"setup2", kAdmin, kAdmin, ViewSetupDomains, ApplySetup2},
      {"setup3", kAdmin, kAdmin, nullptr, ApplySetup3},
      {"setup4", kAdmin, kAdmin, ViewSetupDomains, ApplySetup4},
      {"setup5", kAdmin, kAdmin, nullptr, ApplySetup5},
      {"setup6", kAdmin, kAdmin, nullptr, ApplySetup6},
      {"setup7", kAdmin, kAdmin, nullptr, ApplySetup7},
      {"user", kUser, kUser, ViewUser, ApplyUser},
      {"listselector", kDomain, kAdmin, ViewListSelector},
      {"noop", kNone, kAdmin, kServerViewNoop},
      {"version", kNone, kAdmin, kServerViewVersion},
      {"point.gif", kNone, kAdmin, kServerViewPointGif},
      {"i_defaultfoot.incl", kNone, kAdmin},
      {"i_defaulthead.incl", kNone, kAdmin},
      {"index", kDomain, kAdmin, ViewHome},
      {"script.js", kNone, kAdmin},
      {"rsa.js", kNone, kAdmin},
      {"indicator.gif", kNone, kAdmin},
      {"jquery.min.js", kNone, kAdmin},
      {"mailboxbrowser", kAdmin, kAdmin, ViewMailboxBrowser, nullptr, kOpenMailbox},
      // The logout's page shows a button whose post ends the session.
      {"logout", kUser, kNone, nullptr, kServerApplyLogout},
  };
}
