"""The real tarnquill's administration index in headless Chromium: a server administrator who
comes from the mail server's own Web interface (a WebUser session in the path, confirmed through
a stand-in for the mail server's CLI) sees the index page in its frame, with the style sheet,
jQuery, the page script and the images loaded. The screenshot is kept as an artifact."""

import shutil
import unittest

import harness
from cli_standin import CLIStandIn

ADMIN_SESSION = "w0admin"
ADMIN_ACCOUNT = "postmaster@example.test"


class AdminIndexTest(unittest.TestCase):
    def setUp(self):
        # The mail server's CLI as far as the administration's sessions need it: the WebUser
        # session ADMIN_SESSION belongs to ADMIN_ACCOUNT, whose rights hold "Master".
        self.cli = CLIStandIn({
            "GetWebUserSession " + ADMIN_SESSION: '201 {fullAccountName="%s";}' % ADMIN_ACCOUNT,
            "GetAccountRights " + ADMIN_ACCOUNT: "201 (Master)",
        })
        self.port = harness.free_port()
        self.base, program = harness.filter_base(
            "httplistenport = %d; cliport = %d; useapop = NO;" % (self.port, self.cli.port),
            prefix="tq-admin-base-")
        self.program = harness.Program([program], "admin-index-tarnquill", cwd=self.base,
                                       ends_with_input=True)
        self.browser = None

    def tearDown(self):
        if self.browser is not None:
            self.browser.close()
        self.program.stop()
        self.cli.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def test_index_page_in_its_frame(self):
        self.program.wait_for_port(self.port)
        self.browser = harness.Browser("admin-index")
        b = self.browser
        b.load(f"http://127.0.0.1:{self.port}/Session/{ADMIN_SESSION}/")
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message="the index page did not finish loading")
        b.assert_no_alert()
        self.assertEqual(b.driver.title, "Tarnquill - Home")
        self.assertEqual(b.find("h1").text, "Tarnquill administration")
        self.assertIn(ADMIN_ACCOUNT, b.find("#tq-user").text)
        # The frame's script marked the page in the menu; the style sheet and jQuery arrived.
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "Home")
        self.assertEqual(b.run_script("return typeof jQuery;"), "function")
        self.assertEqual(b.run_script(
            "return getComputedStyle(document.getElementById('tq-header')).display;"), "flex")
        self.assertEqual(b.run_script("return document.getElementById('tq-busy').naturalWidth;"),
                         16)
        self.assertEqual(b.run_script(
            "return document.querySelector('meta[name=referrer]').content;"), "no-referrer")
        self.assertIn("on", b.find("table.tq-status").text)
        shot = b.screenshot("index")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertIn("GetAccountRights " + ADMIN_ACCOUNT, self.cli.received())


if __name__ == "__main__":
    harness.main()
