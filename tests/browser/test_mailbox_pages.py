"""The real tarnquill's mailbox browser, account selector and upgrade form in headless Chromium,
on a copy of the mail-server fixture (tests/fixtures/cgp) whose Web mail settings point at a
loopback page standing in for the mail server's Web mail. A server administrator walks from a
domain to an account to a mailbox with a non-ASCII name and lands in the Web mail; a domain
administrator searches the accounts of the own domain; the upgrade form saves its settings.
Screenshots are kept as artifacts."""

import os
import shutil
import tempfile
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

import harness
from test_admin_index import FakeCLI

ADMIN_SESSION = "w0admin"
ADMIN_ACCOUNT = "postmaster@mail.example.com"
DOMAIN_SESSION = "w0dom"
DOMAIN_ACCOUNT = "domadmin@example.org"
WEBMAIL_SESSION = "wm1"
# More accounts than the selector lists whole, so that it searches.
DOMAIN_ACCOUNTS = ["user%02d" % i for i in range(1, 30)] + ["o'brien", "x<y"]


def data_dictionary(keys):
    return "{" + "".join('"%s" = macnt; ' % key for key in keys) + "}"


class MailServerCLI(FakeCLI):
    """The CLI as these pages need it, answering for the fixture's accounts and mailboxes."""

    ANSWERS = {
        "GetWebUserSession " + ADMIN_SESSION: '201 {fullAccountName="%s";}' % ADMIN_ACCOUNT,
        "GetAccountRights " + ADMIN_ACCOUNT: "201 (Master)",
        "GetWebUserSession " + DOMAIN_SESSION: '201 {fullAccountName="%s";}' % DOMAIN_ACCOUNT,
        "GetAccountRights " + DOMAIN_ACCOUNT: "201 (Domain, BasicSettings)",
        "ListAccounts mail.example.com":
            "201 {bob = macnt; Alice = macnt; john = macnt; postmaster = macnt;}",
        "ListMailboxes john@mail.example.com":
            '201 {INBOX = {}; Sent = {}; "Entw&APw-rfe" = {}; "Archive/2010" = {};}',
        'CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN "***"':
            "201 " + WEBMAIL_SESSION,
        "ListAccounts example.org": "201 " + data_dictionary(DOMAIN_ACCOUNTS),
    }


class MailboxPagesTest(unittest.TestCase):
    # One program and one browser for all the cases: each would otherwise start both anew.
    @classmethod
    def setUpClass(cls):
        cls.cli = MailServerCLI()
        cls.webmail = harness.LoopbackServer({
            "/Session/%s/mailbox.wssp" % WEBMAIL_SESSION:
                ("text/html; charset=utf-8",
                 "<!DOCTYPE html><title>Web mail</title><p id=webmail>the mailbox</p>"),
        })
        cls.base = tempfile.mkdtemp(prefix="tq-mailbox-base-")
        cls.program = cls.browser = None
        try:
            shutil.copytree(harness.source_path("tests", "fixtures", "cgp"), cls.base,
                            dirs_exist_ok=True)
            shutil.copytree(os.path.join(harness.BUILD_DIR, "http"),
                            os.path.join(cls.base, "http"))
            webmail_port = urllib.parse.urlsplit(cls.webmail.url()).port
            with open(os.path.join(cls.base, "Settings", "HTTPU.settings"), "w") as f:
                f.write("{ Ports = { Listener = ({ PortNumber = 1; InitialSecurity = SSL; },"
                        " { PortNumber = %d; }); }; }\n" % webmail_port)
            listener = harness.listening_socket()
            cls.port = listener.getsockname()[1]
            data = os.path.join(cls.base, "data")
            os.makedirs(data, mode=0o700, exist_ok=True)
            with open(os.path.join(data, "tarnquill.settings"), "w") as f:
                f.write("{ httplistenport = %d; cliport = %d; useapop = NO;"
                        " allowdomainsettings = YES; }\n" % (cls.port, cls.cli.port))
            program = os.path.join(cls.base, "tarnquill")
            os.symlink(os.path.join(harness.BUILD_DIR, "tarnquill"), program)
            cls.program = harness.Program([program], "mailbox-pages-tarnquill", cwd=cls.base,
                                          ends_with_input=True, listeners=[listener])
            cls.program.wait_for_port(cls.port, line=f"* Httpd: Starting on port {cls.port}")
            cls.browser = harness.Browser("mailbox-pages")
            cls.main_window = cls.browser.driver.current_window_handle
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser is not None:
            cls.browser.close()
        if cls.program is not None:
            cls.program.stop()
        cls.webmail.stop()
        cls.cli.close()
        shutil.rmtree(cls.base, ignore_errors=True)

    def tearDown(self):
        # Back to one window for the next case.
        driver = self.browser.driver
        for handle in driver.window_handles:
            if handle != self.main_window:
                driver.switch_to.window(handle)
                driver.close()
        driver.switch_to.window(self.main_window)

    def page(self, session, name):
        return f"http://127.0.0.1:{self.port}/Session/{session}/{name}"

    def loaded(self):
        self.browser.wait_until(
            lambda b: b.run_script("return document.readyState") == "complete",
            message="the page did not finish loading")
        self.browser.assert_no_alert()

    def buttons(self, column):
        return [e.text for e in self.browser.driver.find_elements(
            By.CSS_SELECTOR, f"#{column} li button")]

    def click(self, column, text):
        for button in self.browser.driver.find_elements(By.CSS_SELECTOR, f"#{column} li button"):
            if button.text == text:
                button.click()
                return
        raise AssertionError(f"no button {text!r} in {column}")

    def test_walk_to_a_mailbox_and_open_it_in_the_web_mail(self):
        b = self.browser
        b.load(self.page(ADMIN_SESSION, "mailboxbrowser"))
        self.loaded()
        self.assertEqual(b.driver.title, "Tarnquill - Mailboxes")
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "Mailboxes")
        self.assertIn("mail.example.com", self.buttons("tq-domains"))
        self.assertIn("example.org", self.buttons("tq-domains"))

        self.click("tq-domains", "mail.example.com")
        b.wait_until(lambda _: self.buttons("tq-accounts"), message="no accounts shown")
        self.assertEqual(self.buttons("tq-accounts"), ["Alice", "bob", "john", "postmaster"])
        self.click("tq-accounts", "john")
        b.wait_until(lambda _: self.buttons("tq-mailboxes"), message="no mailboxes shown")
        self.assertEqual(self.buttons("tq-mailboxes"),
                         ["Archive/2010", "Entw\u00fcrfe", "INBOX", "Sent"])
        b.screenshot("browser")

        main = self.main_window
        self.click("tq-mailboxes", "Entw\u00fcrfe")
        b.wait_until(lambda br: len(br.driver.window_handles) == 2,
                     message="the mailbox did not open in a new window")
        b.driver.switch_to.window([h for h in b.driver.window_handles if h != main][0])
        b.wait_until(lambda br: br.driver.current_url.startswith(self.webmail.url()),
                     message="the new window did not reach the Web mail")
        self.assertEqual(
            b.driver.current_url,
            self.webmail.url(f"/Session/{WEBMAIL_SESSION}/mailbox.wssp?mailbox=Entw%C3%BCrfe"))
        self.assertEqual(b.find("#webmail").text, "the mailbox")
        b.driver.switch_to.window(main)
        # The page that opened the mailbox is not left busy.
        self.assertNotIn("tq-busy", b.run_script("return document.body.className;"))
        opened = self.cli.received().count(
            'CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN "***"')
        self.assertEqual(opened, 1)

        # The opening's address alone shows the browser and makes no Web mail session: only the
        # page's post opens a mailbox.
        b.load(self.page(ADMIN_SESSION,
                         "mailboxbrowser?account=john%40mail.example.com&mailbox=INBOX"))
        self.loaded()
        self.assertEqual(b.driver.title, "Tarnquill - Mailboxes")
        self.assertIn("mail.example.com", self.buttons("tq-domains"))
        self.assertEqual(self.cli.received().count(
            'CreateWebUserSession john@mail.example.com ADDRESS 127.0.0.1 SKIN "***"'), opened)

    def test_domain_administrator_searches_the_own_domain(self):
        b = self.browser
        # Another domain asked for in the address: the own domain is shown all the same.
        b.load(self.page(DOMAIN_SESSION, "listselector?listowner=mail.example.com"))
        self.loaded()
        self.assertEqual(b.find("#tq-count").text, str(len(DOMAIN_ACCOUNTS)))
        self.assertEqual([o.get_attribute("value") for o in
                          b.driver.find_elements(By.CSS_SELECTOR, "#tq-domain option")],
                         ["example.org"])
        self.assertEqual(b.find("#tq-accountlist li").text,
                         "Type a part of a name to find its account.")

        def matches():
            # Read in one go: the list is replaced whole when an answer arrives.
            return b.run_script("return Array.from(document.querySelectorAll("
                                "'#tq-accountlist a'), a => a.textContent);")

        b.find("#tq-search").send_keys("USER1")
        b.wait_until(lambda _: len(matches()) == 10, message="the search found no accounts")
        self.assertEqual(matches(), ["user%02d" % i for i in range(10, 20)])
        link = b.find("#tq-accountlist a").get_attribute("href")
        self.assertTrue(link.endswith(f"/Session/{DOMAIN_SESSION}/user?listowner=user10%40example.org"),
                        link)
        b.screenshot("selector")

        search = b.find("#tq-search")
        search.clear()
        search.send_keys("o'b")
        b.wait_until(lambda _: matches() == ["o'brien"], message="the apostrophe was not found")
        search.clear()
        search.send_keys("x<")
        b.wait_until(lambda _: matches() == ["x<y"], message="the \"<\" was not found")
        self.assertNotIn("ListAccounts mail.example.com", self.cli.received())
        self.assertEqual(self.cli.count("ListAccounts example.org"), 1)

    def test_upgrade_form_saves_its_settings(self):
        b = self.browser
        b.load(self.page(ADMIN_SESSION, "upgrade"))
        self.loaded()
        self.assertEqual(b.driver.title, "Tarnquill - Upgrade")
        self.assertEqual(b.find("#tq-proxypassword").get_attribute("value"), "********")
        b.fill_form({"usehttpproxy": True, "httpproxyhost": "proxy.example.com",
                     "httpproxyport": "3128"}, "#tq-upgrade")
        b.submit("#tq-upgrade")
        b.wait_until(lambda br: br.driver.find_elements(By.CSS_SELECTOR, ".tq-success"),
                     message="no answer to the form")
        self.assertEqual(b.find(".tq-success").text, "Your settings have been saved.")
        self.assertEqual(b.find("#tq-proxyhost").get_attribute("value"), "proxy.example.com")
        self.assertTrue(b.find("input[name=usehttpproxy]").is_selected())
        self.assertFalse(b.find("input[name=httpproxyauth]").is_selected())
        b.screenshot("upgrade")


if __name__ == "__main__":
    harness.main()
