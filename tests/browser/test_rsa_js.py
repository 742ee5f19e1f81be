"""http/rsa.js in Chromium: the texts that the server's decipher is checked against in
tests/httpd/login_key_test.cpp, enciphered by the script under a key made by OpenSSL and
deciphered by OpenSSL (RSA-OAEP with SHA-256), each twice with different results; and the login
form's sealing (the "auth" field filled, the password itself never posted over plain HTTP)."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness

FAILURE_TEXT = "The password could not be enciphered"
KEY_BITS = 2048


def read_texts():
    """The texts of tests/browser/rsa_login_texts.txt, "challenge password" each."""
    with open(harness.source_path("tests", "browser", "rsa_login_texts.txt"),
              encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]


class OpenSSLKey:
    """An RSA key made by the openssl command in a folder of its own, which deciphers blocks
    as the server does."""

    def __init__(self, bits):
        self.folder = tempfile.mkdtemp(prefix="tq-rsa-js-")
        self.path = os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:%d" % bits, "-out", self.path],
                       check=True, capture_output=True)
        out = subprocess.run(["openssl", "rsa", "-in", self.path, "-noout", "-modulus"],
                             check=True, capture_output=True, text=True).stdout
        self.modulus = out.strip().split("=", 1)[1].lower()
        self.exponent = "010001"  # the openssl command's default

    def decipher(self, auth):
        """The bytes of blank-separated hexadecimal blocks; raises on a block that is no OAEP
        block of this key."""
        text = b""
        for block in auth.split(" "):
            text += subprocess.run(
                ["openssl", "pkeyutl", "-decrypt", "-inkey", self.path,
                 "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                 "-pkeyopt", "rsa_mgf1_md:sha256"],
                input=bytes.fromhex(block), check=True, capture_output=True).stdout
        return text

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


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
        cls.texts = read_texts()
        cls.key = OpenSSLKey(KEY_BITS)
        with open(harness.source_path("http", "rsa.js"), "rb") as f:
            script = f.read()
        cls.challenge, cls.password = cls.texts[5].split(" ", 1)
        cls.server = harness.LoopbackServer({
            "/rsa.js": ("application/javascript", script),
            "/login": ("text/html; charset=utf-8",
                       login_page(cls.key.exponent, cls.key.modulus, cls.challenge)),
            "/small": ("text/html; charset=utf-8", login_page("010001", "ff" * 255, "7")),
            "/https": ("text/html; charset=utf-8", login_page(None, None, None)),
        })
        cls.browser = harness.Browser("rsa_js")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        cls.key.close()

    def setUp(self):
        self.server.posts.clear()

    def test_every_text_comes_back_and_no_two_encipherings_are_alike(self):
        self.assertGreaterEqual(len(self.texts), 10)
        b = self.browser
        b.load(self.server.url("/login"))
        got = b.run_script("return arguments[0].map(t => [rsaEncipher(t, arguments[1], arguments[2]),"
                           " rsaEncipher(t, arguments[1], arguments[2])]);",
                           self.texts, self.key.exponent, self.key.modulus)
        for text, (first, second) in zip(self.texts, got):
            with self.subTest(plaintext=text):
                self.assertNotEqual(first, second)
                blocks = first.split(" ")
                room = KEY_BITS // 8 - 66
                self.assertEqual(len(blocks), -(-len(text.encode()) // room))
                for block in blocks + second.split(" "):
                    self.assertRegex(block, "^[0-9a-f]{%d}$" % (KEY_BITS // 4))
                self.assertEqual(self.key.decipher(first).decode("utf-8"), text)
                self.assertEqual(self.key.decipher(second).decode("utf-8"), text)
        auth = b.run_script("return rsaLoginAuth(arguments[0], arguments[1], arguments[2], "
                            "arguments[3]);",
                            " %s " % self.challenge, self.password, self.key.exponent,
                            self.key.modulus)
        self.assertEqual(self.key.decipher(auth).decode("utf-8"),
                         self.challenge + " " + self.password)

    def test_the_hash_of_the_padding(self):
        b = self.browser
        b.load(self.server.url("/login"))
        digests = b.run_script(
            "const hex = a => Array.from(a, x => x.toString(16).padStart(2, '0')).join('');"
            "return arguments[0].map(t => hex(rsaSha256(new TextEncoder().encode(t))));",
            ["", "abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "a" * 1000])
        self.assertEqual(digests, [
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3",
        ])

    def test_bad_keys_throw(self):
        b = self.browser
        b.load(self.server.url("/login"))
        for exponent, modulus in [("", self.key.modulus), ("10001", "xyz"),
                                  ("010001", "ff" * 255), ("2", self.key.modulus),
                                  ("1", self.key.modulus)]:
            with self.subTest(exponent=exponent, modulus=modulus[:16]):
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
        self.assertEqual(self.key.decipher(fields["auth"]).decode("utf-8"),
                         self.challenge + " " + self.password)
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
