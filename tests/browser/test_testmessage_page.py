"""The page "Test a message" of the real tarnquill in headless Chromium, as a server administrator
uses it: a pasted message is explained with its score, verdict, the additions as bars against the
spam level and the tokens that weighed most; a chosen file is explained the same way. The
command line's explain mode (--json, parsed here) gives the same score for the same message in the
same base, beside the running filter. Screenshots are kept as artifacts."""

import json
import os
import subprocess

import harness
from test_admin_index import ADMIN_SESSION, FakeCLI

MESSAGE = ("Return-Path: <alice@example.org>\n"
           "From: Alice <alice@example.org>\n"
           "To: postmaster@mail.example.test\n"
           "Subject: A special offer\n"
           "Date: Mon, 02 Jun 2025 10:15:00 +0200\n"
           "Message-ID: <trip@example.org>\n"
           "\n"
           "We saw a b c d e f on the way back, then went home.\n")

SINGLE_LETTERS = "Suspicious: Several successive single-character words found"

# A message whose sum reaches 1.00 before its last checks: a regex rule of its own lifts the short
# message's token score over the bound, and the single attachment then adds to a score already
# held there.
SATURATING = ("Return-Path: <alice@example.org>\n"
              "From: Alice <alice@example.org>\n"
              "To: postmaster@mail.example.test\n"
              "Subject: the form\n"
              "Date: Mon, 02 Jun 2025 10:15:00 +0200\n"
              "Message-ID: <form@example.org>\n"
              "MIME-Version: 1.0\n"
              "Content-Type: multipart/mixed; boundary=\"b1\"\n"
              "\n"
              "--b1\nContent-Type: text/plain\n\nhere\n"
              "--b1\nContent-Type: application/pdf; name=\"form.pdf\"\n"
              "Content-Disposition: attachment; filename=\"form.pdf\"\n"
              "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IK\n--b1--\n")

# A message whose two checks after the token score add a hundredth and a half each (the settings
# below): cut one by one their figures come to a hundredth below the sum they make.
ODD_AMOUNTS = ("Return-Path: <bob@example.net>\n"
               "From: Alice <alice@example.org>\n"
               "To: postmaster@mail.example.test\n"
               "Subject: papers\n"
               "Date: Mon, 02 Jun 2025 10:15:00 +0200\n"
               "Message-ID: <papers@example.org>\n"
               "MIME-Version: 1.0\n"
               "Content-Type: multipart/mixed; boundary=\"b1\"\n"
               "\n"
               "--b1\nContent-Type: text/plain\n\nhere\n"
               "--b1\nContent-Type: application/pdf; name=\"papers.pdf\"\n"
               "Content-Disposition: attachment; filename=\"papers.pdf\"\n"
               "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IK\n--b1--\n")

# The text whose token score read a hundredth above the score it made up when figures were rounded.
MEET = "I think we should meet tomorrow\n"

HELD = "Held within 0 ... 1"


def fixed(value):
    """A figure as the page shows it: two decimals, cut as the score is."""
    hundredths = int(abs(value) * 100 + 0.01)
    sign = "-" if value < 0 and hundredths else ""
    return f"{sign}{hundredths // 100}.{hundredths % 100:02d}"


def hundredths(text):
    if "->" in text:  # a hold: the sum it was held from
        text = text.split("->")[0].strip()
    return round(float(text) * 100)


def signed(value):
    return ("-" if value < 0 else "+") + fixed(abs(value))


def expected_rows(explained):
    """Every amount of an explanation as the page must show it, in the command line's order:
    (label, amount, the words of a check that changed nothing or None)."""
    rows = []

    def steps(additions, total):
        for addition in additions:
            amount = addition["amount"]
            shown = fixed(min(max(total, 0.0), 1.0))
            held = (amount != 0 and shown in ("1.00", "0.00")
                    and fixed(min(max(total + amount, 0.0), 1.0)) == shown)
            rows.append((addition["check"], signed(amount),
                         f"no effect: already at {shown}" if held else None))
            total += amount

    def hold(clamp):
        if clamp and fixed(clamp["from"]) != fixed(clamp["to"]):
            rows.append((HELD, f"{fixed(clamp['from'])} -> {fixed(clamp['to'])}", None))

    total = 0.0
    if explained["token_score"] is not None:
        total = explained["token_score"]
        rows.append(("Token score", fixed(total), None))
        rows.append(("token entries combined", fixed(explained["token_combined"]), None))
        steps(explained["token_additions"], explained["token_combined"])
        hold(explained["token_clamped"])
    steps(explained["additions"], total)
    hold(explained["clamped"])
    rows.append(("Score", fixed(explained["score"]), None))
    return rows


class TestMessagePageTest(harness.TarnquillTestCase):
    program_name = "testmessage-page-tarnquill"

    def make_cli(self):
        return FakeCLI()

    def prepare_base(self, base):
        path = os.path.join(base, "data", "tarnquill.settings")
        with open(path) as f:
            text = f.read().rstrip()
        # One regex rule, so that the page shows a regex sum beside the heuristic check.
        text = text[:-1] + (' m_checkmessagedate = NO; m_fromnomatchadd = 0.155; '
                            'm_attachmentspamadd = 0.605; userregex = ({name = Offer; '
                            'regex = "special offer"; value = 0.5; nocase = YES;}, {name = Form; '
                            'regex = "the form"; value = 0.9; nocase = YES;}); }\n')
        with open(path, "w") as f:
            f.write(text)
        with open(os.path.join(base, "trip.eml"), "w") as f:
            f.write(MESSAGE)
        with open(os.path.join(base, "form.eml"), "w") as f:
            f.write(SATURATING)
        for name, text in (("odd.eml", ODD_AMOUNTS), ("short-meet.txt", MEET)):
            with open(os.path.join(base, name), "w") as f:
                f.write(text)

    def open_page(self):
        b = self.browser
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/testmessage"))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message="the page did not finish loading")
        b.assert_no_alert()

    def post(self):
        b = self.browser
        old = b.find("h1")
        b.submit("#tq-test")
        b.wait_until(lambda br: self._stale(old), message="the post did not lead to a page")
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete")
        b.assert_no_alert()

    @staticmethod
    def _stale(element):
        try:
            element.text
            return False
        except Exception:
            return True

    def bars(self):
        return self.browser.run_script(
            "return Array.from(document.querySelectorAll('#tq-bars tr.tq-bar-row')).map(r => ["
            " r.cells[0].textContent.trim(), r.cells[1].textContent.trim(),"
            " r.querySelector('div.tq-bar').style.width,"
            " r.querySelector('div.tq-level').style.left]);")

    def rows(self):
        """Each bar's label, amount and the words of a check that changed nothing (or None), and
        whether it stands under the token score."""
        return self.browser.run_script(
            "return Array.from(document.querySelectorAll('#tq-bars tr.tq-bar-row')).map(r => {"
            " const note = r.querySelector('span.tq-no-effect');"
            " return [r.cells[0].textContent.trim(), r.cells[1].textContent.trim(),"
            " note ? note.textContent.trim() : null, r.classList.contains('tq-bar-part'),"
            " r.querySelector('div.tq-bar').style.width]; });")

    def explain_on_command_line(self, name="trip.eml"):
        """The explain mode of the same program in the same base, beside the running filter."""
        run = subprocess.run(
            [os.path.join(self.server.base, "tarnquill"), "--mode", "x", "--json", name],
            cwd=self.server.base, capture_output=True, timeout=harness.PROGRAM_START_SECONDS,
            env=dict(os.environ, TMPDIR=os.path.join(self.server.base, "tmp") + "/"))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        lines = run.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        return json.loads(lines[0])

    def test_a_pasted_message_and_a_chosen_file_are_explained(self):
        os.makedirs(os.path.join(self.server.base, "tmp"), exist_ok=True)
        self.server.wait_until_listening()
        self.browser = harness.Browser("testmessage-page")
        b = self.browser
        self.open_page()
        self.assertEqual(b.driver.title, "Tarnquill - Test a message")
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "Test a message")

        b.run_script("document.querySelector('textarea[name=message]').value = arguments[0];",
                     MESSAGE)
        self.post()
        score_text = b.find("#tq-score").text
        bars = self.bars()
        b.run_script("document.getElementById('tq-bars').scrollIntoView();")
        b.screenshot("pasted")
        labels = [bar[0] for bar in bars]
        self.assertEqual(labels[0], "Token score")
        self.assertEqual(labels[-1], "Score")
        self.assertIn(SINGLE_LETTERS, labels)
        self.assertIn("Matched regexes added 0.50 to the total score", labels)
        by_label = {bar[0]: bar for bar in bars}
        self.assertEqual(by_label[SINGLE_LETTERS][1], "+0.60")
        self.assertEqual(by_label["Matched regexes added 0.50 to the total score"][1], "+0.50")
        self.assertTrue(by_label["Token score"][2].endswith("%"))
        # Every bar is drawn against the spam level, 0.60 by default.
        self.assertEqual({bar[3] for bar in bars}, {"60%"})
        self.assertTrue(b.run_script("return document.querySelectorAll('#tq-tokens tr').length")
                        > 1)

        # The command line explains the same message with the same score.
        explained = self.explain_on_command_line()
        self.assertIn(f"Score {explained['score']:.2f}", score_text)
        self.assertEqual(by_label["Score"][1], f"{explained['score']:.2f}")
        self.assertIn({"check": SINGLE_LETTERS, "amount": 0.6}, explained["additions"])
        self.assertIsNone(explained["decided_by"])
        self.assertLessEqual(len(explained["tokens"]), 15)
        for token in explained["tokens"]:
            self.assertEqual(set(token), {"token", "probability", "good", "spam"})

        # A chosen file instead of pasted text.
        self.open_page()
        b.find("input[name=messagefile]").send_keys(os.path.join(self.server.base, "trip.eml"))
        self.post()
        self.assertEqual(b.find("#tq-score").text, score_text)
        b.screenshot("chosen-file")

        # Nothing posted: the page says what it needs.
        self.open_page()
        self.post()
        self.assertIn("Paste a message", b.find("#tq-content .tq-message").text)

    def token_words(self):
        return self.browser.run_script(
            "return Array.from(document.querySelectorAll('#tq-tokens tr'))"
            ".slice(1).map(r => r.cells[0].textContent.trim());")

    def paste_and_post(self, message):
        self.open_page()
        self.browser.run_script(
            "document.querySelector('textarea[name=message]').value = arguments[0];", message)
        self.post()

    def test_the_page_says_what_it_did_and_keeps_the_message(self):
        os.makedirs(os.path.join(self.server.base, "tmp"), exist_ok=True)
        self.server.wait_until_listening()
        self.browser = harness.Browser("testmessage-notes")
        b = self.browser

        # The pasted message stays in the form, to be tested again after a change of settings;
        # the tokens' notes read as the command line writes them.
        self.paste_and_post(MESSAGE)
        self.assertEqual(b.find("textarea[name=message]").get_attribute("value"), MESSAGE)
        notes = b.run_script("return Array.from(document.querySelectorAll('#tq-tokens tr'))"
                             ".slice(1).map(r => r.cells[4].textContent.trim());")
        self.assertIn("(new)", notes)
        for note in notes:
            self.assertIn(note, ("", "(new)", "(counted twice)", "(counted twice) (new)"))
        self.assertEqual(b.driver.find_elements("css selector", "#tq-no-headers"), [])
        self.assertEqual(b.driver.find_elements("css selector", "#tq-list-entry"), [])

        # A text without a header line is scored as the body of a message without headers,
        # with a word of warning: every word of it, the first line's too, and with the score the
        # command line gives the same text.
        self.paste_and_post("hello this is not a message")
        self.assertIn("No header lines were found", b.find("#tq-no-headers").text)
        self.assertEqual(b.find("textarea[name=message]").get_attribute("value"),
                         "hello this is not a message")
        headerless = "Yellow gardens tomorrow\n\nbring spare ladders\npainting fences quickly\n"
        self.paste_and_post(headerless)
        self.assertIn("No header lines were found", b.find("#tq-no-headers").text)
        shown = b.run_script("return Array.from(document.querySelectorAll('#tq-tokens tr'))"
                             ".slice(1).map(r => r.cells[0].textContent.trim());")
        for word in ("Yellow", "gardens", "tomorrow", "ladders", "quickly"):
            self.assertIn(word, shown)
        with open(os.path.join(self.server.base, "headerless.txt"), "w") as f:
            f.write(headerless)
        explained = self.explain_on_command_line("headerless.txt")
        self.assertFalse(explained["headers_found"])
        self.assertIn(f"Score {explained['score']:.2f}", b.find("#tq-score").text)

        # A first line that begins with a one-letter word is the text's own, not the mail
        # server's envelope: all of it is scored as the body, as the command line scores it.
        meet = "I think we should meet on Friday to discuss the budget\nthanks\n"
        self.paste_and_post(meet)
        self.assertIn("the whole text was scored as the body", b.find("#tq-no-headers").text)
        self.assertIn("Envelope: <> to postmaster@mail.example.test", b.find("#tq-content").text)
        shown = self.token_words()
        for word in ("think", "budget", "thanks"):
            self.assertIn(word, shown)
        with open(os.path.join(self.server.base, "meet.txt"), "w") as f:
            f.write(meet)
        explained = self.explain_on_command_line("meet.txt")
        self.assertIn(f"Score {explained['score']:.2f}", b.find("#tq-score").text)
        self.assertEqual(len(shown), len(explained["tokens"]))
        # The mail server's own envelope is taken as one, and the note says what was scored.
        self.paste_and_post("P I 20250602101500 <alice@example.org>\n"
                            "R W 1 <postmaster@mail.example.test>\nS SMTP [192.0.2.10]\n\n" + meet)
        self.assertIn("No header lines were found after the mail server's envelope",
                      b.find("#tq-no-headers").text)
        self.assertIn("Envelope: alice@example.org to", b.find("#tq-content").text)
        self.assertIn("budget", self.token_words())

        # A black list decides: no empty token table, but what decided and that the tokens were
        # not scored.
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/whiteblacklists"))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete")
        b.fill_form({"blacklist_add": "example.org"}, form="#tq-lists-form")
        b.submit("#tq-lists-form")
        b.wait_until(lambda br: br.run_script(
            "return document.querySelector('.tq-success') !== null && "
            "document.readyState === 'complete';"), message="no saved message after the post")
        self.paste_and_post(MESSAGE)
        b.screenshot("decided-by-list")
        self.assertIn("Score 1.00", b.find("#tq-score").text)
        self.assertEqual(b.driver.find_elements("css selector", "#tq-tokens"), [])
        self.assertEqual(b.find("#tq-no-tokens").text,
                         "The tokens were not scored: blacklisted server decided the score on "
                         "its own.")
        # ... and which entry of which list matched what.
        self.assertEqual(b.find("#tq-list-entry").text,
                         "List entry: example.org (the server's black list), matched by the "
                         "envelope sender alice@example.org.")

    def test_every_amount_of_the_command_line_is_on_the_page(self):
        os.makedirs(os.path.join(self.server.base, "tmp"), exist_ok=True)
        self.server.wait_until_listening()
        self.browser = harness.Browser("testmessage-amounts")
        b = self.browser
        for name, message in (("trip.eml", MESSAGE), ("form.eml", SATURATING),
                              ("odd.eml", ODD_AMOUNTS), ("short-meet.txt", MEET)):
            explained = self.explain_on_command_line(name)
            expected = expected_rows(explained)
            self.open_page()
            b.run_script("document.querySelector('textarea[name=message]').value = arguments[0];",
                         message)
            self.post()
            b.run_script("document.getElementById('tq-bars').scrollIntoView();")
            b.screenshot("amounts-" + name)
            rows = self.rows()
            shown = [(label, amount, note) for label, amount, note, _, _ in rows]
            # The combination's row names its count of entries, which the JSON leaves out.
            shown = [(("token entries combined" if label.endswith(" token entries combined")
                       else label), amount, note) for label, amount, note in shown]
            self.assertEqual(shown, expected, f"{name}: {explained}")
            # The token score's own rows stand under it; the checks after it do not.
            clamp = explained["token_clamped"]
            token_held = bool(clamp) and fixed(clamp["from"]) != fixed(clamp["to"])
            self.assertEqual(sum(1 for row in rows if row[3]),
                             1 + len(explained["token_additions"]) + token_held, rows)
            # A check that changed nothing is drawn at the bound, not as an empty bar.
            for row in rows:
                if row[2] is not None:
                    self.assertEqual(row[4], "2%", row)
            # The figures shown add up to the sums shown, or a note under them says why not.
            token_parts = [r for r in rows if r[3]]
            token_sum = [r for r in rows if r[3] and r[0] == HELD] or rows[:1]
            after = [r for r in rows[1:] if not r[3] and r[0] not in (HELD, "Score")]
            held = [r for r in rows if not r[3] and r[0] == HELD]
            total = held[0] if held else rows[-1]
            token_adds_up = (sum(hundredths(r[1]) for r in token_parts if r[0] != HELD)
                             == hundredths(token_sum[0][1]))
            adds_up = (hundredths(rows[0][1]) + sum(hundredths(r[1]) for r in after)
                       == hundredths(total[1]))
            notes = {selector: b.driver.find_elements("css selector", selector)
                     for selector in ("#tq-token-parts-note", "#tq-parts-note")}
            self.assertEqual(bool(notes["#tq-token-parts-note"]), not token_adds_up, rows)
            self.assertEqual(bool(notes["#tq-parts-note"]), not adds_up, rows)
            if name == "odd.eml":
                self.assertFalse(adds_up, rows)
                self.assertRegex(notes["#tq-parts-note"][0].text,
                                 r"^Score: each figure is cut to two decimals, as the score is: "
                                 r"cut one by one they add up to [0-9.]+, their sum cuts to "
                                 r"[0-9.]+\.$")
            elif name == "short-meet.txt":
                self.assertEqual([(r[0], r[1]) for r in rows[:3]],
                                 [("Token score", "0.41"), ("5 token entries combined", "0.11"),
                                  ("Very short email - most likely spam", "+0.30")])
                self.assertEqual(rows[-1][:2], ["Score", "0.91"])
            if name in ("trip.eml", "short-meet.txt"):
                self.assertTrue(explained["token_additions"], explained)
            elif name == "form.eml":
                self.assertIn("no effect: already at 1.00", [row[2] for row in shown], shown)
                self.assertEqual(fixed(explained["score"]), "1.00")


if __name__ == "__main__":
    harness.main()
