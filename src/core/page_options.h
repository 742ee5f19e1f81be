// The settings the Web administration's pages and the setup wizard's steps read, as typed
// records grouped by page or job. Each is filled when it is asked for (Settings::Read) from the
// schema's rows (core/settings_schema.h), so a field reads exactly what
// the getter of its type reads at that moment; a page that changes a key reads its record again
// after the change. The defaults are the empty values: a record is only ever made by a read.
#pragma once
#include <set>
#include <string>

#include "cgp/dataset.h"

// The setup wizard's choices of its mail-server steps (the domains, the junk rule, the Drop
// mailboxes' protection) and the filter's own account that its aliases and mailboxes point at.
struct SetupWizardOptions {
  bool w_alldomains = false;                // every local domain, else the chosen ones
  std::set<std::string> w_selecteddomains;  // the chosen domains
  bool w_allowoverride = false;             // users may override the junk rule
  bool w_markread = false;                  // the junk rule marks its mail read
  bool w_protectionlayer = false;           // the users see the Drop folders behind a layer
  bool w_denyselect = false;                // the users may not select the Drop folders
  std::string cgaccount;                    // the filter's account
};

// The users' junk mailbox: whether it is made, its name and whether it is locked.
struct JunkMailboxOptions {
  bool user_neverevercreatethejunkmailbox = false;
  std::string w_junkmbxname;
  bool w_lockmailbox = false;
};

// The text recognition switch as the General page stored it, checked before a save (the Web
// server's listener and certificate are AdminServerOptions, core/admin_server_options.h).
struct GeneralPageOptions {
  bool ocr_enabled = false;
};

// The Regex page's rule lists: shared handles of the stored values, so a change made through
// one changes the settings' value.
struct RegexPageOptions {
  cgp::DataSet userregex;
  cgp::DataSet serverregex;
};

// The rule definitions' state that the Home page shows.
struct HomePageOptions {
  bool updateserverregex = false;
  std::string serverregexversion;
};

// The Database page's token query.
struct DatabasePageOptions {
  bool m_doublecheckwithoutaccents = false;
};

// The list tester of the White/Blacklists page.
struct ListTesterOptions {
  bool scanexplicitrelayedusers = false;
};
