"""The browser harness itself: pages from the loopback server, scripts, forms, alert dialogs,
screenshots, a started program serving pages on a socket handed to it, and the filter serving
its administration on the socket it was handed."""

import os
import socket
import sys
import tempfile
import unittest

import harness
from cli_standin import CLIStandIn

FORM_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>form</title></head><body>
<form id="f" method="post" action="/post" onsubmit="this.stamp.value = doubled(21); return true;">
  <input type="text" name="username">
  <input type="password" name="password">
  <input type="hidden" name="pk_time" value="">
  <input type="hidden" name="stamp" value="">
  <input type="checkbox" name="remember" value="YES">
  <select name="level"><option value="1">user</option><option value="3">admin</option></select>
  <input type="submit" name="login" value="Login">
</form>
<button id="warn" onclick="alert('careful: ' + document.title)">warn</button>
<script>function doubled(n) { return String(2 * n); }</script>
</body></html>"""


# A Web server on the listening socket handed to it as descriptor 3, serving the folder given.
SERVE_HANDED_SOCKET = """
import functools, http.server, socket, sys
server = http.server.HTTPServer(("127.0.0.1", 0), functools.partial(
    http.server.SimpleHTTPRequestHandler, directory=sys.argv[1]), bind_and_activate=False)
server.socket.close()
server.socket = socket.socket(fileno=3)
server.serve_forever()
"""


class HarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = harness.Browser("harness")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def test_form_posts_what_was_filled(self):
        with harness.LoopbackServer({"/form": ("text/html; charset=utf-8", FORM_PAGE)}) as server:
            b = self.browser
            b.load(server.url("/form"))
            self.assertEqual(b.run_script("return doubled(arguments[0]) + document.title;", 4),
                             "8form")
            b.fill_form({"username": "Ann Lee@example.com", "password": "p\u00e4ss w\u00f6rd",
                         "pk_time": "1700000000", "remember": True, "level": "3"}, form="#f")
            b.submit("#f")
            path, fields = server.wait_for_post()
            self.assertEqual(path, "/post")
            self.assertEqual(fields, {"username": "Ann Lee@example.com",
                                      "password": "p\u00e4ss w\u00f6rd", "pk_time": "1700000000",
                                      "stamp": "42", "remember": "YES", "level": "3",
                                      "login": "Login"})
            b.wait_until(lambda br: br.run_script("return !!document.getElementById('posted');"),
                         message="the answer page did not load")
            b.assert_no_alert()
            shot = b.screenshot("posted")
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_alert_dialog_is_reported(self):
        with harness.LoopbackServer({"/form": ("text/html; charset=utf-8", FORM_PAGE)}) as server:
            b = self.browser
            b.load(server.url("/form"))
            b.assert_no_alert()
            b.find("#warn").click()
            with self.assertRaisesRegex(AssertionError, "careful: form"):
                b.assert_no_alert()
            b.driver.switch_to.alert.dismiss()
            b.assert_no_alert()

    def test_started_program_serves_pages(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "index.html"), "w") as f:
                f.write("<!DOCTYPE html><title>started</title><p id=x>from a program</p>")
            listener = harness.listening_socket()
            port = listener.getsockname()[1]
            argv = [sys.executable, "-c", SERVE_HANDED_SOCKET, folder]
            with harness.Program(argv, "harness-http-server", listeners=[listener]) as program:
                program.wait_for_port(port)
                self.browser.load(f"http://127.0.0.1:{port}/")
                self.assertEqual(self.browser.find("#x").text, "from a program")
            self.assertIsNotNone(program.process.returncode)

    def test_filter_serves_on_the_sockets_it_was_handed(self):
        # The filter is handed its port and a spare one: it serves on the first, binds neither
        # itself, and keeps the spare one for a later move of its administration.
        cli = CLIStandIn({})
        try:
            server = harness.TarnquillServer("harness-handed-port", cli.port, spare_ports=1)
        except Exception:
            cli.close()
            raise
        try:
            server.wait_until_listening()
            self.assertEqual(harness.listening_ports(server.program.process.pid),
                             {server.port, server.spare_ports[0]})
            self.assertNotIn("Unable to listen", server.program.log())
            self.browser.load(server.url("/"))
            self.assertIn("Tarnquill", self.browser.driver.page_source)
        finally:
            server.stop()
            cli.close()
        with self.assertRaises(OSError):  # the ports closed with the program
            socket.create_connection(("127.0.0.1", server.port), timeout=2).close()

if __name__ == "__main__":
    harness.main()
