// The Drop settings page against a real Dovecot on loopback: the filter's account logs in and
// selects every mailbox the form names; good mailboxes save, a missing one, the mailboxes of
// another account, a dead port and a wrong password refuse the save with the server's answers.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/dovecot_server.h"
#include "support/handed_port.h"
#include "support/settings_values.h"
#include "webadmin/drop_page.h"
#include "webadmin/page_server.h"

namespace {

using pagetest::Form;
using pagetest::kFilterAccount;
using pagetest::kFilterPassword;

const std::string kMessage =
    "From: someone@example.test\r\nTo: tq@example.test\r\nSubject: training\r\n\r\nbody\r\n";

// Dovecot ends its answers with the time they took, " (0.001 + 0.000 secs)"; left out here.
std::string WithoutTimes(const std::string& message) {
  // Matches the bracketed times, with any number of terms joined by a plus, and removes them with
  // the space before them.
  static const std::regex kTimes(" \\([0-9.]+( \\+ [0-9.]+)* secs\\)");
  return std::regex_replace(message, kTimes, "");
}

class DropDovecot : public pagetest::PageServer {
 protected:
  void SetUp() override {
    // Each mailbox gets a message appended, which gives the tests mailboxes that can be selected.
    // An ASSERT here returns before the page server is set up if the server is not available.
    ASSERT_TRUE(dovecot_.Available()) << dovecot_.Error();
    for (const char* mailbox :
         {"Drop/Spam", "Drop/Good", "Learned/Spam", "Stage/Spam", "Stage/Good"})
      ASSERT_TRUE(testsupport::ImapAppend(dovecot_.Port(), kFilterAccount, kFilterPassword, mailbox,
                                          kMessage));
    PageServer::SetUp();
    // The filter's IMAP password must match the account the server was started with; each case
    // below sets it again.
    testsupport::SetSetting(TheSettings(), "cgpassword", kFilterPassword);
  }

  // The page's form for the test's server with the given fields changed.
  Form DropForm(const Form& changes) const {
    // Both move options start as NO, so their mailboxes are named but not selected unless a case
    // turns a move on.
    Form form = {{"apply", "1"},
                 {"drop_enabled", "1"},
                 {"drop_ip", "127.0.0.1"},
                 {"drop_imapport", std::to_string(dovecot_.Port())},
                 {"drop_spambox", "Drop/Spam"},
                 {"drop_goodbox", "Drop/Good"},
                 {"drop_movespam", "NO"},
                 {"drop_movespambox", "Drop_Backup/Spam"},
                 {"drop_movegood", "NO"},
                 {"drop_movegoodbox", "Drop_Backup/Good"}};
    for (const auto& change : changes) {
      bool replaced = false;
      for (auto& field : form)
        if (field.first == change.first) replaced = (field.second = change.second, true);
      if (!replaced) form.push_back(change);
    }
    return form;
  }

  // Started for the filter's account and password, the only account whose mailboxes the cases
  // expect to select.
  testsupport::DovecotServer dovecot_{kFilterAccount, kFilterPassword};
};

TEST_F(DropDovecot, EveryNamedMailboxIsSelectedBeforeSaving) {
  struct Case {
    const char* what;
    Form changes;
    const char* password;
    std::string message;
    // Cases whose login fails expect 0 resets; all others, failed saves included, expect 1.
    int resets;  // the Drop sessions are asked to reconnect after every login that worked
  };
  const std::string kNotSaved = "failed: Your settings have not been saved.: ";
  // A local port that refuses connections, standing in for an IMAP server that is down.
  const testsupport::RefusingPort refusing;
  const int deadPort = refusing.Port();
  // Only mailboxes whose option is on are selected: with movespam NO, Wrong/Name is never tried,
  // while Learned/None is tried because movegood is YES. An account name makes every mailbox name
  // start with ~owner/, which the server rejects. Dovecot's quotes and apostrophes come back
  // HTML-escaped.
  const Case kCases[] = {
      {"good mailboxes", {}, kFilterPassword, "ok: Your settings have been saved.", 1},
      {"with the move and staging mailboxes",
       {{"drop_movespam", "YES"},
        {"drop_movespambox", "Learned/Spam"},
        {"drop_helper_enabled", "1"},
        {"drop_scanspambox", "Stage/Spam"},
        {"drop_scangoodbox", "Stage/Good"}},
       kFilterPassword,
       "ok: Your settings have been saved.",
       1},
      {"a missing mailbox",
       {{"drop_goodbox", "Drop/Nothing"}},
       kFilterPassword,
       kNotSaved + "<br>The mailbox cannot be selected.: &quot;Drop/Nothing&quot; "
                   "(Mailbox doesn&#39;t exist: Drop/Nothing.)",
       1},
      {"two missing mailboxes; the move mailbox of spam is not moved to",
       {{"drop_spambox", "Drop/None"},
        {"drop_movegood", "YES"},
        {"drop_movegoodbox", "Learned/None"},
        {"drop_movespambox", "Wrong/Name"}},
       kFilterPassword,
       kNotSaved + "<br>The mailbox cannot be selected.: &quot;Drop/None&quot; "
                   "(Mailbox doesn&#39;t exist: Drop/None.)"
                   "<br>The mailbox cannot be selected.: &quot;Learned/None&quot; "
                   "(Mailbox doesn&#39;t exist: Learned/None.)",
       1},
      {"another account's mailboxes",
       {{"drop_imapaccount", "owner"}},
       kFilterPassword,
       kNotSaved + "<br>The mailbox cannot be selected.: &quot;~owner/Drop/Spam&quot; "
                   "([CANNOT] Invalid mailbox name: Begins with &#39;~&#39;.)"
                   "<br>The mailbox cannot be selected.: &quot;~owner/Drop/Good&quot; "
                   "([CANNOT] Invalid mailbox name: Begins with &#39;~&#39;.)",
       1},
      {"a dead port",
       {{"drop_imapport", std::to_string(deadPort)}},
       kFilterPassword,
       kNotSaved +
           "<br>Unable to connect to the IMAP server. 127.0.0.1:" + std::to_string(deadPort),
       0},
      {"a wrong password",
       {},
       "not the password",
       kNotSaved + "<br>The IMAP server refused the request. ([AUTHENTICATIONFAILED] "
                   "Authentication failed.)",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testsupport::SetSetting(TheSettings(), "cgpassword", c.password);
    // Cleared per case so the count reflects only this post.
    app_.dropResets = 0;
    const std::string before = SavedFile();
    EXPECT_EQ(WithoutTimes(PostAndMessage("serveradmin", "drop", DropForm(c.changes))), c.message);
    EXPECT_EQ(app_.dropResets, c.resets);
    // A case counts as saved when its expected message starts with "ok:"; only then must the saved
    // file change.
    const bool saved = c.message.rfind("ok:", 0) == 0;
    EXPECT_EQ(SavedFile() != before, saved);
    if (saved) {
      // The saved file holds the port of the test's server.
      EXPECT_NE(SavedFile().find("drop_imapport = " + std::to_string(dovecot_.Port())),
                std::string::npos);
    }
  }
}

}  // namespace
