"""The general settings page of the real tarnquill in headless Chromium: a server administrator
(a WebUser session of the mail server adopted through a stand-in for its CLI) gives the
administration a new port; the filter saves it, listens there instead and sends the browser to
the new address, where the page shows the message once and the new port."""

import os
import shutil
import socket
import tempfile
import unittest

from selenium.webdriver.common.by import By

import harness
from test_admin_index import ADMIN_SESSION, FakeCLI


class GeneralPageTest(unittest.TestCase):
    def setUp(self):
        self.cli = FakeCLI()
        self.base = tempfile.mkdtemp(prefix="tq-general-base-")
        shutil.copytree(harness.source_path("tests", "fixtures", "base"), self.base,
                        dirs_exist_ok=True)
        shutil.copytree(os.path.join(harness.BUILD_DIR, "http"), os.path.join(self.base, "http"))
        self.port = harness.free_port()
        os.makedirs(os.path.join(self.base, "data"), mode=0o700)
        self.settings_file = os.path.join(self.base, "data", "tarnquill.settings")
        with open(self.settings_file, "w") as f:
            f.write("{ httplistenport = %d; cliport = %d; useapop = NO; }\n"
                    % (self.port, self.cli.port))
        program = os.path.join(self.base, "tarnquill")
        os.symlink(os.path.join(harness.BUILD_DIR, "tarnquill"), program)
        self.program = harness.Program([program], "general-page-tarnquill", cwd=self.base,
                                       ends_with_input=True)
        self.browser = None

    def tearDown(self):
        if self.browser is not None:
            self.browser.close()
        self.program.stop()
        self.cli.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def loaded(self, b):
        return b.run_script("return document.readyState") == "complete"

    def test_new_port_followed_by_the_browser(self):
        self.program.wait_for_port(self.port)
        self.browser = harness.Browser("general-page")
        b = self.browser
        b.load(f"http://127.0.0.1:{self.port}/Session/{ADMIN_SESSION}/general")
        b.wait_until(self.loaded, message="the general page did not load")
        self.assertEqual(b.driver.title, "Tarnquill - General settings")
        self.assertEqual(b.find("#httplistenport").get_attribute("value"), str(self.port))
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "General")

        new_port = harness.free_port()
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
        with open(self.settings_file) as f:
            self.assertRegex(f.read(), r"httplistenport\s*=\s*%d\s*;" % new_port)
        self.assertIn("Starting on port %d" % new_port, self.program.log())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()


if __name__ == "__main__":
    harness.main()
