"""The lists pages of the real tarnquill in headless Chromium. An account adds a white-list entry
whose comment holds a script; the server administrator's view of that account's lists shows the
comment as text (no dialog opens, nothing runs), and the address tester on the white and black
lists page finds the entry and names its owner.

Sessions are WebUser sessions of the mail server adopted by their rights through a stand-in for
its CLI (the login form is not used here): the account is a domain administrator editing their
own account's lists, the other session the server's administrator."""

import urllib.parse

import harness
from test_admin_index import FakeCLI

DOMAIN = "mail.example.test"  # the main domain of tests/fixtures/base
ACCOUNT = "dom@" + DOMAIN
ACCOUNT_SESSION = "w2dom"
ADMIN = "postmaster@" + DOMAIN
ADMIN_SESSION = "w3admin"
ENTRY = "sender@outside.test"
COMMENT = "<script>alert(1)</script>"


class ListsCLI(FakeCLI):
    ANSWERS = {
        "GetWebUserSession " + ACCOUNT_SESSION: '201 {fullAccountName="%s";}' % ACCOUNT,
        "GetAccountRights " + ACCOUNT: "201 (Domain, BasicSettings)",
        "GetWebUserSession " + ADMIN_SESSION: '201 {fullAccountName="%s";}' % ADMIN,
        "GetAccountRights " + ADMIN: "201 (Master)",
    }


class ListsPageTest(harness.TarnquillTestCase):
    program_name = "lists-page-tarnquill"

    def make_cli(self):
        return ListsCLI()

    def load(self, session, page):
        b = self.browser
        b.load(self.server.url(f"/Session/{session}/{page}"))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message=f"{page} did not finish loading")

    def test_comment_is_shown_as_text_to_the_administrator(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("lists-page")
        b = self.browser
        own_lists = "user?listowner=" + urllib.parse.quote(ACCOUNT)

        # The account adds the entry with its comment and saves.
        self.load(ACCOUNT_SESSION, own_lists)
        self.assertIn(ACCOUNT, b.find("h1").text)
        b.fill_form({"whitelist_add": ENTRY + ";" + COMMENT}, form="#tq-lists-form")
        b.submit("#tq-lists-form")
        b.wait_until(lambda br: br.run_script(
            "return document.querySelector('.tq-success') !== null && "
            "document.readyState === 'complete';"), message="no saved message after the post")
        b.assert_no_alert()

        # The administrator's view of the account's lists.
        self.load(ADMIN_SESSION, own_lists)
        b.assert_no_alert()
        self.assertEqual(b.find("#tq-whitelist").get_attribute("value"), ENTRY + ";" + COMMENT)
        self.assertTrue(b.find("#tq-whitelist").is_displayed())
        self.assertFalse(b.run_script(
            "return Array.from(document.scripts).some(s => s.text.indexOf('alert(1)') >= 0);"))
        b.screenshot("admin-view")

        # Editing the text: a removed or changed line is deleted before the lines are added.
        b.fill_form({"whitelist_add": ENTRY + ";changed\nother@outside.test"},
                    form="#tq-lists-form")
        b.submit("#tq-lists-form")
        b.wait_until(lambda br: br.run_script(
            "return document.querySelector('.tq-success') !== null && "
            "document.readyState === 'complete';"), message="no saved message after the edit")
        lines = b.find("#tq-whitelist").get_attribute("value").split("\n")
        self.assertEqual(sorted(lines), ["other@outside.test", ENTRY + ";changed"])

        # The tester on the server's page names the entry's owner, as text.
        self.load(ADMIN_SESSION, "whiteblacklists")
        b.fill_form({"test_address": ENTRY + "\nnobody@unknown.test"}, form="#tq-tester-form")
        b.submit("#tq-tester-form")
        b.wait_until(lambda br: br.find("#tq-test-result").text != "",
                     message="the tester gave no answer")
        self.assertEqual(b.find("#tq-test-result").text, ENTRY + " is whitelisted by " + ACCOUNT)
        b.assert_no_alert()
        b.screenshot("tester")


if __name__ == "__main__":
    harness.main()
