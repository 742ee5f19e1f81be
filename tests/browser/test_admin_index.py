"""The real tarnquill's administration index in headless Chromium: a server administrator who
comes from the mail server's own Web interface (a WebUser session in the path, confirmed through
a stand-in for the mail server's CLI) sees the index page in its frame, with the style sheet,
jQuery, the page script and the images loaded, and, the filter being new, the warning that its
token sets are too small, with a link to the training step. The screenshot is kept as an
artifact."""

import harness
from cli_standin import CLIStandIn

ADMIN_SESSION = "w0admin"
ADMIN_ACCOUNT = "postmaster@example.test"


class FakeCLI(CLIStandIn):
    """The mail server's CLI as far as the administration's sessions need it: any login is
    accepted, the WebUser session ADMIN_SESSION belongs to ADMIN_ACCOUNT, whose rights hold
    "Master"; any other command is refused. Subclasses give their own ANSWERS."""

    ANSWERS = {
        "GetWebUserSession " + ADMIN_SESSION: '201 {fullAccountName="%s";}' % ADMIN_ACCOUNT,
        "GetAccountRights " + ADMIN_ACCOUNT: "201 (Master)",
    }

    def __init__(self):
        super().__init__(self.ANSWERS)


class AdminIndexTest(harness.TarnquillTestCase):
    program_name = "admin-index-tarnquill"

    def make_cli(self):
        return FakeCLI()

    def test_index_page_in_its_frame(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("admin-index")
        b = self.browser
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/"))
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
            "return document.querySelector('meta[name=referrer]').content;"), "same-origin")
        self.assertIn("on", b.find("table.tq-status").text)
        # A new filter has learned nothing: the start's warning is on the page too, with the way
        # to the training step.
        warning = b.find("#tq-untrained")
        self.assertIn("WARNING, The database has not been trained enough.", warning.text)
        self.assertIn("The Good set holds 0 messages and the Spam set 0", warning.text)
        link = warning.find_element(harness.By.CSS_SELECTOR, "a")
        self.assertEqual(link.get_attribute("pathname"), f"/Session/{ADMIN_SESSION}/setup6")
        shot = b.screenshot("index")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertIn("GetAccountRights " + ADMIN_ACCOUNT, self.cli.received())


if __name__ == "__main__":
    harness.main()
