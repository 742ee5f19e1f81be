"""Cross-site posts against the real tarnquill in headless Chromium. A page of another site (a
loopback server on another port, so another origin) makes the browser post a form to the white
and black lists page of a session whose id it knows: the filter refuses it and nothing changes.
The administration's own forms still work, over plain HTTP and over HTTPS, and the logout link
posts the logout."""

import harness
from test_admin_index import ADMIN_SESSION, FakeCLI

ATTACK_ENTRY = "attacker@evil.test"


def attack_page(target):
    # What such a page does: a form the visitor never sees, sent as soon as the page loads.
    return ("<!DOCTYPE html><title>prize</title><body>"
            '<form id="attack" method="post" action="%s">'
            '<input type="hidden" name="apply" value="1">'
            '<input type="hidden" name="whitelist_add" value="%s">'
            '<input type="hidden" name="formtoken" value="guessed">'
            "</form><script>document.getElementById('attack').submit();</script>"
            % (target, ATTACK_ENTRY))


class CrossSitePostTest(harness.TarnquillTestCase):
    program_name = "cross-site-tarnquill"

    def make_cli(self):
        return FakeCLI()

    def url(self, path, https=False):
        return "%s://127.0.0.1:%d%s" % ("https" if https else "http", self.server.port, path)

    def load_lists(self, https=False):
        b = self.browser
        b.load(self.url("/Session/%s/whiteblacklists" % ADMIN_SESSION, https))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message="the lists page did not load")
        return b.find("#tq-whitelist").get_attribute("value")

    def save_entry(self, entry, https=False):
        b = self.browser
        self.load_lists(https)
        b.fill_form({"whitelist_add": entry}, form="#tq-lists-form")
        b.run_script("window.tqBeforeSubmit = true;")
        b.submit("#tq-lists-form")
        b.wait_until(lambda br: br.run_script(
            "return window.tqBeforeSubmit === undefined && document.readyState === 'complete';"),
            message="no page answered the post")
        self.assertIsNotNone(b.run_script("return document.querySelector('.tq-success');"),
                             b.run_script("return document.body.innerText;"))

    def test_foreign_page_is_refused_and_own_forms_work(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("cross-site-post", flags=["--ignore-certificate-errors"])
        b = self.browser
        target = self.url("/Session/%s/whiteblacklists" % ADMIN_SESSION)
        with harness.LoopbackServer({"/prize.html": ("text/html", attack_page(target))}) as other:
            b.load(other.url("/prize.html"))
            b.wait_until(lambda br: br.run_script("return location.href;") == target
                         and br.run_script("return document.readyState") == "complete",
                         message="the foreign form was not sent")
        self.assertEqual(b.driver.title, "403 Forbidden")
        b.screenshot("refused")
        self.assertIn("Refused a post to /whiteblacklists from another site",
                      self.server.program.log())
        self.assertNotIn(ATTACK_ENTRY, self.load_lists())

        # The administration's own forms, over HTTP and over HTTPS.
        self.save_entry("friend@plain.test")
        self.assertIn("friend@plain.test", self.load_lists())
        self.save_entry("friend@secure.test", https=True)
        self.assertIn("friend@secure.test", self.load_lists(https=True))
        self.assertNotIn(ATTACK_ENTRY, self.load_lists())
        b.screenshot("own-forms")

        # The header's logout link posts the logout form with the token.
        b.find("#tq-logout-link").click()
        b.wait_until(lambda br: br.run_script("return location.pathname;") == "/login",
                     message="the logout did not lead to the login")
        self.assertEqual(self.cli.count("KillWebUserSession " + ADMIN_SESSION), 1)


if __name__ == "__main__":
    harness.main()
