"""The administration's login in headless Chromium against the real tarnquill and a stand-in for
the mail server's CLI: a browser on another host (this machine's own address other than
loopback) is sent to HTTPS and logs in there; on the filter's own host the login form enciphers
the password on plain HTTP (http/rsa.js) and the server deciphers it; each kind of account lands
on its page or is refused with its message; a challenge is good once; the same password never
posts the same text; HTTPS logs in with the password itself; the logout ends the session.

Two filters run, one for each way the settings restrict logins: personal settings off (users
refused, administrators let in), and domain settings off (users let in, domain administrators
made users) with plain-HTTP logins allowed from every host. Screenshots are kept as
artifacts."""

import unittest

import harness
from cli_standin import CLIStandIn

DOMAIN = "mail.example.test"  # the main domain of tests/fixtures/base
FILTER_ACCOUNT = "filter@" + DOMAIN
PASSWORD = "open sesame"  # a blank inside: the split after the challenge must keep it
PRINTED_PASSWORD = '"open sesame"'  # as the filter's CLI command writes it

ADMIN = "admin@" + DOMAIN
DOMAIN_ADMIN = "dom@" + DOMAIN
USER = "postmaster@" + DOMAIN  # an account of the fixture, in the scanned main domain
STRANGER = "stranger@elsewhere.test"  # outside the server's domains: not scanned
NO_WEB = "noweb@" + DOMAIN
LEAVER = "leaver@" + DOMAIN

# account: (rights, WebUser session the mail server makes for it or None)
ACCOUNTS = {
    ADMIN: ("(Master)", "sadmin"),
    DOMAIN_ADMIN: ("(Domain, BasicSettings)", "sdom"),
    USER: ("()", "suser"),
    STRANGER: ("()", "sstranger"),
    NO_WEB: ("(Master)", None),
    LEAVER: ("(Master)", "sleaver"),
}


def cli_answers():
    answers = {"GetAccountRights " + FILTER_ACCOUNT: "201 (Master)"}
    for account, (rights, session) in ACCOUNTS.items():
        answers["Route " + account] = '201 (LOCAL, "%s")' % account
        answers["VerifyAccountPassword %s PASSWORD %s" % (account, PRINTED_PASSWORD)] = "200 OK"
        answers["GetAccountRights " + account] = "201 " + rights
        for address in ("127.0.0.1", OWN_ADDRESS):
            create = "CreateWebUserSession %s ADDRESS %s" % (account, address)
            answers[create] = ("512 no Web access for this account" if session is None
                               else "201 " + session)
        if session is not None:
            answers["GetWebUserSession " + session] = '201 {fullAccountName="%s";}' % account
    return answers


OWN_ADDRESS = None  # this machine's address other than loopback, found by setUpModule

BROWSER = None  # one Chromium for every test; it accepts the filters' own certificates


def setUpModule():
    global BROWSER, OWN_ADDRESS
    OWN_ADDRESS = harness.own_address()
    BROWSER = harness.Browser("login", flags=["--ignore-certificate-errors"])


def tearDownModule():
    if BROWSER is not None:
        BROWSER.close()


class FilterWithLogin(unittest.TestCase):
    """The real tarnquill on a copy of the fixture base folder with the given settings, one for
    the whole class."""

    SETTINGS = ""
    NAME = "login"

    @classmethod
    def setUpClass(cls):
        cls.cli = CLIStandIn(cli_answers())
        try:
            cls.server = harness.TarnquillServer(
                cls.NAME + "-tarnquill", cls.cli.port,
                settings='cgaccount = "%s"; %s' % (FILTER_ACCOUNT, cls.SETTINGS))
        except Exception:
            cls.cli.close()
            raise
        cls.browser = BROWSER
        try:
            cls.server.wait_until_listening()
        except Exception:
            cls.tearDownClass()
            raise
        cls.port = cls.server.port
        cls.program = cls.server.program

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            cls.cli.close()

    def url(self, path, https=False, host="127.0.0.1"):
        return "%s://%s:%d%s" % ("https" if https else "http", host, self.port, path)

    def from_another_host(self):
        """This machine's own address other than loopback, or a skip when it has none."""
        if OWN_ADDRESS is None:
            self.skipTest("this machine has no address other than loopback")
        return OWN_ADDRESS

    def path(self):
        return self.browser.run_script("return location.pathname;")

    def load(self, path, https=False, host="127.0.0.1"):
        b = self.browser
        b.load(self.url(path, https, host))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message="page %s did not load" % path)

    def message(self, kind):
        """The text of the frame's success or failure box, or None."""
        return self.browser.run_script(
            "const m = document.querySelector('#tq-content > .tq-%s'); "
            "return m ? m.textContent.trim() : null;" % kind)

    def submit_and_wait(self):
        """Submits the login form and waits for the page that answers it."""
        b = self.browser
        b.run_script("window.tqBeforeSubmit = true;")
        b.submit("#tq-login")
        b.wait_until(lambda br: br.run_script(
            "return window.tqBeforeSubmit === undefined && document.readyState === 'complete';"),
            message="no page answered the login")
        b.assert_no_alert()

    def log_in(self, account, password=PASSWORD, https=False, host="127.0.0.1"):
        self.load("/login", https, host)
        self.browser.fill_form({"username": account, "password": password}, form="#tq-login")
        self.submit_and_wait()


class PersonalSettingsOff(FilterWithLogin):
    SETTINGS = "allowusersettings = NO;"
    NAME = "login-users-off"

    def test_plain_form_carries_the_key_and_says_https_is_safer(self):
        self.load("/login")
        b = self.browser
        for name in ("pk_key", "pk_mod", "pk_data", "pk_time", "auth"):
            self.assertEqual(b.find("#tq-login [name=%s]" % name).get_attribute("type"), "hidden")
        self.assertRegex(b.find("[name=pk_data]").get_attribute("value"), r"^\d+$")
        self.assertIn("safe way in", b.find("#tq-https-note").text)
        self.assertEqual(b.find("#tq-https-note a").get_attribute("href"),
                         self.url("/login", https=True))
        self.assertEqual(b.run_script("return typeof rsaSealLoginForm;"), "function")
        b.screenshot(self.NAME + "-form")

    def test_server_administrator_lands_on_the_index(self):
        self.log_in(ADMIN)
        self.assertEqual(self.path(), "/Session/sadmin/")
        self.assertEqual(self.browser.driver.title, "Tarnquill - Home")
        self.assertIn(ADMIN, self.browser.find("#tq-user").text)
        self.assertIn("server administrator", self.browser.find("#tq-user").text)
        # The server deciphered the very password typed, blank included.
        self.assertGreaterEqual(
            self.cli.count("VerifyAccountPassword %s PASSWORD %s" % (ADMIN, PRINTED_PASSWORD)), 1)
        self.browser.screenshot(self.NAME + "-admin-index")

    def test_domain_administrator_lands_on_the_domain_home(self):
        self.log_in(DOMAIN_ADMIN)
        # The home page of a domain administrator: the domain's own pages, with the menu.
        self.assertEqual(self.path(), "/Session/sdom/")
        self.assertEqual(self.browser.driver.title, "Tarnquill - Home")
        self.assertIn("domain administrator", self.browser.find("#tq-user").text)

    def test_refusals_show_the_form_again_with_their_message(self):
        cases = [
            (USER, PASSWORD, "Personal settings are switched off on this server."),
            (ADMIN, "guess", "Invalid user name or password."),
            (NO_WEB, PASSWORD, "The mail server refused a Web session for this account."),
        ]
        for account, password, text in cases:
            with self.subTest(account=account, password=password):
                self.log_in(account, password)
                self.assertEqual(self.path(), "/login")
                self.assertEqual(self.message("failure"), text)
                self.assertEqual(self.browser.find("#tq-password").get_attribute("value"), "")
        self.assertIn('Login failed for "%s" from 127.0.0.1: InvalidUP' % ADMIN,
                      self.program.log())

    def test_a_challenge_is_good_for_one_login(self):
        self.load("/login")
        used = {name: self.browser.find("[name=%s]" % name).get_attribute("value")
                for name in ("pk_key", "pk_mod", "pk_data", "pk_time")}
        self.browser.fill_form({"username": ADMIN, "password": PASSWORD}, form="#tq-login")
        self.submit_and_wait()
        self.assertEqual(self.path(), "/Session/sadmin/")
        # A fresh form given the used challenge again, as a replayed post would carry it.
        self.load("/login")
        used.update({"username": ADMIN, "password": PASSWORD})
        self.browser.fill_form(used, form="#tq-login")
        self.submit_and_wait()
        self.assertEqual(self.path(), "/login")
        self.assertEqual(self.message("failure"), "The login form has expired. Please log in again.")

    def test_a_browser_on_another_host_logs_in_through_the_redirect(self):
        host = self.from_another_host()
        b = self.browser
        self.load("/login", host=host)
        self.assertEqual(b.run_script("return location.href;"), self.url("/login", True, host))
        self.assertEqual(b.run_script("return document.getElementsByName('pk_key').length;"), 0)
        b.fill_form({"username": ADMIN, "password": PASSWORD}, form="#tq-login")
        self.submit_and_wait()
        self.assertEqual(b.run_script("return location.href;"),
                         self.url("/Session/sadmin/", True, host))
        self.assertEqual(b.driver.title, "Tarnquill - Home")
        self.assertIn("Login of %s from %s at level 3" % (ADMIN, host), self.program.log())
        b.screenshot(self.NAME + "-redirected-login")

    def test_the_same_password_never_posts_the_same_text(self):
        # The form's own submit listener keeps what was posted, across the page change.
        posted = []
        for _ in range(2):
            self.load("/login")
            b = self.browser
            b.run_script("document.getElementById('tq-login').addEventListener('submit', e => "
                         "sessionStorage.setItem('auth', e.target.elements.auth.value));")
            b.fill_form({"username": ADMIN, "password": PASSWORD}, form="#tq-login")
            self.submit_and_wait()
            self.assertEqual(self.path(), "/Session/sadmin/")
            posted.append(b.run_script("return sessionStorage.getItem('auth');"))
        for auth in posted:
            self.assertRegex(auth, "^[0-9a-f]{512}$")  # one block of a 2048-bit key
        self.assertNotEqual(posted[0], posted[1])

    def test_https_posts_the_password_itself(self):
        self.load("/login", https=True)
        b = self.browser
        self.assertEqual(b.run_script("return document.getElementsByName('pk_key').length;"), 0)
        self.assertEqual(b.run_script("return document.getElementById('tq-https-note');"), None)
        self.log_in(ADMIN, https=True)
        self.assertEqual(b.run_script("return location.href;"), self.url("/Session/sadmin/", True))
        self.assertEqual(b.driver.title, "Tarnquill - Home")

    def test_logout_ends_the_session(self):
        self.log_in(LEAVER)
        self.assertEqual(self.path(), "/Session/sleaver/")
        self.browser.find("#tq-user a").click()
        self.browser.wait_until(lambda br: self.path() == "/login", message="no way back to /login")
        self.assertEqual(self.cli.count("KillWebUserSession sleaver"), 1)
        self.load("/Session/sleaver/")
        self.assertEqual(self.path(), "/login")


class DomainSettingsOff(FilterWithLogin):
    SETTINGS = "allowdomainsettings = NO; httpautoredirect = NEVER;"
    NAME = "login-domains-off"

    def test_plain_http_from_another_host_when_the_setting_allows_it(self):
        host = self.from_another_host()
        self.log_in(USER, host=host)
        self.assertEqual(self.browser.run_script("return location.href;"),
                         self.url("/Session/suser/user", host=host))
        self.assertGreaterEqual(
            self.cli.count("VerifyAccountPassword %s PASSWORD %s" % (USER, PRINTED_PASSWORD)), 1)

    def test_user_lands_on_the_own_page(self):
        self.log_in(USER)
        self.assertEqual(self.path(), "/Session/suser/user")

    def test_domain_administrator_is_let_in_as_a_user(self):
        self.log_in(DOMAIN_ADMIN)
        self.assertEqual(self.path(), "/Session/sdom/user")
        # A user's session: the statistics of the domain are closed to it.
        self.load("/Session/sdom/statistics")
        self.assertEqual(self.message("failure"), "You are not allowed to do this.")

    def test_account_outside_the_scanned_domains_is_refused(self):
        self.log_in(STRANGER)
        self.assertEqual(self.path(), "/login")
        self.assertEqual(self.message("failure"),
                         "Your account is not scanned by the spam filter.")


if __name__ == "__main__":
    harness.main()
