"""The setup wizard of the real tarnquill in headless Chromium, walked once from the start page to
the last step on the fixture installation: filtering is switched off, each step is posted with its
form as shown, and the last step switches filtering on again. The stand-in for the mail server's
CLI accepts every change; the test checks the rules, aliases and mailboxes it was asked for. A
screenshot of each step is kept as an artifact."""

import harness
from test_admin_index import FakeCLI

ADMIN_SESSION = "w3wizard"
ADMIN = "postmaster@mail.example.test"


# Answers to the commands whose words vary, by the first prefix that matches.
PREFIX_ANSWERS = [
    ("Get", "201 {}"),
    ("ListAccounts", "201 {}"),
    ("Set", "200 OK"),
    ("set", "200 OK"),
    ("Update", "200 OK"),
    ("CreateMailbox", "200 OK"),
]


class WizardCLI(FakeCLI):
    ANSWERS = {
        "GetWebUserSession " + ADMIN_SESSION: '201 {fullAccountName="%s";}' % ADMIN,
        "GetAccountRights " + ADMIN: "201 (Master)",
        "GetServerRules": "201 ()",
        "GetDomainRules mail.example.test": "201 ()",
        "GetAccountSubscription " + ADMIN: "201 ()",
    }

    def _answer(self, line):
        answer = super()._answer(line)
        if answer != "500 unknown command":
            return answer
        for prefix, prefixed in PREFIX_ANSWERS:
            if line.startswith(prefix):
                return prefixed
        return answer


class SetupWizardTest(harness.TarnquillTestCase):
    program_name = "setup-wizard-tarnquill"

    def make_cli(self):
        return WizardCLI()

    def wait_loaded(self, what):
        self.browser.wait_until(
            lambda br: br.run_script("return document.readyState") == "complete",
            message=f"{what} did not finish loading")

    def press(self, button, expected_title):
        """Clicks the named submit button and waits for the page titled expected_title."""
        b = self.browser
        b.run_script("document.querySelector(arguments[0]).click();", f"[name={button}]")
        b.wait_until(lambda br: br.driver.title == expected_title
                     and br.run_script("return document.readyState") == "complete",
                     message=f"no page {expected_title!r} after {button}")
        b.assert_no_alert()

    def message(self):
        return self.browser.run_script(
            "const m = document.querySelector('.tq-message'); return m ? m.textContent : '';")

    def test_starting_leaves_filtering_on(self):
        """"Start the wizard" changes nothing by itself: a second look at the Home page during
        step 1 still shows filtering on; only "Switch filtering off" switches it off."""
        self.server.wait_until_listening()
        self.browser = harness.Browser("setup-wizard-start")
        b = self.browser
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/wizard"))
        self.wait_loaded("the wizard")
        self.assertEqual(len(b.driver.find_elements("css selector", "[name=w_bypassall]")), 1)
        b.find("#tq-wizard-start").click()
        b.wait_until(lambda br: br.driver.title == "Tarnquill - Setup wizard: step 1 of 7",
                     message="no step 1 after starting the wizard")
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/"))
        self.wait_loaded("the Home page")
        self.assertEqual(len(b.driver.find_elements("css selector", "table.tq-status .tq-on")), 1)

    def test_walk_through_every_step(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("setup-wizard")
        b = self.browser
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/wizard"))
        self.wait_loaded("the wizard")
        self.press("w_bypassall", "Tarnquill - Setup wizard")
        self.assertIn("switched off", b.find("#tq-wizard").text)
        b.screenshot("start")

        b.find("#tq-wizard-start").click()
        steps = [
            ("setup1", "The rule has been created."),
            ("setup2", "The rules and mailboxes have been created."),
            ("setup3", "Your settings have been saved."),
            ("setup4", "Your settings have been saved."),
            ("setup5", "Your settings have been saved."),
            ("setup6", "nothing was handed over for training"),
        ]
        for number, (page, message) in enumerate(steps, start=1):
            self.wait_loaded(page)
            self.assertEqual(b.driver.title, f"Tarnquill - Setup wizard: step {number} of 7")
            b.screenshot(page)
            self.press("apply", f"Tarnquill - Setup wizard: step {number + 1} of 7")
            self.assertIn(message, self.message())

        b.screenshot("setup7")
        self.press("w_stopbypassall", "Tarnquill - Home")
        self.assertEqual(len(b.driver.find_elements("css selector", "table.tq-status .tq-on")), 1)
        b.screenshot("done")

        received = self.cli.received()
        self.assertIn("SetServerRules ((5,Tarnquill,(),((ExternalFilter,Tarnquill))))", received)
        self.assertTrue(any(line.startswith("SetDomainRules mail.example.test ")
                            and "X-Tarnquill-Diagnostic" in line for line in received))
        self.assertTrue(any(line.startswith("SetRouterSettings ") and "tarnquill-spam" in line
                            for line in received))
        self.assertTrue(any(line.startswith("CreateMailbox ") and '"Drop/Spam"' in line
                            for line in received))


if __name__ == "__main__":
    harness.main()
