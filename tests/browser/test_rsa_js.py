"""http/rsa.js in Chromium: the known answers that the server's decipher is checked against in
tests/httpd/rsa_login_test.cpp, and the login form's sealing (the "auth" field filled, the
password itself never posted over plain HTTP)."""

import unittest

import harness

FAILURE_TEXT = "The password could not be enciphered"


def read_answers():
    """(exponent hex, modulus hex, [(plaintext, auth)]) from tests/browser/rsa_login_answers.txt."""
    key, rows = None, []
    with open(harness.source_path("tests", "browser", "rsa_login_answers.txt"),
              encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if fields[0] == "key":
                key = (fields[1], fields[2])
            else:
                rows.append((fields[0], fields[1]))
    return key[0], key[1], rows


def login_page(exponent, modulus, challenge):
    """A login form as the login template renders it on plain HTTP (HTTPS: no key fields)."""
    key_fields = "" if exponent is None else f"""
  <input type="hidden" name="pk_key" value="{exponent}">
  <input type="hidden" name="pk_mod" value="{modulus}">
  <input type="hidden" name="pk_data" value="{challenge}">
  <input type="hidden" name="pk_time" value="1700000000">
  <input type="hidden" name="auth" value="">"""
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>login</title><script src="/rsa.js"></script></head>
<body><form id="login" method="post" action="/login"
  onsubmit="return rsaSealLoginForm(this, '{FAILURE_TEXT}');">{key_fields}
  <input type="text" name="username">
  <input type="password" name="password">
  <input type="submit" name="login" value="Login">
</form></body></html>"""


class RsaScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exponent, cls.modulus, cls.rows = read_answers()
        with open(harness.source_path("http", "rsa.js"), "rb") as f:
            script = f.read()
        challenge, password = cls.rows[4][0].split(" ", 1)
        cls.challenge, cls.password, cls.auth = challenge, password, cls.rows[4][1]
        cls.server = harness.LoopbackServer({
            "/rsa.js": ("application/javascript", script),
            "/login": ("text/html; charset=utf-8",
                       login_page(cls.exponent, cls.modulus, challenge)),
            "/small": ("text/html; charset=utf-8", login_page(cls.exponent, "ff" * 15, "7")),
            "/https": ("text/html; charset=utf-8", login_page(None, None, None)),
        })
        cls.browser = harness.Browser("rsa_js")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()

    def setUp(self):
        self.server.posts.clear()

    def test_known_answers(self):
        self.assertGreaterEqual(len(self.rows), 10)
        b = self.browser
        b.load(self.server.url("/login"))
        got = b.run_script("return arguments[0].map(t => rsaEncipher(t, arguments[1], arguments[2]));",
                           [text for text, _ in self.rows], self.exponent, self.modulus)
        for (text, auth), answer in zip(self.rows, got):
            with self.subTest(plaintext=text):
                self.assertEqual(answer, auth)
        self.assertEqual(b.run_script("return rsaLoginAuth(arguments[0], arguments[1], "
                                      "arguments[2], arguments[3]);",
                                      self.challenge, self.password, self.exponent, self.modulus),
                         self.auth)

    def test_bad_keys_throw(self):
        b = self.browser
        b.load(self.server.url("/login"))
        for exponent, modulus in [("", self.modulus), ("10001", "xyz"), ("3", "ff" * 15)]:
            with self.subTest(exponent=exponent, modulus=modulus):
                message = b.run_script("try { rsaEncipher('1 a', arguments[0], arguments[1]); "
                                       "return ''; } catch (e) { return e.message; }",
                                       exponent, modulus)
                self.assertRegex(message, "^rsa.js: ")

    def test_login_form_posts_auth_not_password(self):
        b = self.browser
        b.load(self.server.url("/login"))
        b.fill_form({"username": "postmaster", "password": self.password}, form="#login")
        b.screenshot("login-filled")
        b.submit("#login")
        _, fields = self.server.wait_for_post()
        b.assert_no_alert()
        self.assertEqual(fields["auth"], self.auth)
        self.assertEqual(fields["password"], "")
        self.assertEqual((fields["username"], fields["pk_time"], fields["login"]),
                         ("postmaster", "1700000000", "Login"))

    def test_https_form_posts_password(self):
        b = self.browser
        b.load(self.server.url("/https"))
        b.fill_form({"username": "postmaster", "password": "pass word"}, form="#login")
        b.submit("#login")
        _, fields = self.server.wait_for_post()
        b.assert_no_alert()
        self.assertEqual(fields, {"username": "postmaster", "password": "pass word",
                                  "login": "Login"})

    def test_unusable_key_stops_the_form(self):
        b = self.browser
        b.load(self.server.url("/small"))
        b.fill_form({"username": "postmaster", "password": "secret"}, form="#login")
        # Listeners run after the onsubmit attribute: this one sees whether it cancelled.
        b.run_script("document.forms.login.addEventListener('submit', e => "
                     "window.outcome = e.defaultPrevented ? 'stopped' : 'sent');")
        b.submit("#login")
        self.assertEqual(b.alert_text(), FAILURE_TEXT)
        b.driver.switch_to.alert.accept()
        self.assertEqual(b.run_script("return [window.outcome, document.forms.login.password.value];"),
                         ["stopped", ""])
        self.assertEqual(self.server.posts, [])


if __name__ == "__main__":
    harness.main()
