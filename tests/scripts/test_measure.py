"""scripts/measure.sh as a user runs it, on tests/fixtures/scripts/measure: messages that carry
their own senders (a Return-Path, or only a From; a list's Return-Path beside its author's From)
and recipients (a To in the local domain, or elsewhere). Each held-back message must be queued
with its own envelope, and the counts must be those of the explain mode (`--mode x`) on the same
messages, at the spam level the settings hold.

    python3 tests/scripts/test_measure.py --build-dir BUILD --source-dir SOURCE
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

RUN_SECONDS = 300  # one run of the script
KINDS = ("good", "spam")
ARGS = None


def run_script(*arguments, expect_failure=False):
    done = subprocess.run([os.path.join(ARGS.source_dir, "scripts", "measure.sh")] +
                          list(arguments), cwd=ARGS.source_dir, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_SECONDS,
                          env=dict(os.environ, TQ_BUILD=ARGS.build_dir))
    output = done.stdout.decode("utf-8", "replace")
    errors = done.stderr.decode("utf-8", "replace")
    if expect_failure:
        if done.returncode == 0:
            raise AssertionError("measure.sh did not fail:\n%s\n%s" % (output, errors[-3000:]))
        return output, errors
    if done.returncode != 0:
        raise AssertionError("measure.sh ended with %d:\n%s\n%s" % (done.returncode, output,
                                                                     errors[-3000:]))
    return output


def envelope(path):
    """The sender and recipient of a queued message's envelope."""
    with open(path, "rb") as f:
        head = f.read().split(b"\n\n", 1)[0].decode()
    sender = re.search(r"^P I [0-9]+ <([^>]*)>$", head, re.MULTILINE).group(1)
    recipient = re.search(r"^R W [0-9]+ <([^>]*)>$", head, re.MULTILINE).group(1)
    return sender, recipient


class MeasureScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = os.path.join(ARGS.source_dir, "tests", "fixtures", "scripts", "measure")
        # BASE must lie inside the checkout's build/ folder.
        cls.base = os.path.join(ARGS.source_dir, "build", "script-tests",
                                "measure-%d" % os.getpid())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def held(self):
        return [(kind, os.path.join(self.fixture, "held", kind, name))
                for kind in KINDS
                for name in sorted(os.listdir(os.path.join(self.fixture, "held", kind)))]

    def explained(self, base=None):
        """The explain mode's answers for the held-back messages, by (kind, name)."""
        base = base or self.base
        held = self.held()
        done = subprocess.run([os.path.join(base, "tarnquill"), "--mode", "x", "--json"] +
                              [path for _, path in held], cwd=base,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_SECONDS)
        answers = [json.loads(line) for line in done.stdout.decode().splitlines()
                   if line.startswith("{")]
        self.assertEqual(len(answers), len(held), done.stdout.decode())
        return {(kind, os.path.basename(path)): answer
                for (kind, path), answer in zip(held, answers)}

    def check_counts(self, output, level, base=None):
        """The script's lines at the spam level against the explain mode's verdicts."""
        base = base or self.base
        self.assertIn("Spam level %s (the settings' spamlevel):" % level, output)
        explained = self.explained(base)
        for kind in KINDS:
            spam = sum(1 for (k, _), a in explained.items() if k == kind and a["spam"])
            total = sum(1 for k, _ in explained if k == kind)
            self.assertIn("%s: %d of %d scored %s or more" % (kind, spam, total, level), output)
        # The table beside them holds the setting's row, marked.
        self.assertRegex(output, r"\n  %s +[0-9]+ +[0-9]+  <- the spam level\n" % level)
        # Each message's score, as the scan answered it, is the explanation's.
        with open(os.path.join(base, "answers.txt")) as f:
            answers = f.read()
        with open(os.path.join(base, "requests.txt")) as f:
            requests = dict(line.split()[0::2] for line in f if " FILE " in line)
        for number, queued in requests.items():
            kind, name = os.path.basename(queued).split("-", 1)
            score = re.search(r"^%s ADDHEADER .*X-Tarnquill-Score: ([0-9.]+)" % number, answers,
                              re.MULTILINE)
            self.assertIsNotNone(score, queued)
            self.assertEqual(float(score.group(1)), explained[(kind, name)]["score"], queued)
        return explained

    def test_own_envelopes_and_counts_at_the_settings_level(self):
        sample = os.path.join(self.fixture, "sample")
        held = os.path.join(self.fixture, "held")
        output = run_script(sample, held, self.base)
        self.assertIn("Training on ", output)
        explained = self.check_counts(output, "0.60")
        # A line before each step, and the warning the filter logs at its start, which the
        # fixture's few training messages earn.
        steps = ["Making %s afresh ..." % self.base, "Building the program where needed ...",
                 "Checking the settings in %s/data/tarnquill.settings ..." % self.base,
                 "Training on ", "Listing the held-back messages in ",
                 "Queuing 9 held-back messages ...", "Scanning 9 held-back messages ..."]
        at = [output.find(step) for step in steps]
        self.assertNotIn(-1, at, output)
        self.assertEqual(at, sorted(at), output)
        self.assertIn("* Database: WARNING, The database has not been trained enough.\n"
                      "* Database: ALL messages will likely be incorrectly scanned.\n"
                      "* Database: Please do additional training before enabling the filter.\n",
                      output)

        # Each queued message carries the envelope the mail server would have written for it.
        queue = os.path.join(self.base, "Queue", "held")
        cases = [
            ("good-1", "bob@example.org", "postmaster@mail.example.test"),  # Return-Path
            ("good-2", "carol@example.org", "postmaster@mail.example.test"),  # From only
            ("good-3", "team-bounces@lists.example.com", "postmaster@mail.example.test"),
            ("good-4", "erin@example.net", "bob@mail.example.test"),  # To in the local domain
            ("spam-4", "money@fast-cash.example.info", "bob@mail.example.test"),
        ]
        for name, sender, recipient in cases:
            self.assertEqual(envelope(os.path.join(queue, name)), (sender, recipient), name)

        # The level the settings hold, scanned again without training anew: one of the scores
        # that splits the held-back messages otherwise than 0.60 does.
        def over(at):
            return sorted(k for k, a in explained.items() if a["score"] >= at)

        levels = [s for s in sorted({a["score"] for a in explained.values()})
                  if over(s) != over(0.60)]
        self.assertTrue(levels, "no score splits the messages otherwise than 0.60")
        level = "%.2f" % levels[0]
        settings = os.path.join(self.base, "data", "tarnquill.settings")
        with open(settings) as f:
            text = f.read()
        text = re.sub(r"\{", "{ spamlevel = %s;" % level, text, count=1) if "{" in text \
            else "{ spamlevel = %s; }\n" % level
        with open(settings, "w") as f:
            f.write(text)
        output = run_script("--scan-only", sample, held, self.base)
        self.assertNotIn("Training on ", output)
        self.assertIn("Removing the 9 messages the last run queued ...", output)
        self.check_counts(output, level)

        # Settings that do not parse stop the script before it scans, with the program's word
        # for what is wrong, and stay as they were for the user to mend.
        for broken, reason in (("{ spamlevel = 0,70; }\n", "at line 1, column 16"),
                               ("{ spamlevel = 0.70;\n", "at the end of the file")):
            with open(settings, "w") as f:
                f.write(broken)
            with open(os.path.join(self.base, "answers.txt"), "a") as f:
                f.write("left by the last scan\n")
            output, errors = run_script("--scan-only", sample, held, self.base,
                                        expect_failure=True)
            self.assertIn("* Settings: The settings file ./data/tarnquill.settings was refused: "
                          "syntax error %s" % reason, errors)
            self.assertIn("measure.sh: the settings file %s does not parse" % settings, errors)
            self.assertNotIn("Scanning ", output)
            with open(settings) as f:
                self.assertEqual(f.read(), broken)
            self.assertEqual([n for n in os.listdir(os.path.join(self.base, "data"))
                              if n.startswith("tarnquill.settings.bad")], [])
            with open(os.path.join(self.base, "answers.txt")) as f:
                self.assertTrue(f.read().endswith("left by the last scan\n"))

        # A spam level the settings refuse: the summary says the level is the default, and why.
        with open(settings, "w") as f:
            f.write("{ spamlevel = 0.7O; }\n")
        output = run_script("--scan-only", sample, held, self.base)
        self.assertIn("Spam level 0.60 (the default: the settings' spamlevel \"0.7O\" was "
                      "refused):", output)

    def test_folders_and_files_that_are_links(self):
        """Corpora laid out as symbolic links, as people keep them: a folder that is a link, and a
        folder of links to the message files, in the sample and in the held-back part alike. They
        are trained and measured as the files themselves; folders without a message file stop
        the script before it removes anything."""
        links = self.base + "-links"
        self.addCleanup(shutil.rmtree, links, True)
        for part in ("sample", "held"):
            os.makedirs(os.path.join(links, part, "spam"))
            os.symlink(os.path.join(self.fixture, part, "good"), os.path.join(links, part, "good"))
            source = os.path.join(self.fixture, part, "spam")
            for name in os.listdir(source):
                os.symlink(os.path.join(source, name), os.path.join(links, part, "spam", name))
        base = self.base + "-linked"
        self.addCleanup(shutil.rmtree, base, True)
        sample, held = os.path.join(links, "sample"), os.path.join(links, "held")
        output = run_script(sample, held, base)
        self.assertIn("\nLearned 16 files (8 as spam, 8 as good), 16 messages\n", output)
        self.assertIn("Queuing 9 held-back messages ...", output)
        self.check_counts(output, "0.60", base)

        # A run left a queue, which the next moves aside at once and removes while it scans; a
        # folder that a stopped run left aside goes too.
        stale = os.path.join(base, "Queue", "held.removing-1")
        os.makedirs(stale)
        with open(os.path.join(stale, "good-1"), "w") as f:
            f.write("left by a run that was stopped\n")
        output = run_script("--scan-only", sample, held, base)
        self.assertIn("Removing the 9 messages the last run queued ...", output)
        self.check_counts(output, "0.60", base)
        self.assertEqual([n for n in os.listdir(os.path.join(base, "Queue"))
                          if n.startswith("held")], ["held"])
        self.assertEqual(len(os.listdir(os.path.join(base, "Queue", "held"))), 9)

        # Held-back folders that lead to no message file: nothing of BASE is touched.
        empty = os.path.join(links, "empty")
        for kind in KINDS:
            os.makedirs(os.path.join(empty, "folder-" + kind))
            os.symlink(os.path.join(empty, "folder-" + kind), os.path.join(empty, kind))
        for only in ([], ["--scan-only"]):
            output, errors = run_script(*only, sample, empty, base, expect_failure=True)
            self.assertIn("measure.sh: no message files in %s/good or %s/spam" % (empty, empty),
                          errors)
            self.assertEqual(output, "")
            self.assertEqual(len(os.listdir(os.path.join(base, "Queue", "held"))), 9)
            self.assertTrue(os.path.exists(os.path.join(base, "answers.txt")))

    def test_a_message_with_its_own_envelope_keeps_it_and_an_unscanned_one_is_counted_apart(self):
        held = os.path.join(self.base + "-held")
        self.addCleanup(shutil.rmtree, held, True)
        for kind in KINDS:
            os.makedirs(os.path.join(held, kind), exist_ok=True)
            shutil.copy(os.path.join(self.fixture, "held", kind, "1"), os.path.join(held, kind))
        # Queued as the mail server queues a message it relays: to no local recipient.
        with open(os.path.join(self.fixture, "held", "good", "1"), "rb") as f:
            relayed = (b"P I 20250602101500 <bob@example.org>\nR W 1 <ann@elsewhere.example>\n"
                       b"S SMTP [192.0.2.10]\n\n" + f.read())
        with open(os.path.join(held, "good", "2"), "wb") as f:
            f.write(relayed)
        # A text whose first line begins with a one-letter word has no envelope of its own.
        meet = b"I think we should meet on Friday to discuss the budget\nthanks\n"
        with open(os.path.join(held, "good", "3"), "wb") as f:
            f.write(meet)
        base = self.base + "-own"
        self.addCleanup(shutil.rmtree, base, True)
        output = run_script(os.path.join(self.fixture, "sample"), held, base)
        with open(os.path.join(base, "Queue", "held", "good-2"), "rb") as f:
            self.assertEqual(f.read(), relayed)
        with open(os.path.join(base, "Queue", "held", "good-3"), "rb") as f:
            queued = f.read()
        self.assertTrue(queued.startswith(b"P I 20250602101500 <>\nR W 1 <postmaster@"), queued)
        self.assertTrue(queued.endswith(b"\n\n" + meet), queued)
        self.assertIn("not scanned: 1 (Relayed message, no scan), such as Queue/held/good-2",
                      output)
        self.assertRegex(output, r"\ngood: [012] of 2 scored 0.60 or more\n")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
