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

    def test_a_refused_value_keeps_the_form_as_posted(self):
        """A refused field is named and nothing is stored, but the form comes back as it was
        posted, the other edits kept and the refused field marked; port 0 is explained beside
        the field."""
        self.server.wait_until_listening()
        self.browser = harness.Browser("general-refused")
        b = self.browser
        b.load(f"http://127.0.0.1:{self.server.port}/Session/{ADMIN_SESSION}/general")
        b.wait_until(self.loaded, message="the general page did not load")
        self.assertIn("0: the port given on the command line", b.find("#httplistenport-note").text)
        with open(self.server.settings_path) as f:
            stored = f.read()
        statistics = b.find("#statistics").is_selected()

        b.fill_form({"subjectprefix": "[CHANGED]", "maxlines": "many"}, form="#tq-general")
        b.find("#statistics").click()
        b.submit(form="#tq-general")
        b.wait_until(lambda br: self.loaded(br) and br.driver.find_elements(
            By.CSS_SELECTOR, ".tq-message.tq-failure"), message="no refusal after the post")
        b.assert_no_alert()
        b.screenshot("refused")
        self.assertIn("Lines scanned per message at most", b.find(".tq-message.tq-failure").text)
        self.assertEqual(b.find("#subjectprefix").get_attribute("value"), "[CHANGED]")
        self.assertEqual(b.find("#maxlines").get_attribute("value"), "many")
        self.assertEqual(b.find("#statistics").is_selected(), not statistics)
        self.assertEqual(b.find("#maxlines").get_attribute("aria-invalid"), "true")
        self.assertIn("tq-refused", b.find("#maxlines").get_attribute("class"))
        self.assertEqual(b.find("#subjectprefix").get_attribute("aria-invalid"), None)
        self.assertEqual(b.run_script("return document.activeElement.id"), "maxlines")
        with open(self.server.settings_path) as f:
            self.assertEqual(f.read(), stored)

        # Mended and saved: the page then shows the stored values, nothing marked.
        b.fill_form({"maxlines": "5000"}, form="#tq-general")
        b.submit(form="#tq-general")
        b.wait_until(lambda br: self.loaded(br) and br.driver.find_elements(
            By.CSS_SELECTOR, ".tq-message.tq-success"), message="no saved message")
        self.assertEqual(b.find("#subjectprefix").get_attribute("value"), "[CHANGED]")
        self.assertEqual(b.driver.find_elements(By.CSS_SELECTOR, ".tq-refused"), [])

        # A number out of its range is refused with the range its field allows.
        b.fill_form({"httplistenport": "70000"}, form="#tq-general")
        b.submit(form="#tq-general")
        b.wait_until(lambda br: self.loaded(br) and br.driver.find_elements(
            By.CSS_SELECTOR, ".tq-message.tq-failure"), message="no refusal of port 70000")
        self.assertIn('This value is not accepted for the field "Port" (allowed: whole numbers '
                      'from 0 to 65535)', b.find(".tq-message.tq-failure").text)
        self.assertEqual(b.find("#httplistenport").get_attribute("value"), "70000")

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
