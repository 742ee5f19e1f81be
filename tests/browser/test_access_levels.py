"""Each access level of the real tarnquill in headless Chromium, in a base folder laid out as
scripts/run.sh lays it out (its "http" folder a link into the build folder): every level lands
on a page it may use, with the menu; a refused request shows its text from the strings file
inside the normal page, with a way back; the server administrator's backups are made in and
listed from the base folder's "data".

Sessions are WebUser sessions of the mail server adopted by their rights through a stand-in for
its CLI. Screenshots are kept as artifacts."""

import os
import shutil

import harness
from test_admin_index import FakeCLI

DOMAIN = "mail.example.test"  # the main domain of tests/fixtures/base
ADMIN, ADMIN_SESSION = "postmaster@" + DOMAIN, "w3admin"
DOMAIN_ADMIN, DOMAIN_SESSION = "dom@" + DOMAIN, "w2dom"
USER, USER_SESSION = "user@" + DOMAIN, "w1user"

ACCESS_DENIED = "You are not allowed to do this."
UNKNOWN_DOMAIN = "This domain is not a domain of the mail server."


def level_answers():
    answers = {}
    for account, session, rights in ((ADMIN, ADMIN_SESSION, "(Master)"),
                                     (DOMAIN_ADMIN, DOMAIN_SESSION, "(Domain, BasicSettings)"),
                                     (USER, USER_SESSION, "()")):
        answers["GetWebUserSession " + session] = '201 {fullAccountName="%s";}' % account
        answers["GetAccountRights " + account] = "201 " + rights
        answers["Route " + account] = '201 (LOCAL, "%s")' % account
    return answers


class LevelsCLI(FakeCLI):
    ANSWERS = level_answers()


class AccessLevelsTest(harness.TarnquillTestCase):
    program_name = "access-levels-tarnquill"

    def make_cli(self):
        return LevelsCLI()

    def prepare_base(self, base):
        # As scripts/run.sh does: the Web files are the build's, reached through a link.
        shutil.rmtree(os.path.join(base, "http"))
        os.symlink(os.path.join(harness.BUILD_DIR, "http"), os.path.join(base, "http"))

    def open(self, name):
        self.server.wait_until_listening()
        self.browser = harness.Browser("access-" + name)

    def load(self, session, page=""):
        b = self.browser
        b.load(self.server.url(f"/Session/{session}/{page}"))
        self.wait_loaded(page or "home")

    def wait_loaded(self, what):
        self.browser.wait_until(
            lambda br: br.run_script("return document.readyState") == "complete",
            message=f"{what} did not finish loading")
        self.browser.assert_no_alert()

    def click(self, css):
        before = self.browser.run_script("return location.href;")
        self.browser.find(css).click()
        self.browser.wait_until(
            lambda br: br.run_script("return location.href;") != before,
            message=f"{css} led nowhere")
        self.wait_loaded(css)

    def menu(self):
        return [a.text for a in self.browser.driver.find_elements("css selector", "#tq-menu a")]

    def assert_refused(self, text):
        """A refusal inside the administration's frame: its text, the menu, a way back."""
        b = self.browser
        self.assertEqual(b.driver.title, "Tarnquill - Not allowed")
        self.assertEqual(b.find("#tq-content .tq-failure").text, text)
        self.assertTrue(self.menu())
        self.assertTrue(b.find("#tq-back").is_displayed())

    def test_server_administrator(self):
        self.open("server")
        b = self.browser
        self.load(ADMIN_SESSION)
        self.assertEqual(b.driver.title, "Tarnquill - Home")
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "Home")
        self.assertIn("General", self.menu())

        # Backups are made in the base folder's data and listed from there.
        self.load(ADMIN_SESSION, "database")
        b.find("input[name=createbackup]").click()
        b.wait_until(lambda br: br.run_script(
            "return document.querySelector('.tq-success') !== null && "
            "document.readyState === 'complete';"), message="no message after the backup")
        restorable = [o.get_attribute("value") for o in b.driver.find_elements(
            "css selector", "select[name=goodbackuptorestore] option")]
        backups = [name for name in restorable if name.startswith("g.db72.manual")]
        self.assertEqual(len(backups), 1, restorable)
        self.assertTrue(os.path.getsize(os.path.join(self.server.base, "data", backups[0])))
        b.screenshot("server-database")

        # A list owner that is no domain of the server: refused in the page, and Back returns.
        self.load(ADMIN_SESSION, "user?listowner=nowhere.test")
        self.assert_refused(UNKNOWN_DOMAIN)
        self.click("#tq-back")
        self.assertEqual(b.driver.title, "Tarnquill - Database")

    def test_domain_administrator(self):
        self.open("domain")
        b = self.browser
        self.load(DOMAIN_SESSION)
        self.assertEqual(b.driver.title, "Tarnquill - Home")
        self.assertIn(DOMAIN, b.find("p.tq-lead").text)
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "Home")
        menu = self.menu()
        for page in ("Home", "Database", "Statistics", "Accounts"):
            self.assertIn(page, menu)
        self.assertNotIn("General", menu)
        b.screenshot("domain-home")

        # The home page's links lead to pages the level may use.
        self.click("#tq-domain-pages a[href*=listowner]")
        self.assertEqual(b.find("h1").text, "Domain " + DOMAIN)
        self.load(DOMAIN_SESSION, "statistics")
        self.assertEqual(b.driver.title, "Tarnquill - Statistics")

        # A server administrator's page: refused in the page; Home leads back.
        self.load(DOMAIN_SESSION, "general")
        self.assert_refused(ACCESS_DENIED)
        b.screenshot("domain-refused")
        self.click("#tq-home")
        self.assertEqual(b.driver.title, "Tarnquill - Home")

    def test_user(self):
        self.open("user")
        b = self.browser
        self.load(USER_SESSION)
        self.assertEqual(b.driver.title, "Tarnquill - My lists")
        self.assertIn(USER, b.find("h1").text)
        self.assertEqual(self.menu(), ["My lists"])

        self.load(USER_SESSION, "database")
        self.assert_refused(ACCESS_DENIED)
        self.load(USER_SESSION, "user?listowner=x%40nowhere.test")
        self.assert_refused(UNKNOWN_DOMAIN)
        b.screenshot("user-refused")
        self.click("#tq-home")
        self.assertEqual(b.driver.title, "Tarnquill - My lists")


if __name__ == "__main__":
    harness.main()
