"""The rules page of the real tarnquill in headless Chromium, as a server administrator coming
from the mail server's own Web interface uses it: a rule added with the page's own script and
saved shows again with its score; a row removed with the page's button is gone after the next
save; the settings file holds what the page shows. The advanced scoring page saves as it is
shown. Screenshots are kept as artifacts."""

import unittest

import harness
from test_admin_index import ADMIN_SESSION, FakeCLI

SAVED = "Your settings have been saved."


class RulesPageTest(unittest.TestCase):
    def setUp(self):
        self.cli = FakeCLI()
        # Its administration listens on a socket the harness bound and handed to it.
        self.server = harness.TarnquillServer("rules-page", self.cli.port)
        self.browser = None

    def tearDown(self):
        if self.browser is not None:
            self.browser.close()
        self.server.stop()
        self.cli.close()

    def open(self, page):
        b = self.browser
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/{page}"))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message=f"the page {page} did not finish loading")
        b.assert_no_alert()

    def save(self, button="apply"):
        """Posts the form with the named submit button and waits for the page it leads to."""
        b = self.browser
        old = b.find("h1")
        b.run_script("const f = document.querySelector('form.tq-settings');"
                     "f.requestSubmit(f.querySelector('[name=' + arguments[0] + ']'));", button)
        b.wait_until(lambda br: self._stale(old), message="the post did not lead to a page")
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete")
        return b.find("#tq-content .tq-message").text

    @staticmethod
    def _stale(element):
        try:
            element.text
            return False
        except Exception:
            return True

    def settings_file(self):
        with open(self.server.settings_path) as f:
            return f.read()

    def rows(self):
        return self.browser.run_script(
            "return Array.from(document.querySelectorAll('#tq-userrules tr.tq-rule')).map("
            "r => [r.querySelector('input[type=text]').value,"
            " r.querySelectorAll('input[type=text]')[1].value,"
            " r.querySelector('select').selectedOptions[0].text]);")

    def test_a_rule_added_saved_and_removed(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("rules-page")
        b = self.browser
        self.open("regex")
        self.assertEqual(b.driver.title, "Tarnquill - Rules")
        self.assertEqual(self.rows(), [])

        b.find("#tq-addrule").click()
        b.fill_form({"name_new1": "Lunch", "regex_new1": r"lunch\s+on friday",
                     "value_new1": "9"}, form="#tq-regex")
        self.assertEqual(self.save(), SAVED)
        self.assertEqual(self.rows(), [["Lunch", r"lunch\s+on friday", "999"]])
        self.assertIn('regex = "lunch\\\\s+on friday";', self.settings_file())
        b.screenshot("saved")

        # A second rule, then the first one removed with its button.
        b.find("#tq-addrule").click()
        b.fill_form({"name_new1": "Invoice", "regex_new1": "invoice", "value_new1": "6"},
                    form="#tq-regex")
        b.find("#tq-userrules tr.tq-rule .tq-remove").click()
        self.assertEqual(self.save(), SAVED)
        self.assertEqual(self.rows(), [["Invoice", "invoice", "0.25"]])
        self.assertNotIn("Lunch", self.settings_file())

        # A pattern that does not compile is named, and the file keeps the last saved rules.
        b.find("#tq-addrule").click()
        b.fill_form({"name_new1": "Broken", "regex_new1": "a(b", "value_new1": "8"},
                    form="#tq-regex")
        message = self.save()
        self.assertTrue(message.startswith("Your settings have not been saved."), message)
        self.assertIn("The regex named 'Broken' is invalid. Error at position", message)
        self.assertNotIn("Broken", self.settings_file())
        b.screenshot("refused")

    def test_the_advanced_page_saves_as_shown(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("advanced-page")
        b = self.browser
        self.open("advanced")
        self.assertEqual(b.driver.title, "Tarnquill - Advanced scoring")
        b.fill_form({"m_pipeistrustable": True, "m_monitorspamlevel": "18"},
                    form="form.tq-settings")
        self.assertEqual(self.save(), SAVED)
        self.assertTrue(b.find("[name=m_pipeistrustable]").is_selected())
        self.assertEqual(b.find("[name=m_monitorspamlevel] option:checked").text, "0.90")
        saved = self.settings_file()
        self.assertIn("m_pipeistrustable = YES;", saved)
        self.assertIn("m_monitorspamlevel = 0.90;", saved)
        b.screenshot("saved")


if __name__ == "__main__":
    harness.main()
