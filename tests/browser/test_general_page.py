"""The general settings page of the real tarnquill in headless Chromium: a server administrator
(a WebUser session of the mail server adopted through a stand-in for its CLI) gives the
administration a new port; the filter saves it, listens there instead and sends the browser to
the new address, where the page shows the message once and the new port."""

import socket
import unittest

from selenium.webdriver.common.by import By

import harness
from test_admin_index import ADMIN_SESSION, FakeCLI


class GeneralPageTest(unittest.TestCase):
    def setUp(self):
        self.cli = FakeCLI()
        # Handed its port and the one the test moves it to, both bound by the test.
        self.server = harness.TarnquillServer("general-page", self.cli.port, spare_ports=1)
        self.browser = None

    def tearDown(self):
        if self.browser is not None:
            self.browser.close()
        self.server.stop()
        self.cli.close()

    def loaded(self, b):
        return b.run_script("return document.readyState") == "complete"

    def test_new_port_followed_by_the_browser(self):
        self.server.wait_until_listening()
        self.port = self.server.port
        self.browser = harness.Browser("general-page")
        b = self.browser
        b.load(f"http://127.0.0.1:{self.port}/Session/{ADMIN_SESSION}/general")
        b.wait_until(self.loaded, message="the general page did not load")
        self.assertEqual(b.driver.title, "Tarnquill - General settings")
        self.assertEqual(b.find("#httplistenport").get_attribute("value"), str(self.port))
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "General")

        new_port = self.server.spare_ports[0]
        b.fill_form({"httplistenport": new_port}, form="#tq-general")
        b.submit(form="#tq-general")
        target = f"http://127.0.0.1:{new_port}/Session/{ADMIN_SESSION}/general"
        b.wait_until(lambda br: br.driver.current_url == target and self.loaded(br),
                     message="the browser was not sent to the new port")
        b.assert_no_alert()
        self.assertEqual(b.find(".tq-message.tq-success").text, "Your settings have been saved.")
        self.assertEqual(b.find("#httplistenport").get_attribute("value"), str(new_port))
        b.screenshot("new-port")

        # The message is shown once; the setting is in the file; the old port is closed.
        b.load(target)
        b.wait_until(self.loaded, message="the page did not load again")
        self.assertEqual(b.driver.find_elements(By.CSS_SELECTOR, ".tq-message"), [])
        with open(self.server.settings_path) as f:
            self.assertRegex(f.read(), r"httplistenport\s*=\s*%d\s*;" % new_port)
        self.assertIn("Starting on port %d" % new_port, self.server.program.log())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()


if __name__ == "__main__":
    harness.main()
